// A backup copy of a real snapshot backup of a test-kit sharded cluster
// (config replica set and two shards, each protected on its own host),
// through kaxrun with several streams over the nodes: every file of every
// snapshot reaches media under the snapshot job's index path with its bytes,
// and the copy job holds the replica set and database records.
#include <gtest/gtest.h>

#include <set>

#include "host/Entities.h"

#include "tests/backupcopy/CopyEndToEndSupport.h"

using namespace MongoDbKax;
using namespace MongoDbKax::testing;

namespace {

TEST(EndToEndShardedCopy, EveryFileOfEveryReplicaSetReachesMediaOverSeveralNodesWithTheRecords) {
    ASSERT_TRUE(FXFile::Exists(kKitTools + "/mongos")) << "the test kit has no router";
    KaxrunRoot root;
    KitDeployment kit;
    ASSERT_EQ(root.Kaxrun("init").status, 0);
    const auto cfg =
        kit.StartSet(root.base + "/cfg", "members=3, ip_base=77, set_name='cfg', cluster_role='configsvr'");
    ASSERT_TRUE(cfg.is_object()) << kit.error;
    const auto sh1 = kit.StartSet(root.base + "/sh1", "members=3, ip_base=90, set_name='sh1', cluster_role='shardsvr'");
    ASSERT_TRUE(sh1.is_object()) << kit.error;
    const auto sh2 = kit.StartSet(root.base + "/sh2", "members=3, ip_base=93, set_name='sh2', cluster_role='shardsvr'");
    ASSERT_TRUE(sh2.is_object()) << kit.error;
    ASSERT_TRUE(kit.StartRouter(root.base, "127.0.0.96", KitDeployment::ConnectionString(cfg),
                                {KitDeployment::ConnectionString(sh1), KitDeployment::ConnectionString(sh2)}))
        << kit.error;
    ASSERT_EQ(root.Kaxrun("client register cs").status, 0);
    ASSERT_EQ(root.RegisterMemberClients({&cfg, &sh1, &sh2}), "");
    CommandResult r = root.Kaxrun("instance register cluster1 --client cs --host " + kit.routerHost + " --port " +
                                  std::to_string(kit.routerPort) + " --bin-path " + Q(kKitTools) + " --app " + kApp);
    ASSERT_EQ(r.status, 0) << r.out;

    MongoDbConnection router;
    ASSERT_FALSE(router.Connect(kit.routerHost, kit.routerPort, "", "")) << router.GetLastErrorMsg();
    std::string reply, docs;
    for (int i = 0; i < 100; ++i)
        docs += (i ? "," : "") + std::string(R"({"_id": )") + std::to_string(i) + R"(, "item": "thing )" +
                std::to_string(i) + "\"}";
    ASSERT_FALSE(router.RunCommand("shop", R"({"insert": "orders", "documents": [)" + docs + "]}", false, reply))
        << router.GetLastErrorMsg();
    ASSERT_FALSE(router.RunCommand("crm", R"({"insert": "people", "documents": [{"_id": "ann"}]})", false, reply))
        << router.GetLastErrorMsg();

    r = root.Backup();
    const int64_t snapJob = root.LastJobId();
    ASSERT_EQ(r.status, 0) << r.out << Joined(root.EventTexts(snapJob));
    const auto expected = ExpectedCopyIndex(root, snapJob);
    // The three replica sets are protected on three hosts: three nodes copy.
    std::set<int64_t> nodes;
    for (const auto& item : root.Browse(snapJob, App::kShardViewName)) {
        App::MongoDBShardInfo shard;
        ASSERT_FALSE(shard.Unserialize(item.record).IsError());
        nodes.insert(shard.nodeClientId);
    }
    ASSERT_EQ(nodes.size(), 3u);

    r = CopyWith(root, "--streams 4");
    const int64_t copyJob = root.LastJobId();
    ASSERT_EQ(r.status, 0) << r.out << Joined(root.EventTexts(copyJob));
    ASSERT_NE(copyJob, snapJob);
    for (int64_t id : nodes) {
        TWClient c;
        ASSERT_FALSE(TWClient::ById(uint64_t(id), c).IsError());
        EXPECT_NE(r.out.find("node " + c.name + ": done"), std::string::npos) << c.name << " took no part\n" << r.out;
    }

    // Every snapshot file is on media under its path with its bytes, each
    // replica set has its folder, and nothing else is there.
    EXPECT_EQ(CopyIndex(root, copyJob), expected);
    EXPECT_EQ(MediaBytesOfJob(root, copyJob), IndexedBytesOfJob(root, copyJob));
    // The records restores read, carried into the copy job unchanged.
    auto records = [&](int64_t job, const std::string& view) {
        std::map<std::string, std::string> byPath;
        for (const auto& item : root.Browse(job, view)) byPath[item.path] = item.metadataXml;
        return byPath;
    };
    EXPECT_EQ(records(copyJob, App::kShardViewName).size(), 3u);
    EXPECT_EQ(records(copyJob, App::kShardViewName), records(snapJob, App::kShardViewName));
    EXPECT_FALSE(records(copyJob, App::kDBViewName).empty());
    EXPECT_EQ(records(copyJob, App::kDBViewName), records(snapJob, App::kDBViewName));
    ExpectNothingMounted(root, snapJob);
}

} // namespace
