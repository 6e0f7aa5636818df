#pragma once
// The pure parts of the staging instance's plan, kept apart from the share
// and the servers so that they can be checked on their own: the start order
// (config-server replica set first), the member list every staging server is
// told about, the share's path layout, and where a data path that was a
// symbolic link on the backed-up host is found.
#include <cstdint>
#include <string>
#include <vector>

#include "host/ZuError.h"
#include "topology/MongoRepSetInfo.h"

namespace MongoDbKax {

// A backed-up path as the share presents it (the share keeps absolute paths).
std::string ConvertToQuorixStylePath(const std::string& path);

struct StagingOrder {
    std::vector<MongoRepSetInfo_t> list; // config-server replica set first
    bool sharded = false;
    MongoRepSetInfo_t configServer;
};

// Config-server record first (a later one replaces an earlier one), the rest
// in browse order.
StagingOrder OrderStagingReplicaSets(const std::vector<MongoRepSetInfo_t>& browsed);

// "<name>/127.0.0.1:<port>;" for each record, in order.
std::string StagingMetadata(const std::vector<MongoRepSetInfo_t>& list);

// mount directory / replica set / path.
std::string SharePathFor(const std::string& mountDir, const std::string& replicaSet, const std::string& backedUpPath);

// Looks `dataPath` up among the links of a mount-paths record
// ("<rs>#<mount>|<link>|<archive>,..."). isLink with target = the mount path
// the data path pointed to (the last match wins). Code 13 on a malformed record.
CZuError FindDataPathLink(const std::string& mountPathRecord, const std::string& dataPath, bool& isLink,
                          std::string& target);

} // namespace MongoDbKax
