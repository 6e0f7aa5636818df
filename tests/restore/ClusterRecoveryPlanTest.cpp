// The launches a cluster recovery makes, derived from the restore plan.
#include <gtest/gtest.h>

#include <algorithm>

#include "recovery/MongoDbClusterRecovery.h"
#include "platform/Settings.h"
#include "tests/support/TempStateRoot.h"

using namespace MongoDbKax;

namespace {

// A plan entry for source set rs placed at host:port with data directory "/d/<host>" and a target
// client with id 1; an empty destName keeps the set's own name.
App::MongoDBDestShard Member(const std::string& rs, const std::string& host, int port,
                             const std::string& destName = "") {
    App::MongoDBDestShard e;
    e.shardName = rs;
    e.destShardName = destName;
    e.destMongoHost = host;
    e.destPort = port;
    e.destDataDir = "/d/" + host;
    e.targetClient.emplace();
    e.targetClient->clientId = 1;
    return e;
}

} // namespace

TEST(ClusterRecoveryPlan, FirstMemberStartsTheSetOthersJoinIt) {
    const std::vector<App::MongoDBDestShard> plan = {Member("rs1", "a", 1), Member("rs1", "b", 2),
                                                     Member("rs0", "c", 3)};
    // Sets joined by ';', each as name/host:port of its members joined by ','; here in the order
    // the sets first appear in the plan.
    EXPECT_EQ(MongoDbClusterRecovery::BuildMetadata(plan), "rs1/a:1,b:2;rs0/c:3");
    EXPECT_EQ(MongoDbClusterRecovery::BuildReplicaSetNameMap(plan), "rs1#rs1;rs0#rs0");
    // 77 and 5 come out as -rstJobId and -instid; string values are quoted, ports are not.
    const auto launches = MongoDbClusterRecovery::PlanLaunches(plan, 77, 5, false, {});
    ASSERT_EQ(launches.size(), 3u);
    EXPECT_EQ(launches[0].argumentLine,
              "-runrecovery -startRepSet -rstJobId 77 -instid 5 -repsetname \"rs1\" -dbpath \"/d/a\" -port 1 "
              "-bindip \"a\" -meta \"rs1/a:1,b:2;rs0/c:3\" -repMap \"rs1#rs1;rs0#rs0\"");
    // The second member of rs1 starts as a plain server that joins the set its first member
    // started.
    EXPECT_NE(launches[1].argumentLine.find("-runrecovery -startServer "), std::string::npos);
    EXPECT_NE(launches[2].argumentLine.find("-runrecovery -startRepSet "), std::string::npos);
    // entryIndex ties each launch back to its position in the plan.
    EXPECT_EQ(launches[2].entryIndex, 2u);
}

TEST(ClusterRecoveryPlan, ApplyingLogsLaunchesOnlyOnEachSetsFirstMember) {
    const std::vector<App::MongoDBDestShard> plan = {Member("rs1", "a", 1), Member("rs1", "b", 2),
                                                     Member("rs0", "c", 3)};
    MongoDbRecoveryInputs_t inputs;
    inputs.oplogLimit = {1700000000, 4};
    // rs1 replays from point 1699999000:2 over 3 dumps, written as -oplogfrom t:i and -dumpcount.
    inputs.replay["rs1"] = {{1699999000, 2}, 3};
    inputs.oplogStagingPath = "/stage with \"blanks\"";
    const auto launches = MongoDbClusterRecovery::PlanLaunches(plan, 77, 5, true, inputs);
    // Only the first member of each set is launched when logs are applied: entries 0 and 2.
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_EQ(launches[0].entryIndex, 0u);
    EXPECT_EQ(launches[1].entryIndex, 2u);
    // The applyLogs line carries no -meta, and the staging path's inner quotes are escaped with
    // backslashes.
    EXPECT_EQ(launches[0].argumentLine,
              "-runrecovery -applyLogs -rstJobId 77 -instid 5 -pit 1700000000:4 -oplogfrom 1699999000:2 -dumpcount 3 "
              "-repsetname \"rs1\" -dbpath \"/d/a\" -port 1 -bindip \"a\" -repMap \"rs1#rs1;rs0#rs0\" "
              "-oplogstagingloc \"/stage with \\\"blanks\\\"\"");
    // A set the plan replays nothing into is told so, not left to guess.
    EXPECT_NE(launches[1].argumentLine.find("-oplogfrom 0:0 -dumpcount 0 "), std::string::npos);
    // The line splits back into the staging path whole.
    const auto args = FXString::SplitArguments(launches[0].argumentLine);
    EXPECT_EQ(args.back(), "/stage with \"blanks\"");
}

TEST(ClusterRecoveryPlan, RenamedSetsRunUnderTheirDestinationNames) {
    const std::vector<App::MongoDBDestShard> plan = {Member("cfg", "a", 1, "newcfg"), Member("sh0", "b", 2, "new0"),
                                                     Member("sh1", "c", 3, "new1")};
    // The expected order (cfg, sh1, sh0) differs from the plan's order (cfg, sh0, sh1), so this
    // string pins down how sets are ordered when renamed.
    EXPECT_EQ(MongoDbClusterRecovery::BuildMetadata(plan), "newcfg/a:1;new1/c:3;new0/b:2");
    EXPECT_EQ(MongoDbClusterRecovery::BuildReplicaSetNameMap(plan), "newcfg#cfg;new1#sh1;new0#sh0");
    const auto launches = MongoDbClusterRecovery::PlanLaunches(plan, 1, 2, false, {});
    // Launch 1 is sh0's member, started under its destination name new0.
    EXPECT_NE(launches[1].argumentLine.find("-repsetname \"new0\""), std::string::npos);
}

TEST(ClusterRecoveryPlan, EveryMemberStartsInTheRoleTheBackupRecordedForItsSourceSet) {
    // Renamed sets: the roles are keyed by the source set's name.
    const std::vector<App::MongoDBDestShard> plan = {Member("cfg", "a", 1, "newcfg"), Member("sh0", "b", 2, "new0"),
                                                     Member("sh0", "c", 3, "new0")};
    MongoDbRecoveryInputs_t inputs;
    // Both members of new0 take sh0's role, since roles are looked up by source name.
    inputs.clusterRoles = {{"cfg", "configsvr"}, {"sh0", "shardsvr"}};
    const auto launches = MongoDbClusterRecovery::PlanLaunches(plan, 1, 2, false, inputs);
    ASSERT_EQ(launches.size(), 3u);
    for (const auto& [index, role] : {std::pair{0, "configsvr"}, std::pair{1, "shardsvr"}, std::pair{2, "shardsvr"}}) {
        const auto args = FXString::SplitArguments(launches[size_t(index)].argumentLine);
        const auto at = std::find(args.begin(), args.end(), "-clusterrole");
        ASSERT_NE(at, args.end()) << launches[size_t(index)].argumentLine;
        // Guards that a value follows the flag before it is read.
        ASSERT_NE(at + 1, args.end());
        EXPECT_EQ(*(at + 1), role) << launches[size_t(index)].argumentLine;
    }
    // A replica set outside a cluster has no role to pass.
    const auto plain = MongoDbClusterRecovery::PlanLaunches({Member("rs0", "a", 1)}, 1, 2, false, {});
    EXPECT_EQ(plain[0].argumentLine.find("-clusterrole"), std::string::npos);
}

TEST_F(StateRootTest, StatusWaitFollowsTheSetting) {
    // The setting is in minutes: 5 gives 300 seconds.
    ASSERT_FALSE(TWSettings::Set("Kestrix", "nVADeverOREzuzTimeoutInMins", "5"));
    EXPECT_EQ(MongoDbClusterRecovery::StatusTimeoutSeconds(), 300);
}

TEST_F(StateRootTest, StatusWaitDefaultsToThreeHours) {
    // With no setting, 10800 seconds, that is 180 minutes.
    EXPECT_EQ(MongoDbClusterRecovery::StatusTimeoutSeconds(), 10800);
}

TEST_F(StateRootTest, PlanWithAMemberWithoutClientLaunchesNothing) {
    std::vector<App::MongoDBDestShard> plan = {Member("rs0", "a", 1), Member("rs0", "b", 2)};
    // A client id of 0 gives error code 1627, while an entry with no target client at all gives
    // 22, so the two cases stay distinguishable.
    plan[1].targetClient->clientId = 0;
    EXPECT_EQ(MongoDbClusterRecovery::RecoverReplicationSets(1, 2, plan, false, {}).GetErrorCode(), 1627u);
    plan[1].targetClient.reset();
    EXPECT_EQ(MongoDbClusterRecovery::RecoverReplicationSets(1, 2, plan, false, {}).GetErrorCode(), 22u);
}
