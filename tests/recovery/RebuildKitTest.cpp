// A member rebuilt from data files copied while its source member was
// fsync-locked, against the test kit: it comes up as the primary of a new
// one-member set holding the source's data.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "access/MongoDbConnection.h"
#include "access/MongoDbUtil.h"
#include "host/Files.h"
#include "platform/Settings.h"
#include "tests/access/KitSupport.h"
#include "tests/support/TempStateRoot.h"

using namespace MongoDbKax;
using namespace MongoDbKax::testing;

namespace {

class RebuildKit : public StateRootTest {
protected:
    void TearDown() override {
        // Port stays 0 until the rebuilt server's port is chosen, so a test that fails earlier has
        // no server to shut down here.
        if (port) util.ShutdownMongodServer("127.0.0.1", unsigned(port), true);
    }
    MongoDbUtil util;
    int port = 0;
};

TEST_F(RebuildKit, LockedCopyStartsAsPrimaryOfANewSetWithTheSourceData) {
    // Sets the interval between connection attempts used while the rebuilt server is waited for.
    ASSERT_FALSE(TWSettings::Set("Kestrix", "nMongoDbRecoveryConnectionAttemptInterval", "500").IsError());
    const std::string copy = MakeTempDir("rebuild-copy");
    {
        // The source set lives only inside this block, so it is gone before the copied files are
        // started as a new server.
        KitReplicaSet source("--members 1 --ip-base 61");
        ASSERT_TRUE(source.error.empty()) << source.error;
        MongoDbConnection c;
        ASSERT_FALSE(c.Connect(source.primary.ip, source.primary.port, "", ""));
        std::string reply;
        ASSERT_FALSE(c.RunCommand(
            "shop", "{\"insert\":\"items\",\"documents\":[{\"_id\":1,\"n\":\"a\"},{\"_id\":2,\"n\":\"b\"}]}", false,
            reply))
            << c.GetLastErrorMsg();
        // The fsync lock flushes the source's data to disk and holds writes off, so the copy below
        // sees a consistent set of files until fsyncUnlock releases it.
        ASSERT_FALSE(c.RunAdminCommand("{\"fsync\":1,\"lock\":true}", false, reply)) << c.GetLastErrorMsg();
        std::string out;
        // Copying "member0/." brings the directory's contents, hidden files included, into the
        // copy directory rather than a nested member0 directory.
        ASSERT_EQ(RunShell("cp -a " + QuoteForShell(source.dir + "/rs/member0") + "/. " + QuoteForShell(copy), out), 0)
            << out;
        c.RunAdminCommand("{\"fsyncUnlock\":1}", false, reply);
    }
    // A leftover configuration in the copy that names port 1 and set rs0; the checks below expect
    // the server to come up as newrs on the chosen port, so the values in contents decide both.
    ASSERT_FALSE(FXFile::WriteAll(copy + "/tw_mongod_bkp.conf", "net:\n  port: 1\nreplication:\n  replSetName: rs0\n")
                     .IsError());
    port = FreePort("127.0.0.1");
    util.SetBinPath(KitBin());
    MongoDbConfFileContents_t contents;
    contents.port = uint32_t(port);
    contents.dbPath = copy;
    contents.repSetName = "newrs";
    contents.bindHost = "127.0.0.1";
    // Metadata takes the form set/host:port, here the one member of newrs.
    contents.metadata = "newrs/127.0.0.1:" + std::to_string(port);
    CZuError err = util.RunMethodWithoutAuth([&] { return util.InitializeRepSet(contents); });
    ASSERT_FALSE(err.IsError()) << err.AsString();

    MongoDbConnection c;
    ASSERT_FALSE(c.Connect("127.0.0.1", port, "", ""));
    std::string reply;
    ASSERT_FALSE(c.RunAdminCommand("{\"replSetGetConfig\":1}", false, reply)) << c.GetLastErrorMsg();
    const auto config = nlohmann::json::parse(reply)["config"];
    EXPECT_EQ(config["_id"], "newrs");
    ASSERT_EQ(config["members"].size(), 1u);
    EXPECT_EQ(config["members"][0]["host"], "127.0.0.1:" + std::to_string(port));
    // The rebuilt member is expected with priority 999.
    EXPECT_EQ(config["members"][0]["priority"], 999);
    std::vector<std::string> docs;
    // Waits at most 50 times 100 ms, about five seconds, for the member to report itself writable
    // primary; docs stays empty inside the loop, so only the count or the break ends it.
    for (int i = 0; i < 50 && docs.empty(); ++i) {
        ASSERT_FALSE(c.RunAdminCommand("{\"hello\":1}", false, reply));
        if (nlohmann::json::parse(reply).value("isWritablePrimary", false)) break;
        ::usleep(100000);
    }
    // Sorted by _id, so docs[1] is the document with _id 2, whose n is "b".
    ASSERT_FALSE(c.getDocumentsFromCollection("shop", "items", docs, "", "{\"sort\":{\"_id\":1}}"));
    ASSERT_EQ(docs.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(docs[1])["n"], "b");
    CZuDirectory::RemoveTree(copy);
}

} // namespace
