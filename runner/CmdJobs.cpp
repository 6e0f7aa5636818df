// kaxrun run, kaxrun jobs, kaxrun job show
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "host/Entities.h"
#include "host/Files.h"
#include "host/JobManager.h"
#include "host/Message.h"
#include "host/Platform.h"
#include "platform/JobStore.h"
#include "runner/Commands.h"
#include "runner/ErrorText.h"
#include "runner/OperatorInput.h"
#include "runner/JobRunner.h"
#include "runner/PhaseRunner.h"
#include "runner/Registry.h"
#include "runner/Table.h"

namespace Cli {

namespace {

std::string MessageId(uint32_t id) {
    if (id == 0) return "-";
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", id);
    return text;
}

std::string Arguments(const JobEventRecord& e) {
    std::string text;
    for (const auto& a : e.arguments) text += (text.empty() ? "" : ", ") + a;
    if (!e.text.empty() && e.kind != std::string(JobEventKind::Pending)) text += (text.empty() ? "" : "; ") + e.text;
    return text.empty() ? "-" : text;
}

// The coordinator's status values; 0 means it set none.
std::string NumberOrDash(int value) { return value ? std::to_string(value) : "-"; }

void OnInterrupt(int) { PhaseRunner::RequestInterrupt(); }

// An interrupt stops the job's nodes in order instead of killing the runner.
void CatchInterrupts() {
    // The struct is zero-initialised, so sa_flags stays 0 and SA_RESTART is not set for these
    // handlers.
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    // SIGTERM goes to the same handler as SIGINT, so a terminated runner also asks PhaseRunner to
    // interrupt rather than exiting at once.
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// Flushing after every line makes progress appear as it happens even when stdout is a pipe or a
// file and is fully buffered.
void PrintLine(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// The job's summary: the information the module reported in its own words
// (how long each protected secondary was locked, for one).
void PrintSummary(int64_t jobId) {
    // If the events cannot be listed, the summary is skipped without an error and the caller still
    // reports the job's outcome; only Info events with no message id and non-empty text are
    // printed.
    std::vector<JobEventRecord> events;
    if (JobStore::ListEvents(jobId, events)) return;
    for (const auto& e : events)
        if (e.kind == std::string(JobEventKind::Info) && e.messageId == 0 && !e.text.empty()) PrintLine("  " + e.text);
}

} // namespace

// Builds a JobRequest from the phase, optional client and application, and the arguments passed
// through. It checks each input, loads the module, sets the focus client and catches interrupts,
// then runs the job and prints its summary and outcome.
int Run(const CommandLine& line) {
    JobRequest request;
    request.phase = line.Positionals()[0];
    request.client = line.Get("client");
    request.app = line.Get("app");
    request.args = line.PassedThrough();
    // An empty --app is allowed here; it only has to match the registry's MARLEX:APP form when
    // given.
    if (!request.app.empty() && !Registry::IsApplicationText(request.app))
        return Fail("run: invalid application [" + request.app + "] (want MARLEX:APP, e.g. 2:1)");
    if (request.client.empty()) {
        if (request.app.empty()) return Fail("run: give the coordinating client (--client) or an application (--app)");
        // Without --client the application's coordinating client is used, so one of the two must
        // be given.
        if (CZuError err = Registry::CoordinatingClientOf(request.app, request.client)) return Fail(ErrorText(err));
    }
    TWClient client;
    // Any lookup error is reported as "not registered"; the error itself is not shown.
    if (CZuError err = TWClient::ByName(request.client, client))
        return Fail("run: client " + request.client + " is not registered");
    std::string error;
    // ParseJobId writes straight into request.jobId; without --job it keeps the request's default.
    if (line.Has("job") && !OperatorInput::ParseJobId(line.Get("job"), request.jobId, error))
        return Fail("run: --job: " + error);
    if (line.Has("options")) {
        if (CZuError err = FXFile::ReadAll(line.Get("options"), request.optionsXml))
            return Fail("run: cannot read the options file " + line.Get("options") + ": " + ErrorText(err));
        // The options file is parsed only to reject text that is not a message; the request
        // carries the raw XML and the parsed copy is thrown away.
        CNMessageBase parsed;
        if (CZuError err = CNMessageBase::FromXml(request.optionsXml, parsed))
            return Fail("run: the options file is not a message: " + ErrorText(err));
    }
    ModuleLoader module;
    if (CZuError err = module.Load(line.Get("module", ModuleLoader::DefaultPath()))) return Fail(ErrorText(err));
    // The focus client is set after the module loads and before the job runs, and only once every
    // input check has passed.
    TWPI_PlatformBase::SetFocusClientName(request.client);

    // Handlers are installed only now, so an interrupt during the checks above still ends the
    // process in the default way.
    CatchInterrupts();
    JobResult result;
    if (CZuError err = JobRunner(module, PrintLine).Run(request, result)) {
        // The runner may already have created a job when it fails, so its id is put in front of
        // the error, e.g. "job 17: ...".
        std::string job = result.jobId ? "job " + std::to_string(result.jobId) + ": " : "";
        return Fail(job + ErrorText(err));
    }
    std::string id = std::to_string(result.jobId);
    // The module's summary is printed before the outcome, for failed jobs as well as for finished
    // ones.
    PrintSummary(result.jobId);
    // Only a Failed outcome gives a non-zero exit; any other outcome is printed with its optional
    // reason and returns kOk.
    if (result.outcome == JobOutcome::Failed) return Fail("job " + id + " failed: " + result.reason);
    PrintLine("Job " + id + " " + result.outcome + (result.reason.empty() ? "" : ": " + result.reason));
    return kOk;
}

namespace {

// Splits the whole argument string into words and compares each word exactly, so "-logx" does not
// count as "-log".
bool HasArgument(const std::string& args, const std::string& name) {
    for (const std::string& a : FXString::SplitArguments(args))
        if (a == name) return true;
    return false;
}

// Returns the word after the first occurrence of name. For "-snaptape -snapJID 12" and "-snapJID"
// it gives "12"; a name that is missing or is the last word gives "".
std::string ArgumentValue(const std::string& args, const std::string& name) {
    const std::vector<std::string> words = FXString::SplitArguments(args);
    for (size_t i = 0; i + 1 < words.size(); ++i)
        if (words[i] == name) return words[i + 1];
    return {};
}

// A backup job whose arguments carry neither -log nor -snaptape; log backups and backup copy jobs
// are both left out.
bool IsSnapshotBackup(const JobRecord& job) {
    return job.type == "backup" && !HasArgument(job.args, "-log") && !HasArgument(job.args, "-snaptape");
}

// A copy job is a backup with -snaptape whose -snapJID word equals the snapshot job's id in
// decimal.
bool IsCopyOf(const JobRecord& job, int64_t snapJob) {
    return job.type == "backup" && HasArgument(job.args, "-snaptape") &&
           ArgumentValue(job.args, "-snapJID") == std::to_string(snapJob);
}

} // namespace

// Picks the snapshot backup to copy in one of three ways: from --snapshot-job, from the -snapJID
// of the copy job being rerun, or as the first uncopied finished snapshot backup of the
// application. It then checks that job and runs a backup phase with the -snaptape arguments.
int Copy(const CommandLine& line) {
    const std::string app = line.Get("app");
    if (!Registry::IsApplicationText(app)) return Fail("copy: give the application (--app MARLEX:APP, e.g. 2:1)");
    // strtol with an end pointer rejects "", "4x", "0" and "65"; a missing --streams leaves one
    // stream.
    int streams = 1;
    if (line.Has("streams")) {
        char* end = nullptr;
        const long n = std::strtol(line.Get("streams").c_str(), &end, 10);
        if (line.Get("streams").empty() || *end != '\0' || n < 1 || n > 64)
            return Fail("copy: --streams wants a number from 1 to 64");
        streams = int(n);
    }
    std::vector<JobRecord> jobs;
    if (CZuError err = JobStore::ListJobs(jobs)) return Fail(ErrorText(err));
    // Returns the id of the first copy of snapJob that is neither Failed nor Running, or 0 if
    // there is none. The job given as except is not counted, so rerunning a copy job is not
    // blocked by itself.
    auto copiedBy = [&](int64_t snapJob, int64_t except) -> int64_t {
        for (const JobRecord& j : jobs)
            if (j.id != except && IsCopyOf(j, snapJob) && j.status != JobOutcome::Failed &&
                j.status != JobOutcome::Running)
                return j.id;
        return 0;
    };
    int64_t rerun = 0;
    std::string error;
    if (line.Has("job") && !OperatorInput::ParseJobId(line.Get("job"), rerun, error)) return Fail("copy: " + error);
    int64_t snapJob = 0;
    if (line.Has("snapshot-job")) {
        if (!OperatorInput::ParseJobId(line.Get("snapshot-job"), snapJob, error))
            return Fail("copy: invalid snapshot job: " + error);
    } else if (rerun) {
        JobRecord previous;
        if (JobStore::GetJob(rerun, previous) || !HasArgument(previous.args, "-snaptape"))
            return Fail("copy: job " + std::to_string(rerun) + " is not a backup copy job");
        // The return value is not checked here; the value read goes through the same lookup and
        // checks below as an explicit --snapshot-job.
        OperatorInput::ParseJobId(ArgumentValue(previous.args, "-snapJID"), snapJob, error);
    } else {
        // The latest completed snapshot backup of the application not yet copied.
        for (const JobRecord& j : jobs)
            if (j.app == app && IsSnapshotBackup(j) && j.status != JobOutcome::Failed &&
                j.status != JobOutcome::Running && !copiedBy(j.id, 0)) {
                // The first match in the order ListJobs returns is taken.
                snapJob = j.id;
                break;
            }
        if (!snapJob) return Fail("copy: application " + app + " has no snapshot backup left to copy");
    }
    JobRecord snap;
    // A missing job gets its own message; any other store error is shown as it is.
    if (CZuError err = JobStore::GetJob(snapJob, snap))
        return Fail(err.GetErrorCode() == ZuCode::NotFound ? "copy: there is no job " + std::to_string(snapJob)
                                                           : ErrorText(err));
    // These checks apply on every path, including an explicit --snapshot-job or one taken from a
    // rerun.
    if (!IsSnapshotBackup(snap)) return Fail("copy: job " + std::to_string(snapJob) + " is not a snapshot backup job");
    if (snap.app != app)
        return Fail("copy: job " + std::to_string(snapJob) + " backed up application " + snap.app + ", not " + app);
    if (snap.status == JobOutcome::Failed || snap.status == JobOutcome::Running)
        return Fail("copy: snapshot job " + std::to_string(snapJob) + " is " + snap.status +
                    "; only a finished backup can be copied");
    // rerun is passed as except, so the copy job being rerun does not count as an earlier copy of
    // the same snapshot.
    if (const int64_t done = copiedBy(snapJob, rerun))
        return Fail("copy: snapshot job " + std::to_string(snapJob) + " was already copied by job " +
                    std::to_string(done));

    JobRequest request;
    request.phase = "backup";
    request.app = app;
    // 0 when --job was not given.
    request.jobId = rerun;
    if (CZuError err = Registry::CoordinatingClientOf(app, request.client)) return Fail(ErrorText(err));
    // -snapRef is the snapshot job's end time and -snapJID its id, which is what IsCopyOf later
    // matches on; -d is the coordinating client.
    request.args = {"-snaptape",
                    "-t",
                    "1",
                    "-d",
                    request.client,
                    "-snapRef",
                    std::to_string(snap.endTime),
                    "-snapJID",
                    std::to_string(snapJob),
                    "-numstreams",
                    std::to_string(streams)};
    ModuleLoader module;
    if (CZuError err = module.Load(line.Get("module", ModuleLoader::DefaultPath()))) return Fail(ErrorText(err));
    TWPI_PlatformBase::SetFocusClientName(request.client);
    PrintLine("Copying snapshot backup job " + std::to_string(snapJob) + " to backup media with " +
              std::to_string(streams) + " stream(s)");
    // Interrupts are caught only after every check has passed, as in Run.
    CatchInterrupts();
    JobResult result;
    if (CZuError err = JobRunner(module, PrintLine).Run(request, result)) {
        std::string job = result.jobId ? "job " + std::to_string(result.jobId) + ": " : "";
        return Fail(job + ErrorText(err));
    }
    const std::string id = std::to_string(result.jobId);
    PrintSummary(result.jobId);
    // The failure message gives the command that reruns this copy job, so the rerun path above
    // finds the same snapshot through its -snapJID.
    if (result.outcome == JobOutcome::Failed)
        return Fail("backup copy job " + id + " failed: " + result.reason + " (run it again with: kaxrun copy --app " +
                    app + " --job " + id + ")");
    PrintLine("Backup copy job " + id + " of snapshot job " + std::to_string(snapJob) + " " + result.outcome);
    return kOk;
}

// Prints every job in the order ListJobs returns, or a hint on how to start one when there are
// none; an empty application shows as "-".
int Jobs(const CommandLine&) {
    std::vector<JobRecord> jobs;
    if (CZuError err = JobStore::ListJobs(jobs)) return Fail(ErrorText(err));
    if (jobs.empty()) {
        std::printf("No jobs yet (start one with: kaxrun run PHASE)\n");
        return kOk;
    }
    TextTable table({"Job", "Type", "Client", "Application", "Phase", "Status", "Started", "Ended"});
    for (const auto& j : jobs)
        table.AddRow({std::to_string(j.id), j.type, j.client, j.app.empty() ? "-" : j.app, j.phase, j.status,
                      FormatTime(j.startTime), FormatTime(j.endTime)});
    std::printf("%s", table.Render().c_str());
    return kOk;
}

// Loads the job, its phases and its events, failing on the first store error. It then prints a
// field table, the phases, the pending causes and the other events, each empty table as "(none)".
int JobShow(const CommandLine& line) {
    int64_t id = 0;
    std::string error;
    if (!OperatorInput::ParseJobId(line.Positionals()[0], id, error)) return Fail("job show: " + error);
    JobRecord job;
    if (CZuError err = JobStore::GetJob(id, job))
        return Fail(err.GetErrorCode() == ZuCode::NotFound ? "there is no job " + std::to_string(id) : ErrorText(err));
    std::vector<JobPhaseRecord> phases;
    std::vector<JobEventRecord> events;
    if (CZuError err = JobStore::ListPhases(id, phases)) return Fail(ErrorText(err));
    if (CZuError err = JobStore::ListEvents(id, events)) return Fail(ErrorText(err));

    std::printf("Job %lld\n", (long long)job.id);
    TextTable summary({"Field", "Value"});
    summary.AddRow({"Type", job.type});
    summary.AddRow({"Client", job.client});
    summary.AddRow({"Application", job.app.empty() ? "-" : job.app});
    summary.AddRow({"Arguments", job.args.empty() ? "-" : job.args});
    summary.AddRow({"Status", job.status});
    // The Reason row appears only when the job recorded one.
    if (!job.reason.empty()) summary.AddRow({"Reason", job.reason});
    summary.AddRow({"Started", FormatTime(job.startTime)});
    summary.AddRow({"Ended", FormatTime(job.endTime)});
    summary.AddRow({"Quit flag", job.quit ? "set" : "clear"});
    std::string nodes;
    // The participating nodes are the misc option LogBackup relies on; the row is left out when
    // that option cannot be read.
    if (App::MiscOptions::getMiscOption(id, JM_MULTINDOE_PARTICIPATEDNODES, nodes).IsSuccess())
        summary.AddRow({"Participating nodes", nodes});
    std::printf("%s", summary.Render().c_str());

    std::printf("\nPhases\n");
    TextTable phaseTable({"#", "Phase", "Outcome", "Status", "Detail", "Started", "Ended", "Reason"});
    for (const auto& p : phases)
        phaseTable.AddRow({std::to_string(p.seq), p.phase, p.outcome, NumberOrDash(p.phaseStatus),
                           NumberOrDash(p.statusDetail), FormatTime(p.startTime), FormatTime(p.endTime),
                           p.reason.empty() ? "-" : p.reason});
    std::printf("%s", phaseTable.Empty() ? "(none)\n" : phaseTable.Render().c_str());

    std::printf("\nPending causes\n");
    TextTable pending({"Time", "Message", "Arguments"});
    // Events are split by kind: Pending ones are listed here and every other kind under Events, so
    // each event appears exactly once.
    for (const auto& e : events)
        if (e.kind == std::string(JobEventKind::Pending))
            pending.AddRow({FormatTime(e.time), MessageId(e.messageId), Arguments(e)});
    std::printf("%s", pending.Empty() ? "(none)\n" : pending.Render().c_str());

    std::printf("\nEvents\n");
    TextTable eventTable({"Time", "Kind", "Message", "Details", "Raised by"});
    for (const auto& e : events)
        if (e.kind != std::string(JobEventKind::Pending))
            eventTable.AddRow({FormatTime(e.time), e.kind, MessageId(e.messageId), Arguments(e), e.process});
    std::printf("%s", eventTable.Empty() ? "(none)\n" : eventTable.Render().c_str());
    return kOk;
}

} // namespace Cli
