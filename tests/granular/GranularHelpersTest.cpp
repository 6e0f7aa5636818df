// The helpers that move one database or collection: item paths, dump and
// restore through the kit's tools (with names that a shell or a namespace
// pattern would otherwise read), existence checks, drops, sharding state and
// re-sharding through a router, and the choice of the destination server.
#include <sys/stat.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "access/MongoDbConnection.h"
#include "tests/access/AccessTestSupport.h"
#include "tests/topology/TopologyKit.h"
#include "topology/MongoDBConfig.h"

namespace MongoDbKax::testing {
namespace {

// Items are a leading '/' followed by replica set, database and, for collections, a collection.
// '~' works as a separator anywhere, and "#MONGOS#" is accepted as a replica set name. A database
// item must have exactly two parts and a collection item three, so "/rs0/sales" passes only as a
// database and "/#MONGOS#/sales/orders" only as a collection. A missing leading '/', an empty item
// or a trailing '/' is rejected.
TEST(GranularItemPath, PartsOfDatabaseAndCollectionItems) {
    struct Case {
        std::string item;
        bool isDatabase;
        bool ok;
        std::string replicaSet, db, collection;
    } cases[] = {
        {"/rs0/sales", true, true, "rs0", "sales", ""},
        {"/rs0/sales", false, false, "", "", ""},
        {"~rs0~sales~orders", false, true, "rs0", "sales", "orders"},
        {"/rs0~sales/orders", false, true, "rs0", "sales", "orders"},
        {"/#MONGOS#/sales/orders", false, true, "#MONGOS#", "sales", "orders"},
        {"/#MONGOS#/sales/orders", true, false, "", "", ""},
        {"rs0/sales", true, false, "", "", ""},
        {"", true, false, "", "", ""},
        {"/rs0/sales/", true, false, "", "", ""},
    };
    MongoDbUtil util;
    for (const Case& c : cases) {
        // The outputs are seeded with "x" so that the expectations below prove the parser also
        // empties them when it rejects an item.
        std::string item = c.item, rs = "x", db = "x", coll = "x";
        CZuError err = util.ParseGranularRestoreSourceItem(item, c.isDatabase, rs, db, coll);
        EXPECT_EQ(err.IsSuccess(), c.ok) << c.item;
        if (!c.ok) {
            // Every rejected format reports InternalFailure with the same "is in incorrect format"
            // text, whichever part was wrong.
            EXPECT_EQ(err.GetErrorCode(), ZuCode::InternalFailure);
            EXPECT_NE(err.GetMessage().find("is in incorrect format"), std::string::npos);
        }
        EXPECT_EQ(rs, c.replicaSet) << c.item;
        EXPECT_EQ(db, c.db) << c.item;
        EXPECT_EQ(coll, c.collection) << c.item;
        // ParseGranularRestoreSourceItem takes the item by reference and leaves no '~' in it, for
        // failed cases as well, so a caller that reuses the string after the call sees the
        // rewritten form.
        EXPECT_EQ(item.find('~'), std::string::npos) << "the caller's item is rewritten";
    }
}

TEST(GranularNamespacePattern, EscapesWhatMongorestoreReadsAsPatterns) {
    // An empty collection widens the pattern to every collection of the database.
    EXPECT_EQ(MongoDbUtil::NamespacePattern("sales", ""), "sales.*");
    EXPECT_EQ(MongoDbUtil::NamespacePattern("sales", "orders"), "sales.orders");
    // Each '*', '$' and '\' gets a backslash in front, including a backslash already present: "\c"
    // becomes "\\c". Without that, the restore tool would read "s*" as a wildcard.
    EXPECT_EQ(MongoDbUtil::NamespacePattern("s*", "a$b$\\c*"), "s\\*.a\\$b\\$\\\\c\\*");
}

// Builds one server-list entry. State 0 is used for the router, which has no replica set name.
App::MongoDBServer Server(const std::string& rs, const std::string& host, int port, int64_t state) {
    App::MongoDBServer s;
    s.replicaSetName = rs;
    s.hostName = host;
    s.port = port;
    s.memberState = state;
    return s;
}

// With a sharded config, a known shard or config replica set resolves to its primary member. Any
// other source, including "#MONGOS#", resolves to the router host and port set on the utility,
// with "#MONGOS#" as destination. With a replica-set config, every source goes to that set's
// primary, and a set without a primary fails with RemoteFailure.
TEST(GranularDestination, ChoosesShardPrimaryRouterOrReplicaSetPrimary) {
    using App::MongoMemberState::Primary;
    using App::MongoMemberState::Secondary;
    auto sharded = new App::MongoDBConfig();
    sharded->clusterType = App::MongoClusterType::Sharded;
    // The shard "sh1" lists its secondary first, so the "a1:3" answer shows the choice goes by
    // member state and not by list order.
    sharded->serverList = {Server("", "router", 27017, 0), Server("cfg", "c1", 1, Primary),
                           Server("sh1", "a2", 2, Secondary), Server("sh1", "a1", 3, Primary)};
    MongoDbUtil shardedUtil(sharded);
    // The router address comes from these setters, not from the server list; the list entry has
    // the same values, so this case alone cannot tell the two sources apart.
    shardedUtil.SetMongoHost("router");
    shardedUtil.SetMongoPort(27017);

    auto replicaSet = new App::MongoDBConfig();
    replicaSet->clusterType = App::MongoClusterType::ReplicaSet;
    replicaSet->serverList = {Server("rsX", "m1", 11, Secondary), Server("rsX", "m2", 12, Primary)};
    MongoDbUtil replicaSetUtil(replicaSet);

    auto noPrimary = new App::MongoDBConfig();
    noPrimary->clusterType = App::MongoClusterType::ReplicaSet;
    noPrimary->serverList = {Server("rsX", "m1", 11, Secondary)};
    MongoDbUtil noPrimaryUtil(noPrimary);

    struct Case {
        MongoDbUtil* util;
        std::string source;
        bool ok;
        std::string host;
        int port;
        std::string destReplicaSet;
    } cases[] = {
        {&shardedUtil, "sh1", true, "a1", 3, "sh1"},
        {&shardedUtil, "sh9", true, "router", 27017, "#MONGOS#"},
        {&shardedUtil, "#MONGOS#", true, "router", 27017, "#MONGOS#"},
        {&shardedUtil, "cfg", true, "c1", 1, "cfg"},
        {&replicaSetUtil, "#MONGOS#", true, "m2", 12, "rsX"},
        {&replicaSetUtil, "other", true, "m2", 12, "rsX"},
        {&noPrimaryUtil, "rsX", false, "", 0, ""},
    };
    for (const Case& c : cases) {
        std::string host, dest;
        // The port is seeded with -5 so a call that leaves it untouched cannot pass for 0 or for a
        // real port.
        int port = -5;
        CZuError err = c.util->GetDestinationHostAndPortForRepset(c.source, host, port, dest);
        EXPECT_EQ(err.IsSuccess(), c.ok) << c.source << " " << err.AsString();
        if (!c.ok) {
            EXPECT_EQ(err.GetErrorCode(), ZuCode::RemoteFailure);
            continue;
        }
        EXPECT_EQ(host, c.host) << c.source;
        EXPECT_EQ(port, c.port) << c.source;
        EXPECT_EQ(dest, c.destReplicaSet) << c.source;
    }
}

// Names a shell inside double quotes would run or widen, and names
// mongorestore's namespace patterns would read as wildcards. MongoDB refuses
// "$" in collection names, so "$(...)" is shown reaching the tool intact by
// the command-line test below rather than by a stored collection.
const std::vector<std::string> kHostileNames = {
    "back`touch HOSTILE`tick", "quo\"te", "star*", "with blank", "back\\slash",
};

// Tools that write the arguments they were given, one per line, to a file.
TEST(GranularToolLines, EveryNameReachesTheToolAsOneUnchangedArgument) {
    TempStateRoot root;
    const std::string bin = ScratchDir("granularbin");
    for (const char* tool : {"mongodump", "mongorestore"}) {
        const std::string path = bin + "/" + tool;
        // Each fake tool writes every argument it received, one per line, into "args" next to
        // itself, then prints "done". An argument the helper split, joined or expanded shows up as
        // a different set of lines.
        ASSERT_FALSE(FXFile::WriteAll(path, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; "
                                            "done > \"$(dirname \"$0\")/args\"\necho done\n")
                         .IsError());
        ::chmod(path.c_str(), 0755);
    }
    MongoDbUtil util;
    util.SetBinPath(bin);
    // Splits only at newline characters. The script ends every argument with one, so no argument
    // is lost, but an argument that contains a newline would come back as two lines.
    auto args = [&] {
        std::string text;
        EXPECT_FALSE(FXFile::ReadAll(bin + "/args", text).IsError());
        std::vector<std::string> lines;
        for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(text.substr(start, end - start));
        return lines;
    };
    // If a shell evaluated either name, the command substitution or the backticks would create
    // "RAN" in the bin directory. The quote, '*', '$' and blank also check quoting and pattern
    // escaping.
    const std::string db = "d$(touch " + bin + "/RAN)b", coll = "c`touch " + bin + "/RAN`\"*$x$ z";
    const std::string out = bin + "/out $(touch RAN) dir";
    // The dump call passes port, database, output directory, collection and host in that order.
    // Here the tool receives exactly these five options, each value as one argument, and nothing
    // else.
    ASSERT_TRUE(util.DoMongodump(5, db, out, coll, "127.0.0.1", true, true).IsSuccess());
    EXPECT_EQ(args(), (std::vector<std::string>{"--port", "5", "--host", "127.0.0.1", "--db", db, "--collection", coll,
                                                "--out", out}));
    const std::string from = MongoDbUtil::NamespacePattern(db, coll);
    const std::string to = MongoDbUtil::NamespacePattern("new", coll);
    // The restore call passes the include pattern second, the rename source and target fourth and
    // fifth, and the dump directory third. The dump directory reaches the tool as the last, bare
    // argument.
    ASSERT_TRUE(util.DoMongorestore(6, from, out, from, to, "h", true, true).IsSuccess());
    EXPECT_EQ(args(), (std::vector<std::string>{"--port", "6", "--host", "h", "--nsInclude", from, "--nsFrom", from,
                                                "--nsTo", to, out}));
    // Only the pattern characters are escaped; the backtick, quote and blank pass through
    // unchanged, because they are not the pattern escaper's concern.
    EXPECT_EQ(to, "new.c`touch " + bin + "/RAN`\"\\*\\$x\\$ z");
    EXPECT_FALSE(FXFile::Exists(bin + "/RAN"));
    // "out $(touch RAN) dir" would create "RAN" in the working directory, not in bin, if a shell
    // ever evaluated the output path.
    EXPECT_FALSE(FXFile::Exists("RAN"));
    CZuDirectory::RemoveTree(bin);
}

// A lone kit server with a utility pointed at its tools.
class GranularKitTest : public AccessTest {
protected:
    // One server is shared by every test in the suite. Its start result is stored rather than
    // asserted, so SetUp can fail each test with the server's own error message.
    static void SetUpTestSuite() {
        s_dir = ScratchDir("granular");
        s_server = new KitLoneServer();
        s_up = s_server->Up(s_dir, "127.0.0.1");
    }
    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
        CZuDirectory::RemoveTree(s_dir);
    }
    void SetUp() override {
        AccessTest::SetUp();
        // The tool path and connection below only work against a running server, so each test
        // stops here when the suite start failed.
        ASSERT_TRUE(s_up) << s_server->error;
        util.SetBinPath(kKitBin);
        // Connect and RunCommand report success by returning false, hence ASSERT_FALSE.
        ASSERT_FALSE(connection.Connect("127.0.0.1", s_server->port, "", ""));
        // Each test gets a fresh scratch directory for dumps, which TearDown removes.
        work = ScratchDir("granularwork");
    }
    void TearDown() override {
        CZuDirectory::RemoveTree(work);
        AccessTest::TearDown();
    }
    void Run(const std::string& db, const std::string& command) {
        std::string reply;
        ASSERT_FALSE(connection.RunCommand(db, command, false, reply))
            << command << ": " << connection.GetLastErrorMsg();
    }
    // Writes documents with _ids from "from" to from+count-1, each carrying the collection name
    // and n = 7·_id. For example, Insert(db, "target", 2, 3) writes _ids 3 and 4.
    void Insert(const std::string& db, const std::string& coll, int count, int from = 0) {
        nlohmann::ordered_json docs = nlohmann::ordered_json::array();
        for (int i = from; i < from + count; ++i) docs.push_back({{"_id", i}, {"name", coll}, {"n", i * 7}});
        Run(db, nlohmann::ordered_json{{"insert", coll}, {"documents", docs}}.dump());
    }
    std::vector<std::string> Docs(const std::string& db, const std::string& coll) {
        std::vector<std::string> docs;
        // Sorting by _id makes two collections with the same documents compare equal regardless of
        // the order they were stored in.
        EXPECT_FALSE(connection.getDocumentsFromCollection(db, coll, docs, "{}", R"({"sort": {"_id": 1}})"));
        return docs;
    }
    std::vector<std::string> Collections(const std::string& db) {
        std::vector<std::string> names;
        EXPECT_TRUE(connection.GetCollectionsInDatabase(db, names));
        std::sort(names.begin(), names.end());
        return names;
    }

    static inline std::string s_dir;
    static inline KitLoneServer* s_server = nullptr;
    static inline bool s_up = false;
    MongoDbUtil util;
    MongoDbConnection connection;
    std::string work;
};

TEST_F(GranularKitTest, HostileCollectionNamesRestoreAsExactlyThemselvesAndRunNothing) {
    const std::string db = "hostile";
    for (const std::string& name : kHostileNames) Insert(db, name, 3);
    // Neighbours that a widened pattern ("star*") or a split word would catch.
    Insert(db, "starfish", 2);
    Insert(db, "with", 2);
    const int port = s_server->port;
    for (const std::string& name : kHostileNames) {
        SCOPED_TRACE(name);
        // The pointer difference gives the index of the name, so each dump has its own directory,
        // and the blank in "dump N" tests path quoting.
        const std::string out = work + "/dump " + std::to_string(&name - kHostileNames.data());
        CZuError err = util.DoMongodump(port, db, out, name, "127.0.0.1", true, true);
        ASSERT_TRUE(err.IsSuccess()) << err.AsString();
        const std::string from = MongoDbUtil::NamespacePattern(db, name);
        const std::string to = MongoDbUtil::NamespacePattern("restored", name + "_copy");
        // Each dump is restored under a new database and collection name, so a restore that
        // matched the wrong collection would show up as extra or different documents.
        err = util.DoMongorestore(port, from, out, from, to, "127.0.0.1", false, false);
        ASSERT_TRUE(err.IsSuccess()) << err.AsString();
        EXPECT_EQ(Docs("restored", name + "_copy"), Docs(db, name));
    }
    std::vector<std::string> expected;
    for (const std::string& name : kHostileNames) expected.push_back(name + "_copy");
    std::sort(expected.begin(), expected.end());
    // The restored database must hold only the copies. A widened pattern or a split name would
    // have added "starfish_copy", "with_copy" or similar.
    EXPECT_EQ(Collections("restored"), expected);
    EXPECT_FALSE(FXFile::Exists("HOSTILE"));
    EXPECT_FALSE(FXFile::Exists(work + "/HOSTILE"));
}

TEST_F(GranularKitTest, DatabaseDumpRestoresUnderANewNameWithEveryCollection) {
    Insert("sales", "orders", 5);
    Insert("sales", "customers", 4);
    // An empty collection dumps the whole database.
    CZuError err = util.DoMongodump(s_server->port, "sales", work + "/d", "", "127.0.0.1", true, true);
    ASSERT_TRUE(err.IsSuccess()) << err.AsString();
    // "sales.*" to "sales_old.*" renames the database while keeping every collection name.
    err = util.DoMongorestore(s_server->port, "sales.*", work + "/d", "sales.*", "sales_old.*", "127.0.0.1", false,
                              false);
    ASSERT_TRUE(err.IsSuccess()) << err.AsString();
    EXPECT_EQ(Collections("sales_old"), (std::vector<std::string>{"customers", "orders"}));
    EXPECT_EQ(Docs("sales_old", "orders"), Docs("sales", "orders"));
    EXPECT_EQ(Docs("sales_old", "customers"), Docs("sales", "customers"));
}

TEST_F(GranularKitTest, FailedToolRunsCarryTheToolOutput) {
    // A free port has no server behind it, so the dump tool fails and the helper reports
    // RemoteFailure.
    CZuError err = util.DoMongodump(FreePort("127.0.0.1"), "x", work + "/d", "", "127.0.0.1", true, true);
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(err.GetErrorCode(), ZuCode::RemoteFailure);
    EXPECT_NE(err.GetMessage().find("Failed to do oplog dump ["), std::string::npos);
    // The restore fails because its dump directory does not exist.
    err = util.DoMongorestore(s_server->port, "x.*", work + "/missing", "", "", "127.0.0.1", false, false);
    ASSERT_TRUE(err.IsError());
    EXPECT_NE(err.GetMessage().find("Failed to do mongo restore ["), std::string::npos);
}

// The restore tool inserts around documents it cannot insert and still
// exits 0; such a restore left part of the item out and must not pass.
TEST_F(GranularKitTest, RestoreThatLeftDocumentsOutFails) {
    Insert("partial", "orders", 5);
    CZuError err = util.DoMongodump(s_server->port, "partial", work + "/d", "orders", "127.0.0.1", true, true);
    ASSERT_TRUE(err.IsSuccess()) << err.AsString();
    // Two of the five _ids are taken in the target already.
    Insert("partial", "target", 2, 3);
    err = util.DoMongorestore(s_server->port, "partial.orders", work + "/d", "partial.orders", "partial.target",
                              "127.0.0.1", false, false);
    // The helper has to read the tool's failure count, because the tool's exit status alone would
    // report success.
    ASSERT_TRUE(err.IsError()) << "a restore that left 2 documents out passed";
    EXPECT_NE(err.GetMessage().find("2 document(s) failed to restore"), std::string::npos) << err.GetMessage();
    // Two existing documents plus the three that did not collide give five.
    EXPECT_EQ(Docs("partial", "target").size(), 5u);
    // The same restore into an empty target passes.
    err = util.DoMongorestore(s_server->port, "partial.orders", work + "/d", "partial.orders", "partial.whole",
                              "127.0.0.1", false, false);
    EXPECT_TRUE(err.IsSuccess()) << err.AsString();
    EXPECT_EQ(Docs("partial", "whole"), Docs("partial", "orders"));
}

TEST_F(GranularKitTest, ExistenceIgnoresCaseForDatabasesOnlyAndDropsRemoveExactlyTheItem) {
    Insert("Exist", "Orders", 1);
    Insert("Exist", "keep", 1);
    Insert("Exist", "quo\"te", 1);
    const int port = s_server->port;
    struct Case {
        std::string db, coll;
        bool dbExists, collExists;
    } cases[] = {
        {"exist", "orders", true, false},
        {"Exist", "Orders", true, true},
        {"Exist", "quo\"te", true, true},
        {"nothere", "Orders", false, false},
    };
    for (const Case& c : cases) {
        // The flag is seeded with the opposite of the expected answer, so the check has to write
        // it for the expectation to pass.
        bool exists = !c.dbExists;
        ASSERT_TRUE(util.DoesDatabaseExist(exists, c.db, "127.0.0.1", port).IsSuccess());
        EXPECT_EQ(exists, c.dbExists) << c.db;
        exists = !c.collExists;
        ASSERT_TRUE(util.DoesCollectionExist(exists, c.coll, c.db, "127.0.0.1", port).IsSuccess());
        EXPECT_EQ(exists, c.collExists) << c.db << "." << c.coll;
    }
    // Dropping the collection with a quote in its name must leave both neighbours in place.
    ASSERT_TRUE(util.DropCollection("127.0.0.1", port, "Exist", "quo\"te").IsSuccess());
    EXPECT_EQ(Collections("Exist"), (std::vector<std::string>{"Orders", "keep"}));
    ASSERT_TRUE(util.DropDatabase("127.0.0.1", port, "Exist").IsSuccess());
    bool exists = true;
    ASSERT_TRUE(util.DoesDatabaseExist(exists, "Exist", "127.0.0.1", port).IsSuccess());
    EXPECT_FALSE(exists);

    const int closed = FreePort("127.0.0.1");
    CZuError err = util.DoesDatabaseExist(exists, "x", "127.0.0.1", closed);
    ASSERT_TRUE(err.IsError());
    // A failed connection reports FunctionFailed, and the message names the port.
    EXPECT_EQ(err.GetErrorCode(), ZuCode::FunctionFailed);
    EXPECT_NE(err.GetMessage().find(std::to_string(closed)), std::string::npos);
}

// A sharded kit cluster with one shard, for the sharding state and re-sharding.
class GranularShardingTest : public AccessTest {
protected:
    static void SetUpTestSuite() {
        // Without a router binary no cluster is started, s_up stays false, and SetUp skips every
        // test before the s_up assertion can fail.
        if (!KitHasRouter()) return;
        s_dir = ScratchDir("granularsh");
        s_cluster = new KitShardedCluster();
        s_up = s_cluster->Up(s_dir, 1, 1);
    }
    static void TearDownTestSuite() {
        delete s_cluster;
        s_cluster = nullptr;
        CZuDirectory::RemoveTree(s_dir);
    }
    void SetUp() override {
        AccessTest::SetUp();
        if (!KitHasRouter()) GTEST_SKIP() << "the kit has no router";
        ASSERT_TRUE(s_up) << s_cluster->error;
        host = s_cluster->routerIp;
        port = s_cluster->routerPort;
    }
    static inline std::string s_dir;
    static inline KitShardedCluster* s_cluster = nullptr;
    static inline bool s_up = false;
    MongoDbUtil util;
    std::string host;
    int port = 0;
};

TEST_F(GranularShardingTest, ShardKeysReadFromTheConfigDatabaseShardAnotherCollectionAlike) {
    bool enabled = true;
    ASSERT_TRUE(util.IsShardingEnabledOnDatabase("shop", enabled, host, port).IsSuccess());
    // Starting from true shows the call writes false when the config database has no entry for
    // "shop".
    EXPECT_FALSE(enabled) << "no config.databases document means not sharded";
    ASSERT_TRUE(util.EnableShardingOnDatabase("shop", host, port).IsSuccess());
    ASSERT_TRUE(util.IsShardingEnabledOnDatabase("shop", enabled, host, port).IsSuccess());
    EXPECT_TRUE(enabled);

    struct Case {
        std::string source, copy, options;
    } cases[] = {
        {"ranged", "ranged_copy", R"({"unique":true,"key":{"sku":1}})"},
        {"hashed", "hashed_copy", R"({"unique":false,"key":{"cust":"hashed"}})"},
        {"two\"part", "two\"part_copy", R"({"unique":false,"key":{"a":1,"b":1}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        ASSERT_TRUE(util.ShardCollection("shop", c.source, c.options, host, port).IsSuccess());
        std::string options;
        // The shard key and uniqueness are read back as JSON in exactly the form passed in, field
        // order included, so they can be fed straight to ShardCollection for the copy.
        CZuError err = util.GetShardKeyForCollection("shop", c.source, options, host, port);
        ASSERT_TRUE(err.IsSuccess()) << err.AsString();
        EXPECT_EQ(options, c.options);
        bool sharded = true;
        ASSERT_TRUE(util.IsCollectionSharded("shop", c.copy, sharded, host, port).IsSuccess());
        EXPECT_FALSE(sharded);
        ASSERT_TRUE(util.ShardCollection("shop", c.copy, options, host, port).IsSuccess());
        ASSERT_TRUE(util.IsCollectionSharded("shop", c.copy, sharded, host, port).IsSuccess());
        EXPECT_TRUE(sharded);
        std::string copied;
        ASSERT_TRUE(util.GetShardKeyForCollection("shop", c.copy, copied, host, port).IsSuccess());
        EXPECT_EQ(copied, c.options);
    }
    std::string none = "x";
    // An unsharded collection succeeds with an empty string, and that empty string replaces the
    // seeded "x".
    ASSERT_TRUE(util.GetShardKeyForCollection("shop", "plain", none, host, port).IsSuccess());
    EXPECT_EQ(none, "");
    EXPECT_TRUE(
        util.ShardCollection("noSuchDbSharding", "c", R"({"unique":false,"key":{"a":1}})", host, port).IsError());
}

} // namespace
} // namespace MongoDbKax::testing
