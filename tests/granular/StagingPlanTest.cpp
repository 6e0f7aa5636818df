// The staging plan: start order, member list, share paths and linked data paths.
#include <gtest/gtest.h>

#include "granular/StagingPlan.h"

namespace MongoDbKax::testing {
namespace {

// Builds a replica-set record with only the three fields these tests read. The port goes into
// secondaryPort, which is the port the metadata string shows.
MongoRepSetInfo_t Set(const std::string& name, bool config, uint32_t port) {
    MongoRepSetInfo_t r;
    r.replicaSetName = name;
    r.configServer = config;
    r.secondaryPort = port;
    return r;
}

TEST(StagingPlan, ConfigServerStartsFirstAndEveryMemberIsListed) {
    // The input order is sh1, cfg, sh2. The config set moves to the front while the shards keep
    // their given order, and the presence of a config server marks the order as sharded.
    StagingOrder order = OrderStagingReplicaSets({Set("sh1", false, 1), Set("cfg", true, 2), Set("sh2", false, 3)});
    ASSERT_TRUE(order.sharded);
    ASSERT_EQ(order.list.size(), 3u);
    EXPECT_EQ(order.list[0].replicaSetName, "cfg");
    EXPECT_EQ(order.list[1].replicaSetName, "sh1");
    EXPECT_EQ(order.list[2].replicaSetName, "sh2");
    EXPECT_EQ(StagingMetadata(order.list), "cfg/127.0.0.1:2;sh1/127.0.0.1:1;sh2/127.0.0.1:3;");

    // A lone non-config set is not sharded, and its entry still ends with ';'.
    StagingOrder single = OrderStagingReplicaSets({Set("rs0", false, 4)});
    EXPECT_FALSE(single.sharded);
    EXPECT_EQ(StagingMetadata(single.list), "rs0/127.0.0.1:4;");
}

TEST(StagingPlan, SharePathsKeepTheBackedUpAbsolutePath) {
    // The absolute data path is kept whole under share/replicaSet: /m/share7 + rs0 + /data/db.
    EXPECT_EQ(SharePathFor("/m/share7", "rs0", "/data/db"), "/m/share7/rs0/data/db");
}

TEST(StagingPlan, LinkedDataPathsResolveToTheMountPathTheyPointedTo) {
    struct Case {
        std::string record, dataPath;
        bool ok, isLink;
        std::string target;
    } cases[] = {
        {"", "/data/db", true, false, ""},
        {"rs0#/vol1/mongo|/data/db|a1", "/data/db", true, true, "/vol1/mongo"},
        {"rs0#/vol1/mongo|/data/db/|a1", "/data/db", true, true, "/vol1/mongo"},
        {"rs0#/vol1|/x|a1,/vol2|/data/db|a2,/vol3|/data/db|a3", "/data/db", true, true, "/vol3"},
        {"rs0#/vol1/mongo||a1", "/data/db", true, false, ""},
        {"rs0/vol1/mongo|/data/db|a1", "/data/db", false, false, ""},
        {"rs0#/vol1/mongo|/data/db", "/data/db", false, false, ""},
    };
    // A record is name#, then comma-separated target|dataPath|id triples. A trailing slash on the
    // data path still matches, and with several matches the last one (/vol3) wins. An empty data
    // path field is no link, and an empty record succeeds with no link. A missing '#' or a missing
    // third field gives InvalidData.
    for (const Case& c : cases) {
        // Outputs start opposite to the expected ones, so a success that leaves them unset shows
        // up.
        bool isLink = !c.isLink;
        std::string target = "x";
        CZuError err = FindDataPathLink(c.record, c.dataPath, isLink, target);
        EXPECT_EQ(err.IsSuccess(), c.ok) << c.record;
        if (!c.ok) {
            EXPECT_EQ(err.GetErrorCode(), ZuCode::InvalidData) << c.record;
            continue;
        }
        EXPECT_EQ(isLink, c.isLink) << c.record;
        EXPECT_EQ(target, c.target) << c.record;
    }
}

} // namespace
} // namespace MongoDbKax::testing
