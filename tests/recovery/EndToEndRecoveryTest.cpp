// A replica set member brought back from a real snapshot backup made with
// kaxrun, through the utility process launched on the destination clients
// the way a restore coordinator launches it: the first member becomes the
// primary of a new set with all members, the second joins it, stored oplog
// is replayed, and preparing a client for the next restore stops its servers
// and empties only their data directories.
#include <gtest/gtest.h>

#include <ctime>
#include <stdlib.h>

#include "host/Entities.h"
#include "host/NameValueMessage.h"
#include "host/Network.h"
#include "host/Platform.h"
#include "host/SnapshotEngine.h"
#include "tests/snapbackup/EndToEndSupport.h"
#include "topology/MongoDBConfig.h"

using namespace MongoDbKax;
using namespace MongoDbKax::testing;

namespace {

// One argument of a remote command line (double-quoted runs stay whole).
std::string Arg(const std::string& text) { return "\"" + text + "\""; }

std::vector<int> Ids(const std::string& host, int port) {
    MongoDbConnection c;
    std::vector<std::string> docs;
    std::vector<int> ids;
    if (c.Connect(host, port, "", "") ||
        c.getDocumentsFromCollection("shop", "orders", docs, "", "{\"sort\":{\"_id\":1}}"))
        return ids;
    for (const auto& d : docs) ids.push_back(nlohmann::json::parse(d)["_id"].get<int>());
    return ids;
}

nlohmann::json AdminCommand(int port, const std::string& command) {
    MongoDbConnection c;
    std::string reply;
    if (c.Connect("127.0.0.1", port, "", "") || c.RunAdminCommand(command, false, reply)) return {};
    return nlohmann::json::parse(reply, nullptr, false);
}

// A destination member: its client, address and data directory.
struct Destination {
    std::string client, ip, dbpath;
    int port = 0;
    uint64_t clientId = 0;
    std::string Host() const { return ip + ":" + std::to_string(port); }
};

class EndToEndRecovery : public ::testing::Test {
protected:
    void TearDown() override {
        MongoDbUtil util;
        for (const auto& d : dest)
            if (d.port) util.ShutdownMongodServer("127.0.0.1", unsigned(d.port), true);
    }

    // Starts the utility on `client` with `arguments`; sends `request` when
    // given; false when no reply came.
    bool Launch(const std::string& client, const std::string& arguments, std::string& name, std::string& value,
                const App::MongoDBConfig* request = nullptr) {
        CTwNetwork network;
        CTwRemoteCommandRequest command;
        command.argumentLine = arguments;
        bool timedOut = false;
        CNMessageBase reply;
        if (network.Attach_RemoteCommand(client, command, timedOut, 30)) return false;
        // Sent as the coordinators send it: the configuration serialised into a message tree.
        CNMessageBase tree;
        if (request) request->Serialize(tree);
        if (request && network.SendXMLMessage(tree, timedOut, 30)) return false;
        if (network.ReceiveXMLMessage(reply, timedOut, 600)) return false;
        EXPECT_TRUE(App::ReadNameValueMessage(reply, name, value)) << reply.ToXml();
        return true;
    }

    std::string Recovery(const Destination& d, const std::string& flags) {
        std::string name, value;
        const std::string args = "-runrecovery -rstJobId " + std::to_string(job) + " -instid " +
                                 std::to_string(instanceId) + " -dbpath " + Arg(d.dbpath) +
                                 " -repsetname rsnew -bindip " + d.ip + " -port " + std::to_string(d.port) + " -meta " +
                                 Arg(meta) + " " + flags;
        if (!Launch(d.client, args, name, value)) return "no reply";
        EXPECT_EQ(name, "STATUS");
        return value;
    }

    KaxrunRoot root;
    KitDeployment kit;
    std::vector<Destination> dest;
    int64_t job = 0;
    uint64_t instanceId = 0;
    std::string meta;
};

TEST_F(EndToEndRecovery, MembersOfASnapshotComeBackAsANewSetThenArePreparedForTheNextRestore) {
    ASSERT_EQ(root.Kaxrun("init").status, 0);
    const auto set = kit.StartSet(root.base + "/rs", "members=2, ip_base=116, set_name='rs0'");
    ASSERT_TRUE(set.is_object()) << kit.error;
    std::string primaryIp;
    int primaryPort = 0;
    for (const auto& m : set["members"])
        if (m["host"] == set["primary"]) {
            primaryIp = m["ip"];
            primaryPort = m["port"];
        }
    ASSERT_EQ(root.Kaxrun("client register cs").status, 0);
    for (const auto& m : set["members"])
        ASSERT_EQ(root.Kaxrun("client register n" + m["ip"].get<std::string>().substr(10) + " --host " +
                              m["ip"].get<std::string>())
                      .status,
                  0);
    for (const std::string ip : {"127.0.0.121", "127.0.0.122"}) {
        Destination d{"d" + ip.substr(10), ip, root.base + "/restore/" + ip, KitDeployment::FreePort("127.0.0.1")};
        ASSERT_EQ(root.Kaxrun("client register " + d.client + " --host " + ip).status, 0);
        dest.push_back(d);
    }
    CommandResult r = root.Kaxrun("instance register rs1 --client cs --host " + primaryIp + " --port " +
                                  std::to_string(primaryPort) + " --bin-path " + Q(kKitTools) + " --app " + kApp);
    ASSERT_EQ(r.status, 0) << r.out;

    MongoDbConnection source;
    ASSERT_FALSE(source.Connect(primaryIp, primaryPort, "", "")) << source.GetLastErrorMsg();
    std::string reply;
    ASSERT_FALSE(source.RunCommand(
        "shop", R"({"insert": "orders", "documents": [{"_id": 1}, {"_id": 2}], "writeConcern": {"w": 2}})", false,
        reply))
        << source.GetLastErrorMsg();
    r = root.Backup();
    job = root.LastJobId();
    ASSERT_EQ(r.status, 0) << r.out << Joined(root.EventTexts(job));
    // Written after the snapshot: only the oplog replay brings it back.
    ASSERT_FALSE(source.RunCommand(
        "shop", R"({"insert": "orders", "documents": [{"_id": 3}], "writeConcern": {"w": 2}})", false, reply));

    // The restore places the snapshot's files in each destination's data directory.
    root.Use();
    ::setenv("KAX_BIN", kBuildDir.c_str(), 1);
    ASSERT_FALSE(TWPI_PlatformBase::InitProcess("recovery-e2e").IsError());
    std::vector<VolumeSnapshot> snapshots;
    VolumeSnapQuery query;
    query.jobId = job;
    ASSERT_FALSE(SnapshotEngine::GetVolumeSnapshots(query, snapshots).IsError());
    ASSERT_EQ(snapshots.size(), 1u);
    for (auto& d : dest) {
        CZuDirectory::Create(d.dbpath);
        ASSERT_EQ(Sh("cp -a " + Q(snapshots[0].storePath) + "/. " + Q(d.dbpath)).status, 0);
        TWClient c;
        ASSERT_FALSE(TWClient::ByName(d.client, c).IsError());
        d.clientId = c.id;
    }
    ApplicationId app(kMarlex, kAppId);
    ASSERT_FALSE(app.Resolve().IsError());
    instanceId = app.instanceId;
    meta = "rsnew/" + dest[0].Host() + "," + dest[1].Host();

    // Options the command cannot do without: no reply, or a failure.
    std::string name, value;
    ASSERT_TRUE(Launch(dest[0].client, "-runrecovery -rstJobId " + std::to_string(job) + " -startRepSet", name, value));
    EXPECT_EQ(value, "FAILED") << "no -instid";
    EXPECT_FALSE(
        Launch(dest[0].client, "-runrecovery -instid " + std::to_string(instanceId) + " -startRepSet", name, value))
        << "no -rstJobId";

    // The first member: primary of the new set, then reconfigured with all members.
    ASSERT_EQ(Recovery(dest[0], "-startRepSet"), "SUCCESS");
    const auto config = AdminCommand(dest[0].port, R"({"replSetGetConfig": 1})")["config"];
    ASSERT_TRUE(config.is_object());
    EXPECT_EQ(config["_id"], "rsnew");
    ASSERT_EQ(config["members"].size(), 2u) << config.dump();
    EXPECT_EQ(config["members"][0]["host"], dest[0].Host());
    EXPECT_EQ(config["members"][0]["priority"], 999);
    EXPECT_EQ(config["members"][0]["votes"], 1);
    EXPECT_EQ(config["members"][1]["host"], dest[1].Host());
    EXPECT_EQ(config["members"][1]["priority"], 0);
    EXPECT_EQ(config["members"][1]["votes"], 0);
    EXPECT_TRUE(
        WaitFor(30, [&] { return AdminCommand(dest[0].port, R"({"hello": 1})").value("isWritablePrimary", false); }));
    // The data at the snapshot: what was written later is not there.
    EXPECT_EQ(Ids("127.0.0.1", dest[0].port), std::vector<int>({1, 2}));

    // The second member starts with its set name and an empty local database
    // and is taken in by the primary's configuration.
    ASSERT_EQ(Recovery(dest[1], "-startServer"), "SUCCESS");
    EXPECT_TRUE(WaitFor(60, [&] { return IsSecondary("127.0.0.1", dest[1].port); }))
        << AdminCommand(dest[0].port, R"({"replSetGetStatus": 1})").dump();

    // The stored oplog, dumped after the snapshot, brings the later write:
    // staged where this client's restore controller puts it for the job.
    const std::string staging = root.base + "/staging";
    const std::string mine = staging + "/oplog_restore_" + std::to_string(job) + "_" + dest[0].client;
    CZuDirectory::Create(mine + "/rs0");
    CZuDirectory::Create(mine + "/rs01");
    ASSERT_EQ(Sh(Q(kKitTools + "/mongodump") + " --host " + primaryIp + " --port " + std::to_string(primaryPort) +
                 " -d local -c oplog.rs --out " + Q(staging + "/dump"))
                  .status,
              0);
    ASSERT_FALSE(FXFile::Move(staging + "/dump/local/oplog.rs.bson", mine + "/rs0/000000_oplog_rs0.bson").IsError());
    ASSERT_FALSE(FXFile::WriteAll(mine + "/rs01/000000_oplog_rs01.bson", "another set's dump").IsError());
    const std::string until = std::to_string(std::time(nullptr) + 3600) + ":0";
    ASSERT_EQ(Recovery(dest[0], "-applyLogs -pit " + until + " -oplogfrom 0:0 -dumpcount 1 -repMap " +
                                    Arg("rsnew#rs0") + " -oplogstagingloc " + Arg(staging)),
              "SUCCESS");
    EXPECT_EQ(Ids("127.0.0.1", dest[0].port), std::vector<int>({1, 2, 3}));
    EXPECT_TRUE(FXFile::Exists(mine + "/rs01/000000_oplog_rs01.bson"));
    EXPECT_FALSE(FXFile::Exists(mine + "/rs0")) << "replayed dumps are removed";

    // Preparing the first client for another restore: only its server stops,
    // only its data directory is emptied; the oplog staging metadata goes.
    App::MongoDBConfig cluster;
    cluster.clusterType = App::MongoClusterType::ReplicaSet;
    for (const auto& d : dest) {
        App::MongoDBServer s;
        App::ClientEntity owner;
        owner.clientId = int64_t(d.clientId);
        owner.clientName = d.client;
        s.clientEntity = owner;
        s.hostName = d.ip;
        s.port = d.port;
        s.dbPath = d.dbpath;
        s.serverType = App::MongoServerType::DataMember;
        s.replicaSetName = "rsnew";
        cluster.serverList.push_back(s);
    }
    const std::string osc = root.root + "/clients/" + dest[0].client + "/JobResults/2/1/osc";
    CZuDirectory::Create(osc);
    FXFile::WriteAll(osc + "/oplog_rs0.ts", "1:rs0:1:2:3");
    const std::string prepare =
        "-runprepareforrestore -instid " + std::to_string(instanceId) + " -appid 1 -mxid 2 -clientid ";
    ASSERT_TRUE(Launch(dest[0].client, prepare + "4242", name, value, &cluster));
    EXPECT_EQ(name, "Status");
    EXPECT_EQ(value, "Failed to shutdown mongod processes on client [4242]");
    EXPECT_EQ(AdminCommand(dest[0].port, R"({"ping": 1})").value("ok", 0.0), 1.0);

    ASSERT_TRUE(Launch(dest[0].client, prepare + std::to_string(dest[0].clientId), name, value, &cluster));
    EXPECT_EQ(value, "SUCCESS");
    MongoDbUtil probe;
    EXPECT_EQ(probe.CheckMongoConnectivity("127.0.0.1", unsigned(dest[0].port), false), -1);
    std::vector<std::string> left;
    CZuDirectory::List(dest[0].dbpath, left);
    EXPECT_TRUE(left.empty()) << left.size() << " entries left, first " << (left.empty() ? "" : left[0]);
    EXPECT_FALSE(FXFile::Exists(osc));
    EXPECT_EQ(probe.CheckMongoConnectivity("127.0.0.1", unsigned(dest[1].port), false), 0);
    EXPECT_TRUE(FXFile::Exists(dest[1].dbpath + "/tw_mongod_" + std::to_string(dest[1].port) + ".conf"));
}

} // namespace
