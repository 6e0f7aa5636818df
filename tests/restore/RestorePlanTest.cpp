// The restore plan: member order, in-place additions, path mapping, map files
// and where each backed-up file lands.
#include <gtest/gtest.h>

#include "host/Files.h"
#include "host/RestoreFiles.h"
#include "restore/MongoDbRestorePlan.h"
#include "tests/support/TempStateRoot.h"

using namespace MongoDbKax;

namespace {

// Builds a source server. A nonzero clientId also attaches a client entity named "c" + id on the
// same host; zero leaves clientEntity unset.
App::MongoDBServer Server(const std::string& rs, const std::string& host, int port, int type, int state,
                          const std::string& dbPath = "/data/db", int64_t clientId = 0) {
    App::MongoDBServer s;
    s.replicaSetName = rs;
    s.hostName = host;
    s.port = port;
    s.serverType = type;
    s.memberState = state;
    s.dbPath = dbPath;
    if (clientId) {
        s.clientEntity.emplace();
        s.clientEntity->clientId = clientId;
        s.clientEntity->clientName = "c" + std::to_string(clientId);
        s.clientEntity->hostName = host;
    }
    return s;
}

// Builds a requested destination entry. Every entry targets client id 9, named "dest".
App::MongoDBDestShard Entry(const std::string& rs, const std::string& host, int port,
                            const std::string& bkpDir = "/data/db", const std::string& destDir = "/restore/db") {
    App::MongoDBDestShard e;
    e.shardName = rs;
    e.destMongoHost = host;
    e.destPort = port;
    e.bkpDataDir = bkpDir;
    e.destDataDir = destDir;
    e.targetClient.emplace();
    e.targetClient->clientId = 9;
    e.targetClient->clientName = "dest";
    return e;
}

// Renders each entry as "set@host" so that order can be compared as one vector.
std::vector<std::string> Names(const std::vector<App::MongoDBDestShard>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.shardName + "@" + e.destMongoHost);
    return out;
}

} // namespace

// Entries for the "cfg" set move to the front and keep their order, c then d. The others stay in
// request order: sh1 stays before sh0 and is not sorted by name.
TEST(RestorePlan, ConfigServerEntriesComeFirstOthersKeepRequestOrder) {
    App::MongoDBConfig source;
    source.serverList = {Server("", "router", 27017, 3, 0), Server("sh1", "h1", 1, 2, 2), Server("cfg", "h2", 2, 4, 1),
                         Server("sh0", "h3", 3, 2, 2)};
    std::vector<App::MongoDBDestShard> out;
    ASSERT_FALSE(MongoDbRestorePlan::ConstructNodeMap(
        source, 7, {Entry("sh1", "a", 1), Entry("sh0", "b", 2), Entry("cfg", "c", 3), Entry("cfg", "d", 4)}, out));
    EXPECT_EQ(Names(out), (std::vector<std::string>{"cfg@c", "cfg@d", "sh1@a", "sh0@b"}));
}

// An empty source server list and an empty request are refused with different error codes.
TEST(RestorePlan, NodeMapRefusesEmptySourceOrRequest) {
    App::MongoDBConfig source;
    std::vector<App::MongoDBDestShard> out;
    EXPECT_EQ(MongoDbRestorePlan::ConstructNodeMap(source, 7, {Entry("rs0", "a", 1)}, out).GetErrorCode(), 1287u);
    source.serverList = {Server("rs0", "h", 1, 2, 1)};
    EXPECT_EQ(MongoDbRestorePlan::ConstructNodeMap(source, 7, {}, out).GetErrorCode(), 1627u);
}

// "RS0" and "prim" still match "rs0" and "Prim", so the set and host are matched regardless of
// case. Only "sec" is added: the member named arb is left out, and so is the rs1 member.
TEST(RestorePlan, InPlaceAddsOtherDataBearingMembersButNotArbiters) {
    App::MongoDBConfig source;
    source.serverList = {Server("rs0", "Prim", 27017, 2, 1, "/p", 1), Server("rs0", "sec", 27018, 2, 2, "/s", 2),
                         Server("rs0", "arb", 27019, 2, 7, "/a", 3), Server("rs1", "other", 1, 2, 2, "/o", 4)};
    // Host, port, dbPath and client of the added entry come from the source server. bkpDataDir is
    // copied from the requested entry.
    std::vector<App::MongoDBDestShard> entries = {Entry("RS0", "prim", 27017, "/p", "/p")};
    ASSERT_FALSE(MongoDbRestorePlan::AddSecondariesToNodeMap(source, 7, entries));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].destMongoHost, "sec");
    EXPECT_EQ(entries[1].destPort, 27018);
    EXPECT_EQ(entries[1].destDataDir, "/s");
    ASSERT_TRUE(entries[1].targetClient);
    EXPECT_EQ(entries[1].targetClient->clientId, 2);
    EXPECT_EQ(entries[1].bkpDataDir, "/p"); // still names what the backup holds
}

// Each record is keyed by client id and reads "set#mount|link|id". The first case shows the
// subpath: /vol2 is linked at /data/db/journal, which lies under the backup dir /data/db. Its
// remainder, /journal, is appended to /restore/db, so /vol2 maps to /restore/db/journal.
TEST(RestorePlan, MountPathRecordsMapDbPathAndSeparateVolumes) {
    const App::MongoDBDestShard entry = Entry("rs0", "d", 1, "/data/db", "/restore/db");
    struct Case {
        const char* name;
        MountPathMetadata metadata;
        std::vector<std::pair<std::string, std::string>> expected;
    } cases[] = {
        {"journal on its own volume",
         {{5, "rs0#/data/db|/data/db|a1,/vol2|/data/db/journal|a2"}},
         {{"/data/db", "/restore/db"}, {"/vol2", "/restore/db/journal"}}},
        {"mount without link holds the dbPath", {{5, "rs0#/data/db||11"}}, {{"/data/db", "/restore/db"}}},
        {"dbPath reached through a link", {{5, "rs0#/mnt/real|/data/db|11"}}, {{"/mnt/real", "/restore/db"}}},
        {"other replica set or other client ignored", {{5, "rs1#/x|/x|1"}, {6, "rs0#/y|/y|1"}}, {}},
        {"no metadata at all falls back to dbPath", {}, {{"/data/db", "/restore/db"}}},
    };
    for (const Case& c : cases) {
        RestorePathMap map;
        // Client id 5 selects the records. Every resulting pair is filed under the client name
        // passed in, "dest".
        ASSERT_FALSE(MongoDbRestorePlan::MapRepSetMountPaths(entry, "dest", 5, c.metadata, map)) << c.name;
        std::vector<std::pair<std::string, std::string>> got;
        for (const auto& [client, paths] : map) {
            EXPECT_EQ(client, "dest");
            got.push_back(paths);
        }
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

// A record with no '#', with only two fields or with four fields is refused with the same error
// code.
TEST(RestorePlan, MalformedMountPathRecordsAreInvalidData) {
    const App::MongoDBDestShard entry = Entry("rs0", "d", 1);
    for (const char* record : {"rs0/data/db|/data/db|1", "rs0#/data/db|1", "rs0#/a|/b|1|2"}) {
        RestorePathMap map;
        EXPECT_EQ(MongoDbRestorePlan::MapRepSetMountPaths(entry, "dest", 5, {{5, record}}, map).GetErrorCode(), 13u)
            << record;
    }
}

// Client "b"'s line is left out. Each line is a quoted source and a quoted destination joined by a
// comma. After loading, Map replaces the /vol2 prefix with its destination.
TEST_F(StateRootTest, MapFileHoldsOnlyItsClientsLinesAndReadsBack) {
    RestorePathMap map;
    map.emplace("b", std::make_pair("/data/db", "/other"));
    map.emplace("a", std::make_pair("/data/db", "/restore/db"));
    map.emplace("a", std::make_pair("/vol2", "/restore/db/journal"));
    const std::string path = root.File("map.txt");
    ASSERT_FALSE(MongoDbRestorePlan::CreateMappedFile(map, "a", path));
    std::string text;
    ASSERT_FALSE(FXFile::ReadAll(path, text));
    EXPECT_EQ(text, "\"/data/db\",\"/restore/db\"\n\"/vol2\",\"/restore/db/journal\"\n");
    CRestoreMapFile parsed;
    ASSERT_FALSE(CRestoreMapFile::Load(path, parsed));
    std::string dest;
    ASSERT_TRUE(parsed.Map("/vol2/WiredTigerLog.0001", dest));
    EXPECT_EQ(dest, "/restore/db/journal/WiredTigerLog.0001");
}

// A destination containing a double quote is refused before anything is written, so the earlier
// file keeps its content.
TEST_F(StateRootTest, MapFileRefusesAPathWithADoubleQuote) {
    RestorePathMap map;
    map.emplace("a", std::make_pair("/data/db", "/restore/\"x\",\"/etc"));
    const std::string path = root.File("map.txt");
    ASSERT_FALSE(FXFile::WriteAll(path, "previous"));
    CZuError err = MongoDbRestorePlan::CreateMappedFile(map, "a", path);
    EXPECT_EQ(err.GetErrorCode(), 22u);
    EXPECT_NE(err.GetMessage().find("double quote"), std::string::npos);
    std::string text;
    FXFile::ReadAll(path, text);
    EXPECT_EQ(text, "previous"); // nothing half-written
}

// In the data phase the first path component, the replica set name, is dropped. "/rs0" alone
// becomes "/", and a path with no leading slash is returned unchanged.
TEST(RestorePlan, WhereItemsLand) {
    struct Case {
        const char* indexPath;
        const char* dataPath;
    } cases[] = {{"/rs1/var/lib/mongo/WiredTiger", "/var/lib/mongo/WiredTiger"},
                 {"/rs0/data/db/collection-7.wt", "/data/db/collection-7.wt"},
                 {"/rs0", "/"},
                 {"plain", "plain"}};
    for (const Case& c : cases) EXPECT_EQ(MongoDbRestorePlan::DataPhaseRestorePath(c.indexPath), c.dataPath);

    std::string rs, out;
    // A dump path needs "~Incremental~/LogFiles/" right after the set name, and the set name is
    // returned through rs. The bare "/rs1/~Incremental~" does not qualify.
    EXPECT_TRUE(MongoDbRestorePlan::IsOplogDumpPath("/rs1/~Incremental~/LogFiles/stage/x.bson", rs));
    EXPECT_EQ(rs, "rs1");
    EXPECT_FALSE(MongoDbRestorePlan::IsOplogDumpPath("/rs1/data/db/x.wt", rs));
    EXPECT_FALSE(MongoDbRestorePlan::IsOplogDumpPath("/rs1/~Incremental~", rs));
    ASSERT_FALSE(MongoDbRestorePlan::LogPhaseRestorePath("/stage", "/rs1/~Incremental~/LogFiles/a/x.bson", out));
    EXPECT_EQ(out, "/stage/rs1/x.bson") << "each replica set's dumps apart";
    // An empty staging root or a path that is not a dump is refused with the same error code.
    EXPECT_EQ(MongoDbRestorePlan::LogPhaseRestorePath("", "/rs1/x", out).GetErrorCode(), 22u);
    EXPECT_EQ(MongoDbRestorePlan::LogPhaseRestorePath("/stage", "/rs1/data/x.wt", out).GetErrorCode(), 22u);
}

// The entry goes through the message tree and its XML. destShardName comes back as
// DestReplicaSetName, while shardName keeps the backed-up set.
TEST(RestorePlan, DestShardRoundTripsAndRefusesBadNumbers) {
    App::MongoDBDestShard e = Entry("rs0", "h", 27017);
    e.aFileId = 42;
    e.destShardName = "newrs";
    CNMessageBase tree;
    e.Serialize(tree);
    App::MongoDBDestShard back;
    ASSERT_FALSE(back.UnserializeFromXml(tree.ToXml()));
    EXPECT_EQ(back.shardName, "rs0");
    EXPECT_EQ(back.DestReplicaSetName(), "newrs");
    EXPECT_EQ(back.aFileId, 42);
    ASSERT_TRUE(back.targetClient);
    EXPECT_EQ(back.targetClient->clientName, "dest");
    tree.Set("destPort", "27x");
    // A port that is not a whole number makes Unserialize of the tree fail with an error code
    // rather than be parsed partly.
    EXPECT_EQ(back.Unserialize(tree).GetErrorCode(), 13u);
}
