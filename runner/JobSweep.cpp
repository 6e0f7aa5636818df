#include "runner/JobSweep.h"

#include <unistd.h>

#include <map>

#include "host/Files.h"
#include "host/LogWriter.h"
#include "host/SnapshotEngine.h"
#include "platform/JobStore.h"

namespace JobSweep {

namespace {

bool CoordinatorAlive(int64_t jobId) {
    int pid = 0;
    std::string start;
    // A job without a recorded coordinator is being created right now (or
    // comes from a root older than the record): it is not judged.
    if (JobStore::GetCoordinator(jobId, pid, start)) return true;
    if (pid <= 0) return false;
    return ProcessStart(pid_t(pid)) == start;
}

CZuError DeleteJobSnapshots(int64_t jobId, size_t& deleted) {
    deleted = 0;
    VolumeSnapQuery query;
    query.jobId = jobId;
    std::vector<VolumeSnapshot> snapshots;
    if (CZuError err = SnapshotEngine::GetVolumeSnapshots(query, snapshots)) return err.Push(FXLOC);
    std::map<uint64_t, std::vector<std::pair<int64_t, int64_t>>> byClient;
    for (const VolumeSnapshot& s : snapshots) byClient[s.srcClientId].emplace_back(s.volumeId, s.snapshotId);
    CZuError first;
    for (const auto& [client, ids] : byClient) {
        if (CZuError err = SnapshotEngine::DeleteSnapshots(client, ids)) {
            if (!first) first = err.Push(FXLOC);
            continue;
        }
        deleted += ids.size();
    }
    return first;
}

CZuError EndJob(const JobRecord& job) {
    std::vector<JobPhaseRecord> phases;
    if (CZuError err = JobStore::ListPhases(job.id, phases)) return err.Push(FXLOC);
    for (JobPhaseRecord phase : phases) {
        if (phase.outcome != JobOutcome::Running) continue;
        phase.outcome = JobOutcome::Failed;
        phase.reason = kCoordinatorDied;
        if (CZuError err = JobStore::EndPhase(phase)) return err.Push(FXLOC);
    }
    size_t deleted = 0;
    CZuError snapshots = DeleteJobSnapshots(job.id, deleted);
    JobEventRecord event;
    event.jobId = job.id;
    event.kind = JobEventKind::Error;
    event.text = "The coordinating process of the job died; the job was ended by the runner" +
                 std::string(deleted ? " and its " + std::to_string(deleted) + " snapshot(s) deleted" : "");
    if (snapshots) event.text += "; some snapshots could not be deleted: " + snapshots.GetMessage();
    if (CZuError err = JobStore::AddEvent(event)) ZULOG_ERROR("%s", err.AsString().c_str());
    if (CZuError err = JobStore::FinishJob(job.id, JobOutcome::Failed, kCoordinatorDied)) return err.Push(FXLOC);
    ZULOG_NORMAL("Job %lld: its coordinator died; recorded failed, %zu snapshot(s) deleted", (long long)job.id,
                 deleted);
    // The job is ended either way; the snapshots left are tried again by no
    // one, so the operator hears of them.
    if (snapshots) return snapshots.Push(FXLOC, "job %lld: not every snapshot could be deleted", (long long)job.id);
    return {};
}

} // namespace

std::string ProcessStart(pid_t pid) {
    std::string stat;
    if (FXFile::ReadAll("/proc/" + std::to_string(pid) + "/stat", stat) || stat.empty()) return "";
    // Field 22 (start time); the command name (field 2) may hold blanks and ")".
    size_t at = stat.rfind(')');
    if (at == std::string::npos) return "";
    // A zombie has ended; only nobody has reaped it yet.
    if (at + 2 < stat.size() && stat[at + 2] == 'Z') return "";
    int field = 2;
    while (field < 22 && at != std::string::npos) {
        at = stat.find(' ', at + 1);
        ++field;
    }
    if (at == std::string::npos) return "";
    return stat.substr(at + 1, stat.find(' ', at + 1) - at - 1);
}

CZuError ClaimJob(int64_t jobId) {
    CZuError err = JobStore::SetCoordinator(jobId, int(::getpid()), ProcessStart(::getpid()));
    return err.Push(FXLOC);
}

CZuError Run(std::vector<int64_t>& ended) {
    ended.clear();
    std::vector<JobRecord> jobs;
    if (CZuError err = JobStore::ListJobs(jobs)) return err.Push(FXLOC);
    CZuError first;
    for (const JobRecord& job : jobs) {
        if (job.status != JobOutcome::Running || CoordinatorAlive(job.id)) continue;
        CZuError err = EndJob(job);
        ended.push_back(job.id);
        if (err && !first) first = err.Push(FXLOC);
    }
    size_t removed = 0;
    if (CZuError err = SnapshotEngine::RemoveAbandonedCopies(removed))
        if (!first) first = err.Push(FXLOC);
    return first;
}

} // namespace JobSweep
