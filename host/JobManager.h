#pragma once
// The job manager's records as the module reads them.
#include <cstdint>
#include <string>
#include <vector>

#include "host/ZuError.h"

class TWJobTask {
public:
    // The job's options message (XML text) as stored when the job was
    // submitted. Error 1168 when no such job exists or it has no options.
    static CZuError GetJobOptionsXml(int64_t jobId, std::string& xml);
};

// What the job manager knows of a job, for modules that read another job
// (a backup copy reads the snapshot job it copies).
struct TWJobSummary {
    int64_t jobId = 0;
    std::string type;   // the first phase run ("backup", "restore", ...)
    std::string app;    // "<marlex id>:<application id>", or ""
    std::string args;   // the job's base arguments, as one line
    std::string status; // "Running", "Completed", "Completed with errors", "Failed"
    int64_t startTime = 0;
    int64_t endTime = 0; // 0 while running
};

class JobInfoIndexReader {
public:
    // Error 1168 when no such job exists.
    static CZuError GetJob(int64_t jobId, TWJobSummary& job);
    // Every job of application `app` ("<marlex id>:<application id>"), in job order.
    static CZuError ListJobs(const std::string& app, std::vector<TWJobSummary>& jobs);
};

// Misc option ids of a job.
inline constexpr int JM_MULTINDOE_PARTICIPATEDNODES = 42; // "id,id,..." of the nodes of a snapshot job
inline constexpr int JM_MONGO_RESTORE_BASE_JOB = 43;      // the snapshot job a point-in-time restore replays onto

namespace App {
class MiscOptions {
public:
    // The option's value; error 1168 when the job has no such option.
    static CZuError getMiscOption(int64_t jobId, int optionId, std::string& value);
    static CZuError setMiscOption(int64_t jobId, int optionId, const std::string& value);
};
} // namespace App
