#pragma once
// The granular restore's staging instance and the share it runs on: the
// share of the backup's time window, its mount, one single-member replica set
// per backed-up replica set (config-server set first) plus a router for a
// sharded backup, on free local ports, brought to the chosen point with the
// stored oplog dumps; and the teardown, which never pulls the share from
// under a server that would not stop.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/MongoDBIndexRecords.h"
#include "host/QuorixConfigClient.h"
#include "host/ZuError.h"
#include "logbackup/OplogChain.h"
#include "topology/MongoRepSetInfo.h"

namespace MongoDbKax {

class MongoDbUtil;

struct GranularStagingInputs_t {
    int64_t jobId = 0;
    uint32_t marlexId = 0;
    uint32_t appId = 0;
    uint64_t destInstanceId = 0;
    int64_t fromTime = 0;
    int64_t toTime = 0; // end of the window; 0 = now
    // The snapshot to stage and, per replica set, the dumps to replay onto it
    // (none when the point is the snapshot's own state).
    ChainPlan chain;
    std::string ferrantHostName; // the data mover serving the share
    std::string ferrantClientName;
    uint64_t ferrantClientId = 0;
    std::string ownHostName; // the only NFS client allowed to mount
    std::string resultsDir;  // base of the mount directory
};

class MongoDbGranularStaging {
public:
    explicit MongoDbGranularStaging(GranularStagingInputs_t inputs) : m_in(std::move(inputs)) {}

    CZuError CreateQuorixNetworkShare();
    CZuError GetQuorixMountDir();
    // Runs `mount -t nfs` through `util` (its ExecCmd); non-zero: 1359.
    CZuError MountQuorixShare(MongoDbUtil& util);
    // The replica sets of the backup from its "SHARDView" records.
    CZuError BrowseShardViewFromIndex();
    void SetReplicaSets(std::vector<MongoRepSetInfo_t> sets) { m_replicaSets = std::move(sets); }
    // Starts every staging server and replays the dumps; `util` must not
    // be initialised yet (it is initialised here for the staging servers).
    CZuError StartStagingInstance(std::shared_ptr<MongoDbUtil> util);
    // Stops the servers, then unmounts and deletes the share when all of
    // them are down. Never fails; `shareKept` tells that the share stayed.
    void Teardown(MongoDbUtil& util, bool& shareKept);

    const std::map<std::string, std::string>& StagingMap() const { return m_stagingMap; }
    const std::string& MountDir() const { return m_mountDir; }
    const std::string& ShareName() const { return m_shareName; }
    uint32_t ShareId() const { return m_shareId; }
    bool ServersStarted() const { return m_serversStarted; }

private:
    CZuError StartMongoServers(MongoDbUtil& util, const std::string& metadata);
    CZuError FindDbPathForRepset(const MongoRepSetInfo_t& record, std::string& path);
    CZuError ReplayDumpsOnStagingInstance(MongoDbUtil& util, const std::string& metadata);
    CZuError DeleteQuorixNetworkShare();

    GranularStagingInputs_t m_in;
    std::unique_ptr<Quorix::QuorixConfigClient> m_shareClient;
    std::string m_shareName;
    uint32_t m_shareId = 0;
    bool m_shareCreated = false;
    std::string m_mountDir;
    bool m_mounted = false;
    unsigned m_routerPort = 0;
    std::vector<MongoRepSetInfo_t> m_replicaSets;
    std::vector<MongoRepSetInfo_t> m_stagingList;
    MongoRepSetInfo_t m_configRecord;
    bool m_sharded = false;
    bool m_serversStarted = false;
    std::vector<unsigned> m_startedPorts;
    std::string m_lastHost;
    unsigned m_lastPort = 0;
    std::map<std::string, std::string> m_stagingMap;
};

} // namespace MongoDbKax
