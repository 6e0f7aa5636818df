// The data mover's share: what a share presents for a time window (copies of
// the snapshot backup's files and the oplog dumps up to the window's end),
// that it never exposes the stored files themselves, and the agent's mount of
// it, which umount undoes and which keeps the share from being deleted.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include "host/ArchiveManager.h"
#include "host/Files.h"
#include "host/MediaStore.h"
#include "host/QuorixConfigClient.h"
#include "platform/ChildProcess.h"
#include "platform/IndexStore.h"
#include "tests/support/TempStateRoot.h"

namespace {

class QuorixShareTest : public StateRootTest {
protected:
    void SetUp() override {
        StateRootTest::SetUp();
        // Snapshot job 11 (rs0 data file on the snapshot store), log jobs
        // 12, 13 and 14 ending at 2000, 3000 and 4000, each with one dump.
        snapFile = root.File("snapstore/afile_1/collection-1.wt");
        ASSERT_FALSE(CZuDirectory::Create(FXPath::Parent(snapFile)));
        ASSERT_FALSE(FXFile::WriteAll(snapFile, "snapshot bytes", 0600));
        Add(11, "SHARDView", "/rs0", "", "<message tag=\"Rec\"/>", 1000);
        Add(11, "default", "/rs0/data/db/collection-1.wt", snapFile, "", 1000);
        for (int64_t job : {12, 13, 14}) {
            MediaLocation where;
            const std::string bytes = "dump of job " + std::to_string(job);
            ASSERT_FALSE(MediaStore::AppendBytes(uint64_t(job), bytes.data(), bytes.size(), where));
            IndexEntry e =
                Entry(job, "default", "/rs0/~Incremental~/LogFiles/stage/local/oplog_" + std::to_string(job) + ".bson",
                      "", "", (job - 10) * 1000);
            e.media = where;
            e.archiveFileType = "TAPE";
            ASSERT_FALSE(IndexStore::AddEntry(e));
        }
    }
    IndexEntry Entry(int64_t job, const std::string& view, const std::string& path, const std::string& source,
                     const std::string& xml, int64_t time) {
        IndexEntry e;
        e.jobId = job;
        e.marlexId = 2;
        e.appId = 3;
        e.archiveFileId = uint64_t(job);
        e.view = view;
        e.path = path;
        e.sourcePath = source;
        e.metadataXml = xml;
        e.time = time;
        return e;
    }
    void Add(int64_t job, const std::string& view, const std::string& path, const std::string& source,
             const std::string& xml, int64_t time) {
        ASSERT_FALSE(IndexStore::AddEntry(Entry(job, view, path, source, xml, time)));
    }
    App::SetQUORIXSharePropsReq Request(const std::string& name, int64_t toTime) {
        App::SetQUORIXSharePropsReq r;
        r.marlexId = 2;
        r.appId = 3;
        r.toTime = toTime;
        r.shareInfo.shareName = name;
        return r;
    }
    std::string snapFile;
};

TEST_F(QuorixShareTest, PresentsCopiesOfTheSnapshotAndTheDumpsUpToTheWindowsEnd) {
    Quorix::QuorixConfigClient client("mover", 50, nullptr, 0);
    ASSERT_FALSE(client.StartQuorixServer());
    App::SetQUORIXSharePropsResp reply;
    CZuError made = client.CreateQuorixNetworkShare(Request("share50", 2500), reply);
    ASSERT_FALSE(made) << made.AsString();
    ASSERT_NE(reply.shareId, 0u);
    EXPECT_EQ(reply.snapshotJobId, 11);
    const std::string dir = FXPath::Join(Quorix::QuorixConfigClient::ExportRoot(), "share50");
    std::string text;
    ASSERT_FALSE(FXFile::ReadAll(dir + "/rs0/data/db/collection-1.wt", text));
    EXPECT_EQ(text, "snapshot bytes");
    const std::string dumps = dir + "/rs0/~Incremental~/LogFiles/stage/local/";
    // Job 13 ends after 2500 and holds the operations just before it; job 14 is past the window.
    EXPECT_TRUE(FXFile::Exists(dumps + "oplog_12.bson"));
    ASSERT_FALSE(FXFile::ReadAll(dumps + "oplog_13.bson", text));
    EXPECT_EQ(text, "dump of job 13");
    EXPECT_FALSE(FXFile::Exists(dumps + "oplog_14.bson"));

    // A server writing to the share's files never touches the stored snapshot copy.
    ASSERT_FALSE(FXFile::WriteAll(dir + "/rs0/data/db/collection-1.wt", "changed by a server", 0600));
    ASSERT_FALSE(FXFile::ReadAll(snapFile, text));
    EXPECT_EQ(text, "snapshot bytes");

    ASSERT_FALSE(client.DeleteQuorixNetworkShare(reply.shareId));
    EXPECT_FALSE(FXFile::Exists(dir));
    EXPECT_EQ(client.DeleteQuorixNetworkShare(reply.shareId).GetErrorCode(), 1168u);
}

TEST_F(QuorixShareTest, PresentsAFileACopyStoredInExtentsWholeAndRefusesOneWithAnExtentMissing) {
    // A backup copy (job 20) of snapshot job 11 carries the replica set
    // record and holds the data file as two extents on media; the snapshot's
    // own file is gone, so the share takes the copy's.
    Add(20, "SHARDView", "/rs0", "", "<message tag=\"Rec\"/>", 1000);
    const std::string source = root.File("big.wt");
    const std::string bytes = std::string(5000, 'x') + std::string(3000, 'y');
    ASSERT_FALSE(FXFile::WriteAll(source, bytes));
    std::vector<IndexEntry> extents;
    for (int64_t offset : {0, 5000}) {
        IndexEntry e = Entry(20, "default", "/rs0/data/db/collection-1.wt", "", "", 1000);
        e.size = int64_t(bytes.size());
        e.extentOffset = offset;
        ASSERT_FALSE(MediaStore::AppendFileRange(20, source, offset, offset ? 3000 : 5000, e.media));
        ASSERT_FALSE(IndexStore::AddEntry(e));
    }
    ASSERT_FALSE(FXFile::Delete(snapFile));
    Quorix::QuorixConfigClient client("mover", 70, nullptr, 0);
    App::SetQUORIXSharePropsResp reply;
    CZuError made = client.CreateQuorixNetworkShare(Request("share70", 2500), reply);
    ASSERT_FALSE(made) << made.AsString();
    EXPECT_EQ(reply.snapshotJobId, 11) << "the log backups that count follow the snapshot job";
    std::string text;
    ASSERT_FALSE(FXFile::ReadAll(
        FXPath::Join(Quorix::QuorixConfigClient::ExportRoot(), "share70") + "/rs0/data/db/collection-1.wt", text));
    EXPECT_TRUE(text == bytes) << text.size() << " bytes";
    ASSERT_FALSE(client.DeleteQuorixNetworkShare(reply.shareId));

    // The second extent's row lost: the share is refused, not made with half a file.
    StateDb* db = nullptr;
    ASSERT_FALSE(StateDb::Get(db));
    ASSERT_FALSE(db->Exec("DELETE FROM index_extents WHERE job_id = 20 AND extent_offset = 5000", {}));
    App::SetQUORIXSharePropsResp refused;
    EXPECT_EQ(client.CreateQuorixNetworkShare(Request("share71", 2500), refused).GetErrorCode(), 13u);
    EXPECT_FALSE(FXFile::Exists(FXPath::Join(Quorix::QuorixConfigClient::ExportRoot(), "share71")));
}

TEST_F(QuorixShareTest, RefusesBadRequestsAndLeavesNothingBehind) {
    Quorix::QuorixConfigClient client("mover", 50, nullptr, 0);
    App::SetQUORIXSharePropsResp reply;
    EXPECT_EQ(client.CreateQuorixNetworkShare(Request("../escape", 0), reply).GetErrorCode(), 22u);
    EXPECT_EQ(client.CreateQuorixNetworkShare(Request("share51", 500), reply).GetErrorCode(), 1168u)
        << "no snapshot backup before 500";
    // Stored bytes that are gone: the share is not half made.
    ASSERT_FALSE(FXFile::Delete(snapFile));
    EXPECT_TRUE(client.CreateQuorixNetworkShare(Request("share52", 0), reply).IsError());
    EXPECT_EQ(reply.shareId, 0u);
    std::vector<std::string> left;
    CZuDirectory::List(Quorix::QuorixConfigClient::ExportRoot(), left);
    EXPECT_TRUE(left.empty());
    std::vector<std::string> ids;
    CZuDirectory::List(root.File("quorix/ids"), ids);
    EXPECT_TRUE(ids.empty());
}

TEST_F(QuorixShareTest, AgentMountBindsTheShareAndUmountUndoesIt) {
    const std::string wrapper = std::string(TEST_SOURCE_DIR) + "/platform/agentbin/mount";
    Quorix::QuorixConfigClient client("mover", 60, nullptr, 0);
    App::SetQUORIXSharePropsResp reply;
    ASSERT_FALSE(client.CreateQuorixNetworkShare(Request("share60", 0), reply));
    const std::string mountDir = root.File("mnt dir/share" + std::to_string(reply.shareId));
    ASSERT_FALSE(CZuDirectory::Create(mountDir));
    auto run = [&](const std::string& args) {
        return system(
            ("KAX_ROOT=" + FXString::ShellQuote(root.path) + " " + wrapper + " " + args + " 2>/dev/null").c_str());
    };
    EXPECT_NE(run("-t nfs mover:/share61 " + FXString::ShellQuote(mountDir)), 0) << "no such share";
    EXPECT_NE(run("-t nfs mover:/../quorix " + FXString::ShellQuote(mountDir)), 0);
    ASSERT_EQ(run("-t nfs \"mover:/share60\" " + FXString::ShellQuote(mountDir) + " -o nolock,noatime,bg"), 0);
    std::string text;
    EXPECT_FALSE(FXFile::ReadAll(mountDir + "/rs0/data/db/collection-1.wt", text));
    EXPECT_EQ(text, "snapshot bytes");
    // A mounted share keeps its files.
    EXPECT_EQ(client.DeleteQuorixNetworkShare(reply.shareId).GetErrorCode(), 16u);
    EXPECT_TRUE(FXFile::Exists(mountDir + "/rs0/data/db/collection-1.wt"));
    ASSERT_EQ(umount(mountDir.c_str()), 0);
    EXPECT_FALSE(FXFile::Exists(mountDir + "/rs0"));
    EXPECT_FALSE(client.DeleteQuorixNetworkShare(reply.shareId));
}

} // namespace
