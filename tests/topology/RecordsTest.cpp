// The cluster configuration and server messages survive the XML trip whole,
// and a malformed message is refused without touching the object.
#include <gtest/gtest.h>

#include "host/ClusterMessages.h"
#include "topology/MongoDBConfig.h"

namespace {

// Fills every field with a value that differs per n and from the defaults, so a swapped or dropped
// field shows up in the comparison.
App::MongoDBServer FullServer(int n) {
    App::MongoDBServer s;
    s.version = "4.4.6";
    s.storageEngine = "wiredTiger";
    App::ClientEntity e;
    e.clientId = 40 + n;
    e.clientName = "node" + std::to_string(n);
    e.hostName = "127.0.0." + std::to_string(n);
    s.clientEntity = e;
    s.hostName = "db" + std::to_string(n) + ".example.test";
    s.port = 27017 + n;
    s.dbPath = "/data/db" + std::to_string(n);
    s.logPath = "/var/log/mongod.log";
    s.journalEnabled = 1;
    s.commandLine = "mongod --config /etc/mongod.conf";
    s.configFile = "/etc/mongod.conf";
    // The quotes, comma, <, & and > need escaping in XML, so the round trip also tests escaping of
    // the contents.
    s.configFileContents = "net:\n  bindIp: \"a, b\" <&>\n  ssl:\n    PEMKeyPassword:xxxx\n";
    s.serverType = App::MongoServerType::ConfigMember;
    s.memberState = App::MongoMemberState::Secondary;
    s.replicaSetName = "cfg";
    s.binPath = "/opt/mongodb/bin";
    s.health = 1;
    s.bindIp = "127.0.0." + std::to_string(n) + ",localhost";
    // Set to 1 so that a field dropped on the way back to its default would be noticed.
    s.dataAccessNode = 1;
    return s;
}

// Comparing the XML alone would miss any field that serialization never writes. The direct checks
// cover the client entity, port, contents and dataAccessNode.
void ExpectSameServer(const App::MongoDBServer& a, const App::MongoDBServer& b) {
    EXPECT_EQ(a.SerializeToXml(), b.SerializeToXml());
    ASSERT_EQ(a.clientEntity.has_value(), b.clientEntity.has_value());
    if (a.clientEntity) {
        EXPECT_EQ(a.clientEntity->clientId, b.clientEntity->clientId);
        EXPECT_EQ(a.clientEntity->clientName, b.clientEntity->clientName);
        EXPECT_EQ(a.clientEntity->hostName, b.clientEntity->hostName);
    }
    EXPECT_EQ(a.port, b.port);
    EXPECT_EQ(a.configFileContents, b.configFileContents);
    EXPECT_EQ(a.dataAccessNode, b.dataAccessNode);
}

TEST(RecordsTest, ConfigurationRoundTripKeepsEveryFieldAndTheServerOrder) {
    App::MongoDBConfig config;
    config.clusterType = App::MongoClusterType::Sharded;
    // The third, default-built server checks that an entry without a client survives and that the
    // list keeps its order.
    config.serverList = {FullServer(1), FullServer(2), App::MongoDBServer()};
    config.credentials = App::MongoDBCredentials{"admin", "protected-text"};
    App::MongoDBServer master;
    master.port = 27017;
    master.binPath = "/opt/mongodb/bin";
    // The master has a client entity with only its id set, so a partly filled optional entity must
    // also survive.
    master.clientEntity = App::ClientEntity();
    master.clientEntity->clientId = 7;
    config.masterNode = master;

    App::MongoDBConfig back;
    ASSERT_FALSE(back.UnserializeFromXml(config.SerializeToXml()).IsError());
    // Sharded was set above; the value read back is expected to be 3.
    EXPECT_EQ(back.clusterType, 3);
    ASSERT_EQ(back.serverList.size(), 3u);
    for (size_t i = 0; i < 3; ++i) ExpectSameServer(config.serverList[i], back.serverList[i]);
    // A server that was never mapped stays without a client.
    EXPECT_FALSE(back.serverList[2].clientEntity.has_value());
    ASSERT_TRUE(back.credentials.has_value());
    EXPECT_EQ(back.credentials->userName, "admin");
    EXPECT_EQ(back.credentials->password, "protected-text");
    ASSERT_TRUE(back.masterNode.has_value());
    ExpectSameServer(*config.masterNode, *back.masterNode);
    // Serializing the parsed object again must give identical XML, so nothing is added or
    // reordered.
    EXPECT_EQ(back.SerializeToXml(), config.SerializeToXml());
}

TEST(RecordsTest, EmptyConfigurationHasNoCredentialsNorMaster) {
    App::MongoDBConfig back;
    // Stale credentials are set before parsing. A message without credentials must reset them, not
    // keep the old value.
    back.credentials = App::MongoDBCredentials{"stale", "x"};
    ASSERT_FALSE(back.UnserializeFromXml(App::MongoDBConfig().SerializeToXml()).IsError());
    EXPECT_TRUE(back.serverList.empty());
    EXPECT_FALSE(back.credentials.has_value());
    EXPECT_FALSE(back.masterNode.has_value());
}

TEST(RecordsTest, MalformedMessagesAreRefusedAndLeaveTheObjectAlone) {
    App::MongoDBConfig good;
    good.clusterType = 2;
    good.serverList = {FullServer(1)};
    const std::string xml = good.SerializeToXml();

    struct Case {
        const char* name;
        std::string xml;
    };
    // Copies the good XML and replaces the first occurrence of from. The EXPECT catches a search
    // text that no longer appears, for example if FullServer changes.
    auto replace = [&](const std::string& from, const std::string& to) {
        std::string s = xml;
        const size_t at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return s.replace(at, from.size(), to);
    };
    // FullServer(1) gives port 27017+1=27018 and client id 40+1=41, which are the texts corrupted
    // here.
    const std::vector<Case> cases = {
        {"port that is not a number", replace("27018", "27x18")},
        {"client id that is not a number", replace("41", "forty-one")},
        {"another message", App::MongoDBServer().SerializeToXml()},
        {"not XML", "<MongoDBConfig"},
    };
    for (const Case& c : cases) {
        App::MongoDBConfig target;
        // Pre-set to 3 and checked after the failed parse, showing that a refused message does not
        // partly write the object.
        target.clusterType = 3;
        const CZuError err = target.UnserializeFromXml(c.xml);
        // Every kind of malformed input, including a message of another type, gives error code 13.
        EXPECT_EQ(err.GetErrorCode(), 13u) << c.name;
        EXPECT_EQ(target.clusterType, 3) << c.name;
        EXPECT_TRUE(target.serverList.empty()) << c.name;
    }
}

TEST(RecordsTest, LookupMessagesRoundTrip) {
    App::GetClientsForIPAddressResponse response;
    App::ClientEntity e;
    e.clientId = 3;
    e.clientName = "node3";
    e.hostName = "127.0.0.3";
    // Two copies of one client, then only the second's host name changed, so the read-back values
    // show which entry is which and that order is kept.
    response.clients = {e, e};
    response.clients[1].hostName = "10.0.0.3";
    App::GetClientsForIPAddressResponse back;
    ASSERT_FALSE(back.UnserializeFromXml(response.SerializeToXml()).IsError());
    ASSERT_EQ(back.clients.size(), 2u);
    EXPECT_EQ(back.clients[1].hostName, "10.0.0.3");
    EXPECT_EQ(back.clients[0].clientId, 3);

    App::DistributedClusterInstanceRequest request;
    request.operation = App::ClusterInstanceOp::Update;
    // This is the largest uint64_t, so any narrowing of the instance id on the way through XML
    // would change it.
    request.instanceId = 18446744073709551615ull;
    App::MongoDBConfig config;
    config.clusterType = 2;
    CNMessageBase tree;
    // The configuration travels inside the request as a message tree. It is serialized into the
    // tree and read back below with Unserialize, not through XML.
    config.Serialize(tree);
    request.mongoDBConfig = tree;
    App::DistributedClusterInstanceRequest requestBack;
    ASSERT_FALSE(requestBack.UnserializeFromXml(request.SerializeToXml()).IsError());
    EXPECT_EQ(requestBack.instanceId, request.instanceId);
    EXPECT_EQ(requestBack.operation, 2);
    ASSERT_TRUE(requestBack.mongoDBConfig.has_value());
    App::MongoDBConfig configBack;
    ASSERT_FALSE(configBack.Unserialize(*requestBack.mongoDBConfig).IsError());
    EXPECT_EQ(configBack.clusterType, 2);
}

} // namespace
