// Read access to other jobs' records for the module.
#include <algorithm>

#include "host/JobManager.h"
#include "platform/JobStore.h"

namespace {

// Copies id, type, app, args, status and both times; the record's client, reason, phase and quit
// are left out.
TWJobSummary Summary(const JobRecord& record) {
    TWJobSummary job;
    job.jobId = record.id;
    job.type = record.type;
    job.app = record.app;
    job.args = record.args;
    job.status = record.status;
    job.startTime = record.startTime;
    job.endTime = record.endTime;
    return job;
}

} // namespace

CZuError JobInfoIndexReader::GetJob(int64_t jobId, TWJobSummary& job) {
    JobRecord record;
    if (CZuError err = JobStore::GetJob(jobId, record)) return err.Push(FXLOC);
    job = Summary(record);
    return {};
}

// Matches app exactly, so "" selects jobs without one. The store lists newest first; the sort
// makes the result ascending by id. jobs is cleared only once the store read succeeds.
CZuError JobInfoIndexReader::ListJobs(const std::string& app, std::vector<TWJobSummary>& jobs) {
    std::vector<JobRecord> records;
    if (CZuError err = JobStore::ListJobs(records)) return err.Push(FXLOC);
    jobs.clear();
    for (const JobRecord& r : records)
        if (r.app == app) jobs.push_back(Summary(r));
    std::sort(jobs.begin(), jobs.end(), [](const TWJobSummary& a, const TWJobSummary& b) { return a.jobId < b.jobId; });
    return {};
}
