// The utility process VADeverOREzuz started as coordinators start it: on a
// node (its focus client), attached back over the remote-command channel,
// answering with one name/value message.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "access/MongoDbConnection.h"
#include "host/Entities.h"
#include "host/Files.h"
#include "host/NameValueMessage.h"
#include "host/Network.h"
#include "host/Platform.h"
#include "tests/support/TempStateRoot.h"
#include "tests/topology/TopologyKit.h"

namespace {

constexpr const char* kNode = "nodeA";

class UtilityProcess : public StateRootTest {
protected:
    void SetUp() override {
        ::setenv("KAX_BIN", TEST_BUILD_DIR, 1);
        ASSERT_FALSE(TWPI_PlatformBase::InitProcess("utility-test").IsError());
        TWClient node;
        node.name = node.shortName = kNode;
        node.networkHostName = "127.0.10.5";
        ASSERT_FALSE(TWClient::Save(node).IsError());
        TWClient pseudo;
        pseudo.name = pseudo.shortName = "cluster1";
        ASSERT_FALSE(TWClient::Save(pseudo).IsError());
        MongoDBInstance instance;
        instance.instanceName = "cluster1";
        instance.hostName = "127.0.0.1";
        instance.port = 27017;
        instance.binPath = TEST_KIT_BIN;
        instance.pseudoClientId = pseudo.id;
        ASSERT_FALSE(MongoDBInstance::Save(instance).IsError());
        instanceId = instance.instanceId;
        ApplicationId app(2, 1);
        app.instanceId = instanceId;
        ASSERT_FALSE(app.Save().IsError());
    }

    // Runs the utility on the node; false when it ended without a reply
    // (a command line without a known command ends before attaching).
    bool Launch(const std::string& arguments, std::string& name, std::string& value) {
        CTwNetwork network;
        CTwRemoteCommandRequest request;
        request.argumentLine = arguments;
        bool timedOut = false;
        CNMessageBase reply;
        if (network.Attach_RemoteCommand("127.0.10.5", request, timedOut, 30) ||
            network.ReceiveXMLMessage(reply, timedOut, 60))
            return false;
        EXPECT_TRUE(App::ReadNameValueMessage(reply, name, value)) << reply.ToXml();
        return true;
    }

    std::string Osc(const std::string& file) const {
        std::string text;
        FXFile::ReadAll(root.path + "/clients/" + kNode + "/JobResults/2/1/osc/" + file, text);
        return text;
    }

    uint64_t instanceId = 0;
};

TEST_F(UtilityProcess, RecordsTheOplogPointAndStartsTheNodesCycle) {
    const std::string args = "-updatetimestampinfo -instid " + std::to_string(instanceId) +
                             " -appid 1 -mxid 2 -repset \"rs 1\" -sechostname \"db1.example\" -secport 27018 "
                             "-timestamp 1700000000 -lfjid 42";
    std::string name, value;
    ASSERT_TRUE(Launch(args, name, value));
    EXPECT_EQ(name, "STATUS");
    EXPECT_EQ(value, "SUCCESS");
    EXPECT_EQ(Osc("LAST_FULL_JOB"), "42");
    // An empty staging area: the first record of the cycle carries the reset mark.
    EXPECT_EQ(Osc("oplog_rs 1.ts"), "1:rs 1:27018:1700000000:42\nHostname:db1.example");
}

TEST_F(UtilityProcess, AMissingArgumentRecordsNothingAndSendsNoReply) {
    const std::string base = "-updatetimestampinfo -instid " + std::to_string(instanceId) + " -appid 1 -mxid 2";
    const char* cases[] = {
        " -repset rs0 -sechostname h -secport 1 -timestamp 5", // no -lfjid
        " -sechostname h -secport 1 -timestamp 5 -lfjid 42",   // no -repset
        " -repset rs0 -secport 1 -timestamp 5 -lfjid 42",      // no -sechostname
        " -repset rs0 -sechostname h -timestamp 5 -lfjid 42",  // no -secport
        // Without the snapshot's point the node would start its cycle at
        // whatever it holds when asked, skipping what was written since.
        " -repset rs0 -sechostname h -secport 1 -lfjid 42", // no -timestamp
    };
    for (const char* missing : cases) {
        std::string name, value;
        EXPECT_FALSE(Launch(base + missing, name, value)) << missing << " got " << name << "=" << value;
        EXPECT_FALSE(FXFile::Exists(root.path + "/clients/" + kNode + "/JobResults/2/1/osc/LAST_FULL_JOB")) << missing;
    }
}

TEST_F(UtilityProcess, ReportsTheServerVersionWithoutItsLeadingV) {
    std::string name, value;
    ASSERT_TRUE(Launch("-rungetmongoversion -instid " + std::to_string(instanceId), name, value));
    EXPECT_EQ(name, "MongoVersion");
    EXPECT_EQ(value, "4.4.6");
}

TEST_F(UtilityProcess, FailsWithoutReplyOnAnUnknownInstanceOrCommand) {
    std::string name, value;
    EXPECT_FALSE(Launch("-rungetmongoversion -instid 0", name, value));
    EXPECT_FALSE(Launch("-rungetmongoversion -instid 999", name, value));
    EXPECT_FALSE(Launch("-nosuchcommand", name, value));
}

} // namespace

namespace {

TEST_F(UtilityProcess, TheNodeCheckTellsWhetherALogBackupMustRunNow) {
    const std::string staging = root.path + "/clients/" + kNode + "/JobResults/2/1/local";
    struct Case {
        const char* name;
        const char* arguments;
        int dumpsWaiting;
        const char* status;
    } cases[] = {
        {"an application that is not MARLEX:APP", "-runosccheck -a bad -lognumth 1", 0, "DONOTRUNBACKUP"},
        {"the dump count threshold is reached", "-runosccheck -a 2:1 -lognumth 2", 2, "RUNBACKUP"},
        // No cycle was started on the node, so the dump pass fails: a log backup then reports it.
        {"a dump pass that fails", "-runosccheck -a 2:1 -lognumth 5", 1, "RUNBACKUP"},
    };
    for (const auto& tc : cases) {
        CZuDirectory::RemoveTree(staging);
        CZuDirectory::Create(staging);
        for (int i = 0; i < tc.dumpsWaiting; ++i)
            FXFile::WriteAll(staging + "/oplog_rs0_" + std::to_string(100 + i) + ".bson", "dump");
        std::string name, value;
        ASSERT_TRUE(Launch(tc.arguments, name, value)) << tc.name;
        EXPECT_EQ(name, "STATUS") << tc.name;
        EXPECT_EQ(value, tc.status) << tc.name;
        std::vector<std::string> files;
        CZuDirectory::List(staging, files);
        EXPECT_EQ(files.size(), size_t(tc.dumpsWaiting)) << tc.name << ": the check made a dump";
    }
}

} // namespace

namespace {

using MongoDbKax::MongoDbConnection;
using MongoDbKax::testing::KitReplicaSet;

// The node check against a replica set of the kit: the node's cycle is
// started by a timestamp record for one member, as a snapshot backup leaves it.
class UtilityNodeCheck : public UtilityProcess {
protected:
    static void SetUpTestSuite() {
        s_dir = MongoDbKax::testing::ScratchDir("utility");
        s_set = new KitReplicaSet();
        s_set->Up(s_dir + "/rs", "members=2, ip_base=212");
    }
    static void TearDownTestSuite() {
        delete s_set;
        s_set = nullptr;
        CZuDirectory::RemoveTree(s_dir);
    }
    void SetUp() override {
        UtilityProcess::SetUp();
        ASSERT_TRUE(s_set && s_set->state.is_object()) << (s_set ? s_set->error : "");
        primary = s_set->Host(0) == s_set->Primary() ? 0 : 1;
        secondary = 1 - primary;
        MongoDBInstance instance;
        ASSERT_FALSE(MongoDBInstance::ById(instanceId, instance).IsError());
        instance.hostName = s_set->Ip(primary);
        instance.port = s_set->Port(primary);
        ASSERT_FALSE(MongoDBInstance::Save(instance).IsError());
    }

    // Seconds of the newest oplog entry of member `i`.
    static uint64_t NewestSecond(int i) {
        MongoDbConnection c;
        std::vector<std::string> docs;
        EXPECT_FALSE(c.Connect(s_set->Ip(i), s_set->Port(i), "", ""));
        EXPECT_FALSE(
            c.getDocumentsFromCollection("local", "oplog.rs", docs, "{}", R"({"sort": {"$natural": -1}, "limit": 1})"));
        return docs.empty() ? 0 : nlohmann::json::parse(docs[0])["ts"]["$timestamp"]["t"].get<uint64_t>();
    }
    void Insert(const std::string& marker) {
        MongoDbConnection c;
        ASSERT_FALSE(c.Connect(s_set->Ip(primary), s_set->Port(primary), "", ""));
        std::string reply;
        ASSERT_FALSE(c.RunCommand("app",
                                  "{\"insert\": \"docs\", \"documents\": [{\"marker\": \"" + marker +
                                      "\"}], \"writeConcern\": {\"w\": 2, \"wtimeout\": 20000}}",
                                  false, reply))
            << c.GetLastErrorMsg();
    }

    static inline KitReplicaSet* s_set = nullptr;
    static inline std::string s_dir;
    int primary = 0, secondary = 1;
};

TEST_F(UtilityNodeCheck, BelowTheThresholdsItDumpsOnceAndRepliesPendingDumps) {
    const std::string staging = root.path + "/clients/" + kNode + "/JobResults/2/1/local";
    struct Case {
        const char* name;
        bool ofSecondary; // the recorded member
        const char* status;
        size_t dumps;
    } cases[] = {
        {"a working secondary", true, "PENDINGDUMPS", 1},
        // A node that became primary is not dumped: a log backup reports it.
        {"a member that is primary now", false, "RUNBACKUP", 0},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        CZuDirectory::RemoveTree(root.path + "/clients/" + kNode + "/JobResults/2/1");
        // The recorded point lies after the oplog's oldest entry, so no rollover is seen.
        Insert(std::string("before-") + tc.name);
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        Insert(std::string("point-") + tc.name);
        const int member = tc.ofSecondary ? secondary : primary;
        const uint64_t point = NewestSecond(member);
        std::string name, value;
        ASSERT_TRUE(Launch("-updatetimestampinfo -instid " + std::to_string(instanceId) +
                               " -appid 1 -mxid 2 -repset rs0 -sechostname " + s_set->Ip(member) + " -secport " +
                               std::to_string(s_set->Port(member)) + " -timestamp " + std::to_string(point) +
                               " -lfjid 42",
                           name, value));
        ASSERT_EQ(value, "SUCCESS");
        const std::string marker = std::string("after-the-point-") + (tc.ofSecondary ? "s" : "p");
        Insert(marker);

        ASSERT_TRUE(Launch("-runosccheck -a 2:1 -lognumth 5", name, value));
        EXPECT_EQ(name, "STATUS");
        EXPECT_EQ(value, tc.status);
        std::vector<std::string> all, files;
        CZuDirectory::List(staging, all);
        std::string listed;
        for (const auto& f : all) {
            listed += f + " ";
            // The dump tool's metadata file is no dump.
            if (f.rfind("oplog_rs0_", 0) == 0) files.push_back(f);
        }
        ASSERT_EQ(files.size(), tc.dumps) << listed;
        if (tc.dumps == 0) continue;
        // The dump holds what was written after the recorded point.
        std::string dump;
        FXFile::ReadAll(staging + "/" + files[0], dump);
        EXPECT_NE(dump.find(marker), std::string::npos) << files[0];
    }
}

} // namespace
