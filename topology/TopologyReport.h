#pragma once
// The operator's view of a deployment: discovery of a registered instance the
// way the console browses it (nothing is written back), and a readable table
// of what was found.
#include <cstdint>
#include <string>

#include "topology/MongoDBConfig.h"

namespace MongoDbKax {
class MongoDbUtil;
}

namespace MongoDbKax::TopologyReport {

// One row per process: replica set, role, state, member, health, data path,
// bound addresses, journal and owning client; routers first, as discovered.
std::string FormatTable(const App::MongoDBConfig& config);

// Discovers instance `instanceId` from its master node, whose machine is the
// client `masterClient`. 0 with `config` filled; otherwise the discovery
// code with `errorText` in the console's words for wrong tools (127), failed
// authentication (13), no process on the port (14) and a server older than
// the supported versions (15).
int DiscoverInstance(uint64_t instanceId, const std::string& masterClient, App::MongoDBConfig& config,
                     std::string& errorText);

// After the table: the members no client owns, and for every replica set
// the secondary a snapshot backup would choose (default selection rules).
// `chosenUnowned` is set when a replica set has no such secondary or its
// secondary has no client, so that a backup of it would fail.
std::string OwnershipNotes(MongoDbUtil& util, const App::MongoDBConfig& config, bool& chosenUnowned);

// The command of the operator tool: DiscoverInstance, then the table and the
// ownership notes on standard output, or "kaxrun: <error text>" on standard
// error. Returns the process exit status: 0, or 1 on failure or when a
// replica set's chosen secondary has no client.
int RunTopologyCommand(uint64_t instanceId, const std::string& masterClient);

} // namespace MongoDbKax::TopologyReport
