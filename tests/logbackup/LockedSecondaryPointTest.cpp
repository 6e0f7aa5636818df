// The oplog point read from a locked secondary of a three-member set: the
// commit point it has heard of moves on while it holds nothing newer, and a
// dump started from that point would skip the entries in between for good.
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "access/MongoDbConnection.h"
#include "tests/logbackup/LogBackupSupport.h"
#include "tests/topology/TopologyKit.h"

namespace MongoDbKax::testing {
namespace {

// Seconds of an optime of a member's replSetGetStatus "optimes".
uint64_t OptimeSeconds(const std::string& host, int port, const char* which) {
    MongoDbConnection c;
    std::string reply;
    if (c.Connect(host, port, "", "") || c.RunAdminCommand(R"({"replSetGetStatus": 1})", true, reply)) return 0;
    const auto doc = nlohmann::json::parse(reply, nullptr, false);
    if (!doc.is_object()) return 0;
    return doc["optimes"][which]["ts"]["$timestamp"]["t"].get<uint64_t>();
}

class LockedSecondaryPointTest : public LogBackupTest {};

TEST_F(LockedSecondaryPointTest, PointIsNeverBeyondWhatTheSecondaryHolds) {
    const std::string dir = ScratchDir("lockedpoint");
    KitReplicaSet set;
    ASSERT_TRUE(set.Up(dir + "/rs", "members=3, ip_base=190, set_name='rsL'")) << set.error;
    const int primary = set.Host(0) == set.Primary() ? 0 : 1;
    const int secondary = primary == 0 ? 1 : 0;
    const std::string host = set.Ip(secondary);
    const int port = set.Port(secondary);

    MongoDbUtil util;
    ASSERT_EQ(util.QuiesceDB(host, port), 0);
    const uint64_t held = OptimeSeconds(host, port, "appliedOpTime");
    ASSERT_GT(held, 0u);
    MongoDbConnection writer;
    ASSERT_FALSE(writer.Connect(set.Ip(primary), set.Port(primary), "", "")) << writer.GetLastErrorMsg();
    // Writes in later seconds, committed by the primary and the third member.
    for (int i = 0; i < 40 && OptimeSeconds(host, port, "lastCommittedOpTime") <= held; ++i) {
        std::string reply;
        ASSERT_FALSE(writer.RunCommand(
            "app", R"({"insert": "docs", "documents": [{"n": 1}], "writeConcern": {"w": 2}})", false, reply))
            << writer.GetLastErrorMsg();
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    ASSERT_GT(OptimeSeconds(host, port, "lastCommittedOpTime"), held)
        << "the locked member learned no later commit point";

    uint64_t point = 0;
    EXPECT_EQ(util.QueryOplogLastEntryTSFromDB(host, unsigned(port), point), 0);
    EXPECT_EQ(point, held);
    util.UnQuiesceDB(host, port);
    set.Down();
    CZuDirectory::RemoveTree(dir);
}

} // namespace
} // namespace MongoDbKax::testing
