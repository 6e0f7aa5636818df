/*
 * Converts JobOptions to and from a CNMessageBase tree whose root is tagged "JobOptions". Under
 * the root, restoreOptions holds commonOptions and distributedAppsRestoreOptions, and
 * distributedAppsRestoreOptions holds mongoDBRestoreOptions. Serialize rebuilds the tree and
 * writes a level only when its optional is set. Unserialize checks the root tag, resets
 * restoreOptions and reads the same layout back, leaving a level unset when its child node is
 * missing. Numbers are read back from their text through the ReadInt helpers, so a malformed value
 * fails the whole read instead of becoming zero.
 */
#include "host/JobOptions.h"

#include <cerrno>
#include <cstdlib>

namespace JobManager {
namespace {

const char* kRestoreOptions = "restoreOptions";
const char* kCommonOptions = "commonOptions";
const char* kDistributedApps = "distributedAppsRestoreOptions";
const char* kMongoDB = "mongoDBRestoreOptions";
const char* kDestShard = "destShard";
const char* kGranularEntity = "granularEntity";

// Strict integer reading: a present but malformed number is an error rather
// than a silent zero, because these fields decide what a restore overwrites.
CZuError ReadInt(const CNMessageBase& m, const char* name, std::optional<int64_t>& out) {
    std::string text;
    // An absent field is not an error: out stays unset and the caller's default survives.
    if (!m.Get(name, text)) return {};
    // strtoll sets errno only on failure, so it is cleared first; a leftover value from an earlier
    // call would fail a good number.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    // Rejects empty text, out-of-range values (ERANGE) and trailing characters: "12" gives 12,
    // while "12x" stops end at 'x' and fails. strtoll skips leading whitespace, so " 12" is
    // accepted.
    if (text.empty() || errno != 0 || *end != '\0')
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidData, "Field [%s] of [%s] is not an integer: [%s]", name,
                                       m.GetTag().c_str(), text.c_str());
    out = v;
    return {};
}

// For non-optional fields: out changes only when the field is present and parses.
CZuError ReadInt(const CNMessageBase& m, const char* name, int64_t& out) {
    std::optional<int64_t> v;
    CZuError err = ReadInt(m, name, v);
    if (v) out = *v;
    return err;
}

CZuError ReadUInt(const CNMessageBase& m, const char* name, uint64_t& out) {
    std::optional<int64_t> v;
    CZuError err = ReadInt(m, name, v);
    // No range check: "-1" becomes 18446744073709551615.
    if (v) out = static_cast<uint64_t>(*v);
    return err;
}

CZuError ReadBool(const CNMessageBase& m, const char* name, bool& out) {
    std::optional<int64_t> v;
    CZuError err = ReadInt(m, name, v);
    // Any nonzero integer is true ("2" gives true); "true" itself fails because it is not an
    // integer.
    if (v) out = *v != 0;
    return err;
}

// Optional fields are written only when set, and the two increments only when nonzero. ReadMongo
// leaves a missing field at its default, so a zero increment round-trips.
void WriteMongo(const MongoDBRestoreOptions& o, CNMessageBase& m) {
    if (o.granularRecovery) m.SetInt("granularRecovery", *o.granularRecovery);
    m.Set("oplogStagingPath", o.oplogStagingPath);
    m.SetInt("automatedRecovery", o.automatedRecovery);
    m.SetInt("recoveryOplogLimitTime", static_cast<int64_t>(o.recoveryOplogLimitTime));
    if (o.recoveryOplogLimitIncrement)
        m.SetInt("recoveryOplogLimitIncrement", static_cast<int64_t>(o.recoveryOplogLimitIncrement));
    m.SetInt("shutdownAndRemoveData", o.shutdownAndRemoveData);
    m.SetInt("inPlace", o.inPlace);
    m.SetInt("restoreOnly", o.restoreOnly);
    if (o.retainStagingInstance) m.SetInt("retainStagingInstance", *o.retainStagingInstance);
    m.SetInt("recoverToTime", static_cast<int64_t>(o.recoverToTime));
    if (o.recoverToIncrement) m.SetInt("recoverToIncrement", static_cast<int64_t>(o.recoverToIncrement));
    for (const auto& s : o.destShards) {
        // Each shard and entity is copied and retagged so that ReadMongo finds it by tag, whatever
        // tag it came with.
        CNMessageBase copy = s;
        copy.SetTag(kDestShard);
        m.AddChild(copy);
    }
    for (const auto& e : o.granularEntities) {
        CNMessageBase copy = e;
        copy.SetTag(kGranularEntity);
        m.AddChild(copy);
    }
}

CZuError ReadMongo(const CNMessageBase& m, MongoDBRestoreOptions& o) {
    CZuError err;
    // The reads short-circuit: the first bad field returns its error, and o may be left partly
    // filled.
    if ((err = ReadInt(m, "granularRecovery", o.granularRecovery)) ||
        (err = ReadBool(m, "automatedRecovery", o.automatedRecovery)) ||
        (err = ReadUInt(m, "recoveryOplogLimitTime", o.recoveryOplogLimitTime)) ||
        (err = ReadUInt(m, "recoveryOplogLimitIncrement", o.recoveryOplogLimitIncrement)) ||
        (err = ReadBool(m, "shutdownAndRemoveData", o.shutdownAndRemoveData)) ||
        (err = ReadBool(m, "inPlace", o.inPlace)) || (err = ReadBool(m, "restoreOnly", o.restoreOnly)) ||
        (err = ReadInt(m, "retainStagingInstance", o.retainStagingInstance)) ||
        (err = ReadUInt(m, "recoverToTime", o.recoverToTime)) ||
        (err = ReadUInt(m, "recoverToIncrement", o.recoverToIncrement)))
        return err.Push(FXLOC);
    o.oplogStagingPath = m.GetString("oplogStagingPath");
    // Children are appended without clearing, so o must start empty, as the fresh one in
    // Unserialize does.
    for (const CNMessageBase* s : m.GetChildren(kDestShard)) o.destShards.push_back(*s);
    for (const CNMessageBase* e : m.GetChildren(kGranularEntity)) o.granularEntities.push_back(*e);
    return {};
}

} // namespace

void JobOptions::Serialize(CNMessageBase& tree) const {
    // The tree is replaced, so earlier content is dropped; without restoreOptions only the empty
    // root remains.
    tree = CNMessageBase("JobOptions");
    if (!restoreOptions) return;
    const RestoreOptions& r = *restoreOptions;
    CNMessageBase& rm = tree.AddChild(kRestoreOptions);
    rm.Set("destinationInstanceName", r.destinationInstanceName);
    rm.SetInt("destinationInstanceId", static_cast<int64_t>(r.destinationInstanceId));
    rm.SetInt("sourceJobId", r.sourceJobId);
    rm.SetInt("browseToTime", r.browseToTime);
    // commonOptions is always written under restoreOptions, so unconditionalOverwrite is emitted
    // even when false.
    rm.AddChild(kCommonOptions).SetInt("unconditionalOverwrite", r.unconditionalOverwrite);
    if (!r.distributedAppsRestoreOptions) return;
    const DistributedAppsRestoreOptions& d = *r.distributedAppsRestoreOptions;
    CNMessageBase& dm = rm.AddChild(kDistributedApps);
    dm.SetInt("restoreType", d.restoreType);
    if (d.mongoDBRestoreOptions) WriteMongo(*d.mongoDBRestoreOptions, dm.AddChild(kMongoDB));
}

CZuError JobOptions::Unserialize(const CNMessageBase& tree) {
    // The tag is checked before the reset, so a wrong tag leaves restoreOptions untouched.
    if (tree.GetTag() != "JobOptions")
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidData, "Expected a JobOptions message, got [%s]",
                                       tree.GetTag().c_str());
    // After the reset, any parse error returns with restoreOptions empty, since r is moved in only
    // at the end.
    restoreOptions.reset();
    const CNMessageBase* rm = tree.GetChild(kRestoreOptions);
    if (!rm) return {};
    RestoreOptions r;
    r.destinationInstanceName = rm->GetString("destinationInstanceName");
    if (CZuError err = ReadUInt(*rm, "destinationInstanceId", r.destinationInstanceId)) return err.Push(FXLOC);
    if (CZuError err = ReadInt(*rm, "sourceJobId", r.sourceJobId)) return err.Push(FXLOC);
    if (CZuError err = ReadInt(*rm, "browseToTime", r.browseToTime)) return err.Push(FXLOC);
    // A missing commonOptions child leaves unconditionalOverwrite at its default.
    if (const CNMessageBase* cm = rm->GetChild(kCommonOptions)) {
        if (CZuError err = ReadBool(*cm, "unconditionalOverwrite", r.unconditionalOverwrite)) return err.Push(FXLOC);
    }
    if (const CNMessageBase* dm = rm->GetChild(kDistributedApps)) {
        DistributedAppsRestoreOptions d;
        if (CZuError err = ReadInt(*dm, "restoreType", d.restoreType)) return err.Push(FXLOC);
        if (const CNMessageBase* mm = dm->GetChild(kMongoDB)) {
            MongoDBRestoreOptions o;
            if (CZuError err = ReadMongo(*mm, o)) return err.Push(FXLOC);
            d.mongoDBRestoreOptions = std::move(o);
        }
        r.distributedAppsRestoreOptions = std::move(d);
    }
    restoreOptions = std::move(r);
    return {};
}

} // namespace JobManager
