// Oplog replay into a kit mongod: the source set's staged dumps merged into
// one input trimmed to the interval, applied once, or nothing at all.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "access/MongoDbConnection.h"
#include "access/MongoDbUtil.h"
#include "host/Files.h"
#include "tests/access/KitSupport.h"
#include "tests/support/TempStateRoot.h"

using namespace MongoDbKax;
using namespace MongoDbKax::testing;

namespace {

// The _id values of shop.items in ascending order; an empty vector both when the collection is
// empty and when the connection or query fails.
std::vector<int> Ids(int port) {
    MongoDbConnection c;
    std::vector<std::string> docs;
    std::vector<int> ids;
    if (c.Connect("127.0.0.1", port, "", "") ||
        c.getDocumentsFromCollection("shop", "items", docs, "", "{\"sort\":{\"_id\":1}}"))
        return ids;
    for (const auto& d : docs) ids.push_back(nlohmann::json::parse(d)["_id"].get<int>());
    return ids;
}

// The "ts" of the insert of document `id` into shop.items.
OplogPoint InsertPoint(const KitReplicaSet& set, int id) {
    MongoDbConnection c;
    std::vector<std::string> docs;
    if (c.Connect(set.primary.ip, set.primary.port, "", "") ||
        c.getDocumentsFromCollection("local", "oplog.rs", docs, R"({"op": "i", "ns": "shop.items"})", "{}"))
        return {};
    for (const auto& d : docs) {
        const auto entry = nlohmann::json::parse(d);
        if (entry["o"]["_id"] != id) continue;
        return {entry["ts"]["$timestamp"]["t"].get<uint32_t>(), entry["ts"]["$timestamp"]["i"].get<uint32_t>()};
    }
    return {};
}

class ReplayKit : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(source.error.empty()) << source.error;
        ASSERT_TRUE(target.error.empty()) << target.error;
        // Connect reports failure with a true result, as every call to it in these tests is
        // checked.
        ASSERT_FALSE(c.Connect(source.primary.ip, source.primary.port, "", ""));
        // Three dumps of the whole oplog, each taken after one more insert:
        // every one overlaps the ones before it.
        for (int id = 1; id <= 3; ++id) {
            std::string reply, out;
            ASSERT_FALSE(c.RunCommand(
                "shop", "{\"insert\":\"items\",\"documents\":[{\"_id\":" + std::to_string(id) + "}]}", false, reply));
            ASSERT_EQ(RunShell(QuoteForShell(KitBin() + "/mongodump") + " --host " + source.primary.ip + " --port " +
                                   std::to_string(source.primary.port) + " -d local -c oplog.rs --out " +
                                   QuoteForShell(dumps + "/tmp"),
                               out),
                      0)
                << out;
            // Dump N is staged under rs0 at position N-1, so d1, d2 and d3 become 000000_d1.bson,
            // 000001_d2.bson and 000002_d3.bson.
            ASSERT_FALSE(
                FXFile::Move(dumps + "/tmp/local/oplog.rs.bson", Staged("rs0", id - 1, "d" + std::to_string(id)))
                    .IsError());
        }
        CZuDirectory::RemoveTree(dumps + "/tmp");
        // Another set's dump beside them is never this member's.
        ASSERT_FALSE(FXFile::Copy(Staged("rs0", 2, "d3"), Staged("rs10", 0, "x")).IsError());
        util.SetBinPath(KitBin());
        contents.port = uint32_t(target.port);
        contents.repSetName = "newrs";
        // The map pairs destination#source, separated by ';'; destination newrs matches NEWRS
        // (case is ignored, as ReplayNames shows), so the source set rs0 and its staged directory
        // are used.
        contents.repSetNameMap = "other#x;NEWRS#rs0";
    }
    void TearDown() override { CZuDirectory::RemoveTree(dumps); }

    // Creates the set's directory and returns the dump's path with the position zero-padded to six
    // digits and an underscore; position 1 and name d2 give "000001_d2.bson".
    std::string Staged(const std::string& set, int position, const std::string& name) {
        CZuDirectory::Create(dumps + "/" + set);
        char prefix[16];
        std::snprintf(prefix, sizeof prefix, "%06d_", position);
        return dumps + "/" + set + "/" + prefix + name + ".bson";
    }

    TempStateRoot root;
    std::string dumps = MakeTempDir("replay-dumps");
    KitReplicaSet source{"--members 1 --ip-base 63"};
    KitMongod target;
    MongoDbConnection c;
    MongoDbUtil util;
    MongoDbConfFileContents_t contents;
};

TEST_F(ReplayKit, AppliesExactlyTheEntriesBetweenTheSnapshotAndThePointOnce) {
    const OplogPoint first = InsertPoint(source, 1), third = InsertPoint(source, 3);
    ASSERT_FALSE(first.IsZero() || third.IsZero());
    // Entries at or before the snapshot's point are in the snapshot already;
    // entries at or after the point are after it.
    ASSERT_FALSE(util.ReplayOplogDumps(contents, first, third, dumps, 3).IsError());
    // From after insert 1 up to before insert 3 leaves only insert 2, which two dumps hold yet is
    // applied once.
    EXPECT_EQ(Ids(target.port), std::vector<int>({2}));
    EXPECT_FALSE(FXFile::Exists(Staged("rs0", 0, "d1"))) << "replayed dumps are removed";
    // The other set's dump survives the removal of replayed dumps.
    EXPECT_TRUE(FXFile::Exists(Staged("rs10", 0, "x")));
}

TEST_F(ReplayKit, RefusesOtherThanThePlannedDumpsBeforeApplyingAnything) {
    ::unlink(Staged("rs0", 1, "d2").c_str());
    // An empty starting point and the point just past insert 3 would take in every insert, but
    // with d2 removed only two of the three planned dumps exist.
    CZuError err = util.ReplayOplogDumps(contents, {}, InsertPoint(source, 3).Next(), dumps, 3);
    ASSERT_TRUE(err.IsError());
    EXPECT_NE(err.GetMessage().find("Expected 3 oplog dump(s)"), std::string::npos) << err.AsString();
    // The count check fails before any entry reaches the target.
    EXPECT_TRUE(Ids(target.port).empty());
}

TEST_F(ReplayKit, ADamagedDumpFailsByNameBeforeApplyingAnything) {
    ASSERT_FALSE(FXFile::WriteAll(Staged("rs0", 1, "d2"), "not bson at all").IsError());
    // Same interval as above; the damaged dump sits at position 1.
    CZuError err = util.ReplayOplogDumps(contents, {}, InsertPoint(source, 3).Next(), dumps, 3);
    ASSERT_TRUE(err.IsError());
    EXPECT_NE(err.GetMessage().find("000001_d2.bson"), std::string::npos) << err.AsString();
    EXPECT_TRUE(Ids(target.port).empty());
    // The undamaged first dump stays, since nothing was replayed.
    EXPECT_TRUE(FXFile::Exists(Staged("rs0", 0, "d1"))) << "nothing is removed when nothing was replayed";
}

TEST(ReplayNames, SourceSetOfADestination) {
    // Each row is a map, the destination to look up, and the source expected; with an empty map,
    // or a map without a '#' pair such as "newrs-rs0", the destination's own name comes back, and
    // an entry with three fields is passed over for a later pair.
    struct Map {
        const char* map;
        const char* dest;
        const char* source;
    } maps[] = {
        {"", "rs0", "rs0"},
        {"newrs#rs0", "NewRS", "rs0"},
        {"a#b#c;newrs#rs0", "newrs", "rs0"},
        {"newrs-rs0", "newrs", "newrs"},
    };
    for (const Map& m : maps) {
        std::string source;
        FindSourceReplicaSetNameFromInput(m.map, m.dest, source);
        EXPECT_EQ(source, m.source) << m.map;
    }
}

} // namespace
