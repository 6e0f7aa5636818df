// Oplog replay into a kit mongod: only the source set's own dumps, in name
// order; a failing dump is put back and stops the replay.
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

TEST(ReplayKit, ReplaysOnlyTheMappedSetsDumpsAndPutsBackAFailingOne) {
    TempStateRoot root;
    const std::string dumps = MakeTempDir("replay-dumps");
    KitReplicaSet source("--members 1 --ip-base 63");
    ASSERT_TRUE(source.error.empty()) << source.error;
    MongoDbConnection c;
    ASSERT_FALSE(c.Connect(source.primary.ip, source.primary.port, "", ""));
    auto insertAndDump = [&](int id, const std::string& file) {
        std::string reply, out;
        ASSERT_FALSE(c.RunCommand("shop", "{\"insert\":\"items\",\"documents\":[{\"_id\":" + std::to_string(id) + "}]}",
                                  false, reply));
        ASSERT_EQ(RunShell(QuoteForShell(KitBin() + "/mongodump") + " --host " + source.primary.ip + " --port " +
                               std::to_string(source.primary.port) + " -d local -c oplog.rs --out " +
                               QuoteForShell(dumps + "/tmp"),
                           out),
                  0)
            << out;
        ASSERT_FALSE(FXFile::Move(dumps + "/tmp/local/oplog.rs.bson", dumps + "/" + file).IsError());
    };
    insertAndDump(1, "oplog_rs0_100.bson");
    insertAndDump(2, "oplog_rs0_300.bson");
    ASSERT_FALSE(FXFile::Copy(dumps + "/oplog_rs0_300.bson", dumps + "/oplog_rs10_150.bson").IsError());
    CZuDirectory::RemoveTree(dumps + "/tmp");
    ASSERT_FALSE(FXFile::WriteAll(dumps + "/oplog_rs0_200.bson", "not bson at all").IsError());

    KitMongod target;
    ASSERT_TRUE(target.error.empty()) << target.error;
    MongoDbUtil util;
    util.SetBinPath(KitBin());
    MongoDbConfFileContents_t contents;
    contents.port = uint32_t(target.port);
    contents.repSetName = "newrs";
    contents.repSetNameMap = "other#x;NEWRS#rs0";

    CZuError err = util.ReplayOplogDumps(contents, "0", dumps);
    ASSERT_TRUE(err.IsError());
    EXPECT_NE(err.GetMessage().find("oplog_rs0_200.bson"), std::string::npos) << err.AsString();
    EXPECT_FALSE(FXFile::Exists(dumps + "/oplog_rs0_100.bson"));
    EXPECT_TRUE(FXFile::Exists(dumps + "/oplog_rs0_200.bson"));
    EXPECT_TRUE(FXFile::Exists(dumps + "/oplog_rs0_300.bson"));
    EXPECT_EQ(Ids(target.port), std::vector<int>({1}));

    // A limit that is no timestamp is the tool's error; the dump stays.
    ::unlink((dumps + "/oplog_rs0_200.bson").c_str());
    err = util.ReplayOplogDumps(contents, "soon", dumps);
    ASSERT_TRUE(err.IsError());
    EXPECT_TRUE(FXFile::Exists(dumps + "/oplog_rs0_300.bson"));

    ASSERT_FALSE(util.ReplayOplogDumps(contents, "", dumps).IsError());
    EXPECT_EQ(Ids(target.port), std::vector<int>({1, 2}));
    EXPECT_FALSE(FXFile::Exists(dumps + "/oplog_rs0_300.bson"));
    EXPECT_TRUE(FXFile::Exists(dumps + "/oplog_rs10_150.bson"));

    EXPECT_FALSE(util.ReplayOplogDumps(contents, "", dumps + "/missing").IsError());
    CZuDirectory::RemoveTree(dumps);
}

TEST(ReplayNames, DumpNamesMatchTheSetExactly) {
    struct Case {
        const char* file;
        const char* set;
        bool mine;
    } cases[] = {
        {"oplog_rs1_1700000000.bson", "rs1", true}, {"oplog_rs10_1700000000.bson", "rs1", false},
        {"oplog_rs_1_17.bson", "rs", false},        {"oplog_rs_1_17.bson", "rs_1", true},
        {"oplog_rs1_17.bson.part", "rs1", false},   {"oplog_rs1_.bson", "rs1", false},
        {"xoplog_rs1_17.bson", "rs1", false},      {"oplog_rs1_17.0_18.3.bson", "rs1", true},
        {"oplog_rs10_17.0_18.3.bson", "rs1", false}, {"oplog_rs1_17.0_18.bson", "rs1", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsOplogDumpOfReplicaSet(c.file, c.set), c.mine) << c.file << " " << c.set;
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
