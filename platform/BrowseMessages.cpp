/*
 * Converts the browse request and response types to and from CNMessageBase trees. Every Serialize
 * replaces the whole tree with a fresh node tagged with the type's kTag, then adds fields and
 * children. Every Unserialize first checks that tag and then reads. Optional typed children go
 * through ReadChild and WriteChild. The MongoDB configuration is carried as an opaque subtree that
 * WriteConfig retags to kConfigTag, so ReadConfig can find it again. MachineBrowseResp and
 * DistributedAppsBrowseProperties parse into locals and assign only after everything has read.
 */
#include "host/BrowseMessages.h"

#include "host/MessageFields.h"

namespace App {
namespace {

// Tag the configuration subtree is stored under, whatever tag it carried before WriteConfig.
const char* kConfigTag = "MongoDBConfig";

// Gives success only on an exact tag match, else an InvalidData error naming both tags; each
// Unserialize below calls it before reading any field.
CZuError ExpectTag(const CNMessageBase& tree, const char* tag) {
    if (tree.GetTag() == tag) return {};
    return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidData, "Expected a [%s] message, got [%s]", tag,
                                   tree.GetTag().c_str());
}

// The child is copied as is and not validated; absence gives nullopt, not an error.
std::optional<CNMessageBase> ReadConfig(const CNMessageBase& tree) {
    if (const CNMessageBase* c = tree.GetChild(kConfigTag)) return *c;
    return std::nullopt;
}

// Works on a copy so the caller's config keeps its own tag, while the stored child always carries
// kConfigTag.
void WriteConfig(const std::optional<CNMessageBase>& config, CNMessageBase& tree) {
    if (!config) return;
    CNMessageBase copy = *config;
    copy.SetTag(kConfigTag);
    tree.AddChild(copy);
}

// An optional typed child: absent stays absent, present must read.
template <typename T>
CZuError ReadChild(const CNMessageBase& tree, std::optional<T>& out) {
    // Reset first, so a missing child and also a failed read both leave `out` empty rather than
    // holding an older value.
    out.reset();
    // The child is found by T::kTag, so T must declare one.
    const CNMessageBase* child = tree.GetChild(T::kTag);
    if (!child) return {};
    T value;
    // Parsed into a local, so `out` only receives a fully read value.
    if (CZuError err = value.Unserialize(*child)) return err.Push(FXLOC);
    out = std::move(value);
    return {};
}

template <typename T>
void WriteChild(const std::optional<T>& value, CNMessageBase& tree) {
    if (!value) return;
    CNMessageBase child;
    // T's Serialize builds the child node, so the child's tag comes from T.
    value->Serialize(child);
    tree.AddChild(child);
}

} // namespace

void DistributedClusterConfig::Serialize(CNMessageBase& tree) const {
    tree = CNMessageBase(kTag);
    WriteConfig(mdbConfig, tree);
}

CZuError DistributedClusterConfig::Unserialize(const CNMessageBase& tree) {
    if (CZuError err = ExpectTag(tree, kTag)) return err.Push(FXLOC);
    // A missing configuration child becomes nullopt; no other field is read.
    mdbConfig = ReadConfig(tree);
    return {};
}

void DistributedAppsBrowseProperties::Serialize(CNMessageBase& tree) const {
    tree = CNMessageBase(kTag);
    // Written as decimal text, which ReadUInt on the reading side expects.
    tree.Set("instanceId", std::to_string(instanceId));
    WriteChild(clusterConfig, tree);
}

CZuError DistributedAppsBrowseProperties::Unserialize(const CNMessageBase& tree) {
    if (CZuError err = ExpectTag(tree, kTag)) return err.Push(FXLOC);
    // Reading into a temporary keeps this object unchanged on failure; a valid instanceId with a
    // malformed cluster config changes nothing.
    DistributedAppsBrowseProperties read;
    CZuError err;
    if ((err = MessageFields::ReadUInt(tree, "instanceId", read.instanceId)) ||
        (err = ReadChild(tree, read.clusterConfig)))
        return err.Push(FXLOC);
    instanceId = read.instanceId;
    clusterConfig = std::move(read.clusterConfig);
    return {};
}

void MachineBrowseReq::Serialize(CNMessageBase& tree) const {
    tree = CNMessageBase(kTag);
    WriteChild(browseProperties, tree);
}

CZuError MachineBrowseReq::Unserialize(const CNMessageBase& tree) {
    if (CZuError err = ExpectTag(tree, kTag)) return err.Push(FXLOC);
    // A missing child is success with browseProperties empty; a failed read also leaves it empty,
    // because ReadChild resets it first.
    return ReadChild(tree, browseProperties).Push(FXLOC);
}

void DistributedAppsBrowseItem::Serialize(CNMessageBase& tree) const {
    tree = CNMessageBase(kTag);
    WriteConfig(mdbConfig, tree);
}

CZuError DistributedAppsBrowseItem::Unserialize(const CNMessageBase& tree) {
    if (CZuError err = ExpectTag(tree, kTag)) return err.Push(FXLOC);
    mdbConfig = ReadConfig(tree);
    return {};
}

void MachineBrowseResp::Serialize(CNMessageBase& tree) const {
    tree = CNMessageBase(kTag);
    tree.Set("path", path);
    // Each item becomes its own child, in vector order, which Unserialize reads back.
    for (const DistributedAppsBrowseItem& item : browseItems) {
        CNMessageBase child;
        item.Serialize(child);
        tree.AddChild(child);
    }
}

CZuError MachineBrowseResp::Unserialize(const CNMessageBase& tree) {
    if (CZuError err = ExpectTag(tree, kTag)) return err.Push(FXLOC);
    // Items are collected locally, and path and browseItems are assigned only after every item has
    // parsed.
    std::vector<DistributedAppsBrowseItem> items;
    for (const CNMessageBase* child : tree.GetChildren(DistributedAppsBrowseItem::kTag)) {
        DistributedAppsBrowseItem item;
        if (CZuError err = item.Unserialize(*child)) return err.Push(FXLOC);
        items.push_back(std::move(item));
    }
    path = tree.GetString("path");
    browseItems = std::move(items);
    return {};
}

void GenericResp::Serialize(CNMessageBase& tree) const {
    tree = CNMessageBase(kTag);
    tree.SetInt("errorCode", errorCode);
    tree.Set("errorMessage", errorMessage);
}

CZuError GenericResp::Unserialize(const CNMessageBase& tree) {
    if (CZuError err = ExpectTag(tree, kTag)) return err.Push(FXLOC);
    int64_t code = 0;
    // Read through an int64_t, so errorCode and errorMessage stay as they were if the field fails.
    if (CZuError err = MessageFields::ReadInt(tree, "errorCode", code)) return err.Push(FXLOC);
    errorCode = code;
    errorMessage = tree.GetString("errorMessage");
    return {};
}

} // namespace App
