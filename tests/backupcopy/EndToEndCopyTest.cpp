// Backup copies of real snapshot backups of a test-kit replica set, through
// kaxrun: every file of the snapshot reaches media with its bytes, the
// records are carried forward, the copy outlives the snapshots, a failed copy
// carries nothing and its rerun copies only what is missing. The cases share
// one replica set and run in order: starting the servers takes the time.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "host/MediaStore.h"
#include "host/RestoreFiles.h"
#include "host/SnapshotEngine.h"
#include "tests/backupcopy/CopyEndToEndSupport.h"

using namespace MongoDbKax;
using namespace MongoDbKax::testing;

namespace {

// Each test registers client cs, a client for every member and the instance rs1 through kaxrun,
// then inserts 200 padded documents into shop.orders so the snapshots hold data.
class EndToEndCopy : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(root.Kaxrun("init").status, 0);
        set = kit.StartSet(root.base + "/rs", "members=3, ip_base=70, set_name='rs0'");
        ASSERT_TRUE(set.is_object()) << kit.error;
        std::string primaryIp;
        int primaryPort = 0;
        ASSERT_EQ(root.Kaxrun("client register cs").status, 0);
        ASSERT_EQ(root.RegisterMemberClients({&set}), "");
        for (const auto& m : set["members"]) {
            const std::string ip = m["ip"];
            // The primary is the member whose host matches the set's primary field, and the
            // instance is registered against its address.
            if (m["host"] == set["primary"]) primaryIp = ip, primaryPort = m["port"];
        }
        CommandResult r = root.Kaxrun("instance register rs1 --client cs --host " + primaryIp + " --port " +
                                      std::to_string(primaryPort) + " --bin-path " + Q(kKitTools) + " --app " + kApp);
        ASSERT_EQ(r.status, 0) << r.out;
        MongoDbConnection c;
        ASSERT_FALSE(c.Connect(primaryIp, primaryPort, "", "")) << c.GetLastErrorMsg();
        std::string reply, docs;
        for (int i = 0; i < 200; ++i)
            docs += (i ? "," : "") + std::string(R"({"_id": )") + std::to_string(i) + R"(, "pad": ")" +
                    std::string(500, char('a' + i % 26)) + "\"}";
        // A write concern of 3 has all three members acknowledge the insert before any snapshot
        // backup is taken.
        ASSERT_FALSE(c.RunCommand(
            "shop", R"({"insert": "orders", "documents": [)" + docs + R"(], "writeConcern": {"w": 3}})", false, reply))
            << c.GetLastErrorMsg();
    }

    // Runs a snapshot backup and takes the newest job id as its job.
    int64_t SnapshotBackup() {
        CommandResult r = root.Backup();
        EXPECT_EQ(r.status, 0) << r.out;
        return root.LastJobId();
    }

    // Runs kaxrun copy with the agent module; the options choose the snapshot job, a job to rerun,
    // or the number of streams.
    CommandResult Copy(const std::string& options) {
        return root.Kaxrun("copy --app " + std::string(kApp) + " --module " + Q(kBuildDir + "/libmongodbagent.so") +
                           " " + options);
    }

    // path -> bytes of every file of the snapshot job, read from its snapshots.
    std::map<std::string, std::string> SnapshotFiles(int64_t job) {
        // Reads each file through its source path into the snapshot and keys it by its index path,
        // which is the path the copy must store it under.
        std::map<std::string, std::string> files;
        for (const auto& item : root.Browse(job, "default")) {
            if (item.isDirectory) continue;
            std::string bytes;
            EXPECT_FALSE(FXFile::ReadAll(item.sourcePath, bytes).IsError()) << item.sourcePath;
            files[item.path] = bytes;
        }
        return files;
    }

    // Every snapshot file must be on media under the same path with the
    // same bytes (the media read checks the stored checksum too).
    void ExpectOnMedia(int64_t copyJob, const std::map<std::string, std::string>& expected) {
        // Entries of the copy that the snapshot lacks are not checked here. Each expected entry
        // must be a TAPE entry whose media reads back with the same checksum as the snapshot's
        // bytes.
        std::map<std::string, CIndexBrowseItem> copied;
        for (const auto& item : root.Browse(copyJob, "default")) copied[item.path] = item;
        ASSERT_FALSE(expected.empty());
        for (const auto& [path, bytes] : expected) {
            auto it = copied.find(path);
            ASSERT_NE(it, copied.end()) << path << " is not in the copy";
            EXPECT_EQ(it->second.archiveFileType, "TAPE") << path;
            std::string stored;
            CZuError err = MediaStore::Read(it->second.media, stored);
            ASSERT_FALSE(err.IsError()) << path << ": " << err.AsString();
            EXPECT_EQ(MediaChecksum(stored.data(), stored.size()), MediaChecksum(bytes.data(), bytes.size())) << path;
        }
    }

    // Queries the snapshot engine directly, after root.Use(), for the volume snapshots recorded
    // for the job.
    std::vector<VolumeSnapshot> Snapshots(int64_t job) {
        root.Use();
        VolumeSnapQuery q;
        q.jobId = job;
        std::vector<VolumeSnapshot> found;
        EXPECT_FALSE(SnapshotEngine::GetVolumeSnapshots(q, found).IsError());
        return found;
    }

    // A copy must leave each snapshot with an empty mount path and every client directory under
    // snapmounts empty; a listing that fails leaves nothing to check.
    void ExpectNothingMounted(int64_t job) {
        for (const auto& s : Snapshots(job)) EXPECT_EQ(s.mountPath, "") << "snapshot " << s.snapshotId;
        std::vector<std::string> links;
        CZuDirectory::List(root.root + "/snapmounts", links);
        for (const auto& client : links) {
            std::vector<std::string> inside;
            CZuDirectory::List(root.root + "/snapmounts/" + client, inside);
            EXPECT_TRUE(inside.empty()) << client << " still holds " << inside.size() << " mounts";
        }
    }

    KaxrunRoot root;
    KitDeployment kit;
    nlohmann::json set;
};

TEST_F(EndToEndCopy, CopiesEverySnapshotFileAndOutlivesTheSnapshots) {
    const int64_t snapJob = SnapshotBackup();
    const auto files = SnapshotFiles(snapJob);

    // Without --snapshot-job the copy takes the latest snapshot backup not yet copied, which here
    // is the one just made.
    CommandResult r = Copy("--streams 3");
    ASSERT_EQ(r.status, 0) << r.out;
    const int64_t copyJob = root.LastJobId();
    ASSERT_NE(copyJob, snapJob);
    ExpectOnMedia(copyJob, files);
    // The copy carries the snapshot's records forward: the same count in the shard and database
    // views, with at least one shard.
    EXPECT_EQ(root.Browse(copyJob, App::kShardViewName).size(), root.Browse(snapJob, App::kShardViewName).size());
    EXPECT_FALSE(root.Browse(copyJob, App::kShardViewName).empty());
    EXPECT_EQ(root.Browse(copyJob, App::kDBViewName).size(), root.Browse(snapJob, App::kDBViewName).size());
    ExpectNothingMounted(snapJob);
    EXPECT_NE(root.Kaxrun("jobs").out.find(std::to_string(copyJob)), std::string::npos);

    // The same snapshot job again, and a job that is not a snapshot backup.
    r = Copy("--snapshot-job " + std::to_string(snapJob));
    // A second copy of the same snapshot and a copy of a copy are both refused, the first naming
    // the job that copied it.
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("already copied by job " + std::to_string(copyJob)), std::string::npos) << r.out;
    r = Copy("--snapshot-job " + std::to_string(copyJob));
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("not a snapshot backup job"), std::string::npos) << r.out;
    r = Copy(""); // the latest not yet copied: none is left
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("no snapshot backup left to copy"), std::string::npos) << r.out;

    // Without its snapshots the copy still holds every byte.
    root.Use();
    // Each snapshot is deleted through the engine by its client, volume and snapshot id; the copy
    // must still read back every file afterwards.
    for (const auto& s : Snapshots(snapJob))
        ASSERT_FALSE(SnapshotEngine::DeleteSnapshots(s.srcClientId, {{s.volumeId, s.snapshotId}}).IsError());
    EXPECT_TRUE(Snapshots(snapJob).empty());
    ExpectOnMedia(copyJob, files);
}

TEST_F(EndToEndCopy, AFailedPieceCarriesNothingAndTheRerunCopiesOnlyWhatIsMissing) {
    const int64_t snapJob = SnapshotBackup();
    const auto files = SnapshotFiles(snapJob);
    // One file of the snapshot changes size behind the copy's back: its piece must fail.
    std::string victim, victimSource;
    // The largest file is picked, and its bytes in the snapshot grow by five through its source
    // path, so they no longer match the snapshot's index.
    int64_t largest = 0;
    for (const auto& item : root.Browse(snapJob, "default"))
        if (!item.isDirectory && item.size > largest) {
            largest = item.size;
            victim = item.path;
            victimSource = item.sourcePath;
        }
    ASSERT_FALSE(victim.empty());
    // The original bytes are kept so the file can be mended before the rerun.
    const std::string original = files.at(victim);
    ASSERT_FALSE(FXFile::Append(victimSource, "grown").IsError());

    CommandResult r = Copy("--streams 2");
    EXPECT_NE(r.status, 0) << r.out;
    const int64_t copyJob = root.LastJobId();
    EXPECT_EQ(root.Job(copyJob).status, JobOutcome::Failed);
    EXPECT_TRUE(Contains(root.EventTexts(copyJob), "Task failed for the node")) << Joined(root.EventTexts(copyJob));
    // The failed copy carries no shard records and leaves nothing mounted.
    EXPECT_TRUE(root.Browse(copyJob, App::kShardViewName).empty());
    ExpectNothingMounted(snapJob);
    // The entries the failed run did store are counted, so the rerun can be shown to keep them.
    const size_t storedBefore = root.Browse(copyJob, "default").size();

    // Mended, the rerun of the same job completes with the index of a copy
    // that never failed, each byte stored once.
    ASSERT_FALSE(FXFile::WriteAll(victimSource, original).IsError());
    // --job reruns the same job rather than making a new one, as the job id check confirms.
    r = Copy("--job " + std::to_string(copyJob));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(root.LastJobId(), copyJob);
    ExpectOnMedia(copyJob, files);
    // The rerun's index must equal the one expected from the snapshot, and media must hold exactly
    // the indexed bytes, so nothing the failed run stored was stored again.
    EXPECT_EQ(CopyIndex(root, copyJob), ExpectedCopyIndex(root, snapJob));
    EXPECT_EQ(MediaBytesOfJob(root, copyJob), IndexedBytesOfJob(root, copyJob));
    EXPECT_FALSE(root.Browse(copyJob, App::kShardViewName).empty());
    EXPECT_GE(root.Browse(copyJob, "default").size(), storedBefore);
    ExpectNothingMounted(snapJob);
}

TEST_F(EndToEndCopy, ASnapshotThatCannotBeMountedFailsTheCopyBeforeAnyTask) {
    const int64_t snapJob = SnapshotBackup();
    const auto snaps = Snapshots(snapJob);
    ASSERT_FALSE(snaps.empty());
    // Removing the store of one snapshot leaves it unmountable, which must fail the copy before
    // any piece is stored.
    ASSERT_FALSE(CZuDirectory::RemoveTree(snaps.back().storePath).IsError());

    CommandResult r = Copy("--snapshot-job " + std::to_string(snapJob));
    EXPECT_NE(r.status, 0) << r.out;
    const int64_t copyJob = root.LastJobId();
    const JobRecord job = root.Job(copyJob);
    EXPECT_EQ(job.status, JobOutcome::Failed);
    // The mount failure may be reported in the job's reason or in its events; either is accepted.
    EXPECT_TRUE(job.reason.find("mountVolumes failed") != std::string::npos ||
                Contains(root.EventTexts(copyJob), "mountVolumes failed"))
        << job.reason << "\n"
        << Joined(root.EventTexts(copyJob));
    // Nothing is indexed, no records are carried, and any snapshot that did mount is unmounted
    // again.
    EXPECT_TRUE(root.Browse(copyJob, "default").empty());
    EXPECT_TRUE(root.Browse(copyJob, App::kShardViewName).empty());
    ExpectNothingMounted(snapJob);
}

TEST_F(EndToEndCopy, LargeFilesGoInExtentsOverTwoStreamsAndReadBackByteForByte) {
    // Lowered for the test so the kit's data files count as large.
    for (const char* setting : {"nFileExtentSizeBytes 4096", "nLargestSinglePieceBytes 8192"})
        ASSERT_EQ(root.Kaxrun(std::string("setting set FileSystemAgent ") + setting).status, 0) << setting;
    const int64_t snapJob = SnapshotBackup();
    const auto files = SnapshotFiles(snapJob);

    CommandResult r = Copy("--streams 2");
    ASSERT_EQ(r.status, 0) << r.out;
    const int64_t copyJob = root.LastJobId();
    root.Use();
    size_t inExtents = 0;
    std::set<uint64_t> archiveFiles;
    for (const auto& item : root.Browse(copyJob, "default")) {
        if (item.isDirectory) continue;
        ASSERT_TRUE(files.count(item.path)) << item.path;
        const std::string& expected = files.at(item.path);
        // With 4096-byte extents and a single-piece limit of 8192, a file of 20000 bytes goes in
        // (20000 + 4095) / 4096 = 5 extents with no whole-file media. A file of 8192 bytes or
        // fewer is stored whole.
        if (expected.size() > 8192) {
            EXPECT_EQ(item.extents.size(), (expected.size() + 4095) / 4096) << item.path;
            EXPECT_FALSE(item.media.IsSet()) << item.path;
            ++inExtents;
        } else {
            EXPECT_TRUE(item.extents.empty()) << item.path;
        }
        // Only extents add archive file ids, so the set counts the archive files that hold
        // extents.
        for (const MediaExtent& extent : item.extents) archiveFiles.insert(extent.media.archiveFileId);
        // Read back the way a restore does: every extent in place, checked.
        const std::string restored = root.base + "/restored" + item.path;
        // RestoreItem gets the entry as browsed, extents included, and writes it under the test
        // root's restored tree.
        CZuError err = CRestoreFiles::RestoreItem(item, restored);
        ASSERT_FALSE(err.IsError()) << item.path << ": " << err.AsString();
        std::string bytes;
        ASSERT_FALSE(FXFile::ReadAll(restored, bytes).IsError());
        EXPECT_TRUE(bytes == expected) << item.path << ": " << bytes.size() << " bytes, expected " << expected.size();
    }
    EXPECT_GT(inExtents, 0u);
    // Both streams stored extents, each into its own archive file.
    EXPECT_GE(archiveFiles.size(), 2u);
    // The index must equal the one expected from the snapshot, and media must hold no bytes beyond
    // those indexed.
    EXPECT_EQ(CopyIndex(root, copyJob), ExpectedCopyIndex(root, snapJob));
    EXPECT_EQ(MediaBytesOfJob(root, copyJob), IndexedBytesOfJob(root, copyJob));
    ExpectNothingMounted(snapJob);
}

} // namespace
