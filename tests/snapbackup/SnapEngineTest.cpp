// The snapshot engine: what a copy holds, how snapshots are recorded, found,
// mounted and deleted, and that a failed or stopped copy leaves nothing.
#include <sys/socket.h>
#include <sys/un.h>

#include "host/ArchiveManager.h"
#include "host/SnapshotEngine.h"
#include "platform/IndexStore.h"
#include "tests/snapbackup/SnapNodeSupport.h"

namespace MongoDbKax::testing {
namespace {

// Each test starts with a volume directory that already holds a sub directory.
class SnapEngineTest : public SnapNodeTest {
protected:
    void SetUp() override {
        SnapNodeTest::SetUp();
        volume = root.File("volume");
        ASSERT_FALSE(CZuDirectory::Create(volume + "/sub").IsError());
    }

    // Zero for client or job means the fixture's own; the snapshot is expected to be created
    // without error.
    VolumeSnapshot Snapshot(const std::string& path, int attempt = 1, uint64_t client = 0, int64_t job = 0) {
        VolumeSnapshot s;
        s.jobId = job ? job : jobId;
        s.attempt = attempt;
        s.marlexId = kMarlexId;
        s.srcClientId = client ? client : clientId;
        s.srcPath = path;
        CZuError err = SnapshotEngine::CreateSnapshot(s);
        EXPECT_FALSE(err.IsError()) << err.AsString();
        return s;
    }

    std::vector<VolumeSnapshot> Query(VolumeSnapQuery q) {
        std::vector<VolumeSnapshot> found;
        CZuError err = SnapshotEngine::GetVolumeSnapshots(q, found);
        EXPECT_FALSE(err.IsError()) << err.AsString();
        return found;
    }

    // Lists the names directly under the store root, which must stay empty after failed or stopped
    // copies.
    std::vector<std::string> StoreEntries() {
        std::vector<std::string> names;
        CZuDirectory::List(SnapshotEngine::GetStoreRoot(), names);
        return names;
    }

    std::string volume;
};

TEST_F(SnapEngineTest, CopyKeepsContentModesAndLinksAndLeavesOutSocketsAndPipes) {
    WriteFile(volume + "/a.wt", "collection bytes");
    ::chmod((volume + "/a.wt").c_str(), 0640);
    // 3 * 1024 * 1024 is 3145728 bytes, large enough to check that big files are copied whole.
    WriteFile(volume + "/sub/b.wt", std::string(3 * 1024 * 1024, 'x'));
    ASSERT_EQ(::symlink("a.wt", (volume + "/relative").c_str()), 0);
    ASSERT_EQ(::symlink("/elsewhere/journal", (volume + "/journal").c_str()), 0);
    ASSERT_EQ(::mkfifo((volume + "/pipe").c_str(), 0600), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sockPath = volume + "/mongodb-27017.sock";
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sockPath.c_str());
    // Binding creates a socket file in the volume, which the copy must leave out.
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    VolumeSnapshot s = Snapshot(volume);
    ::close(sock);
    ASSERT_GT(s.snapshotId, 0);
    EXPECT_EQ(s.volumeId, s.snapshotId);
    EXPECT_EQ(ReadFileText(s.storePath + "/a.wt"), "collection bytes");
    EXPECT_EQ(ReadFileText(s.storePath + "/sub/b.wt").size(), 3u * 1024 * 1024);
    struct stat st;
    ASSERT_EQ(::stat((s.storePath + "/a.wt").c_str(), &st), 0);
    // Masking with 07777 compares the permission and special bits only, not the file type.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    std::string target;
    ASSERT_FALSE(FXFile::ResolveLink(s.storePath + "/journal", target).IsError());
    EXPECT_EQ(target, "/elsewhere/journal") << "links are copied as links, never followed";
    ASSERT_TRUE(FXFile::IsSymlink(s.storePath + "/relative"));
    EXPECT_FALSE(FXFile::Exists(s.storePath + "/pipe"));
    EXPECT_FALSE(FXFile::Exists(s.storePath + "/mongodb-27017.sock"));
    // Only the two regular files are counted: 16 bytes of "collection bytes" plus the 3145728-byte
    // file.
    EXPECT_EQ(s.files, 2u);
    EXPECT_EQ(s.bytes, 16u + 3u * 1024 * 1024);

    // Its own archive file of the job, holding snapshot data.
    std::vector<ArchiveFileInfo> afiles;
    // The snapshot gets exactly one archive file of the job, marked as snapshot data and owned by
    // the source client.
    ASSERT_FALSE(ArMgrClientAPI::getArchFileListForJob(kMarlexId, jobId, afiles).IsError());
    ASSERT_EQ(afiles.size(), 1u);
    EXPECT_EQ(afiles[0].archiveFileId, s.archiveFileId);
    EXPECT_TRUE(afiles[0].isSnapshotData);
    EXPECT_EQ(afiles[0].clientId, clientId);
    // The copy is not touched by later changes of the volume.
    WriteFile(volume + "/a.wt", "changed later");
    EXPECT_EQ(ReadFileText(s.storePath + "/a.wt"), "collection bytes");
}

TEST_F(SnapEngineTest, AVolumeGivenAsLinkIsCopiedFromWhereItLeads) {
    WriteFile(volume + "/a.wt", "data");
    const std::string link = root.File("dblink");
    ASSERT_EQ(::symlink(volume.c_str(), link.c_str()), 0);
    VolumeSnapshot s = Snapshot(link);
    // A volume given as a link is followed, so the store holds a real directory with the target's
    // files.
    EXPECT_FALSE(FXFile::IsSymlink(s.storePath));
    EXPECT_EQ(ReadFileText(s.storePath + "/a.wt"), "data");
}

TEST_F(SnapEngineTest, AVolumeHoldingTheStoreDoesNotCopyTheStoreIntoItself) {
    WriteFile(volume + "/a.wt", "data");
    Snapshot(volume);
    // Snapshotting root.path, which contains the store, must not copy the store into the new copy.
    VolumeSnapshot whole = Snapshot(root.path); // the state root holds the store
    EXPECT_EQ(ReadFileText(whole.storePath + "/volume/a.wt"), "data");
    EXPECT_FALSE(FXFile::Exists(whole.storePath + "/snapstore"));
}

TEST_F(SnapEngineTest, QueriesSelectByJobAttemptClientAndArchiveFile) {
    WriteFile(volume + "/a.wt", "data");
    TWClient other;
    other.name = other.shortName = "nodeB";
    ASSERT_FALSE(TWClient::Save(other).IsError());
    JobRecord otherJob;
    otherJob.type = "backup";
    ASSERT_FALSE(JobStore::CreateJob(otherJob).IsError());

    // Four snapshots: attempts 1 and 2 of this job and client, one of another client, one of
    // another job; three belong to this job.
    const VolumeSnapshot first = Snapshot(volume, 1);
    Snapshot(volume, 2);
    Snapshot(volume, 1, other.id);
    Snapshot(volume, 1, 0, otherJob.id);

    struct Case {
        const char* what;
        VolumeSnapQuery query;
        size_t expected;
    };
    VolumeSnapQuery byJob;
    byJob.jobId = jobId;
    VolumeSnapQuery bySnapJob; // the snapshot job id alone also names the job
    // 999999 names no job; the snapshot job id alone must still select this job's three.
    bySnapJob.jobId = 999999;
    bySnapJob.snapJobId = jobId;
    VolumeSnapQuery byAttempt = byJob;
    byAttempt.attempt = 1;
    VolumeSnapQuery byClient = byJob;
    byClient.srcClientId = other.id;
    VolumeSnapQuery byAfile = byJob;
    byAfile.archiveFileId = first.archiveFileId;
    VolumeSnapQuery withCallerFlags = byJob; // selectors that do not narrow
    withCallerFlags.retrievalFlags = 1053;
    withCallerFlags.actionFlags = 2;
    withCallerFlags.marlexId = kMarlexId;
    VolumeSnapQuery otherMarlex = byJob;
    // A marlex id different from the one the snapshots carry selects none of them.
    otherMarlex.marlexId = kMarlexId + 1;
    for (const Case& c : std::vector<Case>{{"job", byJob, 3},
                                           {"snapshot job", bySnapJob, 3},
                                           {"attempt", byAttempt, 2},
                                           {"client", byClient, 1},
                                           {"archive file", byAfile, 1},
                                           {"caller's flags", withCallerFlags, 3},
                                           {"other marlex id", otherMarlex, 0}})
        EXPECT_EQ(Query(c.query).size(), c.expected) << c.what;

    std::vector<VolumeSnapshot> none;
    // A query with no job set is rejected as InvalidArgument rather than returning everything.
    EXPECT_EQ(SnapshotEngine::GetVolumeSnapshots(VolumeSnapQuery(), none).GetErrorCode(), ZuCode::InvalidArgument);
}

TEST_F(SnapEngineTest, MountExposesTheCopyAtItsOwnPathAndUnmountWithdrawsIt) {
    WriteFile(volume + "/a.wt", "data");
    VolumeSnapshot s = Snapshot(volume);
    EXPECT_EQ(s.mountStatus, SnapMountStatus::Available);
    // Mounting with 77 puts the copy under the mount root at a path containing "c77", separate
    // from the store path.
    ASSERT_FALSE(SnapshotEngine::MountVolume(s, 77).IsError());
    EXPECT_EQ(s.mountStatus, SnapMountStatus::Mounted);
    EXPECT_NE(s.mountPath, s.storePath);
    EXPECT_TRUE(FXPath::IsAncestorOrSame(SnapshotEngine::GetMountRoot(), s.mountPath)) << s.mountPath;
    EXPECT_NE(s.mountPath.find("c77"), std::string::npos) << s.mountPath;
    EXPECT_EQ(ReadFileText(s.mountPath + "/a.wt"), "data");
    VolumeSnapQuery q;
    q.jobId = jobId;
    // The mount path is saved with the record, so a later query returns it.
    EXPECT_EQ(Query(q).at(0).mountPath, s.mountPath);

    // A second mount keeps the first path.
    VolumeSnapshot again = s;
    ASSERT_FALSE(SnapshotEngine::MountVolume(again).IsError());
    EXPECT_EQ(again.mountPath, s.mountPath);

    const std::string kept = s.mountPath;
    ASSERT_FALSE(SnapshotEngine::UnmountVolume(s).IsError());
    // Unmount clears mountPath and removes the files at the mount path, while the store copy stays
    // and the record goes back to Available.
    EXPECT_EQ(s.mountPath, "");
    EXPECT_FALSE(FXFile::Exists(kept + "/a.wt"));
    EXPECT_EQ(ReadFileText(s.storePath + "/a.wt"), "data"); // the copy itself stays
    EXPECT_EQ(Query(q).at(0).mountStatus, SnapMountStatus::Available);
    ASSERT_FALSE(SnapshotEngine::UnmountVolume(s).IsError()); // twice is harmless
}

TEST_F(SnapEngineTest, MountOfADeletedSnapshotFailsAndDeleteWithdrawsAMount) {
    WriteFile(volume + "/a.wt", "data");
    VolumeSnapshot s = Snapshot(volume);
    ASSERT_FALSE(SnapshotEngine::MountVolume(s).IsError());
    const std::string mountPath = s.mountPath;
    // Deleting a mounted snapshot withdraws its mount as well.
    ASSERT_FALSE(SnapshotEngine::DeleteSnapshots(s.srcClientId, {{s.volumeId, s.snapshotId}}).IsError());
    EXPECT_FALSE(FXFile::Exists(mountPath));
    // IsSymlink is checked too, so neither a file nor a link may remain at the mount path.
    EXPECT_FALSE(FXFile::IsSymlink(mountPath));
    // Once the record is gone, mounting fails with NotFound.
    EXPECT_EQ(SnapshotEngine::MountVolume(s).GetErrorCode(), ZuCode::NotFound);
}

TEST_F(SnapEngineTest, DeleteRemovesCopyRecordArchiveFileAndItsIndexEntriesOnly) {
    WriteFile(volume + "/a.wt", "data");
    VolumeSnapshot gone = Snapshot(volume);
    VolumeSnapshot kept = Snapshot(volume);
    // Each snapshot gets one index entry keyed on its own archive file, so deletion can be seen to
    // remove only the matching entry.
    for (const VolumeSnapshot* s : {&gone, &kept}) {
        IndexEntry entry;
        entry.jobId = jobId;
        entry.archiveFileId = s->archiveFileId;
        entry.path = "/rs0/data/" + std::to_string(s->archiveFileId);
        ASSERT_FALSE(IndexStore::AddEntry(entry).IsError());
    }

    // Pairs of another client, or that name nothing, delete nothing.
    EXPECT_FALSE(SnapshotEngine::DeleteSnapshots(clientId + 100, {{gone.volumeId, gone.snapshotId}}).IsError());
    // The pair 4242, 4242 names no snapshot and deletes nothing without reporting an error.
    EXPECT_FALSE(SnapshotEngine::DeleteSnapshots(clientId, {{4242, 4242}}).IsError());
    EXPECT_TRUE(FXFile::Exists(gone.storePath));

    // Deleting removes the copy, the record, the archive file and that archive file's index
    // entries, leaving the other snapshot untouched.
    ASSERT_FALSE(SnapshotEngine::DeleteSnapshots(clientId, {{gone.volumeId, gone.snapshotId}}).IsError());
    EXPECT_FALSE(FXFile::Exists(gone.storePath));
    EXPECT_TRUE(FXFile::Exists(kept.storePath));
    VolumeSnapQuery q;
    q.jobId = jobId;
    const auto left = Query(q);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].snapshotId, kept.snapshotId);
    std::vector<ArchiveFileInfo> afiles;
    ASSERT_FALSE(ArMgrClientAPI::getArchFileListForJob(kMarlexId, jobId, afiles).IsError());
    ASSERT_EQ(afiles.size(), 1u);
    EXPECT_EQ(afiles[0].archiveFileId, kept.archiveFileId);
    std::vector<IndexEntry> entries;
    ASSERT_FALSE(IndexStore::ListEntries(jobId, "default", "/", entries).IsError());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].archiveFileId, kept.archiveFileId);
}

TEST_F(SnapEngineTest, StoppedOrFailedCopiesLeaveNothingBehind) {
    WriteFile(volume + "/a.wt", "data");
    WriteFile(volume + "/sub/b.wt", "more");
    VolumeSnapshot stopped;
    stopped.jobId = jobId;
    stopped.srcClientId = clientId;
    stopped.srcPath = volume;
    // The stop callback returns true at once, so the copy ends with QuitRequested.
    EXPECT_EQ(SnapshotEngine::CreateSnapshot(stopped, [] { return true; }).GetErrorCode(), ZuCode::QuitRequested);

    VolumeSnapshot missing = stopped;
    missing.srcPath = volume + "/no-such-directory";
    EXPECT_EQ(SnapshotEngine::CreateSnapshot(missing).GetErrorCode(), ZuCode::NotFound);

    VolumeSnapshot noJob = stopped;
    noJob.jobId = 0;
    // A job id of 0 is rejected as InvalidArgument.
    EXPECT_EQ(SnapshotEngine::CreateSnapshot(noJob).GetErrorCode(), ZuCode::InvalidArgument);

    // None of the three attempts leaves a store entry, a record or an archive file behind.
    EXPECT_TRUE(StoreEntries().empty());
    VolumeSnapQuery q;
    q.jobId = jobId;
    EXPECT_TRUE(Query(q).empty());
    std::vector<ArchiveFileInfo> afiles;
    ASSERT_FALSE(ArMgrClientAPI::getArchFileListForJob(kMarlexId, jobId, afiles).IsError());
    EXPECT_TRUE(afiles.empty());
}

} // namespace
} // namespace MongoDbKax::testing
