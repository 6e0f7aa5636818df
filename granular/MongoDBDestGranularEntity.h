#pragma once
// One item of a granular restore: where it is in the backup, what it is
// called in the destination, and (filled by the coordinator) which staging
// server to dump it from and which destination server to restore it into.
#include <cstdint>
#include <string>

#include "host/FVBase.h"
#include "host/Message.h"

namespace App {

class MongoDBDestGranularEntity : public CNMessageBase {
public:
    // The tag the job options give each item.
    static constexpr const char* kTag = "granularEntity";
    MongoDBDestGranularEntity() : CNMessageBase(kTag) {}

    void Serialize(CNMessageBase& tree) const override;
    // Error 13 when a number is malformed; the tag is not checked, so that an
    // item read from the job options and one read from a task payload read alike.
    CZuError Unserialize(const CNMessageBase& tree) override;

    std::string srcDbItem;
    std::string destDbName;
    std::string srcCollectionItem;
    std::string destCollectionName;
    int64_t isDatabase = 0;
    std::string stagingHost;
    int64_t stagingPort = 0;
    std::string destHost;
    int64_t destPort = 0;
    std::string destRepSetName;
};

} // namespace App

namespace MongoDbKax {

// The payload object of a granular restore task.
class MongoDBGranularRestoreNodeInfo : public FVBase {
public:
    App::MongoDBDestGranularEntity entity;
};

} // namespace MongoDbKax
