// Items of a sharded backup restored through routers: sharded collections are
// sharded again with their key (hashed and ranged, unique kept), unsharded
// ones stay unsharded, and a collection restored into an existing unsharded
// database without overwrite stays unsharded. One kit cluster stands in for
// both the staging instance and the destination.
#include <nlohmann/json.hpp>

#include "access/MongoDbConnection.h"
#include "granular/MongoDbGranularRestoreWorker.h"
#include "host/JobClient.h"
#include "platform/JobStore.h"
#include "tests/access/AccessTestSupport.h"
#include "tests/topology/TopologyKit.h"

namespace MongoDbKax::testing {
namespace {

class GranularReshardTest : public AccessTest {
protected:
    static void SetUpTestSuite() {
        if (!KitHasRouter()) return;
        s_dir = ScratchDir("granularrs");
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
        ASSERT_FALSE(connection.Connect(host, port, "", ""));
        store = ScratchDir("granularrsstore");
    }
    void TearDown() override { CZuDirectory::RemoveTree(store); }

    void Admin(const std::string& command) {
        std::string reply;
        ASSERT_FALSE(connection.RunAdminCommand(command, false, reply)) << command;
        ASSERT_EQ(nlohmann::json::parse(reply)["ok"].get<double>(), 1.0) << command << reply;
    }
    void Insert(const std::string& db, const std::string& coll, int count) {
        nlohmann::ordered_json docs = nlohmann::ordered_json::array();
        for (int i = 0; i < count; ++i) docs.push_back({{"_id", i}, {"sku", i}, {"cust", "c" + std::to_string(i)}});
        std::string reply;
        ASSERT_FALSE(connection.RunCommand(db, nlohmann::ordered_json{{"insert", coll}, {"documents", docs}}.dump(),
                                           false, reply));
    }
    std::vector<std::string> Docs(const std::string& db, const std::string& coll) {
        std::vector<std::string> docs;
        EXPECT_FALSE(connection.getDocumentsFromCollection(db, coll, docs, "{}", R"({"sort": {"_id": 1}})"));
        return docs;
    }
    // The key and unique flag of a sharded collection, "" when not sharded.
    std::string ShardKey(const std::string& ns) {
        std::vector<std::string> docs;
        EXPECT_FALSE(connection.getDocumentsFromCollection("config", "collections", docs,
                                                           nlohmann::json{{"_id", ns}, {"dropped", false}}.dump(), ""));
        if (docs.empty()) return "";
        const auto doc = nlohmann::json::parse(docs[0]);
        return doc["key"].dump() + (doc.value("unique", false) ? " unique" : "");
    }
    App::MongoDBDestGranularEntity Item(bool isDatabase, const std::string& srcDb, const std::string& srcColl,
                                        const std::string& destDb, const std::string& destColl) {
        App::MongoDBDestGranularEntity e;
        e.isDatabase = isDatabase;
        e.srcDbItem = "/#MONGOS#/" + srcDb;
        e.srcCollectionItem = isDatabase ? "" : e.srcDbItem + "/" + srcColl;
        e.destDbName = destDb;
        e.destCollectionName = destColl;
        e.stagingHost = e.destHost = host;
        e.stagingPort = e.destPort = port;
        e.destRepSetName = "#MONGOS#";
        return e;
    }
    CZuError Restore(App::MongoDBDestGranularEntity item, bool overwrite) {
        MongoDbGranularRestoreWorker worker;
        auto util = std::make_shared<MongoDbUtil>();
        util->SetBinPath(kKitBin);
        worker.SetUtil(util);
        uint64_t instance = 1;
        CZuError err = worker.Initialize(item, instance, store, 1, 7, overwrite);
        return err ? err : worker.DoRestore();
    }

    static inline std::string s_dir;
    static inline KitShardedCluster* s_cluster = nullptr;
    static inline bool s_up = false;
    MongoDbConnection connection;
    std::string host, store;
    int port = 0;
};

TEST_F(GranularReshardTest, DatabaseItemShardsItsShardedCollectionsAgainWithTheirKeys) {
    Admin(R"({"enableSharding": "shopsrc"})");
    // Sharded while empty, so that the key's index is made by the router.
    Admin(R"({"shardCollection": "shopsrc.hashed", "key": {"cust": "hashed"}})");
    Admin(R"({"shardCollection": "shopsrc.ranged", "key": {"sku": 1}, "unique": true})");
    Insert("shopsrc", "hashed", 20);
    Insert("shopsrc", "ranged", 20);
    Insert("shopsrc", "plain", 5);

    CZuError err = Restore(Item(true, "shopsrc", "", "shopnew", ""), false);
    ASSERT_TRUE(err.IsSuccess()) << err.AsString();
    for (const char* coll : {"hashed", "ranged", "plain"}) {
        EXPECT_EQ(Docs("shopnew", coll), Docs("shopsrc", coll)) << coll;
        EXPECT_EQ(ShardKey(std::string("shopnew.") + coll), ShardKey(std::string("shopsrc.") + coll)) << coll;
    }
    EXPECT_EQ(ShardKey("shopnew.ranged"), R"({"sku":1} unique)");
    EXPECT_EQ(ShardKey("shopnew.plain"), "");
}

TEST_F(GranularReshardTest, CollectionIntoAnExistingUnshardedDatabaseStaysUnshardedWithoutOverwrite) {
    Admin(R"({"enableSharding": "catsrc"})");
    Admin(R"({"shardCollection": "catsrc.items", "key": {"sku": 1}})");
    Insert("catsrc", "items", 10);
    Insert("catlive", "keep", 1); // an existing database that is not sharded

    CZuError err = Restore(Item(false, "catsrc", "items", "catlive", "items"), false);
    ASSERT_TRUE(err.IsSuccess()) << err.AsString();
    EXPECT_EQ(Docs("catlive", "items"), Docs("catsrc", "items"));
    EXPECT_EQ(ShardKey("catlive.items"), "");

    // With overwrite the parent database is switched to sharding and the
    // collection sharded with its key.
    err = Restore(Item(false, "catsrc", "items", "catlive", "items"), true);
    ASSERT_TRUE(err.IsSuccess()) << err.AsString();
    EXPECT_EQ(Docs("catlive", "items"), Docs("catsrc", "items"));
    EXPECT_EQ(ShardKey("catlive.items"), R"({"sku":1})");
}

// An item whose re-sharding fails holds the data but not its layout: the
// task fails and the item is never reported restored.
TEST_F(GranularReshardTest, ItemWhoseReshardingFailsIsNotReportedRestored) {
    Admin(R"({"enableSharding": "keyless"})");
    Admin(R"({"shardCollection": "keyless.items", "key": {"sku": 1}})");
    Insert("keyless", "items", 10);
    // Without the key's index the dump carries none, and a router refuses to
    // shard the restored (non-empty) collection.
    std::string reply;
    ASSERT_FALSE(connection.RunCommand("keyless", R"({"dropIndexes": "items", "index": "sku_1"})", false, reply));
    JobRecord job;
    job.type = "restore";
    ASSERT_FALSE(JobStore::CreateJob(job));
    EvEvent::setJobId(job.id);
    CZuError err = Restore(Item(true, "keyless", "", "keylessnew", ""), false);
    EvEvent::setJobId(0);
    ASSERT_TRUE(err.IsError()) << "the re-sharding was expected to fail";
    EXPECT_NE(err.AsString().find("Failed to shard restored item"), std::string::npos) << err.AsString();
    std::vector<JobEventRecord> events;
    ASSERT_FALSE(JobStore::ListEvents(job.id, events));
    for (const auto& e : events)
        EXPECT_TRUE(e.messageId != 0x0700010F && e.messageId != 0x0700010E) << "reported restored: " << e.messageId;
}

} // namespace
} // namespace MongoDbKax::testing
