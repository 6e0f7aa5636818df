// kaxrun status against a live kit replica set after a real snapshot backup:
// a member left fsync-locked (as a backup killed between lock and unlock
// leaves it) is listed and the exit status says so, and every node of the
// last snapshot backup is asked, through the utility process, whether it is
// due for an oplog backup.
#include <gtest/gtest.h>

#include "host/Entities.h"
#include "host/JobManager.h"
#include "platform/JobStore.h"
#include "runner/LiveStatus.h"
#include "tests/snapbackup/EndToEndSupport.h"

using namespace MongoDbKax;
using namespace MongoDbKax::testing;

namespace {

class LiveStatusTest : public ::testing::Test {
protected:
    // Starting the servers and taking the snapshot is the slow part: once per suite.
    static void SetUpTestSuite() {
        s_root = new KaxrunRoot();
        s_kit = new KitDeployment();
        auto fail = [](const std::string& why) { s_error = why; };
        if (s_root->Kaxrun("init").status != 0) return fail("init failed");
        s_set = s_kit->StartSet(s_root->base + "/rs", "members=3, ip_base=216, set_name='rsl'");
        if (!s_set.is_object()) return fail(s_kit->error);
        if (s_root->Kaxrun("client register cs").status != 0) return fail("client cs");
        std::string primaryIp;
        int primaryPort = 0;
        for (const auto& m : s_set["members"]) {
            const std::string ip = m["ip"];
            if (s_root->Kaxrun("client register n" + ip.substr(ip.rfind('.') + 1) + " --host " + ip).status != 0)
                return fail("client " + ip);
            if (m["host"] == s_set["primary"]) {
                primaryIp = ip;
                primaryPort = m["port"];
            }
        }
        CommandResult r =
            s_root->Kaxrun("instance register live --client cs --host " + primaryIp + " --port " +
                           std::to_string(primaryPort) + " --bin-path " + Q(kKitTools) + " --app " + kApp);
        if (r.status != 0) return fail("instance register: " + r.out);
        // Writes a second apart, so that the snapshot's oplog point lies after
        // the oldest entry and the node's dumps can start from it.
        MongoDbConnection c;
        if (c.Connect(primaryIp, primaryPort, "", "")) return fail(c.GetLastErrorMsg());
        for (int i = 1; i <= 2; ++i) {
            std::string reply;
            if (i > 1) ::usleep(1200 * 1000);
            if (c.RunCommand("shop",
                             R"({"insert": "orders", "documents": [{"_id": )" + std::to_string(i) +
                                 R"(}], "writeConcern": {"w": 3}})",
                             false, reply))
                return fail(c.GetLastErrorMsg());
        }
        r = s_root->Backup();
        if (r.status != 0) return fail("snapshot backup: " + r.out);
        s_snapshotJob = s_root->LastJobId();
    }
    static void TearDownTestSuite() {
        delete s_kit; // stops every server, also after a failure
        s_kit = nullptr;
        delete s_root;
        s_root = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(s_error.empty()) << s_error;
        s_root->Use();
    }

    static CommandResult Status(const std::string& options = "") {
        return s_root->Kaxrun("status " + std::string(kApp) + " " + options);
    }
    // The member the snapshot protected, and the client that owns it.
    static void Protected(std::string& ip, int& port, std::string& client) {
        std::string nodes;
        App::MiscOptions::getMiscOption(s_snapshotJob, JM_MULTINDOE_PARTICIPATEDNODES, nodes);
        TWClient node;
        TWClient::ById(std::strtoull(nodes.c_str(), nullptr, 10), node);
        client = node.name;
        ip = node.networkHostName;
        for (const auto& m : s_set["members"])
            if (m["ip"] == ip) port = m["port"];
    }
    static std::vector<std::string> StagedDumps(const std::string& client) {
        std::vector<std::string> files;
        CZuDirectory::List(s_root->root + "/clients/" + client + "/JobResults/2/1/local", files);
        std::vector<std::string> dumps;
        for (const auto& f : files)
            if (f.rfind("oplog_", 0) == 0) dumps.push_back(f);
        return dumps;
    }
    static bool Lock(const std::string& ip, int port, bool lock) {
        MongoDbConnection c;
        std::string reply;
        return !c.Connect(ip, port, "", "") &&
               !c.RunAdminCommand(lock ? R"({"fsync": 1, "lock": true})" : R"({"fsyncUnlock": 1})", false, reply);
    }

    static inline KaxrunRoot* s_root = nullptr;
    static inline KitDeployment* s_kit = nullptr;
    static inline nlohmann::json s_set;
    static inline int64_t s_snapshotJob = 0;
    static inline std::string s_error;
};

TEST_F(LiveStatusTest, AMemberLeftLockedIsListedAndTheExitStatusSaysSo) {
    CommandResult r = Status("--due-dumps 1000");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Members locked by a backup: none"), std::string::npos) << r.out;

    std::string ip, client;
    int port = 0;
    Protected(ip, port, client);
    ASSERT_NE(port, 0);
    // What a backup killed between lock and unlock leaves behind.
    ASSERT_TRUE(Lock(ip, port, true));
    r = Status("--due-dumps 1000");
    const bool unlocked = Lock(ip, port, false);
    EXPECT_EQ(r.status, 3) << r.out;
    const std::string member = ip + ":" + std::to_string(port);
    const size_t row = r.out.find(member);
    ASSERT_NE(row, std::string::npos) << r.out;
    const std::string line = r.out.substr(row, r.out.find('\n', row) - row);
    EXPECT_NE(line.find("locked"), std::string::npos) << line;
    EXPECT_NE(line.find(client), std::string::npos) << line;
    // Only the locked member is listed.
    for (const auto& m : s_set["members"]) {
        if (m["ip"] != ip) {
            EXPECT_EQ(r.out.find(m["host"].get<std::string>()), std::string::npos) << r.out;
        }
    }

    ASSERT_TRUE(unlocked);
    r = Status("--due-dumps 1000");
    EXPECT_EQ(r.status, 0) << r.out;
    // The index alone says nothing about locks.
    ASSERT_TRUE(Lock(ip, port, true));
    r = Status("--index-only");
    EXPECT_TRUE(Lock(ip, port, false));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("locked"), std::string::npos) << r.out;
}

TEST_F(LiveStatusTest, EveryNodeOfTheLastSnapshotIsCheckedForAnOplogBackup) {
    std::string ip, client;
    int port = 0;
    Protected(ip, port, client);
    auto nodeRow = [&](const CommandResult& r) {
        const size_t row = r.out.find(client + " ");
        return row == std::string::npos ? std::string() : r.out.substr(row, r.out.find('\n', row) - row);
    };

    // Not due: the check runs a dump pass on the node and says dumps wait.
    CommandResult r = Status("--check-nodes --due-dumps 1000");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Nodes of snapshot job " + std::to_string(s_snapshotJob)), std::string::npos) << r.out;
    EXPECT_NE(nodeRow(r).find("not due yet"), std::string::npos) << r.out;
    const std::vector<std::string> staged = StagedDumps(client);
    ASSERT_FALSE(staged.empty()) << "the check took no dump";

    // Due once the dumps waiting reach the threshold; then nothing is dumped.
    r = Status("--check-nodes --due-dumps 1");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(nodeRow(r).find("due for an oplog backup"), std::string::npos) << r.out;
    EXPECT_EQ(StagedDumps(client), staged);
}

TEST_F(LiveStatusTest, TheNewestJobWithNodesDecidesAndEachNodeAnswersForItself) {
    // A later snapshot job whose nodes are a client with no oplog cycle and
    // a client that no longer exists.
    TWClient idle;
    ASSERT_EQ(s_root->Kaxrun("client register idle").status, 0);
    ASSERT_FALSE(TWClient::ByName("idle", idle).IsError());
    JobRecord job;
    job.type = "backup";
    job.client = "cs";
    job.app = kApp;
    ASSERT_FALSE(JobStore::CreateJob(job).IsError());
    ASSERT_FALSE(
        App::MiscOptions::setMiscOption(job.id, JM_MULTINDOE_PARTICIPATEDNODES, std::to_string(idle.id) + ",987654")
            .IsError());
    JobRecord other; // another application's newer job does not count
    other.type = "backup";
    other.client = "cs";
    other.app = "2:99";
    ASSERT_FALSE(JobStore::CreateJob(other).IsError());
    ASSERT_FALSE(App::MiscOptions::setMiscOption(other.id, JM_MULTINDOE_PARTICIPATEDNODES, "1").IsError());

    int64_t found = 0;
    std::vector<uint64_t> nodes;
    ASSERT_FALSE(LiveStatus::LastSnapshotNodes(2, 1, found, nodes).IsError());
    EXPECT_EQ(found, job.id);
    EXPECT_EQ(nodes, (std::vector<uint64_t>{idle.id, 987654}));

    const CommandResult r = Status("--check-nodes --due-dumps 5");
    // A node that cannot check or cannot be reached is listed, not fatal.
    EXPECT_EQ(r.status, 0) << r.out;
    // Without a cycle the dump pass fails, and the check asks for a log backup that will report it.
    const size_t row = r.out.find("idle ");
    ASSERT_NE(row, std::string::npos) << r.out;
    EXPECT_NE(r.out.substr(row, r.out.find('\n', row) - row).find("due for an oplog backup"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("client id 987654"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("no answer"), std::string::npos) << r.out;

    // Bad thresholds are a command line that cannot be used.
    EXPECT_EQ(Status("--due-space 101").status, 2);
    EXPECT_EQ(Status("--due-dumps many").status, 2);
}

} // namespace
