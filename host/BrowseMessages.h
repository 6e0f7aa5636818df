#pragma once
// Messages of the console's machine browse: the request that names a MongoDB
// deployment by its master node, the response that carries what was found
// behind it, and the generic response that carries a known failure in the
// console's words. The MongoDB configuration is the module's message; here it
// travels as an opaque tree (tag "MongoDBConfig"), as in ClusterMessages.h.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/Message.h"

namespace App {

// The cluster configuration of the browse properties: the MongoDB part only.
class DistributedClusterConfig : public CNMessageBase {
public:
    static constexpr const char* kTag = "clusterConfig";
    DistributedClusterConfig() : CNMessageBase(kTag) {}

    void Serialize(CNMessageBase& tree) const override;
    CZuError Unserialize(const CNMessageBase& tree) override;

    std::optional<CNMessageBase> mdbConfig;
};

class DistributedAppsBrowseProperties : public CNMessageBase {
public:
    static constexpr const char* kTag = "DistributedAppsBrowseProperties";
    DistributedAppsBrowseProperties() : CNMessageBase(kTag) {}

    void Serialize(CNMessageBase& tree) const override;
    // Error 13 when a level is not of its kind or the instance id is malformed.
    CZuError Unserialize(const CNMessageBase& tree) override;

    uint64_t instanceId = 0; // 0: an instance the console has not saved yet
    std::optional<DistributedClusterConfig> clusterConfig;
};

class MachineBrowseReq : public CNMessageBase {
public:
    static constexpr const char* kTag = "MachineBrowseReq";
    MachineBrowseReq() : CNMessageBase(kTag) {}

    void Serialize(CNMessageBase& tree) const override;
    CZuError Unserialize(const CNMessageBase& tree) override;

    std::optional<DistributedAppsBrowseProperties> browseProperties;
};

// One item of a browse response: the deployment as discovery saw it.
class DistributedAppsBrowseItem : public CNMessageBase {
public:
    static constexpr const char* kTag = "DistributedAppsBrowseItem";
    DistributedAppsBrowseItem() : CNMessageBase(kTag) {}

    void Serialize(CNMessageBase& tree) const override;
    CZuError Unserialize(const CNMessageBase& tree) override;

    std::optional<CNMessageBase> mdbConfig;
};

class MachineBrowseResp : public CNMessageBase {
public:
    static constexpr const char* kTag = "MachineBrowseResp";
    MachineBrowseResp() : CNMessageBase(kTag) {}

    void Serialize(CNMessageBase& tree) const override;
    CZuError Unserialize(const CNMessageBase& tree) override;

    std::vector<DistributedAppsBrowseItem>* getBrowseItems() { return &browseItems; }

    std::string path;
    std::vector<DistributedAppsBrowseItem> browseItems;
};

// A status with its text; errorCode 0 and an empty text until a failure is set.
class GenericResp : public CNMessageBase {
public:
    static constexpr const char* kTag = "GenericResp";
    GenericResp() : CNMessageBase(kTag) {}

    void Serialize(CNMessageBase& tree) const override;
    CZuError Unserialize(const CNMessageBase& tree) override;

    int64_t errorCode = 0;
    std::string errorMessage;
};

} // namespace App
