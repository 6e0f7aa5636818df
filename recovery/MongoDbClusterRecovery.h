#pragma once
// Recovery of a restored deployment, member by member: the utility process
// is started on each member's client with a "-runrecovery" command line and
// the next member is taken only when the previous one reported success.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "host/ZuError.h"
#include "logbackup/OplogPoint.h"
#include "restore/MongoDBDestShard.h"
#include "topology/MongoDBServer.h"

namespace MongoDbKax {

// 0 sharded cluster, 1 replica set.
enum MongoRestoreType { kRestoreSharded = 0, kRestoreReplicaSet = 1 };

struct MongoDbRecoveryInputs_t {
    uint32_t reserved = 0;
    // Replay the entries before this point; zero = no replay.
    OplogPoint oplogLimit;
    // Source replica set -> what its replay starts after (the snapshot's
    // point) and how many dumps are staged for it.
    std::map<std::string, std::pair<OplogPoint, size_t>> replay;
    // Where the operator asked dumps to be staged ("" = each client's job
    // results); every node stages in a directory of its own below it.
    std::string oplogStagingPath;
    // Source replica set -> "configsvr" or "shardsvr", from the backup's
    // records; empty for a replica set outside a sharded cluster. A member
    // whose options were given on its command line leaves no configuration
    // file with its role in the snapshot.
    std::map<std::string, std::string> clusterRoles;
    std::string reservedText;
};

// One launch of the utility process for one plan entry.
struct MongoDbRecoveryLaunch_t {
    size_t entryIndex = 0;
    std::string argumentLine;
};

class MongoDbClusterRecovery {
public:
    // "<first rs>/<h:p,...>;<other rs in descending name order>/...".
    static std::string BuildMetadata(const std::vector<App::MongoDBDestShard>& entries);
    // "<dest rs>#<source rs>;..." in descending destination name order.
    static std::string BuildReplicaSetNameMap(const std::vector<App::MongoDBDestShard>& entries);
    // The launches, in plan order, that a recovery makes when every member
    // succeeds. Applying logs launches only on the first member of each
    // replica set (the others catch up by replication).
    static std::vector<MongoDbRecoveryLaunch_t> PlanLaunches(const std::vector<App::MongoDBDestShard>& entries,
                                                             int64_t jobId, uint64_t destInstanceId, bool applyLogs,
                                                             const MongoDbRecoveryInputs_t& inputs);

    // Setting nVADeverOREzuzTimeoutInMins (section Kestrix): how long to wait
    // for one member's recovery. Absent or 0: 10800 s, enough for a rebuild
    // plus a long replay; a smaller value finds a hung member sooner but may
    // cut off a slow but healthy replay.
    static int StatusTimeoutSeconds();

    // Runs the launches one after another. The first member that fails stops
    // the recovery with 1279 naming its replica set; members before it stay
    // as they are (running).
    static CZuError RecoverReplicationSets(int64_t jobId, uint64_t destInstanceId,
                                           const std::vector<App::MongoDBDestShard>& entries, bool applyLogs,
                                           const MongoDbRecoveryInputs_t& inputs);
    static CZuError RecoverDestinationInstance(int restoreType, int64_t jobId, uint64_t destInstanceId,
                                               const std::vector<App::MongoDBDestShard>& entries,
                                               const MongoDbRecoveryInputs_t& inputs, bool applyLogs);
    // Success when every server answers a ping (no authentication).
    static CZuError HasRecoveryFailed(const std::vector<App::MongoDBServer>& servers);
};

} // namespace MongoDbKax
