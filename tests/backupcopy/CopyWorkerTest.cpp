// The backup copy worker: where a listed file is read from, what it stores
// for each replica set, and the archive file change between replica sets.
#include <gtest/gtest.h>

#include <atomic>

#include "backupcopy/BackupCopyCollectFiles.h"
#include "backupcopy/MongoDbBackupCopyController.h"
#include "host/ArchiveManager.h"
#include "host/CollectFiles.h"
#include "host/MediaStore.h"
#include "host/Platform.h"
#include "host/RestoreFiles.h"
#include "platform/IndexStore.h"
#include "platform/JobStore.h"
#include "tests/support/TempStateRoot.h"

using namespace MongoDbKax;

namespace {

// Each case gives a backed-up name, the mount it was backed up under, the mount it is read from
// now, and the source path expected. In the first case, the part of "/data/db/a.wt" after "/data"
// is "/db/a.wt", which is appended to "/mnt/snap7". A trailing slash on the original mount changes
// nothing, and an empty one puts the whole name under the mount. A name outside the mount, one
// that only shares its leading characters, or one climbing out through ".." is refused.
TEST(CopyWorkerSourcePath, MapsTheBackedUpPathIntoTheMountAndRefusesEscapes) {
    struct Case {
        const char *name, *orig, *cur, *expected; // expected "" = refused
    };
    const Case cases[] = {
        {"/data/db/a.wt", "/data", "/mnt/snap7", "/mnt/snap7/db/a.wt"},
        {"/data", "/data", "/mnt/snap7", "/mnt/snap7"},
        {"/data/db/x|y.wt", "/data/", "/mnt/s", "/mnt/s/db/x|y.wt"},
        {"/database/a.wt", "/data", "/mnt/s", ""}, // a sibling that only shares the prefix
        {"/data/../etc/passwd", "/data", "/mnt/s", ""},
        {"/other/a.wt", "/data", "/mnt/s", ""},
        {"/data/db/a.wt", "", "/mnt/s", "/mnt/s/data/db/a.wt"},
    };
    for (const Case& c : cases) {
        std::string source;
        const CZuError err = MongoDbBackupCopyWorker::SourcePathFor(c.name, c.orig, c.cur, source);
        // A non-empty expected path means the mapping must succeed with exactly that result.
        if (*c.expected) {
            EXPECT_FALSE(err.IsError()) << c.name << ": " << err.AsString();
            EXPECT_EQ(source, c.expected) << c.name;
        } else {
            // For a refusal only the error code is checked; the source printed with a failure
            // shows what was produced instead.
            EXPECT_EQ(err.GetErrorCode(), ZuCode::InvalidArgument) << c.name << " -> " << source;
        }
    }
}

// Each test gets a state root with a directory for collect files ("pieces") and a mount directory
// holding db/. The worker is initialized for job 30, and its params map the backed-up "/data" onto
// that mount.
class CopyWorkerTest : public StateRootTest {
protected:
    void SetUp() override {
        ASSERT_FALSE(TWPI_PlatformBase::InitProcess("test_backupcopy", "na").IsError());
        collectDir = root.File("pieces");
        mount = root.File("mount");
        ASSERT_FALSE(CZuDirectory::Create(collectDir).IsError());
        // The listed names are under "/data/db", which the mapping sends to mount/db, so the files
        // the tests write must sit there.
        ASSERT_FALSE(CZuDirectory::Create(mount + "/db").IsError());
        params = std::make_shared<MultiNodeBackupOps::MultiNodeBackupCopyOpsWorkerParams>();
        params->jobId = 30;
        params->marlexId = 2;
        params->appId = 1;
        params->backupLevel = 1;
        params->clientName = "na";
        params->attemptToken = "30:5:1";
        params->collectDir = collectDir;
        params->OrigMountPath = "/data";
        params->CurMountPath = mount;
        ASSERT_FALSE(worker.Initialize(params).IsError());
    }
    // Writes the items as collect file number n, named through the same factory number and
    // directory the worker was given; a test then runs that number through RunCollectFile.
    void WritePiece(int n, const std::vector<CollectItem>& items) {
        CFlatCollectFile f;
        ASSERT_FALSE(f.Open(CCollectFileNameFactory(1, collectDir).CollectFilePath(n), "w").IsError());
        for (const auto& i : items) ASSERT_FALSE(f.Add(i).IsError());
        ASSERT_FALSE(f.Close().IsError());
    }
    // Sets the replica-set prefix on the params object the worker was initialized with, so runs on
    // one worker can index under different prefixes. It then runs piece n from its start (restart
    // offset -1) with a stop flag that is never raised.
    CZuError Run(int n, const std::string& prefix, DistributedKax::CTaskCompleteMessage& done) {
        params->PrefixForIndexing = prefix;
        std::atomic<bool> stop{false};
        return worker.RunCollectFile(n, -1, stop, done);
    }
    // Lists job 30's index entries from the root of the default view and keys them by path, so a
    // test can look one up or check that it is absent.
    std::map<std::string, IndexEntry> Entries() {
        std::vector<IndexEntry> list;
        EXPECT_FALSE(IndexStore::ListEntries(30, "default", "/", list).IsError());
        std::map<std::string, IndexEntry> byPath;
        for (auto& e : list) byPath[e.path] = e;
        return byPath;
    }

    std::string collectDir, mount;
    MultiNodeBackupOps::CopyWorkerParamsPtr params;
    MongoDbBackupCopyWorker worker{1};
};

TEST_F(CopyWorkerTest, EachReplicaSetGetsItsRootItemAndItsOwnArchiveFile) {
    ASSERT_FALSE(FXFile::WriteAll(mount + "/db/a.wt", "alpha").IsError());
    // The "|" in this name is the separator of the collect file's text lines (see the last test),
    // so this checks that such a name survives the piece and the mapping.
    ASSERT_FALSE(FXFile::WriteAll(mount + "/db/b|c.wt", "bravo!").IsError());
    WritePiece(2, {{"/data/db/a.wt", 5}});
    WritePiece(3, {{"/data/db/b|c.wt", 6}});
    // Piece 7 lists the same file as piece 2 but is run under rs1, so it is stored a second time
    // under its own prefix.
    WritePiece(7, {{"/data/db/a.wt", 5}});

    DistributedKax::CTaskCompleteMessage done;
    ASSERT_FALSE(worker.UpdateBackupParameter(params).IsError());
    ASSERT_FALSE(Run(2, "rs0", done).IsError());
    // Pieces of one replica set share the worker's archive file; the change of prefix at piece 7
    // must move the worker to a new one.
    const uint64_t first = worker.GetArchiveFileId();
    ASSERT_FALSE(Run(3, "rs0", done).IsError());
    EXPECT_EQ(worker.GetArchiveFileId(), first); // same replica set, same archive file
    ASSERT_FALSE(Run(7, "rs1", done).IsError());
    EXPECT_NE(worker.GetArchiveFileId(), first);

    auto entries = Entries();
    // Each prefix gets a directory entry of its own at the root of the index, besides the files
    // under it.
    ASSERT_TRUE(entries.count("/rs0"));
    EXPECT_TRUE(entries["/rs0"].isDirectory);
    ASSERT_TRUE(entries.count("/rs1"));
    EXPECT_EQ(entries["/rs1"].archiveFileId, worker.GetArchiveFileId()); // written first in the new file
    // Stored paths are the prefix plus the name as listed, not the mount path the bytes were read
    // from; each is read back from media and compared.
    for (const auto& [path, bytes] : std::map<std::string, std::string>{
             {"/rs0/data/db/a.wt", "alpha"}, {"/rs0/data/db/b|c.wt", "bravo!"}, {"/rs1/data/db/a.wt", "alpha"}}) {
        ASSERT_TRUE(entries.count(path)) << path;
        std::string stored;
        ASSERT_FALSE(MediaStore::Read(entries[path].media, stored).IsError()) << path;
        EXPECT_EQ(stored, bytes) << path;
    }
}

TEST_F(CopyWorkerTest, AFileThatChangedOrVanishedFailsThePieceAndIsListedFailed) {
    ASSERT_FALSE(FXFile::WriteAll(mount + "/db/a.wt", "alpha").IsError());
    // Piece 2 lists a file that does not exist, and piece 3 lists a.wt at 99 bytes while the file
    // holds 5; both pieces must fail.
    WritePiece(2, {{"/data/db/a.wt", 5}, {"/data/db/gone.wt", 3}});
    WritePiece(3, {{"/data/db/a.wt", 99}});
    for (int n : {2, 3}) {
        DistributedKax::CTaskCompleteMessage done;
        EXPECT_TRUE(Run(n, "rs0", done).IsError()) << n;
        std::string failed;
        // The failing file is reported under FailedFile by its listed name, not by its path inside
        // the mount.
        EXPECT_TRUE(DistributedKax::FindValue(done.pairs, "FailedFile", failed)) << n;
        EXPECT_EQ(failed, n == 2 ? "/data/db/gone.wt" : "/data/db/a.wt");
    }
    // Whatever else piece 2 stored first, the missing file got no index entry.
    EXPECT_FALSE(Entries().count("/rs0/data/db/gone.wt"));
}

// Bytes the job's archive files hold on media.
int64_t MediaBytesOfJob(int64_t job) {
    // Sums the on-disk sizes of the archive files listed for the job, skipping any that is missing
    // or whose size cannot be read. The tests compare this sum with the bytes the index points at,
    // so a byte stored twice or left unindexed shows up as a difference.
    std::vector<ArchiveFileInfo> files;
    EXPECT_FALSE(ArMgrClientAPI::getArchFileListForJob(2, job, files).IsError());
    int64_t total = 0;
    for (const auto& f : files) {
        uint64_t size = 0;
        const std::string path = FXPath::Join(MediaStore::GetMediaRoot(), MediaStore::ArchiveFileName(f.archiveFileId));
        if (FXFile::Exists(path) && !FXFile::Size(path, size).IsError()) total += int64_t(size);
    }
    return total;
}

// The quit flag is set before the run starts, yet the worker still stores the first file before it
// stops. The rerun then stores the rest, and media must hold exactly the bytes indexed.
TEST_F(CopyWorkerTest, AQuitRequestStopsAfterTheCurrentFileAndTheRerunStoresEachByteOnce) {
    JobRecord job;
    job.type = "backup";
    job.client = "na";
    ASSERT_FALSE(JobStore::CreateJob(job).IsError());
    auto control = std::make_shared<TWJobControlClient>();
    ASSERT_FALSE(control->init(job.id).IsError());
    ASSERT_FALSE(control->setQuit(true).IsError());
    worker.SetJobControlClient(control);
    params->jobId = job.id;
    params->attemptToken = std::to_string(job.id) + ":5:1";
    const std::map<std::string, std::string> content{
        {"/data/db/a.wt", "first file"}, {"/data/db/b.wt", "second"}, {"/data/db/c.wt", "third one"}};
    std::vector<CollectItem> piece;
    for (const auto& [name, bytes] : content) {
        // substr(5) drops "/data", so "/data/db/a.wt" is written to mount/db/a.wt, where the
        // mapping reads it.
        ASSERT_FALSE(FXFile::WriteAll(mount + name.substr(5), bytes).IsError());
        piece.push_back({name, int64_t(bytes.size())});
    }
    WritePiece(2, piece);

    DistributedKax::CTaskCompleteMessage done;
    params->PrefixForIndexing = "rs0";
    std::atomic<bool> stop{false};
    const CZuError err = worker.RunCollectFile(2, -1, stop, done);
    // A quit ends the run with RemoteFailure and the "Quit flag set" text, and the reply's pairs
    // carry where a rerun should start.
    EXPECT_EQ(err.GetErrorCode(), ZuCode::RemoteFailure);
    EXPECT_NE(err.AsString().find("Quit flag set"), std::string::npos) << err.AsString();
    std::string offset;
    ASSERT_TRUE(DistributedKax::FindValue(done.pairs, "RestartOffset", offset));
    EXPECT_EQ(offset, "1"); // the file in hand when the quit came is stored: the rerun starts after it
    std::vector<IndexEntry> stored;
    ASSERT_FALSE(IndexStore::ListEntries(job.id, "default", "/rs0/data", stored).IsError());
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].path, "/rs0/data/db/a.wt");

    // The rerun (a new worker, as a new node process would have) resumes
    // from the reported offset; every byte is on media once.
    ASSERT_FALSE(control->setQuit(false).IsError());
    MongoDbBackupCopyWorker rerun{1};
    ASSERT_FALSE(rerun.Initialize(params).IsError());
    DistributedKax::CTaskCompleteMessage again;
    // Offset 1 skips a.wt, which the first run stored, so the rerun stores b.wt and c.wt.
    ASSERT_FALSE(rerun.RunCollectFile(2, std::stoll(offset), stop, again).IsError());
    ASSERT_FALSE(IndexStore::ListEntries(job.id, "default", "/rs0/data", stored).IsError());
    ASSERT_EQ(stored.size(), content.size());
    int64_t indexed = 0;
    for (const auto& e : stored) {
        std::string bytes;
        ASSERT_FALSE(MediaStore::Read(e.media, bytes).IsError()) << e.path;
        // substr(4) drops "/rs0" to get back the listed name, which is the key of content.
        EXPECT_EQ(bytes, content.at(e.path.substr(4))) << e.path;
        indexed += e.media.length;
    }
    // The three files hold 10 + 6 + 9 = 25 bytes; any more on media would mean a.wt was stored
    // again.
    EXPECT_EQ(MediaBytesOfJob(job.id), indexed);
}

TEST_F(CopyWorkerTest, AFileInExtentsIsStoredRangeByRangeAndARestartStoresEachExtentOnce) {
    JobRecord job;
    job.type = "backup";
    job.client = "na";
    ASSERT_FALSE(JobStore::CreateJob(job).IsError());
    auto control = std::make_shared<TWJobControlClient>();
    ASSERT_FALSE(control->init(job.id).IsError());
    ASSERT_FALSE(control->setQuit(true).IsError());
    worker.SetJobControlClient(control);
    params->jobId = job.id;
    params->attemptToken = std::to_string(job.id) + ":5:1";
    std::string big;
    // Letters run in steps of 11 modulo 26, so the pattern does not repeat at 4096-byte
    // boundaries. Since (4096 × 11) mod 26 = 24, the second extent starts at 'Y', and an extent
    // restored at the wrong offset would not compare equal.
    for (int i = 0; i < 10000; ++i) big += char('A' + (i * 11) % 26);
    ASSERT_FALSE(FXFile::WriteAll(mount + "/db/big.wt", big).IsError());
    // The piece lists three extents of big.wt at offsets 0, 4096 and 8192, the last 10000 − 8192 =
    // 1808 long, with small.wt listed whole between the second and third.
    ASSERT_FALSE(FXFile::WriteAll(mount + "/db/small.wt", "small").IsError());
    // The lines extent processing writes for extents of 4096 bytes.
    WritePiece(2, {{"/data/db/big.wt", 10000, 0, 4096},
                   {"/data/db/big.wt", 10000, 4096, 4096},
                   {"/data/db/small.wt", 5},
                   {"/data/db/big.wt", 10000, 8192, 1808}});

    // A quit stops the piece after its first extent.
    DistributedKax::CTaskCompleteMessage done;
    params->PrefixForIndexing = "rs0";
    std::atomic<bool> stop{false};
    EXPECT_TRUE(worker.RunCollectFile(2, -1, stop, done).IsError());
    std::string offset;
    ASSERT_TRUE(DistributedKax::FindValue(done.pairs, "RestartOffset", offset));
    EXPECT_EQ(offset, "1");
    std::vector<IndexEntry> stored;
    ASSERT_FALSE(IndexStore::ListEntries(job.id, "default", "/rs0/data", stored).IsError());
    // Only big.wt's first extent is stored: its entry exists with one of its three extents.
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].extents.size(), 1u);

    // The rerun resumes from the reported offset: every extent once, and the
    // file reassembles byte for byte.
    ASSERT_FALSE(control->setQuit(false).IsError());
    MongoDbBackupCopyWorker rerun{1};
    ASSERT_FALSE(rerun.Initialize(params).IsError());
    DistributedKax::CTaskCompleteMessage again;
    // Offset 1 resumes at the second item, the extent of big.wt at 4096.
    ASSERT_FALSE(rerun.RunCollectFile(2, std::stoll(offset), stop, again).IsError());
    ASSERT_FALSE(IndexStore::ListEntries(job.id, "default", "/rs0/data", stored).IsError());
    ASSERT_EQ(stored.size(), 2u);
    // stored[0] is big.wt, as checked next, and stored[1] is small.wt, whose whole-file media
    // length starts the count.
    const IndexEntry& file = stored[0];
    EXPECT_EQ(file.path, "/rs0/data/db/big.wt");
    EXPECT_EQ(file.size, 10000);
    ASSERT_EQ(file.extents.size(), 3u);
    // 4096 + 4096 + 1808 from the extents plus 5 from small.wt make 10005, which media must hold
    // with nothing extra.
    int64_t indexed = stored[1].media.length;
    for (size_t i = 0; i < file.extents.size(); ++i) {
        EXPECT_EQ(file.extents[i].fileOffset, int64_t(i) * 4096);
        indexed += file.extents[i].media.length;
    }
    EXPECT_EQ(indexed, 10005);
    EXPECT_EQ(MediaBytesOfJob(job.id), indexed);

    CIndexBrowseItem item;
    item.path = file.path;
    item.size = file.size;
    item.archiveFileType = "TAPE";
    item.extents = file.extents;
    // The restore gets only the path, size, archive file type and extents of the index entry, and
    // must rebuild all 10000 bytes from them.
    ASSERT_FALSE(CRestoreFiles::RestoreItem(item, root.File("restored/big.wt")).IsError());
    std::string back;
    ASSERT_FALSE(FXFile::ReadAll(root.File("restored/big.wt"), back).IsError());
    EXPECT_EQ(back, big);
}

TEST_F(CopyWorkerTest, AnExtentOfAFileThatChangedSizeFailsAndIsListedFailed) {
    // The file now holds 6000 bytes while the piece lists it at 10000, with an extent from 4096 to
    // 8192 that runs past the file's end.
    ASSERT_FALSE(FXFile::WriteAll(mount + "/db/big.wt", std::string(6000, 'b')).IsError());
    WritePiece(2, {{"/data/db/big.wt", 10000, 4096, 4096}});
    DistributedKax::CTaskCompleteMessage done;
    // The extent fails with InvalidData, reports the listed name and leaves no index entry.
    EXPECT_EQ(Run(2, "rs0", done).GetErrorCode(), ZuCode::InvalidData);
    std::string failed;
    EXPECT_TRUE(DistributedKax::FindValue(done.pairs, "FailedFile", failed));
    EXPECT_EQ(failed, "/data/db/big.wt");
    EXPECT_FALSE(Entries().count("/rs0/data/db/big.wt"));
}

TEST_F(CopyWorkerTest, TheExtentsOfALargeFileSpreadOverThePiecesByBytes) {
    // One large file in 4 KiB extents beside two small files: cut in two by
    // bytes, both pieces carry extents of the large file, in file order.
    const std::string dir = root.File("collect");
    ASSERT_FALSE(CZuDirectory::Create(dir).IsError());
    CCollectFileNameFactory names(1, dir);
    ASSERT_FALSE(FXFile::WriteAll(names.CollectFilePath(1), "/data/db/a.wt|100\n/data/db/big.wt|40960\n/data/db/"
                                                            "z.wt|100\n")
                     .IsError());
    uint64_t extents = 0;
    // The raw lines are name|size. Cutting big.wt's 40960 bytes into 4096-byte extents gives 40960
    // / 4096 = 10, as the count checks, while the 100-byte files stay whole.
    ASSERT_FALSE(CExtentCollectFile::Process(names.CollectFilePath(1), 4096, 8192, extents).IsError());
    EXPECT_EQ(extents, 10u);
    int32_t pieces = 0;
    // The 41160 bytes are split into two pieces, read back as numbers 2 and 3. Each should hold
    // about 41160 / 2 = 20580 bytes, within one extent.
    ASSERT_FALSE(SplitCollectFile(dir, 1, 1, 2, pieces).IsError());
    ASSERT_EQ(pieces, 2);
    int64_t next = 0;
    for (int n : {2, 3}) {
        std::vector<CollectItem> items;
        ASSERT_FALSE(ReadCollectFileItems(names, n, items).IsError());
        int64_t bytes = 0, bigExtents = 0;
        for (const CollectItem& i : items) {
            bytes += i.Bytes();
            if (i.name != "/data/db/big.wt") continue;
            ASSERT_TRUE(i.IsExtent());
            // Each offset must continue where the previous extent ended, across the boundary from
            // piece 2 into piece 3 as well, so the total ends at 40960.
            EXPECT_EQ(i.extentOffset, next);
            next += i.extentLength;
            ++bigExtents;
        }
        EXPECT_GT(bigExtents, 0) << "piece " << n;
        EXPECT_NEAR(double(bytes), 20580.0, 4096.0) << "piece " << n;
    }
    EXPECT_EQ(next, 40960);
}

} // namespace
