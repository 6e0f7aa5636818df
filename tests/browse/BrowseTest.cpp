// The console's browse of test-kit deployments: what the one browse item
// holds, how known discovery failures reach the generic response, which
// requests are refused, and that browses through one object take turns.
#include <sstream>
#include <thread>

#include "browse/CClientBrowse.h"
#include "host/BrowseMessages.h"
#include "tests/access/AccessTestSupport.h"
#include "tests/topology/TopologyKit.h"
#include "topology/MongoDBConfig.h"

namespace MongoDbKax::testing {
namespace {

// Drives CClientBrowse::MachineBrowse directly against test-kit deployments and checks the
// returned error, the browse item, the generic response and the log. MakeRequest serializes a
// MongoDBConfig, whose master node carries port, tool path and client entity, into the request's
// cluster config. Browse sends it under "/cluster" and gathers the three outputs in a
// BrowseResult, whose Config reads back the single item. The fixture starts one three-member
// replica set for the whole suite, and before each test registers its member clients, the master
// client node140 and an instance at member 0.
const char* kAuthText = "Failed to authenticate to mongodb server. Please check the provided DB username and password";
// Expected with code 14, both when nothing listens on the port and when the master host does not
// resolve.
const char* kNoProcessText = "Cannot find any mongod/mongos process that listens to the given port on the master node";

// What the console would send: the master node with its port, tool directory
// and owning client, and the database user with the protected password.
struct RequestInputs {
    uint64_t instanceId = 0;
    int port = 0;
    // Defaults to the kit's tool directory; the wrong-binary case points it at a path that does
    // not exist and expects code 127.
    std::string binPath = kKitBin;
    // Copied as is into the master node, so clearing it or zeroing its clientId reaches the browse
    // unchanged.
    std::optional<App::ClientEntity> client;
    // An empty user leaves the config without credentials; the password must already be protected,
    // as the tests pass it through Protect.
    std::string user, protectedPassword;
};

// Nests three levels: the config is serialized into a message tree that becomes
// clusterConfig.mdbConfig, and the properties become browseProperties; the malformed-request test
// removes these levels one at a time.
App::MachineBrowseReq MakeRequest(const RequestInputs& inputs) {
    App::MongoDBConfig config;
    App::MongoDBServer master;
    master.port = inputs.port;
    master.binPath = inputs.binPath;
    master.clientEntity = inputs.client;
    config.masterNode = master;
    // Credentials only with a nonempty user, so default requests carry none and the browse is
    // expected to return none.
    if (!inputs.user.empty()) config.credentials = App::MongoDBCredentials{inputs.user, inputs.protectedPassword};
    CNMessageBase tree;
    config.Serialize(tree);
    App::DistributedAppsBrowseProperties properties;
    properties.instanceId = inputs.instanceId;
    // The optional must be emplaced before the arrow assigns into it; dereferencing an empty
    // optional is undefined.
    properties.clusterConfig.emplace();
    properties.clusterConfig->mdbConfig = tree;
    App::MachineBrowseReq request;
    request.browseProperties = properties;
    return request;
}

// The host may differ from the client's registered host, which the second-address and
// unresolved-host tests rely on.
App::ClientEntity EntityOf(const TWClient& client, const std::string& host) {
    App::ClientEntity entity;
    entity.clientId = static_cast<int64_t>(client.id);
    entity.clientName = client.name;
    entity.hostName = host;
    return entity;
}

// Keeps all three outputs so a test can check the call's own error separately from the failure
// reported in the generic response.
struct BrowseResult {
    CZuError error;
    App::MachineBrowseResp response;
    App::GenericResp generic;

    // The configuration of the one browse item.
    App::MongoDBConfig Config() const {
        // Expects exactly one item; when the item or its mdbConfig is missing, a default config
        // comes back, so member checks see an empty list.
        App::MongoDBConfig config;
        EXPECT_EQ(response.browseItems.size(), 1u);
        if (!response.browseItems.empty() && response.browseItems[0].mdbConfig) {
            EXPECT_FALSE(config.Unserialize(*response.browseItems[0].mdbConfig).IsError());
        }
        return config;
    }
};

// Passes pointers into the result's own response members, so the outputs land in the returned
// value.
BrowseResult Browse(CClientBrowse& browse, const CNMessageBase& request) {
    BrowseResult r;
    r.error = browse.MachineBrowse("/cluster", 0, &request, &r.response, &r.generic);
    return r;
}

// The replica set is shared by every test through static members, so no test may stop it or change
// its members.
class BrowseTest : public AccessTest {
protected:
    // Up's outcome is not asserted here; SetUp checks the set's state before each test and reports
    // its error.
    static void SetUpTestSuite() {
        s_dir = ScratchDir("browse");
        s_set = new KitReplicaSet();
        s_set->Up(s_dir + "/rs", "members=3, ip_base=140, set_name='rsb'");
    }
    static void TearDownTestSuite() {
        delete s_set;
        s_set = nullptr;
        CZuDirectory::RemoveTree(s_dir);
    }
    void SetUp() override {
        AccessTest::SetUp();
        // Fails each test early when the suite's set did not start, instead of browsing a dead
        // deployment.
        ASSERT_TRUE(s_set && s_set->state.is_object()) << s_set->error;
        RegisterMemberClients(*s_set);
        // The master client is registered at member 0's address only; tests needing another
        // address register it again.
        master = RegisterClient("node140", s_set->Ip(0), {s_set->Ip(0)});
        instanceId = RegisterMongoInstance(s_set->Ip(0), s_set->Port(0), "node140");
        ASSERT_NE(instanceId, 0u);
    }
    // Inputs for a healthy browse of the shared set through member 0; tests copy them and change
    // one field.
    RequestInputs SetSpec() const {
        RequestInputs inputs;
        inputs.instanceId = instanceId;
        inputs.port = s_set->Port(0);
        inputs.client = EntityOf(master, s_set->Ip(0));
        return inputs;
    }

    static inline KitReplicaSet* s_set = nullptr;
    static inline std::string s_dir;
    TWClient master;
    uint64_t instanceId = 0;
};

// Member checks go index by index, so discovery must list the members in the kit's order.
TEST_F(BrowseTest, ReplicaSetComesBackAsOneItemWithEveryMember) {
    CClientBrowse browse(0);
    const BrowseResult r = Browse(browse, MakeRequest(SetSpec()));
    ASSERT_FALSE(r.error.IsError()) << r.error.AsString();
    EXPECT_EQ(r.response.path, "/cluster");
    EXPECT_EQ(r.generic.errorCode, 0);
    EXPECT_EQ(r.generic.errorMessage, "");
    const App::MongoDBConfig config = r.Config();
    EXPECT_EQ(config.clusterType, App::MongoClusterType::ReplicaSet);
    ASSERT_EQ(config.serverList.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        const App::MongoDBServer& s = config.serverList[i];
        EXPECT_EQ(s.hostName + ":" + std::to_string(s.port), s_set->Host(i));
        EXPECT_EQ(s.replicaSetName, "rsb");
        EXPECT_EQ(s.dbPath, s_set->Member(i)["dbpath"].get<std::string>());
        ASSERT_TRUE(s.clientEntity.has_value());
        EXPECT_EQ(s.clientEntity->hostName, s_set->Ip(i));
    }
    // The console's settings travel back untouched by the browse: no credentials.
    EXPECT_FALSE(config.credentials.has_value());
    // The logged client line carries member 0's address as both host and eHost; Discover returns 0
    // for this replica set.
    const std::string log = ReadLog();
    EXPECT_NE(log.find("Client Id=[" + std::to_string(master.id) + "] Name=[node140] Host=[" + s_set->Ip(0) +
                       "] eHost=[" + s_set->Ip(0) + "]"),
              std::string::npos);
    EXPECT_NE(log.find("retCode from Discover = 0"), std::string::npos);
}

// With a blank entity host, the host the browse uses is the client's registered address, member 0.
TEST_F(BrowseTest, EmptyEntityHostFallsBackToTheClientsNetworkHostName) {
    RequestInputs inputs = SetSpec();
    inputs.client->hostName = "";
    CClientBrowse browse(0);
    const BrowseResult r = Browse(browse, MakeRequest(inputs));
    ASSERT_FALSE(r.error.IsError()) << r.error.AsString();
    EXPECT_EQ(r.Config().serverList.size(), 3u);
    EXPECT_EQ(browse.GetLastUtil()->GetMongoHost(), s_set->Ip(0));
}

// A plain tree of the request's shape (as read from XML) is as good as the typed message.
TEST_F(BrowseTest, RequestReadFromXmlIsAccepted) {
    CNMessageBase tree;
    // The XML round trip yields an untyped tree, which MachineBrowse has to read by its shape.
    ASSERT_FALSE(CNMessageBase::FromXml(MakeRequest(SetSpec()).SerializeToXml(), tree).IsError());
    CClientBrowse browse(0);
    const BrowseResult r = Browse(browse, tree);
    ASSERT_FALSE(r.error.IsError()) << r.error.AsString();
    EXPECT_EQ(r.Config().serverList.size(), 3u);
}

// node140 is registered again with .139 first and .140 second, and the instance at .139; the
// browse must reach the set through .140.
TEST_F(BrowseTest, MasterThatDoesNotAnswerIsReachedThroughAnotherAddressOfItsClient) {
    // Nothing listens at .139; the master's client is also registered at .140.
    master = RegisterClient("node140", "127.0.0.139", {"127.0.0.139", s_set->Ip(0)});
    instanceId = RegisterMongoInstance("127.0.0.139", s_set->Port(0), "node140");
    RequestInputs inputs = SetSpec();
    inputs.client = EntityOf(master, "127.0.0.139");
    CClientBrowse browse(0);
    const BrowseResult r = Browse(browse, MakeRequest(inputs));
    ASSERT_FALSE(r.error.IsError()) << r.error.AsString();
    EXPECT_EQ(r.generic.errorCode, 0);
    EXPECT_EQ(r.Config().serverList.size(), 3u);
    EXPECT_NE(ReadLog().find("Successfully connected to mongod/mongos server using IP [" + s_set->Ip(0) + "]"),
              std::string::npos);
    MongoDBInstance stored;
    // The stored instance keeps the unreachable .139 as its host after the browse succeeds through
    // the other address.
    ASSERT_FALSE(MongoDBInstance::ById(instanceId, stored).IsError());
    EXPECT_EQ(stored.hostName, "127.0.0.139");
}

// Discovery failures the console can act on come back in the generic
// response with an item that holds no members; the call itself succeeds.
TEST_F(BrowseTest, KnownDiscoveryFailuresFillTheGenericResponse) {
    const std::string scratch = ScratchDir("browse-fail");
    const TWClient idle = RegisterClient("node147", "127.0.0.147", {"127.0.0.147"});
    struct Case {
        const char* name;
        RequestInputs inputs;
        int64_t code;
        const char* text;
    };
    // Port and client are valid; only the tool directory is wrong, which yields code 127.
    RequestInputs wrongBin = SetSpec();
    wrongBin.binPath = scratch + "/no-tools";
    // A free port on .147, where the idle client is registered, so no server answers and the code
    // is 14.
    RequestInputs nothingListens;
    nothingListens.instanceId = instanceId;
    nothingListens.port = FreePort("127.0.0.147");
    nothingListens.client = EntityOf(idle, "127.0.0.147");
    const std::vector<Case> cases = {
        {"wrong binary path", wrongBin, 127, "Incorrect binary path"},
        {"nothing listens on the port", nothingListens, 14, kNoProcessText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh browse object per case keeps each case apart.
        CClientBrowse browse(0);
        const BrowseResult r = Browse(browse, MakeRequest(c.inputs));
        ASSERT_FALSE(r.error.IsError()) << r.error.AsString();
        EXPECT_EQ(r.generic.errorCode, c.code);
        EXPECT_EQ(r.generic.errorMessage, c.text);
        // Config still expects exactly one item: a failure yields an item without members, not an
        // empty response.
        EXPECT_TRUE(r.Config().serverList.empty());
    }
    CZuDirectory::RemoveTree(scratch);
}

// Discover returns -1 for a single server, yet the generic response stays zero and the item holds
// no members.
TEST_F(BrowseTest, SingleServerGivesAnItemWithoutMembersAndLeavesTheGenericResponseAlone) {
    const std::string scratch = ScratchDir("browse-lone");
    auto lone = std::make_unique<KitLoneServer>();
    ASSERT_TRUE(lone->Up(scratch, "127.0.0.148")) << lone->error;
    const TWClient client = RegisterClient("node148", "127.0.0.148", {"127.0.0.148"});
    RequestInputs inputs;
    inputs.instanceId = instanceId;
    inputs.port = lone->port;
    inputs.client = EntityOf(client, "127.0.0.148");
    CClientBrowse browse(0);
    const BrowseResult r = Browse(browse, MakeRequest(inputs));
    ASSERT_FALSE(r.error.IsError()) << r.error.AsString();
    EXPECT_EQ(r.generic.errorCode, 0);
    EXPECT_EQ(r.generic.errorMessage, "");
    EXPECT_TRUE(r.Config().serverList.empty());
    EXPECT_NE(ReadLog().find("retCode from Discover = -1"), std::string::npos);
    // The server is stopped by reset before its directory is removed.
    lone.reset();
    CZuDirectory::RemoveTree(scratch);
}

TEST_F(BrowseTest, WrongPasswordIsReportedAsAuthenticationFailure) {
    const std::string scratch = ScratchDir("browse-auth");
    KitReplicaSet secured;
    ASSERT_TRUE(secured.Up(scratch + "/rs", "members=1, ip_base=145, set_name='rsAuthB', user='admin', "
                                            "password='Right-pw1'"))
        << secured.error;
    const TWClient client = RegisterClient("node145", "127.0.0.145", {"127.0.0.145"});
    // Wrong password first, then the right one, against the same single-member set: code 13 with
    // no members, then 0 with the one member.
    for (const auto& [password, code] : {std::pair<std::string, int64_t>{"Wrong-pw9", 13}, {"Right-pw1", 0}}) {
        SCOPED_TRACE(password);
        RequestInputs inputs;
        inputs.instanceId = instanceId;
        inputs.port = secured.Port(0);
        inputs.client = EntityOf(client, secured.Ip(0));
        inputs.user = "admin";
        inputs.protectedPassword = Protect(password);
        CClientBrowse browse(0);
        const BrowseResult r = Browse(browse, MakeRequest(inputs));
        ASSERT_FALSE(r.error.IsError()) << r.error.AsString();
        EXPECT_EQ(r.generic.errorCode, code);
        EXPECT_EQ(r.generic.errorMessage, code ? kAuthText : "");
        EXPECT_EQ(r.Config().serverList.size(), code ? 0u : 1u);
    }
    // Across both attempts the log names the user but holds neither password.
    const std::string log = ReadLog();
    EXPECT_NE(log.find("dbUser=[admin]"), std::string::npos);
    EXPECT_EQ(log.find("Wrong-pw9"), std::string::npos);
    EXPECT_EQ(log.find("Right-pw1"), std::string::npos);
    secured.Down();
    CZuDirectory::RemoveTree(scratch);
}

TEST_F(BrowseTest, ShardedClusterIsBrowsedThroughItsRouter) {
    if (!KitHasRouter()) GTEST_SKIP() << "the test kit has no mongos";
    const std::string scratch = ScratchDir("browse-sharded");
    KitShardedCluster cluster;
    // The expected list below is one router first, then three config members and two data members
    // of sh1.
    ASSERT_TRUE(cluster.Up(scratch, 1, 2)) << cluster.error;
    RegisterMemberClients(*cluster.config);
    RegisterMemberClients(*cluster.shardSets[0]);
    const TWClient router = RegisterClient("node100", cluster.routerIp, {cluster.routerIp});
    RequestInputs inputs;
    inputs.instanceId = instanceId;
    inputs.port = cluster.routerPort;
    inputs.client = EntityOf(router, cluster.routerIp);
    CClientBrowse browse(0);
    const BrowseResult r = Browse(browse, MakeRequest(inputs));
    ASSERT_FALSE(r.error.IsError()) << r.error.AsString();
    EXPECT_EQ(r.generic.errorCode, 0);
    const App::MongoDBConfig config = r.Config();
    EXPECT_EQ(config.clusterType, App::MongoClusterType::Sharded);
    ASSERT_EQ(config.serverList.size(), 1u + 3u + 2u);
    EXPECT_EQ(config.serverList[0].serverType, App::MongoServerType::Router);
    int configMembers = 0, shardMembers = 0;
    for (const auto& s : config.serverList) {
        configMembers += s.serverType == App::MongoServerType::ConfigMember;
        shardMembers += s.serverType == App::MongoServerType::DataMember && s.replicaSetName == "sh1";
    }
    EXPECT_EQ(configMembers, 3);
    EXPECT_EQ(shardMembers, 2);
    // The sets are destroyed before their scratch tree is removed.
    cluster.shardSets.clear();
    cluster.config.reset();
    CZuDirectory::RemoveTree(scratch);
}

// A client id of zero ends the browse before discovery: success, no item, and no util left behind.
TEST_F(BrowseTest, EntityWithoutClientIdSucceedsWithoutItem) {
    RequestInputs inputs = SetSpec();
    inputs.client->clientId = 0;
    CClientBrowse browse(0);
    const BrowseResult r = Browse(browse, MakeRequest(inputs));
    ASSERT_FALSE(r.error.IsError()) << r.error.AsString();
    EXPECT_TRUE(r.response.browseItems.empty());
    EXPECT_EQ(r.generic.errorCode, 0);
    EXPECT_EQ(browse.GetLastUtil(), nullptr);
}

// Each malformed request is refused with its own message before anything
// is discovered.
TEST_F(BrowseTest, MalformedRequestsAreRefusedLevelByLevel) {
    const App::MachineBrowseReq good = MakeRequest(SetSpec());
    // Copies the good request and removes or replaces one level with the given cut.
    auto without = [&](const std::function<void(App::MachineBrowseReq&)>& cut) {
        App::MachineBrowseReq r = good;
        cut(r);
        return r;
    };
    // A default config serialized as is gives a tree without a master node.
    App::MongoDBConfig noMaster;
    CNMessageBase noMasterTree;
    noMaster.Serialize(noMasterTree);
    // The good config read back with only the master's client entity removed.
    App::MongoDBConfig masterWithoutEntity;
    ASSERT_FALSE(masterWithoutEntity.Unserialize(*good.browseProperties->clusterConfig->mdbConfig).IsError());
    masterWithoutEntity.masterNode->clientEntity.reset();
    CNMessageBase noEntityTree;
    masterWithoutEntity.Serialize(noEntityTree);
    struct Case {
        const char* message;
        App::MachineBrowseReq request;
    };
    // Ordered from the outermost level inward; each case expects InvalidArgument with the name of
    // the level that is missing.
    const std::vector<Case> cases = {
        {"Invalid DistributedAppsBrowseProperties", without([](auto& r) { r.browseProperties.reset(); })},
        {"Invalid clusterConfig", without([](auto& r) { r.browseProperties->clusterConfig.reset(); })},
        {"Invalid mdbConfig", without([](auto& r) { r.browseProperties->clusterConfig->mdbConfig.reset(); })},
        {"Invalid masterNode", without([&](auto& r) { r.browseProperties->clusterConfig->mdbConfig = noMasterTree; })},
        {"Invalid clientEntity",
         without([&](auto& r) { r.browseProperties->clusterConfig->mdbConfig = noEntityTree; })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        CClientBrowse browse(0);
        const BrowseResult r = Browse(browse, c.request);
        EXPECT_EQ(r.error.GetErrorCode(), ZuCode::InvalidArgument);
        EXPECT_EQ(r.error.GetMessage(), c.message);
        EXPECT_TRUE(r.response.browseItems.empty());
        EXPECT_EQ(browse.GetLastUtil(), nullptr);
    }
    // No case reached discovery: the whole log holds no "Starting Discover".
    EXPECT_EQ(ReadLog().find("Starting Discover"), std::string::npos);
}

TEST_F(BrowseTest, MissingOrMistypedMessagesAreRefused) {
    const App::MachineBrowseReq request = MakeRequest(SetSpec());
    App::MachineBrowseResp response;
    App::GenericResp generic;
    CNMessageBase plain;
    CClientBrowse browse(0);
    struct Case {
        const char* name;
        const CNMessageBase* request;
        CNMessageBase* response;
        CNMessageBase* generic;
        uint32_t code;
        const char* message;
    };
    // A null response or generic response gives code 22 with one text, a null request code 22 with
    // another, and a response of the wrong type code 14.
    const std::vector<Case> cases = {
        {"no response", &request, nullptr, &generic, 22,
         "Invalid argument pass to remoteMachineBrowse (machineBrowseResp==NULL || genericResp==NULL)"},
        {"no generic response", &request, &response, nullptr, 22,
         "Invalid argument pass to remoteMachineBrowse (machineBrowseResp==NULL || genericResp==NULL)"},
        {"no request", nullptr, &response, &generic, 22,
         "Invalid argument pass to remoteMachineBrowse (MachineBrowseReq == NULL)"},
        {"response of another kind", &request, &plain, &generic, 14, "MachineBrowseResp::getBrowseItems failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One browse object serves every case, so a refused call leaves it usable for the next.
        const CZuError err = browse.MachineBrowse("/", 0, c.request, c.response, c.generic);
        EXPECT_EQ(err.GetErrorCode(), c.code);
        EXPECT_EQ(err.GetMessage(), c.message);
    }
    // CreateFolder with a valid request and generic response returns no error.
    EXPECT_FALSE(browse.CreateFolder("/", 0, &request, &generic).IsError());
}

// A host name that does not resolve, with no other address of the client
// answering, is told as nothing found on the port; the item has no members.
TEST_F(BrowseTest, MasterHostThatDoesNotResolveIsReportedAsNotFound) {
    // The .invalid top-level name is reserved and never resolves, and the client has no other
    // address.
    const TWClient client = RegisterClient("node-dns", "no-such-host.invalid", {"no-such-host.invalid"});
    RequestInputs inputs = SetSpec();
    inputs.client = EntityOf(client, "no-such-host.invalid");
    CClientBrowse browse(0);
    const BrowseResult r = Browse(browse, MakeRequest(inputs));
    ASSERT_FALSE(r.error.IsError()) << r.error.AsString();
    EXPECT_EQ(r.generic.errorCode, 14);
    EXPECT_EQ(r.generic.errorMessage, kNoProcessText);
    EXPECT_TRUE(r.Config().serverList.empty());
}

// Two browses at once through one object: each discovery runs to its end
// before the next starts, and both return the whole set.
TEST_F(BrowseTest, ConcurrentBrowsesThroughOneObjectTakeTurns) {
    // Both threads share this one object and the same request.
    CClientBrowse browse(0);
    const App::MachineBrowseReq request = MakeRequest(SetSpec());
    BrowseResult results[2];
    std::thread first([&] { results[0] = Browse(browse, request); });
    std::thread second([&] { results[1] = Browse(browse, request); });
    first.join();
    second.join();
    for (const BrowseResult& r : results) {
        ASSERT_FALSE(r.error.IsError()) << r.error.AsString();
        EXPECT_EQ(r.Config().serverList.size(), 3u);
    }
    // Records S for each discovery start and R for each return in log order; overlapping
    // discoveries would give SSRR instead of SRSR.
    std::string order;
    std::istringstream log(ReadLog());
    for (std::string line; std::getline(log, line);) {
        if (line.find("Starting Discover Host=<") != std::string::npos) order += 'S';
        if (line.find("retCode from Discover = ") != std::string::npos) order += 'R';
    }
    EXPECT_EQ(order, "SRSR");
}

} // namespace
} // namespace MongoDbKax::testing
