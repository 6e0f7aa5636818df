#pragma once
// Ends the jobs whose coordinating process died (killed, machine restarted,
// stopped by a full disk before it could record the end): a job recorded
// "Running" whose coordinator is gone is recorded failed with the reason
// "coordinator died", its phases that were running with it, and its
// snapshots are deleted (no snapshot of a failed job may stay in the store).
// Unfinished copies of processes that are gone are removed too. Every
// operator command runs the sweep when it opens the state root.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/ZuError.h"

namespace JobSweep {

inline constexpr const char* kCoordinatorDied = "coordinator died";

// The start time of process `pid` as the kernel counts it, "" when there is
// no such process.
std::string ProcessStart(pid_t pid);
// Records this process as the coordinator of the job.
CZuError ClaimJob(int64_t jobId);
// `ended` receives the jobs it ended.
CZuError Run(std::vector<int64_t>& ended);

} // namespace JobSweep
