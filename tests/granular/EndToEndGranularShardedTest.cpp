// Granular restores through kaxrun between a test-kit sharded cluster and a
// replica set, both backed up once (a snapshot and a log backup) and kept
// running for every case: items of the sharded backup restored into the
// cluster itself (sharded again with their keys, also replacing a live
// sharded database), into the replica set, and items of the replica set's
// backup into the cluster. Every case restores to a point between the
// snapshot and the log backup and compares each restored collection document
// by document with the source as it was then; the live sources change after
// the point, so a restore of the live state or of the snapshot alone shows.
#include <gtest/gtest.h>

#include <thread>

#include "tests/granular/GranularEndToEndSupport.h"

using namespace MongoDbKax;
using namespace MongoDbKax::testing;

namespace {

constexpr const char* kClusterApp = "2:1";
constexpr const char* kSetApp = "2:2";

struct Deployments {
    KaxrunRoot root;
    KitDeployment kit;
    std::string routerHost;
    int routerPort = 0;
    std::string setHost; // the replica set's primary
    int setPort = 0;
    // The point in time every case restores to (between the snapshot and
    // the log backup), and "db.collection" -> its documents then.
    int64_t point = 0;
    std::map<std::string, std::vector<std::string>> atPoint;
    std::string error;

    ~Deployments() { DetachMountsUnder(root.base); }

    bool Fail(const std::string& why) {
        error = why;
        return false;
    }
    std::string Run(const std::string& args) {
        CommandResult r = root.Kaxrun(args);
        return r.status == 0 ? "" : args + ": " + r.out;
    }
    bool Admin(const std::string& command) {
        const auto reply = KitCommand(routerHost, routerPort, "admin", command);
        return reply.is_object() && reply.value("ok", 0.0) == 1.0 ? true : Fail(command + ": " + reply.dump());
    }
    void Remember(const std::string& host, int port, const std::string& db, const std::string& collection) {
        atPoint[db + "." + collection] = DocumentsOf(host, port, db, collection);
    }

    bool Up() {
        if (!FXFile::Exists(kKitTools + "/mongos")) return Fail("the test kit has no router");
        if (!Run("init").empty()) return Fail("kaxrun init failed");
        const auto cfg =
            kit.StartSet(root.base + "/cfg", "members=3, ip_base=230, set_name='cfg', cluster_role='configsvr'");
        if (!cfg.is_object()) return Fail(kit.error);
        const auto sh1 =
            kit.StartSet(root.base + "/sh1", "members=3, ip_base=233, set_name='sh1', cluster_role='shardsvr'");
        if (!sh1.is_object()) return Fail(kit.error);
        const auto sh2 =
            kit.StartSet(root.base + "/sh2", "members=3, ip_base=233, set_name='sh2', cluster_role='shardsvr'");
        if (!sh2.is_object()) return Fail(kit.error);
        if (!kit.StartRouter(root.base, "127.0.0.236", KitDeployment::ConnectionString(cfg),
                             {KitDeployment::ConnectionString(sh1), KitDeployment::ConnectionString(sh2)}))
            return Fail(kit.error);
        routerHost = kit.routerHost;
        routerPort = kit.routerPort;
        const auto rs = kit.StartSet(root.base + "/rs", "members=3, ip_base=238, set_name='crm0'");
        if (!rs.is_object()) return Fail(kit.error);
        const std::string primary = rs["primary"];
        setHost = primary.substr(0, primary.rfind(':'));
        setPort = std::atoi(primary.c_str() + primary.rfind(':') + 1);

        std::string failed = Run("client register cs");
        for (const auto* set : {&cfg, &sh1, &rs})
            for (const auto& m : (*set)["members"])
                if (failed.empty())
                    failed = Run("client register " + ClientOfIp(m["ip"]) + " --host " + m["ip"].get<std::string>());
        if (failed.empty())
            failed = Run("instance register cluster1 --client cs --host " + routerHost + " --port " +
                         std::to_string(routerPort) + " --bin-path " + Q(kKitTools) + " --app " + kClusterApp +
                         " --data-access " + sh1["members"][1]["host"].get<std::string>() + " --data-access " +
                         sh2["members"][1]["host"].get<std::string>());
        if (failed.empty())
            failed = Run("instance register crm1 --client cs --host " + setHost + " --port " + std::to_string(setPort) +
                         " --bin-path " + Q(kKitTools) + " --app " + kSetApp);
        if (!failed.empty()) return Fail(failed);

        // The cluster's shop: orders sharded on a hashed key, skus on a
        // unique ranged key, notes not sharded; a database never sharded.
        if (!Admin(R"({"enableSharding": "shop"})") ||
            !Admin(R"({"shardCollection": "shop.orders", "key": {"cust": "hashed"}})") ||
            !Admin(R"({"shardCollection": "shop.skus", "key": {"sku": 1}, "unique": true})") ||
            !Admin(R"({"enableSharding": "vault"})") ||
            !Admin(R"({"shardCollection": "vault.accounts", "key": {"acct": 1}})") ||
            !Admin(R"({"enableSharding": "archive"})") ||
            !Admin(R"({"shardCollection": "archive.logs", "key": {"day": 1}})"))
            return false;
        nlohmann::json orders = nlohmann::json::array(), skus = nlohmann::json::array();
        nlohmann::json accounts = nlohmann::json::array();
        for (int i = 0; i < 30; ++i)
            accounts.push_back({{"_id", i}, {"acct", "A" + std::to_string(i % 7)}, {"balance", i * 10}});
        for (int i = 0; i < 60; ++i) {
            orders.push_back({{"_id", i}, {"cust", "c" + std::to_string(i % 9)}, {"amount", i * 2.5}});
            skus.push_back({{"_id", 1000 + i}, {"sku", "S-" + std::to_string(i)}, {"price", i}});
        }
        for (auto [db, coll, docs] :
             {std::tuple{"shop", "orders", orders}, std::tuple{"shop", "skus", skus},
              std::tuple{"shop", "notes", NumberedDocs(1, 7, "note")},
              std::tuple{"ledger", "entries", NumberedDocs(1, 25, "entry")}, std::tuple{"vault", "accounts", accounts},
              std::tuple{"vault", "memo", NumberedDocs(1, 4, "memo")},
              std::tuple{"archive", "logs", nlohmann::json::parse(R"([{"_id": 1, "day": 3}, {"_id": 2, "day": 4}])")}})
            if (auto ok = InsertDocuments(routerHost, routerPort, db, coll, docs); !ok) return Fail(ok.message());
        if (auto ok = InsertDocuments(setHost, setPort, "crm", "contacts", NumberedDocs(1, 40, "contact")); !ok)
            return Fail(ok.message());
        if (auto ok = InsertDocuments(setHost, setPort, "crm", "calls", NumberedDocs(1, 12, "call")); !ok)
            return Fail(ok.message());
        // Snapshot points in a later second than each oplog's first entry.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        const std::string module = " --module " + Q(kBuildDir + "/libmongodbagent.so");
        for (const char* app : {kClusterApp, kSetApp}) {
            CommandResult r = root.Kaxrun("run backup --app " + std::string(app) + module + " -- -t 1 -snap");
            if (r.status != 0) return Fail(std::string("backup of ") + app + ": " + r.out);
        }
        // Inserts, updates and deletes between the snapshot and the point,
        // which only the replay of the log backups brings back.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        for (const auto& [host, port, db, command] :
             {std::tuple{routerHost, routerPort, "shop",
                         R"({"update": "orders", "updates": [{"q": {"_id": 0}, "u": {"$set": {"amount": 999}}}]})"},
              std::tuple{routerHost, routerPort, "shop",
                         R"({"delete": "orders", "deletes": [{"q": {"_id": 1}, "limit": 1}]})"},
              std::tuple{setHost, setPort, "crm",
                         R"({"delete": "contacts", "deletes": [{"q": {"_id": 2}, "limit": 1}]})"}}) {
            const auto reply = KitCommand(host, port, db, command);
            if (reply.value("n", 0) != 1) return Fail(std::string(command) + ": " + reply.dump());
        }
        for (const auto& [db, coll, docs] :
             {std::tuple{"shop", "orders", nlohmann::json::parse(R"([{"_id": 200, "cust": "c1", "amount": 1}])")},
              std::tuple{"shop", "skus", nlohmann::json::parse(R"([{"_id": 1200, "sku": "S-200"}])")},
              std::tuple{"vault", "accounts", nlohmann::json::parse(R"([{"_id": 200, "acct": "A9"}])")}})
            if (auto ok = InsertDocuments(routerHost, routerPort, db, coll, docs); !ok) return Fail(ok.message());
        if (auto ok = InsertDocuments(setHost, setPort, "crm", "contacts", NumberedDocs(200, 3, "between")); !ok)
            return Fail(ok.message());
        for (const char* coll : {"orders", "skus", "notes"}) Remember(routerHost, routerPort, "shop", coll);
        Remember(routerHost, routerPort, "ledger", "entries");
        Remember(routerHost, routerPort, "vault", "accounts");
        Remember(routerHost, routerPort, "vault", "memo");
        Remember(routerHost, routerPort, "archive", "logs");
        Remember(setHost, setPort, "crm", "contacts");
        Remember(setHost, setPort, "crm", "calls");
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        point = int64_t(::time(nullptr));
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));

        // Writes after the point, which no restore may bring.
        if (auto ok = InsertDocuments(routerHost, routerPort, "shop", "orders",
                                      nlohmann::json::parse(R"([{"_id": 500, "cust": "late"}])"));
            !ok)
            return Fail(ok.message());
        if (auto ok = InsertDocuments(setHost, setPort, "crm", "contacts", NumberedDocs(500, 3, "late")); !ok)
            return Fail(ok.message());
        if (auto ok = InsertDocuments(routerHost, routerPort, "vault", "accounts",
                                      nlohmann::json::parse(R"([{"_id": 500, "acct": "late"}])"));
            !ok)
            return Fail(ok.message());
        if (auto ok = InsertDocuments(routerHost, routerPort, "vault", "scratch", NumberedDocs(1, 2, "late")); !ok)
            return Fail(ok.message());
        // The archive database is made again, never sharded this time.
        if (const auto dropped = KitCommand(routerHost, routerPort, "archive", R"({"dropDatabase": 1})");
            dropped.value("ok", 0.0) != 1.0)
            return Fail("dropDatabase archive: " + dropped.dump());
        if (auto ok = InsertDocuments(routerHost, routerPort, "archive", "other", NumberedDocs(1, 1, "late")); !ok)
            return Fail(ok.message());
        for (const char* app : {kClusterApp, kSetApp}) {
            CommandResult r = root.Kaxrun("logbackup " + std::string(app) + module);
            if (r.status != 0) return Fail(std::string("log backup of ") + app + ": " + r.out);
        }
        return true;
    }
};

class EndToEndGranularSharded : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        d = new Deployments;
        d->Up();
    }
    static void TearDownTestSuite() {
        delete d;
        d = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(d->error.empty()) << d->error; }

    // Runs a granular restore and expects the job to complete cleanly,
    // leaving no staging server, mount or share.
    static int64_t Restore(const std::string& args) {
        CommandResult r = GranularRestore(d->root, args + " --point-in-time " + std::to_string(d->point));
        const int64_t job = d->root.LastJobId();
        EXPECT_EQ(r.status, 0) << r.out << Joined(d->root.EventTexts(job));
        EXPECT_EQ(d->root.Job(job).status, JobOutcome::Completed) << d->root.Job(job).reason << "\n"
                                                                  << Joined(d->root.EventTexts(job));
        EXPECT_EQ(GranularLeftovers(d->root), std::vector<std::string>{});
        return job;
    }

    static Deployments* d;
};

Deployments* EndToEndGranularSharded::d = nullptr;

TEST_F(EndToEndGranularSharded, ShardedItemsIntoTheClusterAreShardedAgainWithTheirKeysUnshardedOnesAreNot) {
    // A database under a new name, a sharded collection under a new name in
    // the live (already sharded) database, a database never sharded, and a
    // sharded collection whose database is live again but not sharded.
    const int64_t job =
        Restore("--app " + std::string(kClusterApp) +
                " --item shop=shop_copy --item shop.skus=skus_back --item ledger=ledger_copy" + " --item archive.logs");

    for (const char* coll : {"orders", "skus", "notes"})
        EXPECT_EQ(DocumentDifference(DocumentsOf(d->routerHost, d->routerPort, "shop_copy", coll),
                                     d->atPoint["shop." + std::string(coll)]),
                  "")
            << coll;
    EXPECT_EQ(
        DocumentDifference(DocumentsOf(d->routerHost, d->routerPort, "shop", "skus_back"), d->atPoint["shop.skus"]),
        "");

    EXPECT_TRUE(PartitionedOn(d->routerHost, d->routerPort, "shop_copy"));
    struct Case {
        std::string ns, sharding;
    };
    for (const Case& c : {Case{"shop_copy.orders", R"({"cust":"hashed"} unique=false)"},
                          Case{"shop_copy.skus", R"({"sku":1} unique=true)"}, Case{"shop_copy.notes", "unsharded"},
                          Case{"shop.skus_back", R"({"sku":1} unique=true)"}})
        EXPECT_EQ(ShardingOf(d->routerHost, d->routerPort, c.ns), c.sharding) << c.ns;
    // The unique shard key is backed by a unique index in the destination.
    const auto indexes = KitCommand(d->routerHost, d->routerPort, "shop_copy", R"({"listIndexes": "skus"})");
    bool uniqueSku = false;
    for (const auto& index :
         indexes.value("cursor", nlohmann::json::object()).value("firstBatch", nlohmann::json::array()))
        uniqueSku = uniqueSku || (index.value("key", nlohmann::json()) == nlohmann::json{{"sku", 1}} &&
                                  index.value("unique", false));
    EXPECT_TRUE(uniqueSku) << indexes.dump();
    const auto dup = KitCommand(d->routerHost, d->routerPort, "shop_copy",
                                R"({"insert": "skus", "documents": [{"_id": 9999, "sku": "S-3"}]})");
    EXPECT_TRUE(dup.contains("writeErrors")) << "a restored sku was taken twice: " << dup.dump();

    EXPECT_EQ(DocumentDifference(DocumentsOf(d->routerHost, d->routerPort, "ledger_copy", "entries"),
                                 d->atPoint["ledger.entries"]),
              "");
    EXPECT_EQ(ShardingOf(d->routerHost, d->routerPort, "ledger_copy.entries"), "unsharded");
    EXPECT_FALSE(PartitionedOn(d->routerHost, d->routerPort, "ledger_copy"));

    // A sharded collection into a live database that is not sharded: without
    // overwrite the database is not switched to sharding, so the collection
    // is restored unsharded and the job says so.
    EXPECT_EQ(
        DocumentDifference(DocumentsOf(d->routerHost, d->routerPort, "archive", "logs"), d->atPoint["archive.logs"]),
        "");
    EXPECT_EQ(ShardingOf(d->routerHost, d->routerPort, "archive.logs"), "unsharded");
    EXPECT_FALSE(PartitionedOn(d->routerHost, d->routerPort, "archive"));
    EXPECT_EQ(EventsWithId(d->root, job, 0x07000117), std::vector<std::string>{"archive.logs | archive"});

    // The live database is as it was, late write included.
    EXPECT_EQ(DocumentsOf(d->routerHost, d->routerPort, "shop", "orders").size(), 61u);
}

TEST_F(EndToEndGranularSharded, ShardedBackupIntoTheReplicaSet) {
    Restore("--app " + std::string(kClusterApp) + " --to-instance crm1 --item shop --item shop.orders=orders_hashed" +
            " --item ledger.entries");
    for (const char* coll : {"orders", "skus", "notes"})
        EXPECT_EQ(DocumentDifference(DocumentsOf(d->setHost, d->setPort, "shop", coll),
                                     d->atPoint["shop." + std::string(coll)]),
                  "")
            << coll;
    EXPECT_EQ(
        DocumentDifference(DocumentsOf(d->setHost, d->setPort, "shop", "orders_hashed"), d->atPoint["shop.orders"]),
        "");
    EXPECT_EQ(
        DocumentDifference(DocumentsOf(d->setHost, d->setPort, "ledger", "entries"), d->atPoint["ledger.entries"]), "");
    // The replica set's own data is untouched.
    EXPECT_EQ(DocumentsOf(d->setHost, d->setPort, "crm", "contacts").size(), 45u);
}

TEST_F(EndToEndGranularSharded, ReplicaSetBackupIntoTheCluster) {
    Restore("--app " + std::string(kSetApp) + " --to-instance cluster1 --item crm --item crm.calls=calls_copy");
    for (const char* coll : {"contacts", "calls"})
        EXPECT_EQ(DocumentDifference(DocumentsOf(d->routerHost, d->routerPort, "crm", coll),
                                     d->atPoint["crm." + std::string(coll)]),
                  "")
            << coll;
    EXPECT_EQ(
        DocumentDifference(DocumentsOf(d->routerHost, d->routerPort, "crm", "calls_copy"), d->atPoint["crm.calls"]),
        "");
    for (const char* ns : {"crm.contacts", "crm.calls", "crm.calls_copy"})
        EXPECT_EQ(ShardingOf(d->routerHost, d->routerPort, ns), "unsharded") << ns;
    EXPECT_FALSE(PartitionedOn(d->routerHost, d->routerPort, "crm"));
}

TEST_F(EndToEndGranularSharded, LiveShardedDatabaseReplacedWithOverwriteIsShardedAgain) {
    ASSERT_EQ(DocumentsOf(d->routerHost, d->routerPort, "vault", "accounts").size(), 32u);
    Restore("--app " + std::string(kClusterApp) + " --item vault --overwrite");
    EXPECT_EQ(CollectionsOf(d->routerHost, d->routerPort, "vault"), (std::vector<std::string>{"accounts", "memo"}));
    for (const char* coll : {"accounts", "memo"})
        EXPECT_EQ(DocumentDifference(DocumentsOf(d->routerHost, d->routerPort, "vault", coll),
                                     d->atPoint["vault." + std::string(coll)]),
                  "")
            << coll;
    EXPECT_TRUE(PartitionedOn(d->routerHost, d->routerPort, "vault"));
    EXPECT_EQ(ShardingOf(d->routerHost, d->routerPort, "vault.accounts"), R"({"acct":1} unique=false)");
    EXPECT_EQ(ShardingOf(d->routerHost, d->routerPort, "vault.memo"), "unsharded");
    EXPECT_EQ(ShardingOf(d->routerHost, d->routerPort, "vault.scratch"), "unsharded");
}

} // namespace
