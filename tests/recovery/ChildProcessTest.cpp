// A kit mongod started as another Unix user: owner and environment of the
// process, and no password anywhere in its command line or environment.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include "access/MongoDbUtil.h"
#include "host/Files.h"
#include "tests/access/KitSupport.h"
#include "tests/support/TempStateRoot.h"

using namespace MongoDbKax;
using namespace MongoDbKax::testing;

TEST(ChildProcess, StartsAKitMongodAsAnotherUserWithOnlyTheLibraryPath) {
    TempStateRoot root;
    std::string out;
    if (::getpwnam("kaxrecov") == nullptr)
        ASSERT_EQ(RunShell("useradd --system --no-create-home kaxrecov", out), 0) << out;
    const passwd* user = ::getpwnam("kaxrecov");
    ASSERT_NE(user, nullptr);
    const std::string dir = MakeTempDir("asuser");
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    const int port = FreePort("127.0.0.1");
    MongoDbUtil util;
    util.SetBinPath(KitBin());
    util.SetDbCredentials("admin", "S3cret-never-shown");
    ASSERT_EQ(util.StartMongoServerAsUser("mongod --dbpath " + dir + " --port " + std::to_string(port) +
                                              " --bind_ip 127.0.0.1 --fork --logpath " + dir + "/m.log",
                                          "kaxrecov"),
              0);
    // The kit server runs without access control; the credentials only have
    // to stay out of the child.
    CZuError up = util.RunMethodWithoutAuth([&] {
        return util.WaitForServerState([&] { return util.CheckMongoConnectivity("127.0.0.1", port, false) == 0; })
                   ? CZuError()
                   : FXErrorUtil::ErrorWin32(FXLOC, 1627, "not up");
    });
    ASSERT_FALSE(up.IsError());
    std::string pid;
    FXFile::ReadAll(dir + "/mongod.lock", pid);
    const std::string proc = "/proc/" + std::to_string(std::atoi(pid.c_str()));
    struct stat info;
    ASSERT_EQ(::stat(proc.c_str(), &info), 0) << pid;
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
    CZuDirectory::RemoveTree(dir);
}
