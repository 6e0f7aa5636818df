// Discovery of kit replica sets answering as each MongoDB release, members
// bound to every interface included: supported releases are discovered with
// every member tied to its client, older ones are refused by name.
#include "tests/access/AccessTestSupport.h"
#include "tests/topology/TopologyKit.h"
#include "access/MongoDbConnection.h"
#include "topology/MongoDBConfig.h"
#include "topology/TopologyReport.h"

namespace MongoDbKax::testing {
namespace {

class VersionDiscoveryTest : public AccessTest {
protected:
    static void SetUpTestSuite() { s_dir = ScratchDir("versions"); }
    static void TearDownTestSuite() {
        if (!s_dir.empty()) CZuDirectory::RemoveTree(s_dir);
    }

    // A tool directory whose programs (servers started from it included)
    // answer as `version`.
    static std::string ToolDir(const std::string& version) {
        const std::string dir = s_dir + "/tools-" + version;
        if (!FXFile::Exists(dir))
            Shell(kKitBin + "/mongo-cluster tooldir --dir '" + dir + "' --version " + version + " >/dev/null");
        return dir;
    }

    // Clients named "node<x>" whose host names are the members' addresses:
    // no member's host text is a client name, so only the address lookup
    // can tie them.
    static void RegisterAddressClients(const KitReplicaSet& set) {
        for (int i = 0; i < set.Size(); ++i) {
            const std::string ip = set.Ip(i);
            RegisterClient("node" + ip.substr(ip.rfind('.') + 1), ip, {ip});
        }
    }

    static inline std::string s_dir;
};

struct Row {
    const char* serverVersion;
    const char* toolVersion; // what the agent's tool directory reports
    const char* bind;        // extra member options; "" = its own address
    int expected;            // Discover's result
    const char* refusedAs;   // the version the refusal names
};

TEST_F(VersionDiscoveryTest, SupportedReleasesAreDiscoveredOlderOnesRefusedByName) {
    const std::vector<Row> rows = {
        {"3.6.23", "3.6.23", "", 0, ""},
        {"4.0.28", "4.0.28", "'--bind_ip_all'", 0, ""},
        {"4.2.24", "4.2.24", "'--bind_ip', '0.0.0.0'", 0, ""},
        {"4.4.6", "4.4.6", "'--bind_ip_all'", 0, ""},
        {"5.0.9", "5.0.9", "'--bind_ip', '0.0.0.0'", 0, ""},
        // The tools tell the release before any connection.
        {"3.2.22", "3.2.22", "", 15, "v3.2.22"},
        {"3.4.24", "3.4.24", "", 15, "v3.4.24"},
        // Newer tools beside an older server: the driver's own refusal is
        // turned into the same clear error.
        {"3.4.24", "4.4.6", "", 15, "3.4"},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.serverVersion) + " tools " + row.toolVersion + " bind [" + row.bind + "]");
        const int base = 110 + 3 * n;
        KitReplicaSet set;
        std::string kwargs = "members=2, ip_base=" + std::to_string(base) + ", set_name='rs" + std::to_string(n) + "'";
        if (*row.bind) kwargs += ", bind_all=True, extra_args=[" + std::string(row.bind) + "]";
        ++n;
        ASSERT_TRUE(set.Up(s_dir + "/set" + std::to_string(n), kwargs, ToolDir(row.serverVersion))) << set.error;
        RegisterAddressClients(set);
        const uint64_t instanceId =
            RegisterMongoInstance(set.Ip(0), set.Port(0), "node" + std::to_string(base), ToolDir(row.toolVersion));
        ASSERT_NE(instanceId, 0u);

        MongoDbUtil util;
        uint64_t id = instanceId;
        ASSERT_EQ(util.InitializeForDiscovery(id), 0);
        ASSERT_EQ(util.Discover(false), row.expected);
        const MongoDbTopologyState& t = util.GetTopology();
        if (row.expected != 0) {
            // The refusal names the server, its version and the supported range.
            EXPECT_NE(t.refusal.find(set.Ip(0) + ":" + std::to_string(set.Port(0))), std::string::npos) << t.refusal;
            EXPECT_NE(t.refusal.find(std::string("version [") + row.refusedAs + "]"), std::string::npos) << t.refusal;
            EXPECT_NE(t.refusal.find("3.6 to 5.0"), std::string::npos) << t.refusal;
            EXPECT_TRUE(util.GetClusterConfig()->serverList.empty());
            continue;
        }
        EXPECT_TRUE(t.refusal.empty()) << t.refusal;
        // No wildcard ever reaches the client lookup.
        for (const std::string& ip : t.boundIps) EXPECT_NE(ip, "0.0.0.0");
        const App::MongoDBConfig& config = *util.GetClusterConfig();
        ASSERT_EQ(config.serverList.size(), 2u);
        for (const App::MongoDBServer& s : config.serverList) {
            SCOPED_TRACE(s.hostName);
            EXPECT_EQ(s.version, row.serverVersion);
            EXPECT_TRUE(s.reached);
            EXPECT_TRUE(s.stateName == "PRIMARY" || s.stateName == "SECONDARY") << s.stateName;
            ASSERT_TRUE(s.clientEntity.has_value());
            EXPECT_EQ(s.clientEntity->hostName, s.hostName);
        }

        // The operator's notes name the secondary a backup uses; without its
        // client they say the backup would fail.
        bool chosenUnowned = true;
        std::string notes = TopologyReport::OwnershipNotes(util, config, chosenUnowned);
        EXPECT_FALSE(chosenUnowned) << notes;
        EXPECT_NE(notes.find("]: a backup would use "), std::string::npos) << notes;
        App::MongoDBConfig orphaned = config;
        for (App::MongoDBServer& s : orphaned.serverList)
            if (s.memberState == App::MongoMemberState::Secondary) s.clientEntity.reset();
        notes = TopologyReport::OwnershipNotes(util, orphaned, chosenUnowned);
        EXPECT_TRUE(chosenUnowned) << notes;
        EXPECT_NE(notes.find("has no client; the backup would fail"), std::string::npos) << notes;
        EXPECT_NE(notes.find("No client owns: "), std::string::npos) << notes;
        set.Down();
    }
}

// A sharded cluster of the kit started from a tool directory (so every server
// answers as its release), members configured as `kwargs` say.
class VersionedShardedCluster {
public:
    bool Up(const std::string& dir, const std::string& kwargs, const std::string& toolDir) {
        m_dir = dir;
        const std::string script = "import sys, json; sys.path.insert(0, '" + kKitSource +
                                   "'); from mongokit.sharded import ShardedCluster; "
                                   "print(json.dumps(ShardedCluster('" +
                                   dir + "', tool_dir='" + toolDir + "', " + kwargs + ").up()))";
        bool ok = false;
        const std::string out = Shell("/usr/bin/python3 -c \"" + script + "\" 2>&1", &ok);
        state = nlohmann::json::parse(out, nullptr, false);
        if (ok && state.is_object()) return true;
        error = "kit sharded cluster did not start: " + out;
        return false;
    }
    ~VersionedShardedCluster() {
        if (!m_dir.empty()) Shell(kKitBin + "/mongo-cluster down --dir '" + m_dir + "' >/dev/null 2>&1");
    }
    // Every replica set: the config servers, then the shards.
    std::vector<nlohmann::json> Sets() const {
        std::vector<nlohmann::json> sets = {state["configServers"]};
        for (const auto& shard : state["shards"]) sets.push_back(shard);
        return sets;
    }
    nlohmann::json state;
    std::string error;

private:
    std::string m_dir;
};

struct ShardedRow {
    const char* version;
    const char* kwargs;   // how the members are bound
    const char* draining; // a shard removeShard has started draining; "" = none
};

// Sharded clusters answering as a release, members on every interface: each
// server is discovered and tied to its client, and a shard being removed is
// still discovered (it holds data until drained) and named to the operator.
TEST_F(VersionDiscoveryTest, ShardedClustersOfEachReleaseOnEveryInterface) {
    const std::vector<ShardedRow> rows = {
        {"4.2.24", "conf_files=True, bind_all=True", "sh2"},
        {"4.4.6", "bind_all=True", ""},
    };
    int n = 0;
    for (const ShardedRow& row : rows) {
        SCOPED_TRACE(std::string(row.version) + " " + row.kwargs);
        const int base = 230 + 10 * n++;
        VersionedShardedCluster cluster;
        ASSERT_TRUE(cluster.Up(s_dir + "/sharded" + std::to_string(n),
                               std::string("shards=2, members=2, config_members=2, ip_base=") + std::to_string(base) + ", " +
                                   row.kwargs,
                               ToolDir(row.version)))
            << cluster.error;
        size_t members = 0;
        for (const auto& set : cluster.Sets())
            for (const auto& m : set["members"]) {
                const std::string ip = m["ip"];
                RegisterClient("node" + ip.substr(ip.rfind('.') + 1), ip, {ip});
                ++members;
            }
        const auto& router = cluster.state["routers"][0];
        const std::string routerIp = router["ip"];
        RegisterClient("router" + std::to_string(n), routerIp, {routerIp});
        if (*row.draining) {
            MongoDbConnection connection;
            ASSERT_FALSE(connection.Connect(routerIp, router["port"], "", "")) << connection.GetLastErrorMsg();
            std::string reply;
            ASSERT_FALSE(connection.RunAdminCommand(std::string(R"({"removeShard": ")") + row.draining + "\"}",
                                                    false, reply))
                << connection.GetLastErrorMsg();
        }
        const uint64_t instanceId =
            RegisterMongoInstance(routerIp, router["port"], "router" + std::to_string(n), ToolDir(row.version));
        ASSERT_NE(instanceId, 0u);

        MongoDbUtil util;
        uint64_t id = instanceId;
        ASSERT_EQ(util.InitializeForDiscovery(id), 0);
        ASSERT_EQ(util.Discover(false), 0) << util.GetTopology().refusal;
        const MongoDbTopologyState& t = util.GetTopology();
        EXPECT_EQ(t.replicaSetNames, (std::vector<std::string>{"cfg", "sh1", "sh2"}));
        for (const std::string& ip : t.boundIps) EXPECT_NE(ip, "0.0.0.0");
        const App::MongoDBConfig& config = *util.GetClusterConfig();
        ASSERT_EQ(config.serverList.size(), 1 + members);
        for (const App::MongoDBServer& s : config.serverList) {
            SCOPED_TRACE(s.hostName + ":" + std::to_string(s.port));
            EXPECT_EQ(s.version, row.version);
            ASSERT_TRUE(s.clientEntity.has_value());
            EXPECT_EQ(s.clientEntity->hostName, s.hostName);
        }
        bool chosenUnowned = true;
        const std::string notes = TopologyReport::OwnershipNotes(util, config, chosenUnowned);
        EXPECT_FALSE(chosenUnowned) << notes;
        if (*row.draining) {
            EXPECT_EQ(t.drainingShards, std::vector<std::string>{row.draining});
            EXPECT_NE(notes.find(std::string("Replica set [") + row.draining +
                                 "]: a shard being removed (draining); still backed up"),
                      std::string::npos)
                << notes;
            EXPECT_NE(notes.find(std::string("Replica set [") + row.draining + "]: a backup would use "),
                      std::string::npos)
                << notes;
            EXPECT_NE(ReadLog().find("is being removed (draining)"), std::string::npos);
        } else {
            EXPECT_TRUE(t.drainingShards.empty());
            EXPECT_EQ(notes.find("draining"), std::string::npos) << notes;
        }
    }
}

// A 3.6 server refuses an unauthenticated command with code 13 and its old
// wording; the operator is told to check the credentials, not given a code.
TEST_F(VersionDiscoveryTest, OldWordingOfAnUnauthenticatedCommandIsAnAuthenticationFailure) {
    KitReplicaSet secured;
    ASSERT_TRUE(secured.Up(s_dir + "/auth36",
                           "members=1, ip_base=140, set_name='rsAuth', user='admin', "
                           "password='Right-pw1'",
                           ToolDir("3.6.23")))
        << secured.error;
    RegisterAddressClients(secured);
    const uint64_t instanceId = RegisterMongoInstance(secured.Ip(0), secured.Port(0), "node140", ToolDir("3.6.23"));
    App::MongoDBConfig config;
    std::string errorText;
    EXPECT_EQ(TopologyReport::DiscoverInstance(instanceId, "node140", config, errorText), 13);
    EXPECT_EQ(errorText,
              "Failed to authenticate to mongodb server. Please check the provided DB username and password");
    EXPECT_NE(ReadLog().find("not authorized on admin to execute command"), std::string::npos);
    secured.Down();
}

} // namespace
} // namespace MongoDbKax::testing
