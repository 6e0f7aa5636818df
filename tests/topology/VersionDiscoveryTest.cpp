// Discovery of kit replica sets answering as each MongoDB release, members
// bound to every interface included: supported releases are discovered with
// every member tied to its client, older ones are refused by name.
#include "tests/access/AccessTestSupport.h"
#include "tests/topology/TopologyKit.h"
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
