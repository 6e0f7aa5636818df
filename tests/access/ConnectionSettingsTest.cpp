// The driver connection's settings and the failures it reports without a
// server: TLS set-up, socket timeout, reuse, bad input.
#include "access/MongoDbConnection.h"
#include "tests/access/AccessTestSupport.h"

namespace MongoDbKax::testing {
namespace {

// Fixture with nothing added; the tests below build MongoDbConnection objects against settings
// stored through the AccessTest helpers, and none of them needs a reachable server.
class ConnectionSettingsTest : public AccessTest {};

// One row of the TLS table: which settings to store, which constructor to use, and what the
// connection should then report.
struct TlsCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> settings;
    // Composite setting names carry the constructor's two arguments as a suffix, so this case
    // reads names such as bEnableMongoSSL_mcp_inst1.
    bool composite; // construct with ("mcp", "inst1")
    bool enabled;
    // An empty path here means the getter is expected to return false and leave its output empty.
    std::string caFile;
    std::string pemKeyFile;
};

// The rows pin the lookup rules. A composite value wins when non-empty and falls back to the plain
// name when empty. A composite false does not cancel a plain true. The plain constructor ignores
// composite names. With TLS off, no file setting is read.
TEST_F(ConnectionSettingsTest, ReadsTlsSettingsCompositeNamesFirst) {
    const std::vector<TlsCase> cases = {
        {"nothing set", {}, true, false, "", ""},
        {"plain names", {{"bEnableMongoSSL", "true"}, {"sMongoSSLClientCAFile", "/ca"}}, false, true, "/ca", ""},
        {"composite true without plain",
         {{"bEnableMongoSSL_mcp_inst1", "true"}, {"sMongoSSLClientCAFile", "/ca"}},
         true,
         true,
         "/ca",
         ""},
        {"composite false does not switch off a true plain setting",
         {{"bEnableMongoSSL_mcp_inst1", "false"}, {"bEnableMongoSSL", "true"}, {"sMongoSSLClientCAFile", "/ca"}},
         true,
         true,
         "/ca",
         ""},
        {"composite names ignored by the plain constructor",
         {{"bEnableMongoSSL_mcp_inst1", "true"}},
         false,
         false,
         "",
         ""},
        {"composite values win, empty composite values fall back",
         {{"bEnableMongoSSL", "true"},
          {"sMongoSSLClientCAFile", "/plain-ca"},
          {"sMongoSSLClientCAFile_mcp_inst1", "/inst-ca"},
          {"sMongoSSLClientPEMKeyFile", "/plain.pem"},
          {"sMongoSSLClientPEMKeyFile_mcp_inst1", ""}},
         true,
         true,
         "/inst-ca",
         "/plain.pem"},
        {"switched off: file settings are not read",
         {{"bEnableMongoSSL", "false"}, {"sMongoSSLClientCAFile", "/ca"}},
         true,
         false,
         "",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stored settings are cleared per row so one row's values cannot leak into the next.
        ClearStoredSettings();
        for (const auto& [name, value] : c.settings) SetSetting(name, value);
        MongoDbConnection connection = c.composite ? MongoDbConnection("mcp", "inst1") : MongoDbConnection();
        EXPECT_EQ(connection.isSslEnabled(), c.enabled);
        // IsSSLActive only differs from isSslEnabled once the skip state is set; see the CA-file
        // test below.
        EXPECT_EQ(connection.IsSSLActive(), c.enabled);
        // One string is reused for both getters, so the PEM getter must overwrite it. In
        // "composite true without plain" it holds "/ca" after the CA call, and the PEM call must
        // turn it into "".
        std::string value;
        EXPECT_EQ(connection.getSslCAFile(value), !c.caFile.empty());
        EXPECT_EQ(value, c.caFile);
        EXPECT_EQ(connection.getSslPEMKeyFile(value), !c.pemKeyFile.empty());
        EXPECT_EQ(value, c.pemKeyFile);
    }
}

// The 'p'-prefixed password setting must come back from the getter as the plain text "key-secret",
// while that text never appears in the log.
TEST_F(ConnectionSettingsTest, KeyPasswordIsHeldDecrypted) {
    SetSetting("bEnableMongoSSL", "true");
    SetSetting("sMongoSSLClientCAFile", "/ca");
    SetSetting("pMongoSSLClientPEMKeyPassword", "key-secret");
    MongoDbConnection connection;
    std::string value;
    EXPECT_TRUE(connection.getSslPEMKeyPassword(value));
    EXPECT_EQ(value, "key-secret");
    EXPECT_EQ(ReadLog().find("key-secret"), std::string::npos);
}

// TLS switched on without a CA path fails at construction, and the failure sticks to the object.
// Later settings such as the key password are not read, and every Connect reports the same error.
TEST_F(ConnectionSettingsTest, TlsWithoutCaFileFailsEveryConnect) {
    SetSetting("bEnableMongoSSL", "true");
    SetSetting("pMongoSSLClientPEMKeyPassword", "never-read");
    MongoDbConnection connection;
    EXPECT_NE(ReadLog().find("CA File is mandatory when SSL is enabled. Returning Failure. "
                             "Provide full path to the CA file using setting "
                             "[sMongoSSLClientCAFile]"),
              std::string::npos);
    std::string password;
    EXPECT_FALSE(connection.getSslPEMKeyPassword(password)); // not read after the failure
    // Two attempts show the failure does not clear itself. After each one, host and port read as
    // empty and 0.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Connect reports failure as true here, and success as false further down.
        EXPECT_TRUE(connection.Connect("127.0.0.1", 27017, "", ""));
        EXPECT_STREQ(connection.GetLastErrorMsg(),
                     "CA File path is empty. CA File path is mandatory when SSL is enabled.");
        EXPECT_EQ(connection.GetHost(), "");
        EXPECT_EQ(connection.GetPort(), 0);
    }
    // Suppressing TLS for the connection lets it connect without.
    connection.SetSslSkipState(true);
    EXPECT_FALSE(connection.IsSSLActive());
    EXPECT_TRUE(connection.isSslEnabled());
    // With TLS skipped, Connect returns false; the driver client is created without reaching a
    // server.
    EXPECT_FALSE(connection.Connect("127.0.0.1", 27017, "", ""));
}

// The first connection is scoped so it is gone before the timeout setting is stored. Port 1 is
// used because only the logged timeout matters, not a live server.
TEST_F(ConnectionSettingsTest, SocketTimeoutSetting) {
    {
        MongoDbConnection connection;
        EXPECT_FALSE(connection.Connect("127.0.0.1", 1, "", ""));
        EXPECT_NE(ReadLog().find("Using default wait timeout (300 secs) for mongoc driver "
                                 "connections"),
                  std::string::npos);
        // Without the setting, only the 300-second default line is logged; the socket-timeout line
        // must be absent.
        EXPECT_EQ(ReadLog().find("Using socket timeout"), std::string::npos);
    }
    SetSetting("nMongoConnectionSocketTimeoutInSec", "7");
    MongoDbConnection connection;
    // The stored value is logged when the connection is constructed, before any Connect call.
    EXPECT_NE(ReadLog().find("Found setting for mongo connection wait timeout [7] seconds"), std::string::npos);
    EXPECT_FALSE(connection.Connect("127.0.0.1", 1, "", ""));
    EXPECT_NE(ReadLog().find("Using socket timeout [7] seconds"), std::string::npos);
}

// Host names compare case-insensitively, so "LocalHost":1 reuses the "localhost":1 client even
// with other credentials. The stored host keeps the first spelling. A different port makes a new
// client, and Disconnect resets host and port to ""/0.
TEST_F(ConnectionSettingsTest, SameHostInOtherCaseAndPortReusesTheConnection) {
    MongoDbConnection connection;
    EXPECT_FALSE(connection.Connect("localhost", 1, "", ""));
    EXPECT_FALSE(connection.Connect("LocalHost", 1, "u", "p"));
    EXPECT_NE(ReadLog().find("Reusing existing connection to [LocalHost:1]"), std::string::npos);
    EXPECT_EQ(connection.GetHost(), "localhost");
    EXPECT_FALSE(connection.Connect("localhost", 2, "", ""));
    EXPECT_EQ(connection.GetPort(), 2);
    connection.Disconnect();
    EXPECT_EQ(connection.GetHost(), "");
    EXPECT_EQ(connection.GetPort(), 0);
    EXPECT_FALSE(connection.CheckConnection());
}

// Error reporting is not uniform. RunAdminCommand, DeleteOne and getDocumentsFromCollection signal
// failure with true, while GetDatabasesList and GetCollectionsInDatabase signal it with false.
TEST_F(ConnectionSettingsTest, BadInputGivesClearErrors) {
    MongoDbConnection connection;
    std::string reply;
    std::vector<std::string> names;
    // Not connected.
    EXPECT_TRUE(connection.RunAdminCommand("{\"ping\": 1}", false, reply));
    EXPECT_STREQ(connection.GetLastErrorMsg(), "Not connected to a MongoDB server");
    EXPECT_FALSE(connection.GetDatabasesList(names));
    EXPECT_FALSE(connection.GetCollectionsInDatabase("admin", names));
    EXPECT_TRUE(connection.DeleteOne("d", "c", "{}"));
    EXPECT_TRUE(connection.getDocumentsFromCollection("d", "c", names, "", ""));

    // A host the URI parser refuses.
    EXPECT_TRUE(connection.Connect("[::1", 27017, "", ""));
    // rfind(prefix, 0) == 0 is a starts-with check; the driver text after the prefix is not
    // pinned. "[::1" fails because its bracket is never closed.
    EXPECT_EQ(std::string(connection.GetLastErrorMsg()).rfind("failed to parse URI: ", 0), 0u);

    // JSON that is not JSON, with a client that never reaches a server.
    ASSERT_FALSE(connection.Connect("127.0.0.1", 1, "", ""));
    struct Case {
        const char* name;
        std::function<bool()> run;
        const char* prefix;
    };
    // The prefixes are not all alike. The update-document and find-options messages put a comma
    // before "error", and the other four do not, so each case pins its own format.
    const std::vector<Case> cases = {
        {"command", [&] { return connection.RunCommand("admin", "{ping: ", false, reply); },
         "Failed to convert JSON command to BSON. JSON: [{ping: ] error: ["},
        {"update filter", [&] { return connection.UpdateOne("d", "c", "{", "{\"$set\": {}}", reply); },
         "Failed to convert JSON command to BSON. JSON: [{] error: ["},
        {"update document", [&] { return connection.UpdateOne("d", "c", "{}", "nope", reply); },
         "Failed to convert JSON command to BSON. JSON: [nope], error: ["},
        {"delete filter", [&] { return connection.DeleteOne("d", "c", "[1"); },
         "Failed to convert JSON command to BSON. JSON: [[1] error: ["},
        {"find filter", [&] { return connection.getDocumentsFromCollection("d", "c", names, "{x", ""); },
         "Failed to convert JSON command to BSON. JSON: [{x] error: ["},
        {"find options", [&] { return connection.getDocumentsFromCollection("d", "c", names, "", "{lim"); },
         "Failed to convert JSON command to BSON. JSON: [{lim], error: ["},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.run());
        EXPECT_EQ(std::string(connection.GetLastErrorMsg()).rfind(c.prefix, 0), 0u) << connection.GetLastErrorMsg();
    }
    // No failing call may have added names to the output vector.
    EXPECT_TRUE(names.empty());
}

} // namespace
} // namespace MongoDbKax::testing
