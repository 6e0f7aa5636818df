// A test-kit sharded cluster written to through its router while its
// snapshot and log backups ran, restored out of place under new replica set
// names to a point between two log backups: a router on the restored config
// server sees, on both shards, exactly what each shard's own oplog replayed
// to the point holds.
#include <gtest/gtest.h>

#include <thread>

#include "tests/snapbackup/EndToEndSupport.h"
#include "tests/support/ExpectedFromOplog.h"
#include "tests/support/KitData.h"
#include "tests/support/OplogTraffic.h"

using namespace MongoDbKax;
using namespace MongoDbKax::testing;

namespace {

struct Destination {
    std::string set, newName, client, ip, dir;
    int port = 0;
};

// Where the members' roles come from: a configuration file, as the operator
// keeps one, or the command line only. A restore must carry them over either
// way: a restored config server that keeps naming the source's shards sends a
// router on it to the live deployment.
class ShardedPointInTimeAgainstSourceOplog : public ::testing::TestWithParam<bool> {
protected:
    void TearDown() override { StopDestinations(); }

public:
    void StopDestinations() {
        for (auto& d : destinations)
            if (d.port) KitCommand(d.ip, d.port, "admin", R"({"shutdown": 1, "force": true})"), d.port = 0;
    }

protected:
    std::vector<Destination> destinations;
};

TEST_P(ShardedPointInTimeAgainstSourceOplog, BothShardsHoldWhatTheirOwnOplogsGiveAtAPointBetweenLogBackups) {
    const bool confFiles = GetParam();
    KaxrunRoot root;
    // Ends before the root's own check for processes left behind.
    struct Stopper {
        ShardedPointInTimeAgainstSourceOplog* test;
        ~Stopper() { test->StopDestinations(); }
    } stopper{this};
    KitDeployment kit;
    ASSERT_EQ(root.Kaxrun("init").status, 0);
    const auto start = [&](const std::string& name, int ipBase, const std::string& role) {
        std::string extra;
        if (confFiles) {
            const std::string conf = root.base + "/" + name + ".conf";
            EXPECT_FALSE(FXFile::WriteAll(conf, "replication:\n  replSetName: " + name +
                                                    "\nsharding:\n  clusterRole: " + role + "\n")
                             .IsError());
            extra = ", extra_args=['--config', " + nlohmann::json(conf).dump() + "]";
        }
        return kit.StartSet(root.base + "/" + name, "members=3, ip_base=" + std::to_string(ipBase) + ", set_name='" +
                                                        name + "', cluster_role='" + role + "'" + extra);
    };
    const auto cfg = start("cfg", 200, "configsvr");
    ASSERT_TRUE(cfg.is_object()) << kit.error;
    const auto sh1 = start("sh1", 203, "shardsvr");
    ASSERT_TRUE(sh1.is_object()) << kit.error;
    const auto sh2 = start("sh2", 203, "shardsvr");
    ASSERT_TRUE(sh2.is_object()) << kit.error;
    const auto primaryOf = [](const nlohmann::json& set) {
        const std::string host = set["primary"];
        return std::pair{host.substr(0, host.rfind(':')), std::atoi(host.c_str() + host.rfind(':') + 1)};
    };
    // One database on each shard: a shard added with a database stays its
    // primary shard.
    std::string orders;
    for (int i = 0; i < 100; ++i)
        orders += (i ? "," : "") + std::string("{\"_id\": ") + std::to_string(i) +
                  ", \"qty\": " + std::to_string(i % 7) + "}";
    for (const auto& [set, db] : {std::pair{&sh1, "east"}, std::pair{&sh2, "west"}}) {
        const auto [host, port] = primaryOf(*set);
        const auto reply = KitCommand(host, port, db, "{\"insert\": \"orders\", \"documents\": [" + orders + "]}");
        ASSERT_EQ(reply.value("n", 0), 100) << reply.dump();
    }
    ASSERT_TRUE(kit.StartRouter(root.base, "127.0.0.209", KitDeployment::ConnectionString(cfg),
                                {KitDeployment::ConnectionString(sh1), KitDeployment::ConnectionString(sh2)}))
        << kit.error;
    ASSERT_EQ(root.Kaxrun("client register cs").status, 0);
    ASSERT_EQ(root.RegisterMemberClients({&cfg, &sh1}), "");
    CommandResult r = root.Kaxrun("instance register cluster1 --client cs --host " + kit.routerHost + " --port " +
                                  std::to_string(kit.routerPort) + " --bin-path " + Q(kKitTools) + " --app " + kApp +
                                  " --data-access " + sh1["members"][1]["host"].get<std::string>() + " --data-access " +
                                  sh2["members"][1]["host"].get<std::string>());
    ASSERT_EQ(r.status, 0) << r.out;

    // Writes to both shards through the router during every backup.
    Writer east, west;
    east.Start(kit.routerHost, kit.routerPort, "east");
    west.Start(kit.routerHost, kit.routerPort, "west");
    const std::string module = " --module " + Q(kBuildDir + "/libmongodbagent.so");
    // A cluster's range ends at the last entry of its quietest set: the
    // config servers move only with metadata, here the balancer's setting.
    // The kit's sets keep their own increments within a second (no cluster
    // time is gossiped between them), so each such write lands in a later
    // second than the shards' entries it must follow.
    const auto touchMetadata = [&](const char* command) {
        const auto reply = KitCommand(kit.routerHost, kit.routerPort, "admin", command);
        ASSERT_EQ(reply.value("ok", 0.0), 1.0) << command << ": " << reply.dump();
    };
    r = root.Backup();
    ASSERT_EQ(r.status, 0) << r.out << Joined(root.EventTexts(root.LastJobId()));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    touchMetadata(R"({"balancerStop": 1})");
    r = root.Kaxrun("logbackup " + std::string(kApp) + module);
    ASSERT_EQ(r.status, 0) << r.out << Joined(root.EventTexts(root.LastJobId()));
    r = root.Kaxrun("status " + std::string(kApp));
    ASSERT_EQ(r.status, 0) << r.out;
    OplogPoint firstEnd;
    ASSERT_TRUE(LastRestorablePoint(r.out, firstEnd)) << r.out;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    touchMetadata(R"({"balancerStart": 1})");
    r = root.Kaxrun("logbackup " + std::string(kApp) + module);
    ASSERT_EQ(r.status, 0) << r.out << Joined(root.EventTexts(root.LastJobId()));
    r = root.Kaxrun("status " + std::string(kApp));
    ASSERT_EQ(r.status, 0) << r.out;
    OplogPoint secondEnd;
    ASSERT_TRUE(LastRestorablePoint(r.out, secondEnd)) << r.out;
    for (Writer* w : {&east, &west}) {
        const auto failed = w->Stop();
        ASSERT_TRUE(failed.empty()) << Joined(failed);
    }

    std::vector<SourceOplog> shards(2);
    for (size_t i = 0; i < shards.size(); ++i) {
        const auto [host, port] = primaryOf(i == 0 ? sh1 : sh2);
        ASSERT_EQ(shards[i].Capture(host, port, root.base + "/source-oplog-" + std::to_string(i)), "");
    }
    // The middle of the east writes that only the second log backup holds.
    std::vector<SourceOplogEntry> between;
    for (const auto& e : shards[0].Entries())
        if (firstEnd < e.ts && e.ts < secondEnd && e.ns.rfind("east.", 0) == 0) between.push_back(e);
    ASSERT_GT(between.size(), 4u);
    const OplogPoint point = between[between.size() / 2].ts;
    const std::vector<std::string> namespaces = {"east.orders", "east.users", "west.orders", "west.users"};
    const Collections expected = ExpectedAt({&shards[0], &shards[1]}, point, namespaces, root.base + "/expected");
    ASSERT_EQ(expected.count("<error>"), 0u) << expected.begin()->second[0];
    for (const auto& ns : namespaces) ASSERT_FALSE(expected.at(ns).empty()) << ns;

    // Each replica set onto one new member under a new name.
    int next = 210;
    for (const auto& [set, newName] :
         {std::pair{"cfg", "cfgB"}, std::pair{"sh1", "eastB"}, std::pair{"sh2", "westB"}}) {
        Destination d{set, newName, "", "127.0.0." + std::to_string(next++), root.base + "/restored/" + newName, 0};
        d.client = MemberClient(d.ip);
        d.port = KitDeployment::FreePort(d.ip);
        ASSERT_EQ(root.Kaxrun("client register " + d.client + " --host " + d.ip).status, 0);
        destinations.push_back(d);
    }
    std::string members;
    for (const auto& d : destinations)
        members += " --member " + Q(d.set + "=" + d.client + "," + d.ip + ":" + std::to_string(d.port) + "," + d.dir +
                                    "," + d.newName);
    r = root.Kaxrun("restore --app " + std::string(kApp) + members + " --point-in-time " + point.ToString() + module);
    const int64_t job = root.LastJobId();
    ASSERT_EQ(r.status, 0) << r.out << Joined(root.EventTexts(job));
    EXPECT_EQ(root.Job(job).status, JobOutcome::Completed) << r.out << Joined(root.EventTexts(job));

    // The restored config server names the restored shards.
    std::vector<std::string> shardHosts;
    for (const auto& text : DocumentsOf(destinations[0].ip, destinations[0].port, "config", "shards")) {
        const auto doc = nlohmann::json::parse(text, nullptr, false);
        shardHosts.push_back(doc.value("_id", "?") + "=" + doc.value("host", "?"));
    }
    EXPECT_EQ(shardHosts, (std::vector<std::string>{
                              "sh1=eastB/" + destinations[1].ip + ":" + std::to_string(destinations[1].port),
                              "sh2=westB/" + destinations[2].ip + ":" + std::to_string(destinations[2].port)}));
    // Each restored shard holds what its own oplog gives at the point.
    for (const auto& [d, prefix] : {std::pair{&destinations[1], "east."}, std::pair{&destinations[2], "west."}}) {
        for (const auto& ns : namespaces) {
            if (ns.rfind(prefix, 0) != 0) continue;
            EXPECT_EQ(ReadCollections(d->ip, d->port, {ns}).at(ns), expected.at(ns)) << d->newName << " " << ns;
        }
    }

    const std::string configString = "cfgB/" + destinations[0].ip + ":" + std::to_string(destinations[0].port);
    KitDeployment restoredRouter;
    ASSERT_TRUE(restoredRouter.StartRouter(root.base + "/restored", "127.0.0.213", configString, {}))
        << restoredRouter.error;
    const auto restored = ReadCollections(restoredRouter.routerHost, restoredRouter.routerPort, namespaces);
    for (const auto& ns : namespaces)
        EXPECT_EQ(restored.at(ns), expected.at(ns))
            << ns << " through the restored router differs from the shards' oplogs at " << point.ToString();
}

INSTANTIATE_TEST_SUITE_P(RolesFrom, ShardedPointInTimeAgainstSourceOplog, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "ConfigurationFile" : "CommandLine";
                         });

} // namespace
