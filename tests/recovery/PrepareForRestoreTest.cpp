// Preparing a node for an in-place restore, launched as the restore
// coordinator launches it, with members that listen on their own addresses
// only: the servers are stopped where they listen, and a data directory is
// emptied only once nothing answers there and nobody holds its lock. A
// member that does not stop fails the step and leaves every directory as it was.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include "host/Entities.h"
#include "host/NameValueMessage.h"
#include "host/Network.h"
#include "host/Platform.h"
#include "recovery/ServerStopProbes.h"
#include "tests/snapbackup/EndToEndSupport.h"
#include "topology/MongoDBConfig.h"

using namespace MongoDbKax;
using namespace MongoDbKax::testing;

namespace {

// Every file under `dir` with its bytes, for a byte-for-byte comparison.
std::map<std::string, std::string> Tree(const std::string& dir) {
    std::map<std::string, std::string> files;
    const CommandResult r = Sh("cd " + Q(dir) + " && find . -type f | sort");
    std::istringstream lines(r.out);
    for (std::string name; std::getline(lines, name);) {
        std::string bytes;
        FXFile::ReadAll(dir + "/" + name, bytes);
        files[name] = bytes;
    }
    return files;
}

// A process that has ended but was not yet collected by its parent counts as gone.
bool Running(pid_t pid) {
    std::string stat;
    if (FXFile::ReadAll("/proc/" + std::to_string(pid) + "/stat", stat).IsError()) return false;
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// A TCP listener at an address of our choosing that is not a MongoDB server.
class SilentListener {
public:
    SilentListener(const std::string& ip, int port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(uint16_t(port));
        ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
        listening = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 16) == 0;
    }
    ~SilentListener() { ::close(fd); }
    int fd = -1;
    bool listening = false;
};

// Another process holding `lockFile` the way a server holds its data directory.
class LockHolder {
public:
    explicit LockHolder(const std::string& lockFile) {
        const std::string script = "import fcntl, time\nf = open(" + nlohmann::json(lockFile).dump() +
                                   ", 'a')\nfcntl.flock(f, fcntl.LOCK_EX)\ntime.sleep(600)\n";
        pid = ::fork();
        if (pid == 0) {
            ::execl("/usr/bin/python3", "python3", "-c", script.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~LockHolder() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    pid_t pid = -1;
};

class PrepareForRestore : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(root.Kaxrun("init").status, 0);
        // A member that will not stop is given up on quickly.
        ASSERT_EQ(root.Kaxrun("setting set Kestrix nMongoDbShutdownWaitInSec 3").status, 0);
        ASSERT_EQ(root.Kaxrun("client register node --host 127.0.0.243").status, 0);
        root.Use();
        ::setenv("KAX_BIN", kBuildDir.c_str(), 1);
        ASSERT_FALSE(TWPI_PlatformBase::InitProcess("prepare-for-restore").IsError());
        TWClient c;
        ASSERT_FALSE(TWClient::ByName("node", c).IsError());
        clientId = int64_t(c.id);
        cluster.clusterType = App::MongoClusterType::ReplicaSet;
    }

    void AddMember(const std::string& ip, int port, const std::string& dbPath) {
        App::MongoDBServer s;
        App::ClientEntity owner;
        owner.clientId = clientId;
        owner.clientName = "node";
        s.clientEntity = owner;
        s.hostName = ip;
        s.port = port;
        s.dbPath = dbPath;
        s.serverType = App::MongoServerType::DataMember;
        s.replicaSetName = "rs0";
        cluster.serverList.push_back(s);
    }

    // Adds the members of a running kit set, which listen on their own addresses only.
    nlohmann::json StartSet(const std::string& kwargs) {
        const auto set = kit.StartSet(root.base + "/rs", kwargs);
        EXPECT_TRUE(set.is_object()) << kit.error;
        if (!set.is_object()) return set;
        for (const auto& m : set["members"]) {
            EXPECT_NE(m["ip"], "127.0.0.1");
            AddMember(m["ip"], m["port"], m["dbpath"]);
        }
        return set;
    }

    // The status the utility process answers the prepare step with.
    std::string Prepare() {
        CTwNetwork network;
        CTwRemoteCommandRequest command;
        command.argumentLine =
            "-runprepareforrestore -inplace -instid 1 -appid 1 -mxid 2 -clientid " + std::to_string(clientId);
        bool timedOut = false;
        if (network.Attach_RemoteCommand("node", command, timedOut, 30)) return "no launch";
        CNMessageBase tree, reply;
        cluster.Serialize(tree);
        if (network.SendXMLMessage(tree, timedOut, 30)) return "not sent";
        if (network.ReceiveXMLMessage(reply, timedOut, 600)) return "no reply";
        std::string name, value;
        EXPECT_TRUE(App::ReadNameValueMessage(reply, name, value)) << reply.ToXml();
        EXPECT_EQ(name, "Status");
        return value;
    }

    KaxrunRoot root;
    KitDeployment kit;
    App::MongoDBConfig cluster;
    int64_t clientId = 0;
};

TEST_F(PrepareForRestore, RunningMembersOnTheirOwnAddressesStopBeforeTheirDirectoriesAreEmptied) {
    const auto set = StartSet("members=2, ip_base=243, set_name='rs0'");
    ASSERT_TRUE(set.is_object());
    for (const auto& m : set["members"]) {
        std::string detail;
        // The lock probe sees the kit's running mongod, and no one answers on loopback.
        ASSERT_EQ(ProbeDataDirLock(m["dbpath"], detail), DirLockState::Held) << detail;
        EXPECT_EQ(ProbeListener("127.0.0.1", m["port"], detail), ListenerState::Nothing) << detail;
        EXPECT_EQ(ProbeListener(m["ip"], m["port"], detail), ListenerState::Answers) << detail;
    }

    EXPECT_EQ(Prepare(), "SUCCESS");
    for (const auto& m : set["members"]) {
        std::string detail;
        EXPECT_EQ(ProbeListener(m["ip"], m["port"], detail), ListenerState::Nothing) << detail;
        EXPECT_FALSE(Running(m["pid"].get<int>())) << "member process still there: " << m["host"];
        const auto left = Tree(m["dbpath"]);
        EXPECT_TRUE(left.empty()) << m["dbpath"] << " keeps " << left.size() << " files, first "
                                  << (left.empty() ? "" : left.begin()->first);
    }
}

TEST_F(PrepareForRestore, AMemberThatDoesNotStopFailsTheStepWithEveryDirectoryIntact) {
    const auto set = StartSet("members=1, ip_base=246, set_name='rs0'");
    ASSERT_TRUE(set.is_object());
    const std::string runningDir = set["members"][0]["dbpath"];
    const std::string ip = "127.0.0.249";
    const int port = KitDeployment::FreePort(ip);
    // The stuck member's directory: what a stopped mongod leaves behind.
    const std::string stuckDir = root.base + "/stuck";
    CZuDirectory::Create(stuckDir + "/shop");
    ASSERT_FALSE(FXFile::WriteAll(stuckDir + "/storage.bson", std::string("\x05\0\0\0\0", 5)).IsError());
    ASSERT_FALSE(FXFile::WriteAll(stuckDir + "/shop/orders.kcol", "orders").IsError());
    ASSERT_FALSE(FXFile::WriteAll(stuckDir + "/mongod.lock", "4242\n").IsError());
    AddMember(ip, port, stuckDir);

    struct Case {
        const char* fault;
        bool listen, holdLock;
        const char* named;
    };
    const Case cases[] = {
        {"another program listens on the member's port", true, false, "cannot be asked to stop"},
        {"a process holds the data directory's lock", false, true, "mongod.lock] is locked"},
    };
    const auto before = Tree(stuckDir);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        std::unique_ptr<SilentListener> listener;
        std::unique_ptr<LockHolder> holder;
        if (c.listen) {
            listener = std::make_unique<SilentListener>(ip, port);
            ASSERT_TRUE(listener->listening);
        }
        if (c.holdLock) {
            holder = std::make_unique<LockHolder>(stuckDir + "/mongod.lock");
            std::string detail;
            ASSERT_TRUE(WaitFor(10, [&] { return ProbeDataDirLock(stuckDir, detail) == DirLockState::Held; }));
        }
        const std::string status = Prepare();
        EXPECT_NE(status, "SUCCESS");
        EXPECT_NE(status.find(ip + ":" + std::to_string(port)), std::string::npos) << status;
        EXPECT_NE(status.find(stuckDir), std::string::npos) << status;
        EXPECT_NE(status.find(c.named), std::string::npos) << status;
        EXPECT_EQ(Tree(stuckDir), before);
        // The member that did stop keeps its data too: the step deletes all or nothing.
        EXPECT_TRUE(FXFile::Exists(runningDir + "/storage.bson"));
        EXPECT_TRUE(FXFile::Exists(runningDir + "/local"));
    }
}

TEST_F(PrepareForRestore, ProbesOfAStoppedServer) {
    const std::string ip = "127.0.0.250";
    const int port = KitDeployment::FreePort(ip);
    std::string detail;
    EXPECT_EQ(ProbeListener(ip, port, detail), ListenerState::Nothing) << detail;
    EXPECT_EQ(ProbeListener("no-such-host.invalid", port, detail), ListenerState::Unknown) << detail;
    EXPECT_EQ(ProbeListener("", port, detail), ListenerState::Unknown) << detail;
    {
        SilentListener other(ip, port);
        ASSERT_TRUE(other.listening);
        EXPECT_EQ(ProbeListener(ip, port, detail), ListenerState::Answers) << detail;
        EXPECT_EQ(ProbeListener("127.0.0.1", port, detail), ListenerState::Nothing) << detail;
    }

    const std::string dir = root.base + "/data";
    EXPECT_EQ(ProbeDataDirLock(dir, detail), DirLockState::Free) << "a missing directory: " << detail;
    EXPECT_EQ(ProbeDataDirLock("", detail), DirLockState::Unknown) << detail;
    // A file named as the data directory holds no lock; its removal fails later, by name.
    ASSERT_FALSE(FXFile::WriteAll(root.base + "/a-file", "keep me").IsError());
    EXPECT_EQ(ProbeDataDirLock(root.base + "/a-file", detail), DirLockState::Free) << detail;
    CZuDirectory::Create(dir);
    EXPECT_EQ(ProbeDataDirLock(dir, detail), DirLockState::Free) << "no lock file: " << detail;
    // A pid left in the file by a server that died is no hold on the directory.
    ASSERT_FALSE(FXFile::WriteAll(dir + "/mongod.lock", "4242\n").IsError());
    EXPECT_EQ(ProbeDataDirLock(dir, detail), DirLockState::Free) << "stale pid: " << detail;
    {
        LockHolder holder(dir + "/mongod.lock");
        ASSERT_TRUE(WaitFor(10, [&] { return ProbeDataDirLock(dir, detail) == DirLockState::Held; }));
        EXPECT_NE(detail.find("4242"), std::string::npos) << detail;
    }
    EXPECT_EQ(ProbeDataDirLock(dir, detail), DirLockState::Free) << "the holder ended: " << detail;
    std::string bytes;
    FXFile::ReadAll(dir + "/mongod.lock", bytes);
    EXPECT_EQ(bytes, "4242\n") << "probing never changes the lock file";
}

} // namespace
