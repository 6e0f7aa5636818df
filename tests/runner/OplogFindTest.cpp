// Finding what happened to a namespace in the stored oplog: an entry is
// found by the namespace it changed (a drop is a command on DB.$cmd, a
// transaction wraps its operations), listed once in timestamp order however
// many stored dumps hold it, with the oplog timestamp a restore stops at.
#include <bson/bson.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "RunnerSupport.h"
#include "host/Files.h"
#include "host/MediaStore.h"
#include "logbackup/BackupMongoItem.h"
#include "platform/IndexStore.h"
#include "runner/OplogSearch.h"

namespace {

// True when part occurs anywhere in text; an empty part always counts as found.
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A small oplog of database shop, with a look-alike database and collection.
const char* const kOplog[] = {
    R"({"ts": {"$timestamp": {"t": 1000, "i": 1}}, "op": "i", "ns": "shop.orders", "o": {"_id": 1, "item": "a"}})",
    R"({"ts": {"$timestamp": {"t": 1000, "i": 2}}, "op": "u", "ns": "shop.orders", "o2": {"_id": 1},
        "o": {"$set": {"item": "b"}}})",
    R"({"ts": {"$timestamp": {"t": 1001, "i": 1}}, "op": "d", "ns": "shop.orders", "o": {"_id": 1}})",
    R"({"ts": {"$timestamp": {"t": 1002, "i": 1}}, "op": "i", "ns": "shop.customers", "o": {"_id": "x"}})",
    R"({"ts": {"$timestamp": {"t": 1003, "i": 4}}, "op": "c", "ns": "shop.$cmd", "o": {"drop": "orders"}})",
    R"({"ts": {"$timestamp": {"t": 1004, "i": 1}}, "op": "c", "ns": "admin.$cmd", "o": {"applyOps": [
        {"op": "i", "ns": "shop.orders", "o": {"_id": 7}},
        {"op": "d", "ns": "shop.customers", "o": {"_id": "x"}}]}})",
    R"({"ts": {"$timestamp": {"t": 1005, "i": 1}}, "op": "c", "ns": "admin.$cmd",
        "o": {"renameCollection": "shop.tmp", "to": "shop.orders", "dropTarget": true}})",
    R"({"ts": {"$timestamp": {"t": 1006, "i": 1}}, "op": "c", "ns": "shop.$cmd", "o": {"dropDatabase": 1}})",
    R"({"ts": {"$timestamp": {"t": 1007, "i": 1}}, "op": "c", "ns": "shopping.$cmd", "o": {"drop": "orders"}})",
    R"({"ts": {"$timestamp": {"t": 1008, "i": 1}}, "op": "n", "ns": "", "o": {"msg": "periodic noop"}})",
    R"({"ts": {"$timestamp": {"t": 1009, "i": 1}}, "op": "i", "ns": "shop.orders.archive", "o": {"_id": 2}})",
};

// The dump bytes of the entries whose positions in kOplog are given.
std::string DumpOf(const std::vector<size_t>& positions) {
    // Each kOplog entry is parsed from extended JSON and its BSON bytes are appended, so the
    // result is one stream of documents back to back, which bson_reader reads as it would a dump
    // file.
    std::string bytes;
    for (size_t i : positions) {
        bson_error_t error;
        bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(kOplog[i]), -1, &error);
        // A JSON text that fails to parse fails the calling test and is left out of the bytes, so
        // later expectations show which entry went missing.
        EXPECT_NE(doc, nullptr) << kOplog[i] << ": " << error.message;
        if (!doc) continue;
        bytes.append(reinterpret_cast<const char*>(bson_get_data(doc)), doc->len);
        bson_destroy(doc);
    }
    return bytes;
}

// "TS[#INNER] OP" of every entry found, in the order found.
std::vector<std::string> Listed(const OplogSearch::Found& found) {
    std::vector<std::string> listed;
    // The key is not used. The rows follow the order found iterates in, which the expectations
    // take as timestamp order. An operation inside applyOps has a nonzero inner, its 1-based
    // position, so the second operation of the transaction at 1004:1 prints as "1004:1#2 delete".
    for (const auto& [key, e] : found)
        listed.push_back(e.ts.ToString() + (e.inner ? "#" + std::to_string(e.inner) : "") + " " + e.op);
    return listed;
}

// The cases pin down the matching rules. A drop or dropDatabase on shop.$cmd matches the
// collections it removes, and the rename matches its target shop.orders. applyOps is opened and
// its operations are matched one by one. Database names match whole, so "shopping" and "shop"
// never see each other's entries, and "shop.orders.archive" is not "shop.orders". "admin" finds
// nothing although applyOps and the rename are logged on admin.$cmd.
TEST(OplogSearch, FindsWhatChangedTheNamespace) {
    // Empty ops means every kind of operation. A default from or to leaves the stretch open on
    // that side, as the first cases show.
    const struct {
        const char* ns;
        std::vector<std::string> ops;
        MongoDbKax::OplogPoint from, to;
        std::vector<std::string> expected;
    } cases[] = {
        {"shop.orders",
         {},
         {},
         {},
         {"1000:1 insert", "1000:2 update", "1001:1 delete", "1003:4 drop", "1004:1#1 insert",
          "1005:1 renameCollection", "1006:1 dropDatabase"}},
        {"shop",
         {},
         {},
         {},
         {"1000:1 insert", "1000:2 update", "1001:1 delete", "1002:1 insert", "1003:4 drop", "1004:1#1 insert",
          "1004:1#2 delete", "1005:1 renameCollection", "1006:1 dropDatabase", "1009:1 insert"}},
        {"shop.customers", {"delete"}, {}, {}, {"1004:1#2 delete"}},
        {"shop.orders", {"drop"}, {}, {}, {"1003:4 drop"}},
        {"shop.orders", {"DROPDATABASE"}, {}, {}, {"1006:1 dropDatabase"}},
        {"shop", {"command"}, {}, {}, {"1003:4 drop", "1005:1 renameCollection", "1006:1 dropDatabase"}},
        {"shop.orders", {"insert", "delete"}, {}, {}, {"1000:1 insert", "1001:1 delete", "1004:1#1 insert"}},
        // From is inclusive, to is not: the entries a restore to `to` applies.
        {"shop.orders", {}, {1000, 2}, {1004, 1}, {"1000:2 update", "1001:1 delete", "1003:4 drop"}},
        {"shopping", {}, {}, {}, {"1007:1 drop"}},
        {"shop.orders.archive", {}, {}, {}, {"1006:1 dropDatabase", "1009:1 insert"}},
        {"admin", {}, {}, {}, {}},
    };
    // All eleven entries are read, including the noop with an empty namespace, which no case
    // lists.
    const std::string bytes = DumpOf({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    for (const auto& c : cases) {
        OplogSearch::Filter filter;
        std::string error;
        // ParseNamespace fills db and collection, and the test sets the other filter fields by
        // hand, so each case starts from a fresh Filter.
        ASSERT_TRUE(OplogSearch::ParseNamespace(c.ns, filter, error)) << error;
        filter.ops = c.ops;
        filter.from = c.from;
        filter.to = c.to;
        OplogSearch::Found found;
        // Each case gets a fresh reader over the same bytes. bson_reader_read returns null at the
        // end of the data, which ends the loop. "rs0" is the replica set each found entry is
        // recorded under.
        bson_reader_t* reader = bson_reader_new_from_data(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        while (const bson_t* doc = bson_reader_read(reader, nullptr))
            OplogSearch::AddMatches(doc, "rs0", filter, found);
        bson_reader_destroy(reader);
        // Only the first op word goes into the failure message, which is enough to tell the cases
        // apart.
        EXPECT_EQ(Listed(found), c.expected) << c.ns << " " << (c.ops.empty() ? "" : c.ops[0]);
    }
}

// Four dump entries give five summaries, because the applyOps entry at 1004:1 holds two operations
// in shop. An insert or delete is summarised by its o document, an update by o2 then o, and a
// command by its o. An operation inside applyOps gets the prefix "(in applyOps)".
TEST(OplogSearch, SummariesNameTheDocumentOrTheCommand) {
    OplogSearch::Filter filter;
    std::string error;
    ASSERT_TRUE(OplogSearch::ParseNamespace("shop", filter, error));
    OplogSearch::Found found;
    const std::string bytes = DumpOf({0, 1, 4, 5});
    bson_reader_t* reader = bson_reader_new_from_data(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    while (const bson_t* doc = bson_reader_read(reader, nullptr)) OplogSearch::AddMatches(doc, "rs0", filter, found);
    bson_reader_destroy(reader);
    std::vector<std::string> summaries;
    for (const auto& [key, e] : found) summaries.push_back(e.summary);
    ASSERT_EQ(summaries.size(), 5u);
    EXPECT_EQ(summaries[0], R"({ "_id" : 1 })");
    EXPECT_EQ(summaries[1], R"({ "_id" : 1 } { "$set" : { "item" : "b" } })");
    EXPECT_EQ(summaries[2], R"({ "drop" : "orders" })");
    EXPECT_EQ(summaries[3], R"((in applyOps) { "_id" : 7 })");
    EXPECT_EQ(summaries[4], R"((in applyOps) { "_id" : "x" })");
}

// ParseNamespace splits at the first dot only, so "shop.a.b" is database shop and collection
// "a.b". An empty side, a space, a dollar sign or a slash is refused. IsOpWord accepts a plain
// word such as "dropDatabase" and refuses empty text, punctuation, spaces and a leading dash, so
// an op word cannot pass for another option.
TEST(OplogSearch, NamespacesAndOpsAreCheckedAsTyped) {
    OplogSearch::Filter filter;
    std::string error;
    for (const char* bad : {"", ".orders", "shop.", "my db", "shop$.x", "a/b"})
        EXPECT_FALSE(OplogSearch::ParseNamespace(bad, filter, error)) << bad;
    ASSERT_TRUE(OplogSearch::ParseNamespace("shop.a.b", filter, error));
    EXPECT_EQ(filter.db, "shop");
    EXPECT_EQ(filter.collection, "a.b");
    EXPECT_TRUE(OplogSearch::IsOpWord("dropDatabase"));
    for (const char* bad : {"", "drop;rm", "i d", "--json"}) EXPECT_FALSE(OplogSearch::IsOpWord(bad)) << bad;
}

// Stored dumps as a log backup leaves them: entries under
// /<rs>/~Incremental~/LogFiles of the default view, bytes on media.
class StoredOplogTest : public ::testing::Test {
protected:
    // Client "cs" is registered. Use points this process's stores at the same root that kaxrun is
    // later run on.
    StoredOplogTest() : root({"cs"}) { root.Use(); }

    // Records one stored dump of job under replica set rs. Its bytes go to media with the job
    // number as archive file id, and the index entry names them by path and size. Ids 2 and 15 are
    // the pair the searches later name as "2:15". With a range, the metadata of a log backup item
    // carrying that range is kept with the entry, so a search can judge the dump's stretch without
    // reading it.
    void Store(int64_t job, const std::string& rs, const std::string& name, const std::string& bytes,
               const MongoDbKax::OplogDumpRange* range = nullptr) {
        IndexEntry e;
        e.jobId = job;
        e.marlexId = 2;
        e.appId = 15;
        e.archiveFileType = "TAPE";
        e.path = "/" + rs + "/~Incremental~/LogFiles/stage/local/" + name;
        e.size = int64_t(bytes.size());
        ASSERT_FALSE(MediaStore::AppendBytes(uint64_t(job), bytes.data(), bytes.size(), e.media).IsError());
        e.archiveFileId = uint64_t(job);
        if (range) {
            OBJECTOPSAPI::BackupMongoItemPrivate item("/stage/" + name, e.path, e.size, {});
            item.range = *range;
            std::vector<std::string> metadata;
            ASSERT_FALSE(item.fillMetaDataList(metadata).IsError());
            e.metadataXml = IndexMetaDataHelper::ItemMetadataXml(metadata);
        }
        ASSERT_FALSE(IndexStore::AddEntry(e).IsError());
    }

    TestStateRoot root;
};

// The expected rows for shop.orders are seven. From rs0 they are 1000:1, 1000:2, 1001:1, 1003:4,
// 1004:1 (inside applyOps) and 1005:1 (the rename); rs1 adds its own 1003:4. Entries 3 and 4,
// stored by both jobs of rs0, appear once. At an equal timestamp rs0 is listed before rs1.
TEST_F(StoredOplogTest, OverlappingDumpsOfTwoLogBackupsListEachEntryOnceInOrder) {
    // Job 5 stored entries 0-4 of rs0; job 6 the overlap 3-5 again and
    // more, and rs1 its own drop of the collection at the same second.
    Store(5, "rs0", "oplog_rs0_999.bson", DumpOf({0, 1, 2, 3, 4}));
    Store(6, "rs0", "oplog_rs0_1002.bson", DumpOf({3, 4, 5, 6}));
    Store(6, "rs1", "oplog_rs1_1000.bson", DumpOf({4}));
    // This zone gives the printed time a nonzero offset: 1003 seconds is 00:16:43 UTC, which is
    // 05:46:43 at +0530.
    ZoneScope zone("Asia/Kolkata");

    KaxrunResult r = root.Kaxrun({"oplog", "find", "2:15", "--ns", "shop.orders"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> rows;
    // Only lines that begin with a replica set name are kept, which drops headers and messages. A
    // last line without a newline is not seen.
    for (size_t start = 0, end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1)
        if (r.out.compare(start, 3, "rs0") == 0 || r.out.compare(start, 3, "rs1") == 0)
            rows.push_back(r.out.substr(start, end - start));
    ASSERT_EQ(rows.size(), 7u) << r.out;
    const char* order[] = {"1000:1", "1000:2", "1001:1", "1003:4", "1003:4", "1004:1", "1005:1"};
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_TRUE(Contains(rows[i], order[i])) << rows[i];
    EXPECT_TRUE(rows[3].rfind("rs0", 0) == 0 && rows[4].rfind("rs1", 0) == 0) << r.out;
    // 1003 seconds after the epoch, in the zone of the machine, with its offset.
    EXPECT_TRUE(Contains(rows[3], "1970-01-01 05:46:43 +0530")) << rows[3];
    EXPECT_TRUE(Contains(rows[3], R"(drop)")) << rows[3];

    // With --op drop only the two drops of shop.orders remain, one per replica set. The ns field
    // is the entry's own command namespace shop.$cmd, not the namespace searched for.
    r = root.Kaxrun({"oplog", "find", "2:15", "--ns", "shop.orders", "--op", "drop", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json list = nlohmann::json::parse(r.out);
    ASSERT_EQ(list.size(), 2u) << r.out;
    EXPECT_EQ(list[0]["replicaSet"], "rs0");
    EXPECT_EQ(list[0]["ts"], "1003:4");
    EXPECT_EQ(list[0]["increment"], 4);
    EXPECT_EQ(list[0]["ns"], "shop.$cmd");
    EXPECT_EQ(list[0]["op"], "drop");
    EXPECT_EQ(list[0]["time"], "1970-01-01 05:46:43 +0530");
    EXPECT_EQ(list[1]["replicaSet"], "rs1");

    // An empty result gives status 0 and a message. An application with no stored dump at all gets
    // a different message.
    r = root.Kaxrun({"oplog", "find", "2:15", "--ns", "nothere"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "No entry of 2:15's stored oplog matches")) << r.out;
    r = root.Kaxrun({"oplog", "find", "2:16", "--ns", "shop"});
    EXPECT_TRUE(Contains(r.out, "No stored oplog dump of 2:16")) << r.out;
    // The private copies of the dumps are gone.
    std::vector<std::string> left;
    // The search copies dumps into files named oplog-find.* under the root; none may remain after
    // the runs above.
    CZuDirectory::List(root.Path(), left, "oplog-find.*");
    EXPECT_TRUE(left.empty());
}

// The second dump loses its last three bytes, so it cannot be parsed. Its recorded range says it
// holds one entry, 1002:1.
TEST_F(StoredOplogTest, ADumpThatCannotBeReadFailsTheSearchUnlessItsRecordedStretchIsOutside) {
    Store(5, "rs0", "oplog_rs0_999.bson", DumpOf({0, 1, 2}));
    MongoDbKax::OplogDumpRange range;
    range.from = {1001, 1};
    range.first = {1002, 1};
    range.last = {1002, 1};
    range.entries = 1;
    range.known = true;
    std::string broken = DumpOf({3});
    broken.resize(broken.size() - 3);
    Store(6, "rs0", "oplog_rs0_1001.1_1002.1.bson", broken, &range);

    // A search that needs the broken dump fails with status 1 and a single error line naming the
    // file and job, instead of listing the rest.
    KaxrunResult r = root.Kaxrun({"oplog", "find", "2:15", "--ns", "shop"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Contains(r.err, "oplog_rs0_1001.1_1002.1.bson of job 6")) << r.err;
    EXPECT_TRUE(Contains(r.err, "is cut short or garbled")) << r.err;
    EXPECT_EQ(LineCount(r.err), 1) << r.err;
    // Entries before 1002 cannot be in it: it is not read.
    r = root.Kaxrun({"oplog", "find", "2:15", "--ns", "shop", "--to", "1001:5"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Contains(r.out, "1001:1")) << r.out;
}

} // namespace
