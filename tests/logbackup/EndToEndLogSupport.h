#pragma once
// End-to-end log backups through kaxrun on test-kit deployments: writes
// that every member has, the oplog dumps a job stored (read back from media
// and decoded), and the kaxrun process of a job run in the background.
#include <bson/bson.h>
#include <gtest/gtest.h>

#include <set>

#include "logbackup/BackupMongoItem.h"
#include "platform/IndexStore.h"
#include "host/MediaStore.h"
#include "tests/logbackup/LogBackupSupport.h"
#include "tests/snapbackup/EndToEndSupport.h"

namespace MongoDbKax::testing {

inline const std::string kLogFolder = "/~Incremental~/LogFiles";

// Inserts documents with _id first..first+count-1 into <db>.events through
// host:port, acknowledged by `members` members.
inline void InsertEvents(const std::string& host, int port, int64_t first, int count, int members,
                         const std::string& db = "shop") {
    MongoDbConnection c;
    ASSERT_FALSE(c.Connect(host, port, "", "")) << c.GetLastErrorMsg();
    std::string docs;
    for (int i = 0; i < count; ++i)
        docs += (i ? "," : "") + std::string("{\"_id\": ") + std::to_string(first + i) + ", \"kind\": \"event\"}";
    std::string reply;
    ASSERT_FALSE(c.RunCommand(db,
                              "{\"insert\": \"events\", \"documents\": [" + docs +
                                  "], \"writeConcern\": {\"w\": " + std::to_string(members) + "}}",
                              false, reply))
        << c.GetLastErrorMsg();
}

// Oplog entries of a dump held in memory.
inline std::vector<OplogEntry> DecodeDump(const std::string& bytes) {
    std::vector<OplogEntry> entries;
    bson_reader_t* reader = bson_reader_new_from_data(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    bool eof = false;
    while (const bson_t* doc = bson_reader_read(reader, &eof)) {
        OplogEntry e;
        bson_iter_t it, child;
        if (bson_iter_init_find(&it, doc, "ts")) bson_iter_timestamp(&it, &e.seconds, &e.increment);
        if (bson_iter_init_find(&it, doc, "ns")) e.ns = bson_iter_utf8(&it, nullptr);
        if (bson_iter_init_find(&it, doc, "o") && BSON_ITER_HOLDS_DOCUMENT(&it) && bson_iter_recurse(&it, &child) &&
            bson_iter_find(&child, "_id") &&
            (BSON_ITER_HOLDS_INT64(&child) || BSON_ITER_HOLDS_INT32(&child) || BSON_ITER_HOLDS_DOUBLE(&child)))
            e.id = bson_iter_as_int64(&child);
        entries.push_back(e);
    }
    EXPECT_TRUE(eof) << "a stored dump is not a whole sequence of documents";
    bson_reader_destroy(reader);
    return entries;
}

struct StoredDump {
    std::string indexPath;
    std::string replicaSet;
    std::string stagingPath; // the dump's path on the node
    std::vector<OplogEntry> entries;
    // What the index records of it.
    OplogDumpRange range;
    int64_t baseJobId = 0;
};

// Every oplog dump job `job` stored, read back through the media store. Each
// entry must be on media with item type 4, under its replica set's folder.
inline std::vector<StoredDump> StoredDumps(const KaxrunRoot& root, int64_t job) {
    root.Use();
    std::vector<IndexEntry> entries;
    EXPECT_FALSE(IndexStore::ListEntries(job, "default", "/", entries).IsError());
    std::vector<StoredDump> dumps;
    std::set<std::string> folders;
    for (const IndexEntry& e : entries) {
        const size_t at = e.path.find(kLogFolder);
        EXPECT_NE(at, std::string::npos) << "a log backup stored " << e.path;
        if (at == std::string::npos) continue;
        EXPECT_EQ(OBJECTOPSAPI::MongoItemTypeOfEntry(e.metadataXml), OBJECTOPSAPI::MongoItemType::OplogDump) << e.path;
        const std::string rs = e.path.substr(1, at - 1);
        if (e.isDirectory) {
            EXPECT_EQ(e.path, "/" + rs + kLogFolder);
            folders.insert(rs);
            continue;
        }
        StoredDump dump;
        dump.indexPath = e.path;
        dump.replicaSet = rs;
        dump.stagingPath = e.path.substr(at + kLogFolder.size());
        EXPECT_EQ(e.archiveFileType, "TAPE") << e.path;
        std::string bytes;
        CZuError err = MediaStore::Read(e.media, bytes);
        EXPECT_FALSE(err.IsError()) << e.path << ": " << err.AsString();
        dump.entries = DecodeDump(bytes);
        // The recorded range is what the stored bytes hold.
        OBJECTOPSAPI::MongoDumpRecordOfEntry(e.metadataXml, dump.range, dump.baseJobId);
        EXPECT_TRUE(dump.range.known) << e.path;
        EXPECT_EQ(dump.range.entries, dump.entries.size()) << e.path;
        for (const OplogEntry& entry : dump.entries) {
            const OplogPoint ts{entry.seconds, entry.increment};
            EXPECT_TRUE(dump.range.from < ts && ts <= dump.range.last && dump.range.first <= ts)
                << e.path << " holds " << ts.ToString();
        }
        dumps.push_back(dump);
    }
    for (const StoredDump& d : dumps) EXPECT_TRUE(folders.count(d.replicaSet)) << "no folder item for " << d.indexPath;
    return dumps;
}

// The _id of every insert into an "events" collection the dumps hold, per replica set.
inline std::map<std::string, std::set<int64_t>> InsertedIds(const std::vector<StoredDump>& dumps) {
    std::map<std::string, std::set<int64_t>> ids;
    for (const StoredDump& d : dumps)
        for (const OplogEntry& e : d.entries)
            if (e.ns.size() > 7 && e.ns.compare(e.ns.size() - 7, 7, ".events") == 0) ids[d.replicaSet].insert(e.id);
    return ids;
}

inline std::set<int64_t> Range(int64_t first, int count) {
    std::set<int64_t> ids;
    for (int i = 0; i < count; ++i) ids.insert(first + i);
    return ids;
}

// Dump files left in a staging directory ("<dir>/local/oplog_*.bson").
inline std::vector<std::string> DumpsIn(const std::string& stagingDir) {
    std::vector<std::string> names;
    CZuDirectory::List(stagingDir + "/local", names, "oplog_*.bson");
    for (auto& n : names) n = stagingDir + "/local/" + n;
    return names;
}

// The phases a job ran, "<phase>:<outcome>" in order.
inline std::vector<std::string> Phases(const KaxrunRoot& root, int64_t job) {
    root.Use();
    std::vector<JobPhaseRecord> phases;
    JobStore::ListPhases(job, phases);
    std::vector<std::string> texts;
    for (const auto& p : phases) texts.push_back(p.phase + ":" + p.outcome);
    return texts;
}

// The pid of the kaxrun process running `verb` under `root`, or 0.
inline pid_t FindKaxrun(const std::string& root, const std::string& verb) {
    DIR* proc = ::opendir("/proc");
    if (!proc) return 0;
    pid_t found = 0;
    while (dirent* e = ::readdir(proc)) {
        const pid_t pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::string cmdline;
        FXFile::ReadAll("/proc/" + std::string(e->d_name) + "/cmdline", cmdline);
        if (cmdline.find("/kaxrun" + std::string(1, '\0')) != std::string::npos &&
            cmdline.find(std::string("--root") + '\0' + root + '\0' + verb + '\0') != std::string::npos)
            found = pid;
    }
    ::closedir(proc);
    return found;
}

} // namespace MongoDbKax::testing
