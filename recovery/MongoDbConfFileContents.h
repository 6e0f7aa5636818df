#pragma once
// The description of one mongod to start or recover on this node, and the
// free helpers of server recovery.
#include <cstdint>
#include <string>

#include "host/ZuError.h"

namespace MongoDbKax {

struct MongoDbConfFileContents_t {
    uint32_t port = 27017;
    uint64_t reserved1 = 100;
    bool isConfigSvr = false;
    bool isShardSvr = false;
    bool reserved2 = true;
    bool reserved3 = false;
    bool journal = true;
    bool directoryPerDB = false;
    bool directoryForIndexes = false;
    // This member's host as the other members know it: added to the bind
    // addresses and used as the member's host in replica set documents.
    std::string bindHost;
    // Destination replica set name.
    std::string repSetName;
    std::string reserved4;
    // The clusterRole value read from a configuration file.
    std::string clusterRole;
    std::string dbPath;
    std::string reserved5;
    std::string reserved6;
    // "<set>/<host:port>,<host:port>;<set>/..." ; in a sharded cluster the
    // config-server set comes first; the first member of each set becomes primary.
    std::string metadata;
    // "<destination set>#<source set>;..." ; a set not listed keeps its name.
    std::string repSetNameMap;
};

// Empties `dir` without removing it. Links inside it (to separate volumes for
// journals or databases) lose their targets' contents and their targets; links
// to directories survive unless `removeDirectoryLinks`. A link whose target is
// "/" or holds `dir` itself is refused before anything is deleted (code 13).
CZuError DeleteContentsOfDir(const std::string& dir, bool removeDirectoryLinks);

// The source replica set of destination `destName` through `map`
// ("<dest>#<source>;..."; names compared without regard to case); `destName`
// itself when the map does not name it.
void FindSourceReplicaSetNameFromInput(const std::string& map, const std::string& destName, std::string& sourceName);

} // namespace MongoDbKax
