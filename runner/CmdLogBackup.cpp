// kaxrun logbackup: the oplog backup of an application, started from the
// application's last snapshot backup without the operator naming it.
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "host/JobManager.h"
#include "host/Platform.h"
#include "platform/JobStore.h"
#include "runner/Commands.h"
#include "runner/ErrorText.h"
#include "runner/JobRunner.h"
#include "runner/PhaseRunner.h"
#include "runner/Registry.h"

namespace Cli {

namespace {

void PrintLine(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void OnInterrupt(int) { PhaseRunner::RequestInterrupt(); }

} // namespace

CZuError LastSnapshotJobOf(const std::string& app, int64_t& jobId) {
    jobId = 0;
    std::vector<JobRecord> jobs;
    if (CZuError err = JobStore::ListJobs(jobs)) return err.Push(FXLOC);
    // Newest first. Only a snapshot backup that completed records the nodes
    // that took part (misc option 42), and the log backup runs on those.
    for (const JobRecord& job : jobs) {
        if (job.app != app || job.type != "backup") continue;
        std::string nodes;
        if (App::MiscOptions::getMiscOption(job.id, JM_MULTINDOE_PARTICIPATEDNODES, nodes).IsSuccess() &&
            !nodes.empty()) {
            jobId = job.id;
            return {};
        }
    }
    return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::NotFound,
                                   "application %s has no completed snapshot backup to continue from (run one "
                                   "with: kaxrun run backup --app %s -- -t 1 -snap)",
                                   app.c_str(), app.c_str());
}

int LogBackup(const CommandLine& line) {
    JobRequest request;
    request.phase = "backup";
    request.app = line.Positionals()[0];
    if (!Registry::IsApplicationText(request.app))
        return Fail("logbackup: invalid application [" + request.app + "] (want MARLEX:APP, e.g. 2:1)");
    // Two streams per node: one replica set's dumps go to media while the
    // next one's are read; more streams only compete for the same disk.
    const std::string streams = line.Get("streams", "2");
    char* end = nullptr;
    const long n = std::strtol(streams.c_str(), &end, 10);
    if (streams.empty() || *end != '\0' || n < 1 || n > 64)
        return Fail("logbackup: invalid --streams [" + streams + "] (want 1 to 64)");
    if (CZuError err = Registry::CoordinatingClientOf(request.app, request.client)) return Fail(ErrorText(err));
    int64_t lastFull = 0;
    if (CZuError err = LastSnapshotJobOf(request.app, lastFull)) return Fail("logbackup: " + ErrorText(err));
    request.args = {"-log",
                    "-t",
                    "2",
                    "-numstreams",
                    std::to_string(n),
                    "-lfj",
                    std::to_string(lastFull),
                    "-d",
                    line.Get("media", "media")};

    ModuleLoader module;
    if (CZuError err = module.Load(line.Get("module", ModuleLoader::DefaultPath()))) return Fail(ErrorText(err));
    TWPI_PlatformBase::SetFocusClientName(request.client);
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    PrintLine("log backup of " + request.app + " from snapshot backup job " + std::to_string(lastFull));
    JobResult result;
    if (CZuError err = JobRunner(module, PrintLine).Run(request, result)) {
        std::string job = result.jobId ? "job " + std::to_string(result.jobId) + ": " : "";
        return Fail(job + ErrorText(err));
    }
    const std::string id = std::to_string(result.jobId);
    if (result.outcome == JobOutcome::Failed) return Fail("job " + id + " failed: " + result.reason);
    PrintLine("Job " + id + " " + result.outcome + (result.reason.empty() ? "" : ": " + result.reason));
    PrintLine("What it stored: kaxrun index " + id + " --view default");
    return kOk;
}

} // namespace Cli
