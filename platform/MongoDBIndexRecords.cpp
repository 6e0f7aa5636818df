/*
 * Converts three index records (a shard's details, a database and a collection) to and from tagged
 * messages. Each Serialize replaces the given tree with a fresh one carrying the record's tag and
 * one pair per field. Each Unserialize checks the tag, reads every field into a local record, and
 * assigns it to *this only if all integer fields parse. A failure therefore leaves the existing
 * record unchanged. Integer fields are read strictly through MessageFields::ReadInt, and string
 * fields through GetString.
 */
#include "host/MongoDBIndexRecords.h"

#include "host/MessageFields.h"

namespace App {

namespace {

// The tag must match exactly; otherwise the error reports both the expected and the found tag.
CZuError CheckTag(const CNMessageBase& tree, const char* tag) {
    if (tree.GetTag() == tag) return {};
    return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidData, "Expected a %s record, got [%s]", tag,
                                   tree.GetTag().c_str());
}

// Reads the listed integer fields; the first malformed one is the error.
CZuError ReadInts(const CNMessageBase& tree, std::initializer_list<std::pair<const char*, int64_t*>> fields) {
    // Fields are read in list order, and the first malformed one stops the loop. An absent field
    // is skipped and keeps the value already in the target.
    for (const auto& [name, out] : fields)
        if (CZuError err = MessageFields::ReadInt(tree, name, *out)) return err.Push(FXLOC);
    return {};
}

} // namespace

void MongoDBShardInfo::Serialize(CNMessageBase& tree) const {
    // Assigning a fresh message drops any pairs or children the caller's tree already held.
    tree = CNMessageBase(kTag);
    tree.SetInt("secondaryPort", secondaryPort);
    tree.SetInt("shardSize", shardSize);
    tree.SetInt("optimeSeconds", optimeSeconds);
    tree.Set("replicaSetName", replicaSetName);
    tree.Set("secondaryDataPath", secondaryDataPath);
    tree.Set("primaryDataPath", primaryDataPath);
    tree.SetInt("primaryPort", primaryPort);
    tree.SetInt("archiveFileId", archiveFileId);
    tree.SetInt("configServer", configServer);
    tree.SetInt("nodeClientId", nodeClientId);
    tree.Set("secondaryHost", secondaryHost);
    tree.Set("primaryHost", primaryHost);
    tree.Set("mountPathMap", mountPathMap);
    tree.Set("oplogDumpStagingDir", oplogDumpStagingDir);
    // The oplog point pair is written only when a point is set. Unserialize defaults both fields
    // to 0 when they are absent, so an unset point round-trips.
    if (oplogPointSeconds > 0) {
        tree.SetInt("oplogPointSeconds", oplogPointSeconds);
        tree.SetInt("oplogPointIncrement", oplogPointIncrement);
    }
}

CZuError MongoDBShardInfo::Unserialize(const CNMessageBase& tree) {
    if (CZuError err = CheckTag(tree, kTag)) return err.Push(FXLOC);
    // Starts from a default record, so any field missing from the tree takes that default rather
    // than the current value of *this.
    MongoDBShardInfo r;
    if (CZuError err = ReadInts(tree, {{"secondaryPort", &r.secondaryPort},
                                       {"shardSize", &r.shardSize},
                                       {"optimeSeconds", &r.optimeSeconds},
                                       {"primaryPort", &r.primaryPort},
                                       {"archiveFileId", &r.archiveFileId},
                                       {"configServer", &r.configServer},
                                       {"nodeClientId", &r.nodeClientId}}))
        return err.Push(FXLOC);
    r.replicaSetName = tree.GetString("replicaSetName");
    r.secondaryDataPath = tree.GetString("secondaryDataPath");
    r.primaryDataPath = tree.GetString("primaryDataPath");
    r.secondaryHost = tree.GetString("secondaryHost");
    r.primaryHost = tree.GetString("primaryHost");
    r.mountPathMap = tree.GetString("mountPathMap");
    r.oplogDumpStagingDir = tree.GetString("oplogDumpStagingDir");
    // These two fields use the lenient GetInt instead of ReadInts. An absent or unparsable value
    // therefore becomes 0 instead of an error.
    r.oplogPointSeconds = tree.GetInt("oplogPointSeconds", 0);
    r.oplogPointIncrement = tree.GetInt("oplogPointIncrement", 0);
    *this = std::move(r);
    return {};
}

void MongoDBDatabaseRecord::Serialize(CNMessageBase& tree) const {
    tree = CNMessageBase(kTag);
    tree.Set("name", name);
    tree.SetInt("size", size);
    tree.Set("replicaSet", replicaSet);
    tree.SetInt("sharded", sharded);
    tree.SetInt("createdOnReplicaSet", createdOnReplicaSet);
    tree.SetInt("systemDatabase", systemDatabase);
}

CZuError MongoDBDatabaseRecord::Unserialize(const CNMessageBase& tree) {
    if (CZuError err = CheckTag(tree, kTag)) return err.Push(FXLOC);
    // Filled locally so that a malformed integer leaves *this unchanged.
    MongoDBDatabaseRecord r;
    if (CZuError err = ReadInts(tree, {{"size", &r.size},
                                       {"sharded", &r.sharded},
                                       {"createdOnReplicaSet", &r.createdOnReplicaSet},
                                       {"systemDatabase", &r.systemDatabase}}))
        return err.Push(FXLOC);
    r.name = tree.GetString("name");
    r.replicaSet = tree.GetString("replicaSet");
    *this = std::move(r);
    return {};
}

void MongoDBCollectionRecord::Serialize(CNMessageBase& tree) const {
    tree = CNMessageBase(kTag);
    tree.Set("name", name);
    tree.SetInt("size", size);
    tree.Set("replicaSet", replicaSet);
    tree.Set("databaseName", databaseName);
    tree.SetInt("createdOnReplicaSet", createdOnReplicaSet);
    tree.SetInt("systemDatabase", systemDatabase);
}

CZuError MongoDBCollectionRecord::Unserialize(const CNMessageBase& tree) {
    if (CZuError err = CheckTag(tree, kTag)) return err.Push(FXLOC);
    // Same pattern as the database record, with databaseName added as a string field and sharded
    // left out.
    MongoDBCollectionRecord r;
    if (CZuError err = ReadInts(tree, {{"size", &r.size},
                                       {"createdOnReplicaSet", &r.createdOnReplicaSet},
                                       {"systemDatabase", &r.systemDatabase}}))
        return err.Push(FXLOC);
    r.name = tree.GetString("name");
    r.replicaSet = tree.GetString("replicaSet");
    r.databaseName = tree.GetString("databaseName");
    *this = std::move(r);
    return {};
}

} // namespace App
