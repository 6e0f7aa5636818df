// Snapshot backups of real-world deployments through kaxrun: members that
// listen on every interface (so their bound addresses name no machine),
// servers of an older supported release, and a sharded cluster whose shard's
// first listed member is down. Each backup is checked by the documents its
// snapshot holds.
#include <gtest/gtest.h>

#include "EndToEndSupport.h"
#include "host/Entities.h"
#include "host/JobManager.h"

using namespace MongoDbKax;
using namespace MongoDbKax::testing;

namespace {

constexpr const char* kMarker = "wildcard-e2e-marker";

std::string ToolDir(const std::string& base, const std::string& version) {
    const std::string dir = base + "/tools-" + version;
    Sh(Q(kKitTools + "/mongo-cluster") + " tooldir --dir " + Q(dir) + " --version " + version);
    return dir;
}

void Insert(const std::string& host, int port, const std::string& writeConcern) {
    MongoDbConnection c;
    ASSERT_FALSE(c.Connect(host, port, "", "")) << c.GetLastErrorMsg();
    std::string reply;
    ASSERT_FALSE(c.RunCommand("shop",
                              std::string(R"({"insert": "orders", "documents": [{"_id": 1, "item": ")") + kMarker +
                                  R"("}], "writeConcern": )" + writeConcern + "}",
                              false, reply))
        << c.GetLastErrorMsg();
}

// The shard record of `set` in the job's index.
App::MongoDBShardInfo ShardRecord(const KaxrunRoot& root, int64_t job, const std::string& set) {
    for (const auto& item : root.Browse(job, App::kShardViewName)) {
        App::MongoDBShardInfo s;
        if (!s.Unserialize(item.record).IsError() && s.replicaSetName == set) return s;
    }
    return {};
}

// The documents of shop.orders in the snapshot of `set`'s secondary.
std::string SnapshotOrders(const KaxrunRoot& root, int64_t job, const std::string& set,
                           const App::MongoDBShardInfo& shard) {
    std::string copied;
    for (const auto& item : root.Browse(job, "default"))
        if (item.path == "/" + set + shard.secondaryDataPath + "/shop/orders.kcol")
            FXFile::ReadAll(item.sourcePath, copied);
    return copied;
}

struct VersionRow {
    std::string version;
    std::string bind; // Cluster keyword arguments that bind the members
};

// A replica set of each release, its members listening on every interface,
// given on the command line or in a configuration file; clients are known by
// their addresses only, so only the address lookup ties the members.
TEST(EndToEndWildcard, ReplicaSetOnEveryInterfaceIsBackedUpOnEachRelease) {
    KaxrunRoot root;
    const std::string conf = root.base + "/all.conf";
    ASSERT_FALSE(FXFile::WriteAll(conf, "net:\n  bindIp: 0.0.0.0\n").IsError());
    const std::vector<VersionRow> rows = {
        {"3.6.23", "bind_all=True, extra_args=['--bind_ip_all']"},
        {"4.4.6", "bind_all=True, extra_args=['--config', '" + conf + "']"},
    };
    ASSERT_EQ(root.Kaxrun("init").status, 0);
    ASSERT_EQ(root.Kaxrun("client register cs").status, 0);
    int n = 0;
    for (const VersionRow& row : rows) {
        SCOPED_TRACE(row.version);
        KitDeployment kit;
        const int base = 150 + 5 * n++;
        const std::string name = "rs" + std::to_string(n);
        const auto set =
            kit.StartSet(root.base + "/" + name,
                         "members=3, ip_base=" + std::to_string(base) + ", set_name='" + name + "', " + row.bind,
                         ToolDir(root.base, row.version));
        ASSERT_TRUE(set.is_object()) << kit.error;
        std::string primaryIp;
        int primaryPort = 0;
        for (const auto& m : set["members"]) {
            ASSERT_EQ(
                root.Kaxrun("client register " + MemberClient(m["ip"]) + " --host " + m["ip"].get<std::string>()).status,
                0);
            if (m["host"] == set["primary"]) {
                primaryIp = m["ip"];
                primaryPort = m["port"];
            }
        }
        CommandResult r = root.Kaxrun("instance register cluster1 --client cs --host " + primaryIp + " --port " +
                                      std::to_string(primaryPort) + " --bin-path " +
                                      Q(ToolDir(root.base, row.version)) + " --app " + kApp);
        ASSERT_EQ(r.status, 0) << r.out;
        Insert(primaryIp, primaryPort, R"({"w": 3})");

        // The operator's view ties every member and names the secondary a backup uses.
        r = root.Kaxrun("topology cluster1");
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out.find("(none)"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("No client owns"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Replica set [" + name + "]: a backup would use "), std::string::npos) << r.out;

        r = root.Backup();
        const int64_t job = root.LastJobId();
        ASSERT_EQ(r.status, 0) << r.out << Joined(root.EventTexts(job));
        const App::MongoDBShardInfo shard = ShardRecord(root, job, name);
        EXPECT_NE(shard.secondaryHost, primaryIp);
        EXPECT_NE(SnapshotOrders(root, job, name, shard).find(kMarker), std::string::npos)
            << "the snapshot lacks the sample documents";
    }
}

// A 3.4 deployment: the operator's view and the backup job both say which
// server is too old and which versions are supported.
TEST(EndToEndWildcard, ServerOlderThanSupportedIsRefusedByName) {
    KaxrunRoot root;
    KitDeployment kit;
    ASSERT_EQ(root.Kaxrun("init").status, 0);
    const std::string tools = ToolDir(root.base, "3.4.24");
    const auto set = kit.StartSet(root.base + "/rs", "members=2, ip_base=185, set_name='old'", tools);
    ASSERT_TRUE(set.is_object()) << kit.error;
    ASSERT_EQ(root.Kaxrun("client register cs").status, 0);
    ASSERT_EQ(root.RegisterMemberClients({&set}), "");
    const std::string host = set["members"][0]["ip"];
    const std::string port = std::to_string(set["members"][0]["port"].get<int>());
    CommandResult r = root.Kaxrun("instance register cluster1 --client cs --host " + host + " --port " + port +
                                  " --bin-path " + Q(tools) + " --app " + kApp);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string refusal = "MongoDB server [" + host + ":" + port +
                                "] runs version [v3.4.24], which is not supported; supported versions are 3.6 to 5.0";

    r = root.Kaxrun("topology cluster1");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(refusal), std::string::npos) << r.out;

    r = root.Backup();
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(root.EventTexts(root.LastJobId()), refusal)) << Joined(root.EventTexts(root.LastJobId()));
}

// A sharded cluster on every interface (its shard bound through a
// configuration file) whose shard's first listed member is
// stopped (the shard healthy, another member primary): discovered, shown with
// the stopped member as the replica set names it, and backed up.
TEST(EndToEndWildcard, ShardWithItsFirstListedMemberDownIsDiscoveredAndBackedUp) {
    if (!FXFile::Exists(kKitTools + "/mongos")) GTEST_SKIP() << "the test kit has no router";
    KaxrunRoot root;
    KitDeployment kit;
    ASSERT_EQ(root.Kaxrun("init").status, 0);
    // The config servers listen on every interface by command line, the
    // shard's members by their configuration file.
    const std::string all = "bind_all=True, extra_args=['--bind_ip_all']";
    const std::string conf = root.base + "/shard.conf";
    ASSERT_FALSE(FXFile::WriteAll(conf, "net:\n  bindIp: 0.0.0.0\n").IsError());
    const auto cfg =
        kit.StartSet(root.base + "/cfg", "members=3, ip_base=170, set_name='cfg', cluster_role='configsvr', " + all);
    ASSERT_TRUE(cfg.is_object()) << kit.error;
    const auto sh1 = kit.StartSet(root.base + "/sh1", "members=3, ip_base=175, set_name='sh1', cluster_role='shardsvr', "
                                                      "bind_all=True, extra_args=['--config', '" +
                                                          conf + "']");
    ASSERT_TRUE(sh1.is_object()) << kit.error;
    ASSERT_TRUE(kit.StartRouter(root.base, "127.0.0.179", KitDeployment::ConnectionString(cfg),
                                {KitDeployment::ConnectionString(sh1)}))
        << kit.error;
    ASSERT_EQ(root.Kaxrun("client register cs").status, 0);
    ASSERT_EQ(root.RegisterMemberClients({&cfg, &sh1}), "");
    CommandResult r = root.Kaxrun("instance register cluster1 --client cs --host " + kit.routerHost + " --port " +
                                  std::to_string(kit.routerPort) + " --bin-path " + Q(kKitTools) + " --app " + kApp);
    ASSERT_EQ(r.status, 0) << r.out;
    Insert(kit.routerHost, kit.routerPort, R"({"w": "majority"})");

    // Stop the first listed member of the shard and wait for a primary among the others.
    r = Sh(Q(kKitTools + "/mongo-cluster") + " stop-member --dir " + Q(root.base + "/sh1") + " --member 0");
    ASSERT_EQ(r.status, 0) << r.out;
    const auto& first = sh1["members"][0];
    auto primaryElsewhere = [&] {
        for (size_t i = 1; i < sh1["members"].size(); ++i) {
            MongoDbConnection c;
            std::string reply;
            if (c.Connect(sh1["members"][i]["ip"], sh1["members"][i]["port"], "", "") ||
                c.RunAdminCommand(R"({"isMaster": 1})", true, reply))
                continue;
            const auto doc = nlohmann::json::parse(reply, nullptr, false);
            if (doc.is_object() && doc.value("ismaster", false)) return true;
        }
        return false;
    };
    ASSERT_TRUE(WaitFor(60, primaryElsewhere)) << "no member of sh1 became primary";

    r = root.Kaxrun("topology cluster1");
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string stopped = first["host"];
    const size_t row = r.out.find(stopped);
    ASSERT_NE(row, std::string::npos) << r.out;
    const std::string line =
        r.out.substr(r.out.rfind('\n', row) + 1, r.out.find('\n', row) - r.out.rfind('\n', row) - 1);
    EXPECT_NE(line.find("(not reachable/healthy)"), std::string::npos) << line;
    EXPECT_NE(line.find("unknown"), std::string::npos) << line;
    EXPECT_EQ(r.out.find("OTHER"), std::string::npos) << r.out;

    r = root.Backup();
    const int64_t job = root.LastJobId();
    ASSERT_EQ(r.status, 0) << r.out << Joined(root.EventTexts(job));
    const App::MongoDBShardInfo shard = ShardRecord(root, job, "sh1");
    EXPECT_NE(shard.secondaryHost + ":" + std::to_string(shard.secondaryPort), stopped);
    EXPECT_NE(SnapshotOrders(root, job, "sh1", shard).find(kMarker), std::string::npos)
        << "the snapshot lacks the documents written through the router";
    EXPECT_FALSE(ShardRecord(root, job, "cfg").replicaSetName.empty());
}

} // namespace
