// Starting, stopping and finding ports for recovery servers when things go
// wrong: names that do not resolve, ports that are taken, servers that never
// answer where they are looked for, and stops where nothing runs.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "access/MongoDbUtil.h"
#include "host/Files.h"
#include "platform/Settings.h"
#include "tests/access/KitSupport.h"
#include "tests/support/TempStateRoot.h"

using namespace MongoDbKax;
using namespace MongoDbKax::testing;

namespace {

// A TCP listener that is not a MongoDB server: it accepts and says nothing.
class SilentListener {
public:
    SilentListener() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
        socklen_t length = sizeof addr;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 16) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
            port = ntohs(addr.sin_port);
    }
    ~SilentListener() { ::close(fd); }
    int fd = -1;
    int port = 0;
};

class ServerControl : public StateRootTest {
protected:
    void SetUp() override {
        // A short interval keeps the 30-attempt deadline of a failing wait small.
        ASSERT_FALSE(TWSettings::Set("Kestrix", "nMongoDbRecoveryConnectionAttemptInterval", "20").IsError());
        dir = MakeTempDir("srvctl");
        util.SetBinPath(KitBin());
    }
    void TearDown() override {
        for (int port : started)
            if (util.ShutdownMongodServer("127.0.0.1", unsigned(port), true) != 0) {
                std::string pid;
                FXFile::ReadAll(dir + "/db/mongod.lock", pid);
                if (std::atoi(pid.c_str()) > 0) ::kill(std::atoi(pid.c_str()), SIGKILL);
            }
        CZuDirectory::RemoveTree(dir);
    }
    // A configuration file for a forking kit mongod on `port`.
    std::string WriteConf(int port) {
        CZuDirectory::Create(dir + "/db");
        const std::string conf = dir + "/m.conf";
        EXPECT_FALSE(FXFile::WriteAll(
                         conf, "systemLog:\n destination: file\n path: " + dir + "/m.log\nstorage:\n dbPath: " + dir +
                                   "/db\nprocessManagement:\n fork: true\nnet:\n port: " + std::to_string(port) +
                                   "\n bindIp: 127.0.0.1\n")
                         .IsError());
        return conf;
    }

    MongoDbUtil util;
    std::string dir;
    std::vector<int> started;
};

TEST_F(ServerControl, FreePortForAddressesAndNames) {
    SilentListener busy;
    ASSERT_NE(busy.port, 0);
    for (const char* host : {"127.0.0.1", "localhost", "::1"}) {
        unsigned port = 0;
        CZuError err = util.GetUnUsedPort(host, port);
        if (err && std::string(host) == "::1") continue; // a machine without IPv6
        ASSERT_FALSE(err.IsError()) << host << ": " << err.AsString();
        EXPECT_NE(port, 0u) << host;
        EXPECT_NE(int(port), busy.port) << host;
    }
    for (const char* host : {"no-such-host.invalid", ""}) {
        unsigned port = 7;
        CZuError err = util.GetUnUsedPort(host, port);
        ASSERT_TRUE(err.IsError()) << host;
        EXPECT_EQ(err.GetErrorCode(), 1627u);
        EXPECT_NE(err.GetMessage().find("Name lookup failed"), std::string::npos) << err.AsString();
    }
    // An address this machine does not own cannot be bound.
    unsigned port = 0;
    EXPECT_TRUE(util.GetUnUsedPort("192.0.2.1", port).IsError());
}

TEST_F(ServerControl, ShutdownWhereNoServerListensSucceeds) {
    SilentListener other;
    for (int port : {FreePort("127.0.0.1"), other.port})
        EXPECT_EQ(util.ShutdownMongodServer("127.0.0.1", unsigned(port), true), 0) << port;
}

TEST_F(ServerControl, AServerThatNeverAnswersWhereExpectedFailsAfterThirtyAttempts) {
    const int serverPort = FreePort("127.0.0.1");
    std::string conf = WriteConf(serverPort);
    started.push_back(serverPort);
    // The probe looks at another port: the server runs but is never seen.
    std::string name = "rs0";
    const unsigned probed = unsigned(FreePort("127.0.0.1"));
    CZuError err =
        util.RunMethodWithoutAuth([&] { return util.StartMongoServer(name, conf, probed, "127.0.0.1", 0, false); });
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(err.GetErrorCode(), 1627u);
    EXPECT_NE(err.GetMessage().find("Failed to connect to the server after [30] attempts"), std::string::npos)
        << err.AsString();
    // The started process is left running, as documented.
    EXPECT_EQ(util.CheckMongoConnectivity("127.0.0.1", unsigned(serverPort), false), 0);
}

TEST_F(ServerControl, APortWhereSomethingElseListensFailsTheStart) {
    SilentListener other;
    ASSERT_NE(other.port, 0);
    std::string conf = WriteConf(other.port);
    std::string name = "rs0";
    CZuError err = util.RunMethodWithoutAuth(
        [&] { return util.StartMongoServer(name, conf, unsigned(other.port), "127.0.0.1", 0, false); });
    ASSERT_TRUE(err.IsError()) << "the listener was taken for the server";
    EXPECT_EQ(err.GetErrorCode(), 1627u);
    EXPECT_NE(err.GetMessage().find(conf), std::string::npos) << err.AsString();
}

} // namespace
