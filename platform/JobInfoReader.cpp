// Read access to other jobs' records for the module.
#include "host/JobManager.h"
#include "platform/JobStore.h"

CZuError JobInfoIndexReader::GetJob(int64_t jobId, TWJobSummary& job) {
    JobRecord record;
    if (CZuError err = JobStore::GetJob(jobId, record)) return err.Push(FXLOC);
    job = TWJobSummary();
    job.jobId = record.id;
    job.type = record.type;
    job.app = record.app;
    job.args = record.args;
    job.status = record.status;
    job.startTime = record.startTime;
    job.endTime = record.endTime;
    return {};
}
