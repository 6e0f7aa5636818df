#pragma once
// What the deployment and the nodes say right now, beside what the index
// says: the members a backup left fsync-locked (writes on them wait until
// someone unlocks them), and whether each node of the last snapshot backup
// is due for an oplog backup, as the utility process's node check answers.
#include <cstdint>
#include <string>
#include <vector>

#include "host/ZuError.h"

namespace LiveStatus {

struct MemberLock {
    std::string replicaSet;
    std::string member; // host:port
    std::string client; // owning client name, "" when none owns it
    bool answered = false;
    bool locked = false;
    std::string error; // why the state is unknown, when !answered
};

// Discovers instance `instanceId` from its master client and asks every
// data-bearing member (config servers included, arbiters and routers left
// out) for its fsync lock. Error when the deployment cannot be discovered; a
// member that does not answer is listed with answered == false.
CZuError MemberLocks(uint64_t instanceId, const std::string& masterClient, std::vector<MemberLock>& members);

// The nodes (client ids) of the application's last snapshot backup: the
// newest job of the application that recorded its participating nodes.
// jobId 0 and no nodes when it has none yet.
CZuError LastSnapshotNodes(uint32_t marlexId, uint32_t appId, int64_t& jobId, std::vector<uint64_t>& clientIds);

struct NodeCheckLimits {
    uint64_t dumpCount = 0;    // due once this many dumps wait; 0 = not by count
    uint64_t spacePercent = 0; // due once the staging disk is this full; 0 = not by space
    int replySeconds = 600;
};

struct NodeCheck {
    std::string client;
    std::string host;
    std::string status; // "RUNBACKUP", "PENDINGDUMPS", "DONOTRUNBACKUP"; "" when no reply
    std::string error;  // why there is no reply
};

// Starts the utility's node check on the node through the platform's remote
// command path and waits for its one reply. When the node is not yet due the
// check itself takes one more dump, as it does for the scheduler.
NodeCheck CheckNode(uint64_t clientId, uint32_t marlexId, uint32_t appId, const NodeCheckLimits& limits);

// The operator's words for a node check's reply.
std::string DescribeNodeCheck(const NodeCheck& check);

} // namespace LiveStatus
