// Carrying a job's record views into another job: what is copied, where it
// is bound, and that nothing is half carried.
#include <gtest/gtest.h>

#include "host/ArchiveManager.h"
#include "host/Indexing.h"
#include "platform/IndexStore.h"
#include "platform/StateDb.h"
#include "tests/support/TempStateRoot.h"

namespace {

class IndexCarryForwardTest : public StateRootTest {
protected:
    void SetUp() override {
        StateRootTest::SetUp();
        snapFile = MakeArchiveFile(kSnapJob, true);
        copyFile = MakeArchiveFile(kCopyJob, false);
        AddRecord(kSnapJob, "SHARDView", "/rs0", "<rec name=\"rs0\"/>");
        AddRecord(kSnapJob, "SHARDView", "/rs1", "<rec name=\"rs1\"/>");
        AddRecord(kSnapJob, "DBView", "/rs0/db1", "<rec name=\"db1\"/>");
        AddRecord(kSnapJob, "default", "/rs0/data/a.wt", "");
    }
    static uint64_t MakeArchiveFile(int64_t job, bool snap) {
        ArchiveFileInfo f;
        f.jobId = job;
        f.marlexId = 2;
        f.isSnapshotData = snap;
        EXPECT_FALSE(ArMgrClientAPI::createArchiveFile(f).IsError());
        return f.archiveFileId;
    }
    void AddRecord(int64_t job, const std::string& view, const std::string& path, const std::string& xml) {
        IndexEntry e;
        e.jobId = job;
        e.marlexId = 2;
        e.appId = 3;
        e.archiveFileId = snapFile;
        e.view = view;
        e.path = path;
        e.metadataXml = xml;
        e.time = 1000;
        ASSERT_FALSE(IndexStore::AddEntry(e).IsError());
    }
    CIndexCarryForwardRequest Request(const std::string& view) const {
        CIndexCarryForwardRequest r;
        r.marlexId = 2;
        r.appId = 3;
        r.sourceJobId = kSnapJob;
        r.jobId = kCopyJob;
        r.viewName = view;
        r.archiveFileId = copyFile;
        return r;
    }
    static std::vector<IndexEntry> List(int64_t job, const std::string& view) {
        std::vector<IndexEntry> entries;
        EXPECT_FALSE(IndexStore::ListEntries(job, view, "/", entries).IsError());
        return entries;
    }

    static constexpr int64_t kSnapJob = 11, kCopyJob = 12;
    uint64_t snapFile = 0, copyFile = 0;
};

TEST_F(IndexCarryForwardTest, CopiesOnlyTheViewsRecordsBoundToTheCopysArchiveFile) {
    int carried = -1;
    ASSERT_FALSE(CIndexCarryForwardClient::CarryForward(Request("SHARDView"), carried).IsError());
    EXPECT_EQ(carried, 2);
    const auto copied = List(kCopyJob, "SHARDView");
    ASSERT_EQ(copied.size(), 2u);
    EXPECT_EQ(copied[0].path, "/rs0");
    EXPECT_EQ(copied[0].metadataXml, "<rec name=\"rs0\"/>");
    EXPECT_EQ(copied[0].archiveFileId, copyFile);
    EXPECT_EQ(copied[0].time, 1000); // a point-in-time browse sees the snapshot's moment
    EXPECT_TRUE(List(kCopyJob, "DBView").empty());
    EXPECT_EQ(List(kSnapJob, "SHARDView").size(), 2u); // the source keeps its own

    // Running it again (a restarted completion) replaces, never doubles.
    ASSERT_FALSE(CIndexCarryForwardClient::CarryForward(Request("SHARDView"), carried).IsError());
    EXPECT_EQ(List(kCopyJob, "SHARDView").size(), 2u);
}

TEST_F(IndexCarryForwardTest, RefusesBadRequestsAndCarriesNothing) {
    struct Case {
        const char* what;
        CIndexCarryForwardRequest request;
        uint32_t code;
    };
    CIndexCarryForwardRequest fileView = Request("default");
    CIndexCarryForwardRequest noView = Request("");
    CIndexCarryForwardRequest foreignFile = Request("SHARDView");
    foreignFile.archiveFileId = snapFile; // the snapshot job's, not the copy's
    CIndexCarryForwardRequest noSource = Request("SHARDView");
    noSource.sourceJobId = 0;
    const Case cases[] = {{"file view", fileView, ZuCode::InvalidArgument},
                          {"no view", noView, ZuCode::InvalidArgument},
                          {"archive file of another job", foreignFile, ZuCode::NotFound},
                          {"no source job", noSource, ZuCode::InvalidArgument}};
    for (const Case& c : cases) {
        int carried = -1;
        EXPECT_EQ(CIndexCarryForwardClient::CarryForward(c.request, carried).GetErrorCode(), c.code) << c.what;
        EXPECT_EQ(carried, 0) << c.what;
    }
    EXPECT_TRUE(List(kCopyJob, "SHARDView").empty());
    EXPECT_TRUE(List(kCopyJob, "default").empty());
}

TEST_F(IndexCarryForwardTest, TheCopysOriginOutlivesTheSnapshotJobsOwnEntries) {
    int carried = -1;
    ASSERT_FALSE(CIndexCarryForwardClient::CarryForward(Request("SHARDView"), carried).IsError());
    CIndexBrowseRequest shards;
    shards.viewName = "SHARDView";
    int64_t origin = 0;
    ASSERT_FALSE(CIndexBrowseClient::OriginJob(shards, kCopyJob, origin).IsError());
    EXPECT_EQ(origin, kSnapJob);

    // Deleting the snapshot drops every entry bound to its archive file: the
    // records are then the copy's alone, and only what was written down when
    // they were carried still names the job whose log backups follow them.
    StateDb* db = nullptr;
    ASSERT_FALSE(StateDb::Get(db).IsError());
    ASSERT_FALSE(db->Exec("DELETE FROM index_entries WHERE job_id = ?1", {std::to_string(kSnapJob)}).IsError());
    ASSERT_TRUE(List(kSnapJob, "SHARDView").empty());
    ASSERT_FALSE(CIndexBrowseClient::OriginJob(shards, kCopyJob, origin).IsError());
    EXPECT_EQ(origin, kSnapJob);

    // A copy of the copy names the snapshot job too, not the copy it was made from.
    constexpr int64_t kSecondCopy = 13;
    CIndexCarryForwardRequest again = Request("SHARDView");
    again.sourceJobId = kCopyJob;
    again.jobId = kSecondCopy;
    again.archiveFileId = MakeArchiveFile(kSecondCopy, false);
    ASSERT_FALSE(CIndexCarryForwardClient::CarryForward(again, carried).IsError());
    EXPECT_EQ(carried, 2);
    ASSERT_FALSE(CIndexBrowseClient::OriginJob(shards, kSecondCopy, origin).IsError());
    EXPECT_EQ(origin, kSnapJob);

    // The origin is per view: a view never carried is the copy's own.
    CIndexBrowseRequest files;
    files.viewName = "default";
    ASSERT_FALSE(CIndexBrowseClient::OriginJob(files, kCopyJob, origin).IsError());
    EXPECT_EQ(origin, kCopyJob);
}

TEST_F(IndexCarryForwardTest, ACarryThatFailsHalfWayLeavesNeitherRecordsNorAnOrigin) {
    std::vector<IndexEntry> entries = List(kSnapJob, "SHARDView");
    ASSERT_EQ(entries.size(), 2u);
    for (IndexEntry& e : entries) e.jobId = kCopyJob;
    // The second claims bytes on media without saying where: refused, after
    // the first was written.
    entries[1].archiveFileType = "TAPE";
    entries[1].size = 10;
    EXPECT_TRUE(IndexStore::CarryEntries(kSnapJob, kCopyJob, "SHARDView", entries).IsError());
    EXPECT_TRUE(List(kCopyJob, "SHARDView").empty());
    CIndexBrowseRequest shards;
    shards.viewName = "SHARDView";
    int64_t origin = 0;
    ASSERT_FALSE(CIndexBrowseClient::OriginJob(shards, kCopyJob, origin).IsError());
    EXPECT_EQ(origin, kCopyJob);

    // Entries of another job are refused before anything is written.
    EXPECT_EQ(IndexStore::CarryEntries(kSnapJob, kCopyJob, "SHARDView", List(kSnapJob, "SHARDView")).GetErrorCode(),
              uint32_t(ZuCode::InvalidArgument));
    EXPECT_TRUE(List(kCopyJob, "SHARDView").empty());
}

} // namespace
