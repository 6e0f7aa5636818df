// A kit mongod started as another Unix user: owner and environment of the
// process, no password anywhere in its command line or environment, and no
// finished start left behind as a zombie.
#include <gtest/gtest.h>
#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>

#include "access/MongoDbUtil.h"
#include "host/Files.h"
#include "tests/access/KitSupport.h"
#include "tests/support/TempStateRoot.h"

using namespace MongoDbKax;
using namespace MongoDbKax::testing;

namespace {

// Children of this process that ended and were never collected.
std::vector<int> ZombieChildren() {
    std::vector<int> zombies;
    DIR* proc = ::opendir("/proc");
    if (!proc) return zombies;
    while (dirent* e = ::readdir(proc)) {
        const int pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::string stat;
        FXFile::ReadAll("/proc/" + std::string(e->d_name) + "/stat", stat);
        const size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 4 >= stat.size()) continue;
        const char state = stat[close + 2];
        const int parent = std::atoi(stat.c_str() + close + 4);
        if (parent == int(::getpid()) && state == 'Z') zombies.push_back(pid);
    }
    ::closedir(proc);
    return zombies;
}

class ChildProcess : public StateRootTest {
protected:
    void SetUp() override {
        std::string out;
        if (::getpwnam("kaxrecov") == nullptr) {
            ASSERT_EQ(RunShell("useradd --system --no-create-home kaxrecov", out), 0) << out;
        }
        dir = MakeTempDir("asuser");
        ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
        port = FreePort("127.0.0.1");
        // The other user may not enter the tree the kit was built in (a clone
        // in a home directory is owner-only): it runs a copy it can read.
        const std::string kit = dir + "/kit";
        ASSERT_EQ(RunShell("mkdir -p " + FXString::ShellQuote(kit) + " && cp -rL " + FXString::ShellQuote(KitBin()) +
                               " " + FXString::ShellQuote(std::string(TEST_SOURCE_DIR) + "/testkit/mongokit") + " " +
                               FXString::ShellQuote(kit) + " && chmod -R a+rX " + FXString::ShellQuote(kit),
                           out),
                  0)
            << out;
        util.SetBinPath(kit + "/bin");
    }
    // The server goes on every path, also when an assertion ended the test.
    void TearDown() override {
        util.SetDbCredentials("", "");
        if (util.ShutdownMongodServer("127.0.0.1", unsigned(port), true) != 0) {
            const int pid = ServerPid();
            if (pid > 0) ::kill(pid, SIGKILL);
        }
        CZuDirectory::RemoveTree(dir);
    }
    int ServerPid() const {
        std::string pid;
        FXFile::ReadAll(dir + "/mongod.lock", pid);
        return std::atoi(pid.c_str());
    }
    std::string ServerCommand() const {
        return "mongod --dbpath " + dir + " --port " + std::to_string(port) + " --bind_ip 127.0.0.1 --fork --logpath " +
               dir + "/m.log";
    }

    MongoDbUtil util;
    std::string dir;
    int port = 0;
};

TEST_F(ChildProcess, StartsAKitMongodAsAnotherUserWithOnlyTheLibraryPath) {
    const passwd* user = ::getpwnam("kaxrecov");
    ASSERT_NE(user, nullptr);
    util.SetDbCredentials("admin", "S3cret-never-shown");
    ASSERT_EQ(util.StartMongoServerAsUser(ServerCommand(), "kaxrecov"), 0);
    // The kit server runs without access control; the credentials only have
    // to stay out of the child.
    CZuError up = util.RunMethodWithoutAuth([&] {
        return util.WaitForServerState([&] { return util.CheckMongoConnectivity("127.0.0.1", port, false) == 0; })
                   ? CZuError()
                   : FXErrorUtil::ErrorWin32(FXLOC, 1627, "not up");
    });
    ASSERT_FALSE(up.IsError());
    EXPECT_TRUE(ZombieChildren().empty()) << "the forking start was not collected";
    const std::string proc = "/proc/" + std::to_string(ServerPid());
    struct stat info;
    ASSERT_EQ(::stat(proc.c_str(), &info), 0) << ServerPid();
    EXPECT_EQ(info.st_uid, user->pw_uid);
    std::string environ, cmdline;
    FXFile::ReadAll(proc + "/environ", environ);
    FXFile::ReadAll(proc + "/cmdline", cmdline);
    EXPECT_EQ(environ.find("S3cret"), std::string::npos);
    EXPECT_EQ(cmdline.find("S3cret"), std::string::npos);
    EXPECT_NE(environ.find("LD_LIBRARY_PATH=/lib64:/lib:/usr/lib:/usr/lib64"), std::string::npos);
    util.SetDbCredentials("", "");
    EXPECT_EQ(util.ShutdownMongodServer("127.0.0.1", unsigned(port), true), 0);
    EXPECT_EQ(util.CheckMongoConnectivity("127.0.0.1", port, false), -1);
}

// A start whose program cannot run (no such binary) still returns, and its
// failed child is collected rather than left as a zombie.
TEST_F(ChildProcess, AFailedExecIsCollected) {
    util.SetBinPath(dir + "/no-such-bin");
    EXPECT_EQ(util.StartMongoServerAsUser(ServerCommand(), "kaxrecov"), 0);
    EXPECT_TRUE(ZombieChildren().empty());
    EXPECT_EQ(util.CheckMongoConnectivity("127.0.0.1", port, false), -1);
}

} // namespace
