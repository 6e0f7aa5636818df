// A test-kit sharded cluster (a config replica set and two shards, members
// started with a configuration file) backed up through kaxrun and restored
// onto new members under other replica set names: a router started on the
// restored config server sees both shards and every document, and the
// cluster metadata names the new hosts.
#include <gtest/gtest.h>

#include "tests/snapbackup/EndToEndSupport.h"
#include "tests/support/KitData.h"

using namespace MongoDbKax;
using namespace MongoDbKax::testing;

namespace {

bool Insert(const std::string& host, int port, const std::string& db, const std::string& collection, int from,
            int count) {
    std::string docs;
    for (int i = from; i < from + count; ++i)
        docs += (i > from ? "," : "") + std::string("{\"_id\": ") + std::to_string(i) + ", \"at\": \"" + db +
                "\", \"n\": " + std::to_string(i * 11 % 17) + "}";
    const auto reply = KitCommand(host, port, db,
                               "{\"insert\": \"" + collection + "\", \"documents\": [" + docs +
                                   "], \"writeConcern\": {\"w\": \"majority\"}}");
    return reply.is_object() && reply.value("n", 0) == count;
}

// A mongod configuration file for the members of one set, as an operator
// would keep it: the restore must carry the set's role over from it.
std::string WriteConfFile(const std::string& path, const std::string& set, const std::string& role) {
    const std::string text = "replication:\n  replSetName: " + set + "\nsharding:\n  clusterRole: " + role + "\n";
    EXPECT_FALSE(FXFile::WriteAll(path, text).IsError());
    return path;
}

struct Destination {
    std::string set, newName, client, ip, dir;
    int port = 0;
};

class EndToEndShardedRestore : public ::testing::Test {
protected:
    void TearDown() override { StopDestinations(); }

public:
    // Whatever the recovery started on the destinations ends with the test.
    void StopDestinations() {
        for (auto& d : destinations)
            if (d.port) KitCommand(d.ip, d.port, "admin", R"({"shutdown": 1, "force": true})"), d.port = 0;
    }

protected:
    std::vector<Destination> destinations;
};

TEST_F(EndToEndShardedRestore, OutOfPlaceUnderNewNamesARouterOnTheRestoredConfigServerSeesBothShardsAndEveryDocument) {
    ASSERT_TRUE(FXFile::Exists(kKitTools + "/mongos")) << "the test kit has no router";
    KaxrunRoot root;
    // Ends before the root's own check for processes left behind.
    struct Stopper {
        EndToEndShardedRestore* test;
        ~Stopper() { test->StopDestinations(); }
    } stopper{this};
    KitDeployment kit;
    ASSERT_EQ(root.Kaxrun("init").status, 0);
    const auto start = [&](const std::string& name, int ipBase, const std::string& role) {
        const std::string conf = WriteConfFile(root.base + "/" + name + ".conf", name, role);
        return kit.StartSet(root.base + "/" + name, "members=3, ip_base=" + std::to_string(ipBase) + ", set_name='" +
                                                        name + "', cluster_role='" + role +
                                                        "', extra_args=['--config', " + nlohmann::json(conf).dump() +
                                                        "]");
    };
    const auto cfg = start("cfg", 74, "configsvr");
    ASSERT_TRUE(cfg.is_object()) << kit.error;
    const auto sh1 = start("sh1", 77, "shardsvr");
    ASSERT_TRUE(sh1.is_object()) << kit.error;
    const auto sh2 = start("sh2", 77, "shardsvr");
    ASSERT_TRUE(sh2.is_object()) << kit.error;

    // One database on each shard: a shard added with a database keeps it as
    // that database's primary shard.
    const auto primaryOf = [](const nlohmann::json& set) {
        const std::string host = set["primary"];
        return std::pair{host.substr(0, host.rfind(':')), std::atoi(host.c_str() + host.rfind(':') + 1)};
    };
    {
        const auto [h1, p1] = primaryOf(sh1);
        const auto [h2, p2] = primaryOf(sh2);
        ASSERT_TRUE(Insert(h1, p1, "east", "orders", 0, 150));
        ASSERT_TRUE(Insert(h2, p2, "west", "orders", 0, 120));
    }
    ASSERT_TRUE(kit.StartRouter(root.base, "127.0.0.96", KitDeployment::ConnectionString(cfg),
                                {KitDeployment::ConnectionString(sh1), KitDeployment::ConnectionString(sh2)}))
        << kit.error;
    // More through the router, to both shards and a collection made through it.
    ASSERT_TRUE(Insert(kit.routerHost, kit.routerPort, "east", "orders", 150, 50));
    ASSERT_TRUE(Insert(kit.routerHost, kit.routerPort, "west", "users", 0, 30));

    ASSERT_EQ(root.Kaxrun("client register cs").status, 0);
    ASSERT_EQ(root.RegisterMemberClients({&cfg, &sh1}), "");
    CommandResult r = root.Kaxrun("instance register cluster1 --client cs --host " + kit.routerHost + " --port " +
                                  std::to_string(kit.routerPort) + " --bin-path " + Q(kKitTools) + " --app " + kApp +
                                  " --data-access " + sh1["members"][1]["host"].get<std::string>() + " --data-access " +
                                  sh2["members"][1]["host"].get<std::string>());
    ASSERT_EQ(r.status, 0) << r.out;

    const std::vector<std::tuple<std::string, std::string>> collections = {
        {"east", "orders"}, {"west", "orders"}, {"west", "users"}};
    std::map<std::string, std::vector<std::string>> expected;
    for (const auto& [db, coll] : collections)
        expected[db + "." + coll] = DocumentsOf(kit.routerHost, kit.routerPort, db, coll);
    ASSERT_EQ(expected["east.orders"].size(), 200u);
    ASSERT_EQ(expected["west.orders"].size(), 120u);

    r = root.Backup();
    const int64_t backupJob = root.LastJobId();
    ASSERT_EQ(r.status, 0) << r.out << Joined(root.EventTexts(backupJob));
    // A write after the backup is not in the restored cluster.
    ASSERT_TRUE(Insert(kit.routerHost, kit.routerPort, "east", "orders", 1000, 1));

    // Each replica set onto one new member under a new name.
    int next = 93;
    for (const auto& [set, newName] :
         {std::pair{"cfg", "cfgB"}, std::pair{"sh1", "eastB"}, std::pair{"sh2", "westB"}}) {
        Destination d;
        d.set = set;
        d.newName = newName;
        d.ip = "127.0.0." + std::to_string(next++);
        d.client = MemberClient(d.ip);
        d.port = KitDeployment::FreePort(d.ip);
        d.dir = root.base + "/restored/" + newName;
        ASSERT_EQ(root.Kaxrun("client register " + d.client + " --host " + d.ip).status, 0);
        destinations.push_back(d);
    }
    std::string members;
    for (const auto& d : destinations)
        members += " --member " + Q(d.set + "=" + d.client + "," + d.ip + ":" + std::to_string(d.port) + "," + d.dir +
                                    "," + d.newName);
    r = root.Kaxrun("restore --app " + std::string(kApp) + " --from-job " + std::to_string(backupJob) + members +
                    " --module " + Q(kBuildDir + "/libmongodbagent.so"));
    const int64_t restoreJob = root.LastJobId();
    ASSERT_EQ(r.status, 0) << r.out << Joined(root.EventTexts(restoreJob));
    EXPECT_EQ(root.Job(restoreJob).status, JobOutcome::Completed) << r.out << Joined(root.EventTexts(restoreJob));

    const Destination& config = destinations[0];
    // The restored config server kept its role, under its new name.
    {
        const auto hello = KitCommand(config.ip, config.port, "admin", R"({"isMaster": 1})");
        EXPECT_EQ(hello.value("setName", ""), "cfgB") << hello.dump();
        EXPECT_EQ(hello.value("configsvr", 0), 2) << hello.dump();
    }
    // config.shards points at the new shards' hosts.
    {
        std::vector<std::string> shards;
        for (const auto& s : DocumentsOf(config.ip, config.port, "config", "shards")) {
            const auto doc = nlohmann::json::parse(s, nullptr, false);
            shards.push_back(doc.value("_id", "?") + "=" + doc.value("host", "?"));
        }
        EXPECT_EQ(shards, (std::vector<std::string>{
                              "sh1=eastB/" + destinations[1].ip + ":" + std::to_string(destinations[1].port),
                              "sh2=westB/" + destinations[2].ip + ":" + std::to_string(destinations[2].port)}));
    }
    // Each shard's identity names the new config servers.
    const std::string configString = "cfgB/" + config.ip + ":" + std::to_string(config.port);
    for (size_t i = 1; i < destinations.size(); ++i) {
        const Destination& d = destinations[i];
        const auto identity =
            KitCommand(d.ip, d.port, "admin", R"({"find": "system.version", "filter": {"_id": "shardIdentity"}})");
        ASSERT_TRUE(identity.contains("cursor")) << identity.dump();
        ASSERT_EQ(identity["cursor"]["firstBatch"].size(), 1u) << d.newName << ": " << identity.dump();
        const auto& doc = identity["cursor"]["firstBatch"][0];
        EXPECT_EQ(doc.value("configsvrConnectionString", ""), configString) << doc.dump();
        EXPECT_EQ(doc.value("shardName", ""), d.set) << doc.dump();
    }

    // A router on the restored config server sees both shards and every document.
    KitDeployment restoredRouter;
    ASSERT_TRUE(restoredRouter.StartRouter(root.base + "/restored", "127.0.0.97", configString, {}))
        << restoredRouter.error;
    const auto listed = KitCommand(restoredRouter.routerHost, restoredRouter.routerPort, "admin", R"({"listShards": 1})");
    ASSERT_TRUE(listed.contains("shards")) << listed.dump();
    EXPECT_EQ(listed["shards"].size(), 2u) << listed.dump();
    for (const auto& [db, coll] : collections)
        EXPECT_EQ(DocumentsOf(restoredRouter.routerHost, restoredRouter.routerPort, db, coll), expected[db + "." + coll])
            << db << "." << coll;
}

} // namespace
