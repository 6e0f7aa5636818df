// Entries written as one batch: the same rows as entries written one by one,
// and on any failure no row of the batch, with the failing entry named.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/IndexStore.h"
#include "platform/StateDb.h"
#include "tests/support/TempStateRoot.h"

namespace {

MediaLocation Location(uint64_t archiveFileId, int64_t offset, int64_t length) {
    MediaLocation loc;
    loc.archiveFileId = archiveFileId;
    loc.archiveFile = "afile_" + std::to_string(archiveFileId);
    loc.offset = offset;
    loc.length = length;
    loc.checksum = "crc32c:" + std::to_string(offset);
    return loc;
}

IndexEntry WholeFile(int64_t job, const std::string& path, const MediaLocation& loc) {
    IndexEntry e;
    e.jobId = job;
    e.path = path;
    e.size = loc.length;
    e.media = loc;
    e.time = 1700000000;
    return e;
}

IndexEntry Extent(int64_t job, const std::string& path, int64_t fileSize, int64_t at, const MediaLocation& loc) {
    IndexEntry e = WholeFile(job, path, loc);
    e.size = fileSize;
    e.extentOffset = at;
    return e;
}

IndexEntry Folder(int64_t job, const std::string& path) {
    IndexEntry e;
    e.jobId = job;
    e.path = path;
    e.isDirectory = true;
    e.archiveFileType = "TAPE";
    e.time = 1700000000;
    return e;
}

// What a restore would read of a job: every entry with where its bytes are.
std::string Describe(int64_t job) {
    std::vector<IndexEntry> entries;
    EXPECT_FALSE(IndexStore::ListEntries(job, "default", "/", entries).IsError());
    std::string text;
    for (const IndexEntry& e : entries) {
        text += e.path + " " + e.archiveFileType + " af" + std::to_string(e.archiveFileId) + " size " +
                std::to_string(e.size) + (e.isDirectory ? " dir" : "");
        if (e.media.IsSet())
            text += " at " + e.media.archiveFile + ":" + std::to_string(e.media.offset) + "+" +
                    std::to_string(e.media.length) + " " + e.media.checksum;
        for (const MediaExtent& x : e.extents)
            text += " extent " + std::to_string(x.fileOffset) + "@" + x.media.archiveFile + ":" +
                    std::to_string(x.media.offset) + "+" + std::to_string(x.media.length);
        text += "\n";
    }
    return text;
}

size_t RowsOfJob(const char* table, int64_t job) {
    StateDb* db = nullptr;
    EXPECT_FALSE(StateDb::Get(db).IsError());
    std::vector<StateDb::Row> rows;
    EXPECT_FALSE(
        db->Query(std::string("SELECT count(*) FROM ") + table + " WHERE job_id = ?1", {std::to_string(job)}, rows)
            .IsError());
    return rows.empty() ? 0 : size_t(StateDb::Int(rows[0], 0));
}

// A batch with every kind of entry, including paths written again within it:
// a file stored in extents and then whole, a file stored whole and then in
// extents, a location replaced by a later one.
std::vector<IndexEntry> MixedBatch(int64_t job) {
    return {
        Folder(job, "/rs0/db"),
        WholeFile(job, "/rs0/db/a.wt", Location(7, 0, 100)),
        Extent(job, "/rs0/db/big.wt", 300, 0, Location(7, 100, 200)),
        Extent(job, "/rs0/db/big.wt", 300, 200, Location(8, 0, 100)),
        Extent(job, "/rs0/db/whole.wt", 300, 0, Location(7, 300, 200)),
        WholeFile(job, "/rs0/db/whole.wt", Location(8, 100, 300)),
        WholeFile(job, "/rs0/db/split.wt", Location(7, 500, 300)),
        Extent(job, "/rs0/db/split.wt", 300, 100, Location(8, 400, 200)),
        WholeFile(job, "/rs0/db/b.wt", Location(7, 800, 10)),
        WholeFile(job, "/rs0/db/b.wt", Location(8, 600, 20)),
    };
}

class IndexBatchTest : public StateRootTest {};

TEST_F(IndexBatchTest, ABatchLeavesWhatTheSameEntriesWrittenOneByOneLeave) {
    for (const IndexEntry& e : MixedBatch(1)) ASSERT_FALSE(IndexStore::AddEntry(e).IsError());
    ASSERT_FALSE(IndexStore::AddEntries(MixedBatch(2)).IsError());
    const std::string one = Describe(1);
    ASSERT_NE(one.find("big.wt TAPE af7 size 300 extent 0@afile_7:100+200 extent 200@afile_8:0+100"), std::string::npos)
        << one;
    ASSERT_NE(one.find("whole.wt TAPE af8 size 300 at afile_8:100+300"), std::string::npos) << one;
    ASSERT_NE(one.find("b.wt TAPE af8 size 20 at afile_8:600+20"), std::string::npos) << one;
    EXPECT_EQ(Describe(2), one);
    EXPECT_EQ(RowsOfJob("index_media", 2), RowsOfJob("index_media", 1));
    EXPECT_EQ(RowsOfJob("index_extents", 2), RowsOfJob("index_extents", 1));
}

// A batch that fails part way, whether its entry is refused before anything
// is written or the database refuses it while writing (here after the entry's
// own row is in), leaves the job's index as it was before the batch: no new
// entry, and an entry it rewrote keeps its earlier location.
TEST_F(IndexBatchTest, AFailedBatchLeavesTheIndexAsItWasAndNamesTheEntry) {
    StateDb* db = nullptr;
    ASSERT_FALSE(StateDb::Get(db).IsError());
    ASSERT_FALSE(db->Exec("CREATE TRIGGER refuse_location BEFORE INSERT ON index_media WHEN NEW.path LIKE '%refused%'"
                          " BEGIN SELECT RAISE(ABORT, 'location refused'); END")
                     .IsError());
    IndexEntry noLocation = WholeFile(5, "/rs0/db/lost.wt", Location(7, 0, 10));
    noLocation.media = MediaLocation{};
    noLocation.archiveFileType = "TAPE";
    IndexEntry outside = Extent(5, "/rs0/db/outside.wt", 100, 50, Location(7, 0, 60));
    struct Case {
        const char* name;
        IndexEntry bad;
        size_t at; // where in the batch
        uint32_t code;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"entry without a location", noLocation, 3, ZuCode::InvalidArgument, "no media location"},
        {"extent outside its file", outside, 0, ZuCode::InvalidArgument, "does not lie inside"},
        {"refused while writing, mid-batch", WholeFile(5, "/rs0/db/refused.wt", Location(7, 0, 10)), 3,
         ZuCode::FunctionFailed, "location refused"},
        {"refused while writing, last", WholeFile(5, "/rs0/db/refused.wt", Location(7, 0, 10)), 10,
         ZuCode::FunctionFailed, "location refused"},
    };
    ASSERT_FALSE(IndexStore::AddEntries({WholeFile(5, "/rs0/db/b.wt", Location(3, 0, 5))}).IsError());
    const std::string before = Describe(5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<IndexEntry> batch = MixedBatch(5);
        batch.insert(batch.begin() + long(c.at), c.bad);
        CZuError err = IndexStore::AddEntries(batch);
        EXPECT_EQ(err.GetErrorCode(), c.code) << err.AsString();
        EXPECT_NE(err.AsString().find(c.bad.path), std::string::npos) << err.AsString();
        EXPECT_NE(err.AsString().find(c.says), std::string::npos) << err.AsString();
        EXPECT_EQ(Describe(5), before);
        EXPECT_EQ(RowsOfJob("index_media", 5), 1u);
        EXPECT_EQ(RowsOfJob("index_extents", 5), 0u);
    }
    // The same batch without the bad entry goes in whole.
    ASSERT_FALSE(IndexStore::AddEntries(MixedBatch(5)).IsError());
    ASSERT_FALSE(IndexStore::AddEntries(MixedBatch(6)).IsError());
    EXPECT_EQ(Describe(5), Describe(6));
}

// A caller that writes a batch inside its own transaction takes the batch
// back with its own failure.
TEST_F(IndexBatchTest, ABatchInsideACallersTransactionGoesWithIt) {
    StateDb* db = nullptr;
    ASSERT_FALSE(StateDb::Get(db).IsError());
    CZuError err = db->Transaction([&]() -> CZuError {
        if (CZuError inner = IndexStore::AddEntries(MixedBatch(9))) return inner;
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed, "the caller gives up");
    });
    EXPECT_TRUE(err.IsError());
    EXPECT_EQ(Describe(9), "");
    EXPECT_EQ(RowsOfJob("index_media", 9) + RowsOfJob("index_extents", 9), 0u);
}

} // namespace
