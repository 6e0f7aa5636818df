#pragma once
// One entry of a full restore's plan: a source replica set and the
// destination member that receives its data files.
#include <cstdint>
#include <optional>
#include <string>

#include "host/ClusterMessages.h"
#include "host/Message.h"

namespace App {

class MongoDBDestShard : public CNMessageBase {
public:
    static constexpr const char* kTag = "MongoDBDestShard";
    MongoDBDestShard() : CNMessageBase(kTag) {}
    void Serialize(CNMessageBase& tree) const override;
    // Any tag is accepted (the restore options carry these as "destShard"
    // children); error 13 for a malformed number or client reference.
    CZuError Unserialize(const CNMessageBase& tree) override;

    // The replica set name the restored member runs under: the source name
    // unless the request renames the replica set.
    const std::string& DestReplicaSetName() const { return destShardName.empty() ? shardName : destShardName; }

    std::string shardName; // source replica set; an entry without one is ignored
    std::optional<ClientEntity> targetClient;
    std::string destMongoHost;
    int64_t destPort = 0;
    std::string destDataDir;
    std::string bkpHostName;
    std::string bkpDataDir;
    int64_t aFileId = 0;
    std::string destShardName; // "" = same name as the source
};

} // namespace App
