#pragma once
// The options message of a restore job, as far as the module reads it:
// job options -> restore options -> distributed-apps restore options ->
// MongoDB restore options. Lists whose element types belong to later phases
// (destination shards, granular entities) are kept as message trees.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/Message.h"

namespace JobManager {

struct MongoDBRestoreOptions {
    std::optional<int64_t> granularRecovery; // set and non-zero: granular restore
    std::string oplogStagingPath;
    bool automatedRecovery = false;
    // The point a restore replays to (entries before it are applied, none at
    // or after it): seconds and the oplog increment within them.
    uint64_t recoveryOplogLimitTime = 0;
    uint64_t recoveryOplogLimitIncrement = 0;
    bool shutdownAndRemoveData = false;
    bool inPlace = false;
    bool restoreOnly = false;
    std::optional<int64_t> retainStagingInstance;
    uint64_t recoverToTime = 0;
    uint64_t recoverToIncrement = 0;       // with recoverToTime, the oplog increment of a granular restore's point
    std::vector<CNMessageBase> destShards; // App::MongoDBDestShard
    std::vector<CNMessageBase> granularEntities; // App::MongoDBDestGranularEntity
};

struct DistributedAppsRestoreOptions {
    int64_t restoreType = 0;
    std::optional<MongoDBRestoreOptions> mongoDBRestoreOptions;
};

struct RestoreOptions {
    bool unconditionalOverwrite = false;
    std::string destinationInstanceName;
    // The instance restored onto; 0 = the instance the backup was taken from.
    uint64_t destinationInstanceId = 0;
    // The backup job restored from; 0 = the latest one that started at or
    // before browseToTime.
    int64_t sourceJobId = 0;
    int64_t browseToTime = 0; // seconds since the epoch; 0 = now
    std::optional<DistributedAppsRestoreOptions> distributedAppsRestoreOptions;
};

class JobOptions : public CNMessageBase {
public:
    JobOptions() : CNMessageBase("JobOptions") {}
    void Serialize(CNMessageBase& tree) const override;
    // Error 13 when the tree is not a job-options message or a field is malformed.
    CZuError Unserialize(const CNMessageBase& tree) override;

    std::optional<RestoreOptions> restoreOptions;
};

} // namespace JobManager
