// Log backups of a test-kit sharded cluster through kaxrun: a config
// replica set and two shards whose protected secondaries share one node, so
// that one node stores the dumps of two replica sets and another those of
// the config servers, each with two streams.
#include <gtest/gtest.h>

#include "host/Entities.h"
#include "host/JobManager.h"
#include "tests/logbackup/EndToEndLogSupport.h"

using namespace MongoDbKax;
using namespace MongoDbKax::testing;

namespace {

// Address of a replica set's primary; a default value has an empty ip and port 0.
struct Primary {
    std::string ip;
    int port = 0;
};

// Finds the member whose "host" equals the set's "primary" field and returns its ip and port. If
// no member matches, it returns an empty Primary.
Primary PrimaryOf(const nlohmann::json& set) {
    for (const auto& m : set["members"])
        if (m["host"] == set["primary"]) return {m["ip"], m["port"]};
    return {};
}

// Skips when the kit has no mongos binary, because the cluster needs a router in front of the
// config set and both shards.
TEST(EndToEndShardedLogBackup, EveryReplicaSetsChainIsStoredFromSeveralNodes) {
    if (!FXFile::Exists(kKitTools + "/mongos")) GTEST_SKIP() << "the test kit has no router";
    KaxrunRoot root;
    KitDeployment kit;
    ASSERT_EQ(root.Kaxrun("init").status, 0);
    const auto cfg =
        kit.StartSet(root.base + "/cfg", "members=3, ip_base=56, set_name='cfg', cluster_role='configsvr'");
    ASSERT_TRUE(cfg.is_object()) << kit.error;
    const auto sh1 = kit.StartSet(root.base + "/sh1", "members=3, ip_base=60, set_name='sh1', cluster_role='shardsvr'");
    ASSERT_TRUE(sh1.is_object()) << kit.error;
    const auto sh2 = kit.StartSet(root.base + "/sh2", "members=3, ip_base=60, set_name='sh2', cluster_role='shardsvr'");
    ASSERT_TRUE(sh2.is_object()) << kit.error;
    ASSERT_TRUE(kit.StartRouter(root.base, "127.0.0.66", KitDeployment::ConnectionString(cfg),
                                {KitDeployment::ConnectionString(sh1), KitDeployment::ConnectionString(sh2)}))
        << kit.error;

    ASSERT_EQ(root.Kaxrun("client register cs").status, 0);
    // Only cfg and sh1 are passed; sh2's members share sh1's addresses through the common ip_base.
    ASSERT_EQ(root.RegisterMemberClients({&cfg, &sh1}), "");
    // Member 1 of each shard protects it: both on 127.0.0.61.
    CommandResult r = root.Kaxrun("instance register cluster1 --client cs --host " + kit.routerHost + " --port " +
                                  std::to_string(kit.routerPort) + " --bin-path " + Q(kKitTools) + " --app " + kApp +
                                  " --data-access " + sh1["members"][1]["host"].get<std::string>() + " --data-access " +
                                  sh2["members"][1]["host"].get<std::string>());
    ASSERT_EQ(r.status, 0) << r.out;

    const Primary p1 = PrimaryOf(sh1), p2 = PrimaryOf(sh2), pc = PrimaryOf(cfg);
    // Each set gets a separate id range (1.., 10001.., 20001..), so a stored write can be traced
    // back to its replica set.
    InsertEvents(pc.ip, pc.port, 20001, 1, 3, "config");
    InsertEvents(p1.ip, p1.port, 1, 3, 3);
    InsertEvents(p2.ip, p2.port, 10001, 3, 3);
    // A full snapshot comes first; its shard view supplies each set's protecting host, staging dir
    // and optimeSeconds, which the log rounds check against.
    r = root.Backup();
    const int64_t snapshot = root.LastJobId();
    ASSERT_EQ(r.status, 0) << r.out << Joined(root.EventTexts(snapshot));
    std::map<std::string, App::MongoDBShardInfo> shards;
    for (const auto& item : root.Browse(snapshot, App::kShardViewName)) {
        App::MongoDBShardInfo s;
        ASSERT_FALSE(s.Unserialize(item.record).IsError());
        shards[s.replicaSetName] = s;
    }
    ASSERT_EQ(shards.size(), 3u);
    EXPECT_EQ(shards["sh1"].secondaryHost, "127.0.0.61");
    EXPECT_EQ(shards["sh2"].secondaryHost, "127.0.0.61");
    // The config set is protected by a different node, so a second node stores dumps for the run.
    EXPECT_NE(shards["cfg"].secondaryHost, "127.0.0.61");

    // ids collects the inserted ids per replica set over both rounds; setsStored records which
    // sets produced at least one dump.
    std::map<std::string, std::set<int64_t>> ids;
    std::set<std::string> setsStored;
    // Two rounds check that the second log backup continues the chain where the first ended, after
    // the first round's cleanup.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("log backup " + std::to_string(round + 1));
        // Round 0 writes ids 100..119, 10100..10119 and 20100..20104; round 1 writes 200..219,
        // 10200..10219 and 20200..20204.
        InsertEvents(p1.ip, p1.port, 100 + 100 * round, 20, 3);
        InsertEvents(p2.ip, p2.port, 10100 + 100 * round, 20, 3);
        InsertEvents(pc.ip, pc.port, 20100 + 100 * round, 5, 3, "config");
        r = root.Kaxrun("logbackup " + std::string(kApp) + " --module " + Q(kBuildDir + "/libmongodbagent.so"));
        const int64_t job = root.LastJobId();
        ASSERT_EQ(r.status, 0) << r.out << Joined(root.EventTexts(job));
        EXPECT_EQ(Phases(root, job), (std::vector<std::string>{"backup:" + std::string(JobOutcome::Completed),
                                                               "postop:" + std::string(JobOutcome::Completed)}));
        const auto dumps = StoredDumps(root, job);
        for (const StoredDump& d : dumps) {
            ASSERT_TRUE(shards.count(d.replicaSet)) << d.indexPath;
            const auto& s = shards[d.replicaSet];
            // Each replica set's dumps come from the node that protects it.
            EXPECT_EQ(d.stagingPath.rfind(s.oplogDumpStagingDir + "/local/oplog_" + d.replicaSet + "_", 0), 0u)
                << d.stagingPath;
            setsStored.insert(d.replicaSet);
            // No stored entry may be older than the second the snapshot's optime recorded for its
            // set.
            for (const OplogEntry& e : d.entries) EXPECT_GE(int64_t(e.seconds), s.optimeSeconds) << d.indexPath;
        }
        for (const auto& [rs, got] : InsertedIds(dumps)) ids[rs].insert(got.begin(), got.end());
        // The post-operation phase must leave every protecting node's staging dir without dumps.
        for (const auto& [rs, s] : shards)
            EXPECT_TRUE(DumpsIn(s.oplogDumpStagingDir).empty()) << rs << ": the cleanup left stored dumps";
    }
    // The expected ids are the union of both rounds' ranges for each set.
    std::set<int64_t> sh1Ids = Range(100, 20), sh2Ids = Range(10100, 20);
    for (int64_t id : Range(200, 20)) sh1Ids.insert(id);
    for (int64_t id : Range(10200, 20)) sh2Ids.insert(id);
    std::set<int64_t> cfgIds = Range(20100, 5);
    for (int64_t id : Range(20200, 5)) cfgIds.insert(id);
    // None missing; a dump may repeat the entries of the second its predecessor ended in.
    for (const auto& [rs, want] : {std::pair{"sh1", sh1Ids}, std::pair{"sh2", sh2Ids}, std::pair{"cfg", cfgIds}})
        for (int64_t id : want) EXPECT_EQ(ids[rs].count(id), 1u) << rs << " misses write " << id;
    EXPECT_EQ(setsStored, (std::set<std::string>{"cfg", "sh1", "sh2"}));

    r = root.Kaxrun("status " + std::string(kApp));
    EXPECT_EQ(r.status, 0) << r.out;
}

} // namespace
