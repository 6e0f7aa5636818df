// Large files in extents: the extent lines of collect files, the extent
// processing of a collect file, the extent settings, and a file stored as
// extents on media, indexed under its one path and put back together.
#include <gtest/gtest.h>

#include <algorithm>

#include "host/CollectFiles.h"
#include "host/Files.h"
#include "host/Indexing.h"
#include "host/MediaStore.h"
#include "host/RestoreFiles.h"
#include "platform/IndexStore.h"
#include "platform/Settings.h"
#include "tests/support/TempStateRoot.h"

namespace {

// A collect line is `name|size` for a whole file, or `name|size|offset+length` for an extent. The
// cases show the trailing fields are read from the end of the line, so a name that itself contains
// `|` and `+` comes back intact.
TEST(ExtentCollectLines, RoundTripWhateverTheNameHoldsAndRefuseRangesOutsideTheFile) {
    struct Case {
        const char* name;
        int64_t size, offset, length;
        const char* line;
    };
    const Case cases[] = {
        {"/data/db/a.wt", 10, -1, -1, "/data/db/a.wt|10\n"}, // a whole file keeps today's line
        {"/data/db/a.wt", 10, 0, 4, "/data/db/a.wt|10|0+4\n"}, {"/data/db/a.wt", 10, 8, 2, "/data/db/a.wt|10|8+2\n"},
        {"/d/x|5|0+3", 9, -1, -1, "/d/x|5|0+3|9\n"}, // a name that looks like an extent line
        {"/d/x|5|0+3", 9, 4, 5, "/d/x|5|0+3|9|4+5\n"},         {"/d/sp ace+\\q", 7, 0, 7, "/d/sp ace+\\q|7|0+7\n"},
    };
    for (const Case& c : cases) {
        CollectItem item{c.name, c.size, c.offset, c.length};
        std::string line;
        ASSERT_FALSE(CollectFileNames::EncodeLine(item, line).IsError()) << c.line;
        EXPECT_EQ(line, c.line);
        CollectItem back;
        ASSERT_TRUE(CollectFileNames::DecodeLine(line, back)) << c.line;
        EXPECT_EQ(back.name, c.name);
        EXPECT_EQ(back.size, c.size);
        EXPECT_EQ(back.extentOffset, c.offset);
        EXPECT_EQ(back.extentLength, c.length);
        EXPECT_EQ(CollectFileNames::DecodeName(line), c.name);
    }
    // Refused lines: a zero length, a range past size 10, an offset past the end, a missing size,
    // an empty name, a non-numeric size, a missing offset or length, a negative offset, and a
    // range with three parts.
    for (const char* bad : {"/a|10|0+0\n", "/a|10|8+3\n", "/a|10|11+1\n", "/a|0+4\n", "|10|0+4\n", "/a|1x|0+4\n",
                            "/a|10|+4\n", "/a|10|0+\n", "/a|10|-1+4\n", "/a|10|0+4+1\n"}) {
        CollectItem item;
        EXPECT_FALSE(CollectFileNames::DecodeLine(bad, item)) << bad;
    }
    std::string line;
    // Encoding refuses a range past the file, a zero length, a -1 offset paired with a real
    // length, and any extent of an empty file.
    for (const CollectItem& bad : {CollectItem{"/a", 10, 8, 3}, CollectItem{"/a", 10, 0, 0},
                                   CollectItem{"/a", 10, -1, 4}, CollectItem{"/a", 0, 0, 1}})
        EXPECT_EQ(CollectFileNames::EncodeLine(bad, line).GetErrorCode(), ZuCode::InvalidArgument)
            << bad.extentOffset << "+" << bad.extentLength;
}

// Fixture with a temporary state root, used for the extent processing tests.
class ExtentProcessingTest : public StateRootTest {};

// A file larger than the largest single piece is rewritten into extent lines of the extent size,
// and its line's place in the file is kept. Files at or below that limit keep their whole-file
// line.
TEST_F(ExtentProcessingTest, ListsOnlyFilesAboveTheLargestPieceAsExtentsInFileOrder) {
    // Extent size 4, largest single piece 8.
    struct Case {
        const char* in;
        const char* out;
        uint64_t extentLines;
    };
    const Case cases[] = {
        {"/a|7\n", "/a|7\n", 0},                                                 // below the threshold
        {"/a|8\n", "/a|8\n", 0},                                                 // at it
        {"/a|12\n", "/a|12|0+4\n/a|12|4+4\n/a|12|8+4\n", 3},                     // above, an exact multiple
        {"/a|10\n", "/a|10|0+4\n/a|10|4+4\n/a|10|8+2\n", 3},                     // the last extent is short
        {"/a|0\n/b|9\n/c|3\n", "/a|0\n/b|9|0+4\n/b|9|4+4\n/b|9|8+1\n/c|3\n", 3}, // order kept
        {"/x|5|0+3|9\n", "/x|5|0+3|9|0+4\n/x|5|0+3|9|4+4\n/x|5|0+3|9|8+1\n", 3}, // an odd name
        {"/a|12|0+4\n/a|12|4+8\n", "/a|12|0+4\n/a|12|4+8\n", 0},                 // processed already: unchanged
    };
    const std::string path = root.File("CollectTot1.twf");
    for (const Case& c : cases) {
        ASSERT_FALSE(FXFile::WriteAll(path, c.in).IsError());
        // Seeded with 99 so that the case with no extents shows the count being set to 0.
        uint64_t extents = 99;
        ASSERT_FALSE(CExtentCollectFile::Process(path, 4, 8, extents).IsError()) << c.in;
        std::string text;
        ASSERT_FALSE(FXFile::ReadAll(path, text).IsError());
        EXPECT_EQ(text, c.out) << c.in;
        EXPECT_EQ(extents, c.extentLines) << c.in;
        // Once more changes nothing.
        ASSERT_FALSE(CExtentCollectFile::Process(path, 4, 8, extents).IsError());
        ASSERT_FALSE(FXFile::ReadAll(path, text).IsError());
        EXPECT_EQ(text, c.out) << c.in;
    }
    // No file with the `.extents` suffix is left beside the collect file.
    EXPECT_FALSE(FXFile::Exists(path + ".extents"));
}

// One bad line fails the whole run with InvalidData. The file stays as it was, even though
// `/a|100` would otherwise have been split.
TEST_F(ExtentProcessingTest, ABadLineLeavesTheCollectFileAsItWas) {
    const std::string path = root.File("CollectTot1.twf");
    ASSERT_FALSE(FXFile::WriteAll(path, "/a|100\n/b|x\n").IsError());
    uint64_t extents = 0;
    EXPECT_EQ(CExtentCollectFile::Process(path, 4, 8, extents).GetErrorCode(), ZuCode::InvalidData);
    std::string text;
    ASSERT_FALSE(FXFile::ReadAll(path, text).IsError());
    EXPECT_EQ(text, "/a|100\n/b|x\n");
    EXPECT_FALSE(FXFile::Exists(path + ".extents"));
}

TEST_F(ExtentProcessingTest, SettingsKeepTheirDefaultsUnlessSetAndRefuseNonsense) {
    // With nothing set, extents are enabled, with 4194304-byte extents and a 536870912-byte
    // largest single piece.
    CExtentSettings s;
    ASSERT_FALSE(CExtentSettings::Read(s).IsError());
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.extentSize, 4194304u);
    EXPECT_EQ(s.largestSinglePiece, 536870912u);

    // The three settings are read from the FileSystemAgent section.
    ASSERT_FALSE(TWSettings::Set("FileSystemAgent", "nFileExtentSizeBytes", "8192").IsError());
    ASSERT_FALSE(TWSettings::Set("FileSystemAgent", "nLargestSinglePieceBytes", "16384").IsError());
    ASSERT_FALSE(TWSettings::Set("FileSystemAgent", "bEnableFileExtents", "false").IsError());
    ASSERT_FALSE(CExtentSettings::Read(s).IsError());
    EXPECT_FALSE(s.enabled);
    EXPECT_EQ(s.extentSize, 8192u);
    EXPECT_EQ(s.largestSinglePiece, 16384u);

    // Each bad value is refused: 100, an extent of 32768 above the 16384 largest piece, and a
    // largest piece of 0.
    struct Case {
        const char *name, *value;
    } bad[] = {{"nFileExtentSizeBytes", "100"},
               {"nFileExtentSizeBytes", "32768"}, // above the largest single piece
               {"nLargestSinglePieceBytes", "0"}};
    for (const Case& c : bad) {
        // Valid values are reset before each case, so only the named setting is wrong.
        ASSERT_FALSE(TWSettings::Set("FileSystemAgent", "nFileExtentSizeBytes", "8192").IsError());
        ASSERT_FALSE(TWSettings::Set("FileSystemAgent", "nLargestSinglePieceBytes", "16384").IsError());
        ASSERT_FALSE(TWSettings::Set("FileSystemAgent", c.name, c.value).IsError());
        CExtentSettings kept;
        EXPECT_EQ(CExtentSettings::Read(kept).GetErrorCode(), ZuCode::InvalidArgument) << c.name << "=" << c.value;
        // On refusal, Read leaves the output at its defaults rather than partly filled.
        EXPECT_EQ(kept.extentSize, 4194304u) << c.name;
        EXPECT_EQ(kept.largestSinglePiece, 536870912u) << c.name;
    }
}

// A file stored in extents of `extentSize` bytes, the extents added to the
// index out of order (as parallel streams would), next to a file stored whole.
class ExtentIndexTest : public StateRootTest {
protected:
    // Writes 10000 varied bytes and stores them as extents of 4096 bytes at offsets 0, 4096 and
    // 8192; the last one is 1808 bytes. The extent at 0 goes to archive file 8 and the rest to 7.
    // The entries are indexed in reverse order, and a 5-byte file is indexed whole in archive file
    // 7.
    void SetUp() override {
        source = root.File("collection-9.wt");
        // The letters cycle in steps of 7, so extents put back in the wrong order would not match
        // the source.
        for (int i = 0; i < 10000; ++i) bytes += char('a' + (i * 7) % 26);
        ASSERT_FALSE(FXFile::WriteAll(source, bytes).IsError());
        std::vector<IndexEntry> extents;
        for (int64_t offset = 0; offset < int64_t(bytes.size()); offset += 4096) {
            IndexEntry e = Entry(kPath);
            e.size = int64_t(bytes.size());
            e.extentOffset = offset;
            // Two archive files, as two streams would write.
            ASSERT_FALSE(MediaStore::AppendFileRange(offset == 0 ? 8 : 7, source, offset,
                                                     std::min<int64_t>(4096, e.size - offset), e.media)
                             .IsError());
            extents.push_back(e);
        }
        std::reverse(extents.begin(), extents.end());
        for (const IndexEntry& e : extents) ASSERT_FALSE(IndexStore::AddEntry(e).IsError());
        IndexEntry whole = Entry("/rs0/data/db/small.wt");
        ASSERT_FALSE(MediaStore::AppendBytes(7, "small", 5, whole.media).IsError());
        whole.size = 5;
        ASSERT_FALSE(IndexStore::AddEntry(whole).IsError());
    }
    static IndexEntry Entry(const std::string& path) {
        IndexEntry e;
        e.jobId = 40;
        e.marlexId = 2;
        e.appId = 1;
        e.path = path;
        return e;
    }
    // Browses job 40 for one path and expects exactly one item. An empty item is returned if none
    // is found, so the caller's checks fail rather than crash.
    CIndexBrowseItem Item(const std::string& path) {
        CIndexBrowseRequest request;
        request.marlexId = 2;
        request.appId = 1;
        request.jobFilter = 40;
        request.path = path;
        std::vector<CIndexBrowseItem> items;
        EXPECT_FALSE(CIndexBrowseClient::Browse(request, items).IsError());
        EXPECT_EQ(items.size(), 1u) << path;
        return items.empty() ? CIndexBrowseItem() : items.front();
    }

    static constexpr const char* kPath = "/rs0/data/db/collection-9.wt";
    std::string source, bytes;
};

TEST_F(ExtentIndexTest, BrowseGivesOneItemWithItsExtentsInOrderAndTheRestoreReassemblesIt) {
    const CIndexBrowseItem item = Item(kPath);
    EXPECT_EQ(item.archiveFileType, "TAPE");
    EXPECT_EQ(item.size, 10000);
    EXPECT_EQ(item.archiveFileId, 8u); // the first extent's, though it was written last
    // An item stored as extents has no whole-file media location.
    EXPECT_FALSE(item.media.IsSet());
    ASSERT_EQ(item.extents.size(), 3u);
    EXPECT_EQ(item.extents[0].fileOffset, 0);
    EXPECT_EQ(item.extents[1].fileOffset, 4096);
    EXPECT_EQ(item.extents[0].media.archiveFileId, 8u);
    EXPECT_EQ(item.extents[1].media.archiveFileId, 7u);
    // The last extent holds 10000 - 8192 = 1808 bytes.
    EXPECT_EQ(item.extents[2].media.length, 10000 - 8192);
    EXPECT_NE(item.extents[0].media.checksum, item.extents[2].media.checksum);

    const std::string dest = root.File("restore/db/collection-9.wt");
    // The restore writes the extents in file-offset order, and the result must equal the source
    // bytes.
    ASSERT_FALSE(CRestoreFiles::RestoreItem(item, dest).IsError());
    std::string got;
    ASSERT_FALSE(FXFile::ReadAll(dest, got).IsError());
    EXPECT_EQ(got, bytes);

    // A file stored whole reads as before: one location, no extents.
    const CIndexBrowseItem small = Item("/rs0/data/db/small.wt");
    EXPECT_TRUE(small.extents.empty());
    ASSERT_TRUE(small.media.IsSet());
    ASSERT_FALSE(CRestoreFiles::RestoreItem(small, root.File("restore/db/small.wt")).IsError());
    ASSERT_FALSE(FXFile::ReadAll(root.File("restore/db/small.wt"), got).IsError());
    EXPECT_EQ(got, "small");
}

// The latest entry for a path decides its form. A whole copy replaces earlier extents, and a later
// extent replaces the whole location.
TEST_F(ExtentIndexTest, StoringTheFileWholeAgainDropsItsExtentsAndAnExtentDropsTheWholeLocation) {
    IndexEntry whole = Entry(kPath);
    ASSERT_FALSE(MediaStore::AppendFile(9, source, whole.media).IsError());
    whole.size = int64_t(bytes.size());
    ASSERT_FALSE(IndexStore::AddEntry(whole).IsError());
    CIndexBrowseItem item = Item(kPath);
    EXPECT_TRUE(item.extents.empty());
    EXPECT_TRUE(item.media.IsSet());

    IndexEntry extent = Entry(kPath);
    extent.size = int64_t(bytes.size());
    extent.extentOffset = 0;
    ASSERT_FALSE(MediaStore::AppendFileRange(9, source, 0, 4096, extent.media).IsError());
    ASSERT_FALSE(IndexStore::AddEntry(extent).IsError());
    item = Item(kPath);
    EXPECT_FALSE(item.media.IsSet());
    ASSERT_EQ(item.extents.size(), 1u);
    // One extent of three: the restore refuses it.
    EXPECT_EQ(CRestoreFiles::RestoreItem(item, root.File("out.wt")).GetErrorCode(), ZuCode::InvalidData);

    // An extent past the file's end, or one without media, is not indexed.
    extent.extentOffset = 8192;
    EXPECT_EQ(IndexStore::AddEntry(extent).GetErrorCode(), ZuCode::InvalidArgument);
    extent.extentOffset = 0;
    // An extent with an empty media location is refused as well.
    extent.media = MediaLocation{};
    EXPECT_EQ(IndexStore::AddEntry(extent).GetErrorCode(), ZuCode::InvalidArgument);
}

TEST_F(ExtentIndexTest, ExtentsThatDoNotCoverTheFileExactlyOrReadBackAlteredAreRefused) {
    const CIndexBrowseItem good = Item(kPath);
    ASSERT_EQ(good.extents.size(), 3u);
    struct Case {
        const char* what;
        CIndexBrowseItem item;
    };
    std::vector<Case> cases;
    // Each case changes one thing in a good item: a middle extent removed, an overlap at 4000, the
    // first or last extent missing, a size of 9000 that the last extent passes, the middle extent
    // repeated, or the last extent's media cleared.
    cases.push_back({"gap", good});
    cases.back().item.extents.erase(cases.back().item.extents.begin() + 1);
    cases.push_back({"overlap", good});
    cases.back().item.extents[1].fileOffset = 4000;
    cases.push_back({"first extent missing", good});
    cases.back().item.extents.erase(cases.back().item.extents.begin());
    cases.push_back({"last extent missing", good});
    cases.back().item.extents.pop_back();
    cases.push_back({"reaches past the end", good});
    cases.back().item.size = 9000;
    cases.push_back({"duplicate", good});
    cases.back().item.extents.insert(cases.back().item.extents.begin() + 1, good.extents[1]);
    cases.push_back({"extent without media", good});
    cases.back().item.extents[2].media = MediaLocation{};

    const std::string dest = root.File("collection-9.restored.wt");
    // The destination is filled first so that every refusal can be seen to leave it untouched.
    ASSERT_FALSE(FXFile::WriteAll(dest, "before").IsError());
    for (const Case& c : cases) {
        CZuError err = CRestoreFiles::RestoreItem(c.item, dest);
        EXPECT_EQ(err.GetErrorCode(), ZuCode::InvalidData) << c.what << ": " << err.AsString();
        // Each error names the index path of the file.
        EXPECT_NE(err.AsString().find(kPath), std::string::npos) << c.what << ": " << err.AsString();
    }

    // One byte of the last extent altered on media: refused by its checksum
    // after the first extents were read, and the destination keeps its bytes.
    const MediaLocation& last = good.extents[2].media;
    const std::string archive = FXPath::Join(MediaStore::GetMediaRoot(), last.archiveFile);
    std::string stored;
    ASSERT_FALSE(FXFile::ReadAll(archive, stored).IsError());
    // Flips the lowest bit of the last stored byte of the last extent in its archive file.
    stored[size_t(last.offset + last.length - 1)] ^= 0x01;
    ASSERT_FALSE(FXFile::WriteAll(archive, stored).IsError());
    CZuError err = CRestoreFiles::RestoreItem(good, dest);
    EXPECT_EQ(err.GetErrorCode(), ZuCode::InvalidData) << err.AsString();
    // The failure names the file offset of the altered extent, 8192.
    EXPECT_NE(err.AsString().find("offset 8192"), std::string::npos) << err.AsString();
    std::string after;
    ASSERT_FALSE(FXFile::ReadAll(dest, after).IsError());
    EXPECT_EQ(after, "before");
    std::vector<std::string> beside;
    ASSERT_FALSE(CZuDirectory::List(dest.substr(0, dest.rfind('/')), beside).IsError());
    // No file with `.kaxpart` in its name remains beside the destination.
    for (const std::string& name : beside) EXPECT_EQ(name.find(".kaxpart"), std::string::npos) << name;
}

// A range that fits the source is stored, while one past its end is refused without growing the
// archive file.
TEST_F(StateRootTest, ARangeBeyondTheSourceFileIsRefusedAndLeavesTheArchiveFileAsItWas) {
    const std::string source = root.File("short.wt");
    ASSERT_FALSE(FXFile::WriteAll(source, std::string(5000, 's')).IsError());
    MediaLocation first, range, refused;
    // Archive file 3 already holds bytes before the range is appended.
    ASSERT_FALSE(MediaStore::AppendBytes(3, "head", 4, first).IsError());
    // 4096 + 904 = 5000 ends exactly at the source's end, so this range is accepted.
    ASSERT_FALSE(MediaStore::AppendFileRange(3, source, 4096, 904, range).IsError());
    std::string back;
    ASSERT_FALSE(MediaStore::Read(range, back).IsError());
    EXPECT_EQ(back, std::string(904, 's'));
    EXPECT_EQ(MediaStore::AppendFileRange(3, source, 4096, 4096, refused).GetErrorCode(), ZuCode::InvalidData);
    uint64_t size = 0;
    ASSERT_FALSE(FXFile::Size(FXPath::Join(MediaStore::GetMediaRoot(), first.archiveFile), size).IsError());
    // The archive file ends where the accepted range ends, so the refused append wrote nothing.
    EXPECT_EQ(int64_t(size), range.offset + range.length);
}

} // namespace
