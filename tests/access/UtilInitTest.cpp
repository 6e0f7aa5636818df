// MongoDbUtil initialization from the management database, the job's
// arguments and the settings, and the management entities themselves.
#include "access/MongoDbConnection.h"
#include "host/JobClient.h"
#include "platform/JobStore.h"
#include "topology/MongoDBConfig.h"
#include "tests/access/AccessTestSupport.h"

namespace MongoDbKax::testing {
namespace {

class UtilInitTest : public AccessTest {
protected:
    // Builds an instance record with a fixed name, host, bin path and OS user. The password is
    // stored protected, and an empty password stays empty instead of being protected.
    MongoDBInstance Instance(int port = 27018, const std::string& user = "admin",
                             const std::string& password = "s3cret") {
        MongoDBInstance instance;
        instance.instanceName = "inst1";
        instance.hostName = "db1.example.test";
        instance.port = port;
        instance.dbUser = user;
        instance.encryptedDbPassword = password.empty() ? "" : Protect(password);
        instance.binPath = "/opt/mongodb/bin";
        instance.osUser = "mongod";
        return instance;
    }

    // CProgramArguments expects the program name first, so "prog" goes in front of the options.
    static CProgramArgumentsPtr Args(std::vector<std::string> args) {
        args.insert(args.begin(), "prog");
        return std::make_shared<CProgramArguments>(args);
    }
};

TEST_F(UtilInitTest, EntitiesRoundTripThroughTheManagementDatabase) {
    TWClient client;
    client.name = "node7";
    client.shortName = "n7";
    client.networkHostName = "node7.example.test";
    client.ipAddresses = {"127.0.0.7", "10.0.0.7"};
    // Saving a new client assigns it a nonzero id.
    ASSERT_FALSE(TWClient::Save(client).IsError());
    ASSERT_NE(client.id, 0u);

    TWClient byName, byId;
    ASSERT_FALSE(TWClient::ByName("node7", byName).IsError());
    ASSERT_FALSE(TWClient::ById(client.id, byId).IsError());
    for (const TWClient* read : {&byName, &byId}) {
        EXPECT_EQ(read->shortName, "n7");
        EXPECT_EQ(read->networkHostName, "node7.example.test");
        EXPECT_EQ(read->ipAddresses, client.ipAddresses);
    }
    // Saving again under the same name updates the same client.
    client.networkHostName = "node7b";
    ASSERT_FALSE(TWClient::Save(client).IsError());
    ASSERT_FALSE(TWClient::ByName("node7", byName).IsError());
    EXPECT_EQ(byName.id, byId.id);
    EXPECT_EQ(byName.networkHostName, "node7b");

    TWClient unknown;
    // All three lookups report a missing record with error code 1168.
    EXPECT_EQ(TWClient::ByName("nobody", unknown).GetErrorCode(), 1168u);
    MongoDBInstance noInstance;
    EXPECT_EQ(MongoDBInstance::ById(999, noInstance).GetErrorCode(), 1168u);
    ApplicationId noApp(2, 99);
    EXPECT_EQ(noApp.Resolve().GetErrorCode(), 1168u);

    // Resolving application 2:15 fills in the instance's id and name. Its client id is the
    // instance's pseudo-client, whose short name is "mcp".
    const uint64_t instanceId = RegisterInstance(Instance(), 2, 15);
    ApplicationId application(2, 15);
    ASSERT_FALSE(application.Resolve().IsError());
    EXPECT_EQ(application.instanceId, instanceId);
    EXPECT_EQ(application.instanceName, "inst1");
    uint64_t pseudoClientId = 0;
    ASSERT_FALSE(ClientFromInstanceId::getClientId(instanceId, pseudoClientId).IsError());
    EXPECT_EQ(application.clientId, pseudoClientId);
    TWClient pseudo;
    ASSERT_FALSE(TWClient::ById(pseudoClientId, pseudo).IsError());
    EXPECT_EQ(pseudo.shortName, "mcp");
}

// The -a value is "<marlex-id>:<application-number>", each part read with automatic base: 0x for
// hexadecimal, a leading 0 for octal. A malformed value, a missing argument, an unknown
// application or application id 0 returns 1. The cases expect marlex id 2 and app id 0 after
// failed parsing. The unknown application 3:15 still stores both ids. 4294967296 is one past the
// 32-bit range.
TEST_F(UtilInitTest, ApplicationArgumentIsParsedWithAutomaticBase) {
    RegisterInstance(Instance(), 2, 15);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int expected;
        uint64_t marlexId;
        uint64_t appId;
    };
    const std::vector<Case> cases = {
        {"decimal", {"-a", "2:15"}, 0, 2, 15},
        {"hexadecimal", {"-a", "0x2:0x0F"}, 0, 2, 15},
        {"octal", {"-a", "02:017"}, 0, 2, 15},
        {"one part", {"-a", "15"}, 1, 2, 0},
        {"three parts", {"-a", "2:15:1"}, 1, 2, 0},
        {"not a number", {"-a", "x:15"}, 1, 2, 0},
        {"empty part", {"-a", ":15"}, 1, 2, 0},
        {"negative", {"-a", "-2:15"}, 1, 2, 0},
        {"too large for an id", {"-a", "2:4294967296"}, 1, 2, 0},
        {"absent", {}, 1, 2, 0},
        {"unknown application", {"-a", "3:15"}, 1, 3, 15},
        {"zero application id", {"-a", "2:0"}, 1, 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MongoDbUtil util;
        CProgramArgumentsPtr args = Args(c.args);
        EXPECT_EQ(util.Initialize(args), c.expected);
        EXPECT_EQ(util.GetMarlexId(), c.marlexId);
        EXPECT_EQ(util.GetAppId(), c.appId);
    }
    // The one-part row logs the expected format together with the value it got.
    EXPECT_NE(ReadLog().find("Invalid application id, expected <marlex-id>:<application-number> [15]"),
              std::string::npos);
}

// The results directory is the local node's job results directory followed by /<marlex>/<app>,
// with osc below it. Staging defaults to the results directory, and Initialize creates both osc
// and staging/local.
TEST_F(UtilInitTest, InitializeReadsTheInstanceAndPreparesTheDirectories) {
    const uint64_t instanceId = RegisterInstance(Instance(0), 2, 15);
    MongoDbUtil util(15, 2);
    ASSERT_EQ(util.Initialize(), 0);
    EXPECT_EQ(util.GetInstanceId(), instanceId);
    EXPECT_EQ(util.GetMongoHost(), "db1.example.test");
    EXPECT_EQ(util.GetMongoPort(), 27017); // port 0 means the default
    EXPECT_EQ(util.GetDbUser(), "admin");
    EXPECT_TRUE(util.HasDbPassword());
    EXPECT_EQ(util.GetBinPath(), "/opt/mongodb/bin");
    EXPECT_EQ(util.GetOsUser(), "mongod");
    EXPECT_EQ(util.GetLocalHostName(), "node1.example.test");
    TWClient node;
    ASSERT_FALSE(TWClient::ByName("node1", node).IsError());
    EXPECT_EQ(util.GetClientId(), node.id);

    const std::string results = TWPI_CommClient::getJobResultsDirectory("node1");
    EXPECT_EQ(util.GetAppResultsDir(), results + "/2/15");
    EXPECT_EQ(util.GetOscDir(), results + "/2/15/osc");
    EXPECT_EQ(util.GetStagingDir(), results + "/2/15");
    EXPECT_TRUE(FXFile::IsDirectory(util.GetOscDir()));
    EXPECT_TRUE(FXFile::IsDirectory(util.GetStagingDir() + "/local"));
    // The password never reaches the log.
    EXPECT_EQ(ReadLog().find("s3cret"), std::string::npos);
}

// The sOpLogDumpStagingLoc setting replaces the default staging directory, and the local
// subdirectory is created under it.
TEST_F(UtilInitTest, StagingLocationSettingIsUsed) {
    RegisterInstance(Instance(), 2, 15);
    SetSetting("sOpLogDumpStagingLoc", root.File("staging"));
    MongoDbUtil util(15, 2);
    ASSERT_EQ(util.Initialize(), 0);
    EXPECT_EQ(util.GetStagingDir(), root.File("staging"));
    EXPECT_TRUE(FXFile::IsDirectory(root.File("staging/local")));
}

// Either id being zero makes Initialize return 1. The log gives appid:mxid in that order, so the
// second pair shows [15:0].
TEST_F(UtilInitTest, InitializeFailsOnMissingIds) {
    for (auto [appId, marlexId] : {std::pair<uint32_t, uint32_t>{0, 2}, {15, 0}}) {
        MongoDbUtil util(appId, marlexId);
        EXPECT_EQ(util.Initialize(), 1);
    }
    EXPECT_NE(ReadLog().find("Invalid parameters [appid:mxid] [15:0]"), std::string::npos);
}

// InitializeForDiscovery needs a focus client name that is set, found in the database and has a
// network host name. Each missing step returns 1 with its own log line.
TEST_F(UtilInitTest, DiscoveryNeedsAKnownFocusClientWithAHostName) {
    uint64_t instanceId = RegisterInstance(Instance(), 2, 15);
    struct Case {
        const char* name;
        std::string focus;
        const char* logged;
    };
    TWClient bare;
    bare.name = "bare";
    ASSERT_FALSE(TWClient::Save(bare).IsError());
    const std::vector<Case> cases = {
        {"no focus client", "", "Invalid focus client name"},
        {"unknown client", "ghost", "Failed to lookup for client info for client name [ghost]"},
        {"client without host name", "bare", "Failed to get network hostname for client name [bare]"},
    };
    for (const auto& c : cases) {
        // Reading the log only from this mark keeps an earlier case's message from matching this
        // one.
        const size_t logMark = LogSize();
        SCOPED_TRACE(c.name);
        TWPI_PlatformBase::SetFocusClientName(c.focus);
        MongoDbUtil util;
        EXPECT_EQ(util.InitializeForDiscovery(instanceId), 1);
        EXPECT_NE(ReadLogFrom(logMark).find(c.logged), std::string::npos);
    }
    // A known focus client is no help when the instance id itself is unknown.
    uint64_t unknownInstance = 12345;
    MongoDbUtil util;
    EXPECT_EQ(util.InitializeForDiscovery(unknownInstance), 1);
}

// With no database user the stored password is never decrypted, so even unprotected text is
// accepted and no password is held.
TEST_F(UtilInitTest, EmptyDbUserNeverDecrypts) {
    MongoDBInstance instance = Instance(27018, "", "");
    instance.encryptedDbPassword = "not protected text";
    RegisterInstance(instance);
    MongoDbUtil util;
    ASSERT_EQ(util.InitFromInstanceProp(instance), 0);
    EXPECT_EQ(util.GetDbUser(), "");
    EXPECT_FALSE(util.HasDbPassword());
    EXPECT_EQ(ReadLog().find("Failed to decrypt the password"), std::string::npos);
}

// A user whose password can't be decrypted makes InitFromInstanceProp return 1 and log the
// failure.
TEST_F(UtilInitTest, UndecryptablePasswordFails) {
    MongoDBInstance instance = Instance();
    instance.encryptedDbPassword = "v1:tampered";
    RegisterInstance(instance);
    MongoDbUtil util;
    EXPECT_EQ(util.InitFromInstanceProp(instance), 1);
    EXPECT_NE(ReadLog().find("Failed to decrypt the password"), std::string::npos);
}

// Only a run started with -snap reads the three secondary-selection settings. Without it the util
// reports lowest priority on and the other two off, whatever the settings say.
TEST_F(UtilInitTest, SnapshotPhaseReadsSecondarySelectionSettings) {
    RegisterInstance(Instance(), 2, 15);
    SetSetting("bMongoDBUseLowestPriorityNode", "false");
    SetSetting("bMongoDBUseLeastLagNode", "true");
    SetSetting("bMongoDBUseDelayedLagNode", "true");

    MongoDbUtil other;
    CProgramArgumentsPtr plain = Args({"-a", "2:15"});
    ASSERT_EQ(other.Initialize(plain), 0);
    EXPECT_TRUE(other.UseLowestPriorityNode());
    EXPECT_FALSE(other.UseLeastLagNode());
    EXPECT_FALSE(other.UseDelayedLagNode());

    MongoDbUtil snap;
    CProgramArgumentsPtr snapArgs = Args({"-a", "2:15", "-snap"});
    ASSERT_EQ(snap.Initialize(snapArgs), 0);
    EXPECT_FALSE(snap.UseLowestPriorityNode());
    EXPECT_TRUE(snap.UseLeastLagNode());
    EXPECT_TRUE(snap.UseDelayedLagNode());
}

// -lognumth and -spaceth give the dump count threshold and the space threshold in percent.
TEST_F(UtilInitTest, NodeCheckContextReadsItsThresholds) {
    RegisterInstance(Instance(), 2, 15);
    MongoDbUtil util;
    CProgramArgumentsPtr args = Args({"-a", "2:15", "-lognumth", "12", "-spaceth", "80"});
    ASSERT_EQ(util.IntializeOSCContext(args), 0);
    EXPECT_EQ(util.GetDumpCountThreshold(), 12u);
    EXPECT_EQ(util.GetSpaceThresholdPercent(), 80u);

    // A one-part -a value makes the call return 1 and leaves the count threshold at 0.
    MongoDbUtil bad;
    CProgramArgumentsPtr badArgs = Args({"-a", "15", "-lognumth", "12"});
    EXPECT_EQ(bad.IntializeOSCContext(badArgs), 1);
    EXPECT_EQ(bad.GetDumpCountThreshold(), 0u);
}

// Destination instance id 0 fails before anything is read, so no database user is set. An unknown
// job id fails while building the job client.
TEST_F(UtilInitTest, RestoreInitialization) {
    const uint64_t instanceId = RegisterInstance(Instance(), 2, 15);
    {
        MongoDbUtil util;
        EXPECT_EQ(util.InitializeForRestore(7, 0, false, "", "", false), 1);
        EXPECT_EQ(util.GetDbUser(), ""); // nothing was read
        EXPECT_NE(ReadLog().find("Invalid destination instance id input"), std::string::npos);
    }
    {
        MongoDbUtil util; // no such job
        EXPECT_EQ(util.InitializeForRestore(424242, instanceId, false, "", "", false), 1);
        EXPECT_NE(ReadLog().find("Unable to initialize job client object"), std::string::npos);
    }
    JobRecord job;
    job.type = "restore";
    job.client = "node1";
    ASSERT_FALSE(JobStore::CreateJob(job).IsError());
    // The recovery timeout setting is read in minutes, so "5" gives 5.
    SetSetting("nVADeverOREzuzTimeoutInMins", "5");
    MongoDbUtil util;
    // With both flags true, the util reports auth and TLS suppressed and granular recovery, keeps
    // the run-as user, and still reads the instance's database user.
    ASSERT_EQ(util.InitializeForRestore(job.id, instanceId, true, "svc", "pw", true), 0);
    EXPECT_EQ(util.GetJobId(), job.id);
    ASSERT_NE(util.GetJobClient(), nullptr);
    EXPECT_EQ(util.GetJobClient()->GetJobId(), job.id);
    EXPECT_TRUE(util.IsAuthAndTlsSuppressed());
    EXPECT_TRUE(util.IsGranularRecovery());
    EXPECT_EQ(util.GetRunAsUser(), "svc");
    EXPECT_EQ(util.GetRecoveryTimeoutMins(), 5u);
    EXPECT_EQ(util.GetDbUser(), "admin");
}

// Credentials come from the configuration passed to the constructor, not from the instance record.
// Without a configuration no user is set. A protected password is decrypted, and one that can't be
// decrypted returns 1.
TEST_F(UtilInitTest, PrepareRestoreTakesCredentialsFromTheClusterConfiguration) {
    const uint64_t instanceId = RegisterInstance(Instance(), 2, 15);
    {
        MongoDbUtil util; // a message without credentials
        EXPECT_EQ(util.InitializeForPrepareRestore(instanceId), 0);
        EXPECT_EQ(util.GetDbUser(), "");
    }
    {
        auto* config = new App::MongoDBConfig();
        config->credentials = App::MongoDBCredentials{"restorer", Protect("pw")};
        MongoDbUtil util(config);
        EXPECT_EQ(util.InitializeForPrepareRestore(instanceId), 0);
        EXPECT_EQ(util.GetDbUser(), "restorer");
        EXPECT_TRUE(util.HasDbPassword());
    }
    {
        auto* config = new App::MongoDBConfig();
        config->credentials = App::MongoDBCredentials{"restorer", "garbage"};
        MongoDbUtil util(config);
        EXPECT_EQ(util.InitializeForPrepareRestore(instanceId), 1);
        EXPECT_NE(ReadLog().find("Failed to decrypt password. Property name: [MongoDB DB Password]"),
                  std::string::npos);
    }
}

// Per-instance TLS settings are named <setting>_<client short name>_<instance name>. The default
// connection reads only the plain names, so it starts with TLS off.
TEST_F(UtilInitTest, ConnectionTakesTheInstancesCompositeTlsSettings) {
    const uint64_t instanceId = RegisterInstance(Instance(), 2, 15);
    // The pseudo-client's short name is "mcp", the instance "inst1".
    SetSetting("bEnableMongoSSL_mcp_inst1", "true");
    SetSetting("sMongoSSLClientCAFile_mcp_inst1", "/etc/ssl/inst1-ca.pem");

    MongoDbUtil util;
    EXPECT_FALSE(util.GetConnection()->isSslEnabled()); // plain names only
    const auto before = util.GetConnection();
    // Initializing for the instance replaces the connection object with one built from the
    // composite settings.
    EXPECT_EQ(util.InitializeMongoDbConnection(instanceId), 0);
    EXPECT_NE(util.GetConnection(), before);
    EXPECT_TRUE(util.IsSSLActive());
    std::string ca;
    EXPECT_TRUE(util.GetConnection()->getSslCAFile(ca));
    EXPECT_EQ(ca, "/etc/ssl/inst1-ca.pem");

    // A failing initialization keeps the connection in place.
    const auto kept = util.GetConnection();
    // Instance id 0 and an unknown id both return 1 and leave the current connection object in
    // place.
    EXPECT_EQ(util.InitializeMongoDbConnection(uint64_t(0)), 1);
    EXPECT_EQ(util.InitializeMongoDbConnection(uint64_t(999)), 1);
    EXPECT_EQ(util.GetConnection(), kept);
}

} // namespace
} // namespace MongoDbKax::testing
