// Restore map files and the restore of one item's bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "host/Files.h"
#include "host/MediaStore.h"
#include "host/RestoreFiles.h"
#include "platform/IndexStore.h"
#include "tests/support/TempStateRoot.h"

// Parse reads lines of two quoted paths, source then destination. Map picks the longest source
// prefix that matches whole path components, whatever the line order. For
// "/data/db/journal/WiredTigerLog.1", "/", "/data/db" and "/data/db/journal" all match; the last
// is longest, so the remainder "/WiredTigerLog.1" is added to "/j".
TEST(RestoreMapFile, LongestSourcePrefixWinsWhateverTheLineOrder) {
    CRestoreMapFile map;
    ASSERT_FALSE(CRestoreMapFile::Parse("\"/data/db/journal\",\"/j\"\n\"/data/db\",\"/r/db\"\n\"/\",\"/all\"\n", map));
    struct Case {
        const char* path;
        const char* expected;
    } cases[] = {{"/data/db/journal/WiredTigerLog.1", "/j/WiredTigerLog.1"},
                 {"/data/db/journal", "/j"},
                 {"/data/db/collection-1.wt", "/r/db/collection-1.wt"},
                 {"/data/dbx/file", "/all/data/dbx/file"}, // a name prefix is not a path prefix
                 {"/etc/passwd", "/all/etc/passwd"}};
    for (const Case& c : cases) {
        std::string dest;
        ASSERT_TRUE(map.Map(c.path, dest)) << c.path;
        EXPECT_EQ(dest, c.expected) << c.path;
    }
}

// With only "/data/db" mapped, other paths make Map return false. Dot-dot is resolved before
// matching: "/data/db/a/../b" maps to "/r/b", while "/data/db/../../etc/shadow" resolves outside
// the source and is refused.
TEST(RestoreMapFile, UnmappedPathsAreReportedAndDotDotCannotEscape) {
    CRestoreMapFile map;
    ASSERT_FALSE(CRestoreMapFile::Parse("\"/data/db\",\"/r\"\n", map));
    std::string dest;
    EXPECT_FALSE(map.Map("/var/lib/x", dest));
    EXPECT_FALSE(map.Map("/data/db/../../etc/shadow", dest));
    ASSERT_TRUE(map.Map("/data/db/a/../b", dest));
    EXPECT_EQ(dest, "/r/b");
}

// Each text holds one bad line: an unquoted pair, characters after the second quote, a missing
// comma, a relative source, and a line with a single field. All must give code 13 and a message
// mentioning "line".
TEST(RestoreMapFile, MalformedLinesAreRefusedWithTheirNumber) {
    for (const char* text :
         {"/data/db,/r\n", "\"/a\",\"/b\"x\n", "\"/a\" \"/b\"\n", "\"a\",\"/b\"\n", "\"/a\",\"/b\"\n\"/c\"\n"}) {
        CRestoreMapFile map;
        CZuError err = CRestoreMapFile::Parse(text, map);
        EXPECT_EQ(err.GetErrorCode(), 13u) << text;
        EXPECT_NE(err.GetMessage().find("line"), std::string::npos);
    }
}

// A SNAP item is restored by copying the file at sourcePath. The 1 MiB plus "end" content checks
// that the whole file arrives, and the 0640 mode is carried over. The second, shorter restore must
// replace the file, and the listing shows no temporary file left beside it.
TEST_F(StateRootTest, SnapItemIsCopiedWholeIntoPlaceWithItsMode) {
    const std::string snap = root.File("snapstore/afile_3/collection-1.wt");
    ASSERT_FALSE(CZuDirectory::Create(FXPath::Parent(snap)));
    const std::string bytes(1 << 20, 'x');
    ASSERT_FALSE(FXFile::WriteAll(snap, bytes + "end", 0640));
    CIndexBrowseItem item;
    item.path = "/rs0/data/db/collection-1.wt";
    item.archiveFileType = "SNAP";
    item.archiveFileId = 3;
    item.sourcePath = snap;
    const std::string dest = root.File("restore/db/collection-1.wt");
    ASSERT_FALSE(CRestoreFiles::RestoreItem(item, dest));
    std::string got;
    ASSERT_FALSE(FXFile::ReadAll(dest, got));
    EXPECT_EQ(got, bytes + "end");
    struct stat st;
    ASSERT_EQ(::stat(dest.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // A second restore replaces the file rather than appending or failing.
    ASSERT_FALSE(FXFile::WriteAll(snap, "new", 0640));
    ASSERT_FALSE(CRestoreFiles::RestoreItem(item, dest));
    ASSERT_FALSE(FXFile::ReadAll(dest, got));
    EXPECT_EQ(got, "new");
    std::vector<std::string> names;
    ASSERT_FALSE(CZuDirectory::List(FXPath::Parent(dest), names));
    EXPECT_EQ(names, std::vector<std::string>{"collection-1.wt"}); // nothing left aside
}

// A SNAP item whose stored file does not exist fails with 1168. The message names the item's path
// rather than the store path, and nothing is created at the destination.
TEST_F(StateRootTest, ItemWhoseStoredBytesAreGoneFailsByName) {
    CIndexBrowseItem item;
    item.path = "/rs0/data/db/x.wt";
    item.archiveFileType = "SNAP";
    item.sourcePath = root.File("snapstore/afile_9/x.wt");
    CZuError err = CRestoreFiles::RestoreItem(item, root.File("out/x.wt"));
    EXPECT_EQ(err.GetErrorCode(), 1168u);
    EXPECT_NE(err.GetMessage().find("/rs0/data/db/x.wt"), std::string::npos);
    EXPECT_FALSE(FXFile::Exists(root.File("out/x.wt")));
}

// AppendFile stores the bytes under archive file 12 and fills item.media; the restore then writes
// them into directories that do not exist yet. Flipping bit 0x20 of the byte ten bytes into the
// stored record must give code 13, the item's name in the message, and no destination file.
TEST_F(StateRootTest, MediaItemIsRestoredAndAlteredBytesAreRefused) {
    const std::string source = root.File("dump.bson");
    ASSERT_FALSE(FXFile::WriteAll(source, std::string(4096, 'o') + "plog"));
    CIndexBrowseItem item;
    item.path = "/rs0/~Incremental~/LogFiles/stage/dump.bson";
    item.archiveFileType = "TAPE";
    item.archiveFileId = 12;
    ASSERT_FALSE(MediaStore::AppendFile(12, source, item.media));
    const std::string dest = root.File("staging/local/dump.bson");
    ASSERT_FALSE(CRestoreFiles::RestoreItem(item, dest));
    std::string got;
    ASSERT_FALSE(FXFile::ReadAll(dest, got));
    EXPECT_EQ(got, std::string(4096, 'o') + "plog");

    // One byte changed on media: the item fails by name and nothing lands.
    const std::string archive = FXPath::Join(MediaStore::GetMediaRoot(), item.media.archiveFile);
    std::string bytes;
    ASSERT_FALSE(FXFile::ReadAll(archive, bytes));
    bytes[size_t(item.media.offset) + 10] ^= 0x20;
    ASSERT_FALSE(FXFile::WriteAll(archive, bytes));
    const std::string dest2 = root.File("staging2/local/dump.bson");
    CZuError err = CRestoreFiles::RestoreItem(item, dest2);
    EXPECT_EQ(err.GetErrorCode(), 13u);
    EXPECT_NE(err.AsString().find("dump.bson"), std::string::npos) << err.AsString();
    EXPECT_FALSE(FXFile::Exists(dest2));
}

// Entries are added for jobs 5, 7, 6 and 9, with job 6 belonging to app 9. BrowseAfter from job 5
// returns the later jobs' entries for the same marlex and app, in job order, and leaves out job 6.
// JobsAfter lists each later job with a time; job 9, with entries at 300 and 310, is reported with
// 310.
TEST_F(StateRootTest, BrowseAfterReadsTheJobsThatFollowABackupInOrder) {
    auto add = [](int64_t job, uint32_t app, const std::string& path, int64_t time) {
        IndexEntry e;
        e.jobId = job;
        e.marlexId = 2;
        e.appId = app;
        e.path = path;
        e.time = time;
        e.sourcePath = "/x";
        ASSERT_FALSE(IndexStore::AddEntry(e));
    };
    add(5, 1, "/rs0/data/db/a.wt", 100);                        // the snapshot
    add(7, 1, "/rs0/~Incremental~/LogFiles/s/d1.bson", 200);    // log backups
    add(6, 9, "/rs0/~Incremental~/LogFiles/s/other.bson", 150); // another application
    add(9, 1, "/rs0/~Incremental~/LogFiles/s/d2.bson", 300);
    add(9, 1, "/rs0/~Incremental~/LogFiles/s/d3.bson", 310);
    CIndexBrowseRequest request;
    request.marlexId = 2;
    request.appId = 1;
    std::vector<CIndexBrowseItem> items;
    ASSERT_FALSE(CIndexBrowseClient::BrowseAfter(request, 5, items));
    std::vector<std::string> paths;
    for (const auto& i : items) paths.push_back(std::to_string(i.jobId) + i.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"7/rs0/~Incremental~/LogFiles/s/d1.bson",
                                               "9/rs0/~Incremental~/LogFiles/s/d2.bson",
                                               "9/rs0/~Incremental~/LogFiles/s/d3.bson"}));
    std::vector<std::pair<int64_t, int64_t>> jobs;
    ASSERT_FALSE(CIndexBrowseClient::JobsAfter(request, 5, jobs));
    EXPECT_EQ(jobs, (std::vector<std::pair<int64_t, int64_t>>{{7, 200}, {9, 310}}));
    request.toTime = 250; // jobs written after that are left out
    ASSERT_FALSE(CIndexBrowseClient::JobsAfter(request, 5, jobs));
    // Job 9's time of 310 is past 250, so only job 7 remains.
    EXPECT_EQ(jobs, (std::vector<std::pair<int64_t, int64_t>>{{7, 200}}));
}
