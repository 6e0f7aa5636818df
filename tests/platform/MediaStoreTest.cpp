#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "host/Files.h"
#include "host/MediaStore.h"
#include "platform/IndexStore.h"
#include "tests/support/TempStateRoot.h"

namespace {

class MediaStoreTest : public StateRootTest {
protected:
    std::string ArchivePath(uint64_t id) {
        return FXPath::Join(MediaStore::GetMediaRoot(), MediaStore::ArchiveFileName(id));
    }
    uint64_t ArchiveSize(uint64_t id) {
        uint64_t size = 0;
        FXFile::Size(ArchivePath(id), size);
        return size;
    }
    // Overwrites one byte of an archive file in place.
    void FlipByte(uint64_t id, int64_t offset) {
        std::string bytes;
        ASSERT_FALSE(FXFile::ReadAll(ArchivePath(id), bytes).IsError());
        bytes[size_t(offset)] ^= 0x01;
        ASSERT_FALSE(FXFile::WriteAll(ArchivePath(id), bytes, 0600).IsError());
    }
};

std::string Pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
    return s;
}

TEST_F(MediaStoreTest, ChecksumIsStandardCrc32c) {
    // The well-known check value of CRC-32C, so media written here can be
    // verified by any other reader of the format.
    EXPECT_EQ(MediaChecksum("123456789", 9), "crc32c:e3069283");
    EXPECT_EQ(MediaChecksum("", 0), "crc32c:00000000");
}

TEST_F(MediaStoreTest, AppendsItemsBackToBackAndReadsThemBack) {
    // Larger than one copy chunk, so the chunked path and the running checksum are exercised.
    const std::string big = Pattern((3 << 20) + 17, 1);
    const std::string source = root.File("dump.bson");
    ASSERT_FALSE(FXFile::WriteAll(source, big).IsError());

    MediaLocation first, second, empty;
    ASSERT_FALSE(MediaStore::AppendFile(7, source, first).IsError());
    ASSERT_FALSE(MediaStore::AppendBytes(7, "small item", 10, second).IsError());
    ASSERT_FALSE(MediaStore::AppendBytes(7, "", 0, empty).IsError());

    EXPECT_EQ(first.archiveFile, "afile_7");
    EXPECT_EQ(first.archiveFileId, 7u);
    EXPECT_EQ(first.offset, 0);
    EXPECT_EQ(first.length, int64_t(big.size()));
    EXPECT_EQ(first.checksum, MediaChecksum(big.data(), big.size()));
    EXPECT_EQ(second.offset, int64_t(big.size()));
    EXPECT_EQ(empty.offset, int64_t(big.size()) + 10);
    EXPECT_EQ(empty.length, 0);

    std::string back;
    ASSERT_FALSE(MediaStore::Read(first, back).IsError());
    EXPECT_TRUE(back == big);
    ASSERT_FALSE(MediaStore::Read(second, back).IsError());
    EXPECT_EQ(back, "small item");
    ASSERT_FALSE(MediaStore::Read(empty, back).IsError());
    EXPECT_EQ(back, "");

    const std::string restored = root.File("restored.bson");
    ASSERT_FALSE(MediaStore::ReadToFile(first, restored).IsError());
    std::string restoredBytes;
    ASSERT_FALSE(FXFile::ReadAll(restored, restoredBytes).IsError());
    EXPECT_TRUE(restoredBytes == big);

    struct stat st;
    ASSERT_EQ(::stat(MediaStore::GetMediaRoot().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(ArchivePath(7).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(MediaStoreTest, LargeItemsAtUnalignedOffsetsKeepEveryByte) {
    // Large items bypass the page cache in whole disk blocks, so each case
    // starts or ends off a block boundary, or spans a write-buffer boundary:
    // the earlier items' bytes in a shared block must survive unchanged.
    struct Case {
        const char* what;
        size_t size;
        bool fromFile;
    };
    const Case cases[] = {
        {"small item leaves the end mid-block", 3, false},
        {"large file from mid-block, ends mid-block", (1 << 20) + 1234, true},
        {"large buffer, exactly one write buffer", 4 << 20, false},
        {"large file, one block short of two buffers", (8 << 20) - 4096, true},
        {"large file ending one byte into a block", (2 << 20) + 4097, true},
        {"small item after a large one", 10, true},
        {"large file at the direct-write threshold", 1 << 20, true},
    };
    std::vector<std::pair<MediaLocation, std::string>> stored;
    int64_t end = 0;
    unsigned seed = 10;
    for (const Case& c : cases) {
        const std::string bytes = Pattern(c.size, ++seed);
        MediaLocation loc;
        if (c.fromFile) {
            const std::string source = root.File("item" + std::to_string(seed));
            ASSERT_FALSE(FXFile::WriteAll(source, bytes).IsError());
            ASSERT_FALSE(MediaStore::AppendFile(9, source, loc, MediaSync::Deferred).IsError()) << c.what;
        } else {
            ASSERT_FALSE(MediaStore::AppendBytes(9, bytes.data(), bytes.size(), loc, MediaSync::Deferred).IsError())
                << c.what;
        }
        EXPECT_EQ(loc.offset, end) << c.what;
        EXPECT_EQ(loc.length, int64_t(c.size)) << c.what;
        EXPECT_EQ(loc.checksum, MediaChecksum(bytes.data(), bytes.size())) << c.what;
        end += int64_t(c.size);
        EXPECT_EQ(ArchiveSize(9), uint64_t(end)) << c.what;
        stored.emplace_back(loc, bytes);
    }
    ASSERT_FALSE(MediaStore::Sync(9).IsError());
    // Read back only after every append: a later item's first block write
    // must not have disturbed what the earlier item left in that block.
    for (size_t i = 0; i < stored.size(); ++i) {
        std::string back;
        ASSERT_FALSE(MediaStore::Read(stored[i].first, back).IsError()) << cases[i].what;
        EXPECT_TRUE(back == stored[i].second) << cases[i].what;
    }
    std::string whole;
    ASSERT_FALSE(FXFile::ReadAll(ArchivePath(9), whole).IsError());
    std::string expected;
    for (const auto& item : stored) expected += item.second;
    EXPECT_TRUE(whole == expected);
}

TEST_F(MediaStoreTest, AppenderGathersItemsAfterWhatTheFileHeld) {
    // The file already ends mid-block, as a crashed or earlier writer leaves
    // it; the appender's first block write carries those bytes along.
    MediaLocation before;
    ASSERT_FALSE(MediaStore::AppendBytes(12, "earlier item", 12, before).IsError());
    const size_t sizes[] = {1, 65536 + 5, (4 << 20) - 13, 40, (5 << 20) + 4096, 0, 300};
    std::vector<std::pair<MediaLocation, std::string>> stored;
    {
        MediaAppender appender;
        ASSERT_FALSE(appender.Open(12).IsError());
        unsigned seed = 40;
        for (size_t size : sizes) {
            const std::string bytes = Pattern(size, ++seed);
            MediaLocation loc;
            if (seed % 2) {
                const std::string source = root.File("gathered" + std::to_string(seed));
                ASSERT_FALSE(FXFile::WriteAll(source, bytes).IsError());
                ASSERT_FALSE(appender.AppendFile(source, loc).IsError()) << size;
            } else {
                ASSERT_FALSE(appender.AppendBytes(bytes.data(), bytes.size(), loc).IsError()) << size;
            }
            EXPECT_EQ(loc.offset, stored.empty() ? 12 : stored.back().first.offset + stored.back().first.length);
            EXPECT_EQ(loc.checksum, MediaChecksum(bytes.data(), bytes.size())) << size;
            stored.emplace_back(loc, bytes);
            if (size == 40) {
                ASSERT_FALSE(appender.Sync().IsError()); // a batch ends mid-run
            }
        }
        ASSERT_FALSE(appender.Sync().IsError());
        EXPECT_EQ(ArchiveSize(12), uint64_t(stored.back().first.offset + stored.back().first.length));
        // A second session goes on where the first ended.
        ASSERT_FALSE(appender.Close().IsError());
        ASSERT_FALSE(appender.Open(12).IsError());
        MediaLocation last;
        ASSERT_FALSE(appender.AppendBytes("tail", 4, last).IsError());
        EXPECT_EQ(last.offset, stored.back().first.offset + stored.back().first.length);
        stored.emplace_back(last, "tail");
        ASSERT_FALSE(appender.Sync().IsError());
    }
    std::string back;
    ASSERT_FALSE(MediaStore::Read(before, back).IsError());
    EXPECT_EQ(back, "earlier item");
    for (const auto& item : stored) {
        ASSERT_FALSE(MediaStore::Read(item.first, back).IsError()) << item.first.offset;
        EXPECT_TRUE(back == item.second) << item.first.offset;
    }
}

TEST_F(MediaStoreTest, AppenderBatchesEndingWithWritesInFlightKeepEveryByte) {
    // A batch's last blocks go out while its earlier full buffers are still
    // being written, and the next appender reuses those buffers with the
    // last batch's bytes still in them: each batch must read back exactly.
    const size_t kMiB = 1 << 20;
    const std::vector<std::vector<size_t>> batches = {
        {12 * kMiB},                       // ends on a buffer boundary, three in flight
        {16 * kMiB + 1},                   // four full buffers and one byte
        {3 * kMiB, 9 * kMiB - 4096, 4095}, // items across buffers, ending one byte short of a block
        {100, 200},                        // a small batch after large ones, on reused buffers
    };
    std::vector<std::pair<MediaLocation, std::string>> stored;
    unsigned seed = 60;
    int64_t end = 0;
    for (const auto& sizes : batches) {
        MediaAppender appender;
        ASSERT_FALSE(appender.Open(16).IsError());
        for (size_t size : sizes) {
            const std::string bytes = Pattern(size, ++seed);
            MediaLocation loc;
            ASSERT_FALSE(appender.AppendBytes(bytes.data(), bytes.size(), loc).IsError()) << size;
            EXPECT_EQ(loc.offset, end);
            end += loc.length;
            stored.emplace_back(loc, bytes);
        }
        ASSERT_FALSE(appender.Sync().IsError());
        EXPECT_EQ(ArchiveSize(16), uint64_t(end));
        ASSERT_FALSE(appender.Close().IsError());
    }
    std::string back;
    for (const auto& item : stored) {
        ASSERT_FALSE(MediaStore::Read(item.first, back).IsError()) << item.first.offset;
        EXPECT_TRUE(back == item.second) << item.first.offset;
    }
}

TEST_F(MediaStoreTest, AppenderCutsOffAFailedItem) {
    MediaAppender appender;
    ASSERT_FALSE(appender.Open(13).IsError());
    const std::string first = Pattern(5000, 1);
    MediaLocation a, failed, b;
    ASSERT_FALSE(appender.AppendBytes(first.data(), first.size(), a).IsError());
    // Opened, then failing on the first read: nothing of it may stay.
    EXPECT_TRUE(appender.AppendFile(root.File("."), failed).IsError());
    EXPECT_FALSE(failed.IsSet());
    EXPECT_TRUE(appender.AppendFile(root.File("missing.bson"), failed).IsError());
    ASSERT_FALSE(appender.AppendBytes("next", 4, b).IsError());
    EXPECT_EQ(b.offset, 5000);
    ASSERT_FALSE(appender.Sync().IsError());
    EXPECT_EQ(ArchiveSize(13), 5004u);
    std::string back;
    ASSERT_FALSE(MediaStore::Read(b, back).IsError());
    EXPECT_EQ(back, "next");
}

TEST_F(MediaStoreTest, AppenderWriteFailureFailsTheItemAndEveryLaterSync) {
    // A file size limit makes the disk refuse the item's later blocks (as a
    // full disk does) while its first blocks are already written.
    MediaLocation before;
    ASSERT_FALSE(MediaStore::AppendBytes(15, "kept", 4, before).IsError());
    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto* oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = saved;
    limited.rlim_cur = 6 << 20;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    const std::string big = Pattern(12 << 20, 3);
    MediaLocation loc, after;
    CZuError appended, synced, later;
    {
        MediaAppender appender;
        ASSERT_FALSE(appender.Open(15).IsError());
        appended = appender.AppendBytes(big.data(), big.size(), loc);
        if (!appended) synced = appender.Sync();
        later = appender.AppendBytes("x", 1, after);
        if (!later) later = appender.Sync();
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, oldHandler);
    // The failure surfaces at the append or at the sync, never both passing,
    // and nothing after it is taken as stored.
    EXPECT_TRUE(appended.IsError() || synced.IsError());
    EXPECT_TRUE(later.IsError());
    if (appended.IsError()) {
        EXPECT_FALSE(loc.IsSet());
        EXPECT_EQ(ArchiveSize(15), 4u); // cut back to the item's start
    }
    std::string back;
    ASSERT_FALSE(MediaStore::Read(before, back).IsError());
    EXPECT_EQ(back, "kept");
}

TEST_F(MediaStoreTest, OtherAppendersWaitForAnOpenAppender) {
    MediaAppender appender;
    ASSERT_FALSE(appender.Open(14).IsError());
    MediaLocation mine, theirs;
    ASSERT_FALSE(appender.AppendBytes("gathered", 8, mine).IsError());
    std::atomic<bool> done{false};
    std::thread other([&] {
        EXPECT_FALSE(MediaStore::AppendBytes(14, "late", 4, theirs).IsError());
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Had it not waited, it would have written over the gathered bytes.
    EXPECT_FALSE(done.load());
    ASSERT_FALSE(appender.Close().IsError());
    other.join();
    EXPECT_EQ(theirs.offset, 8);
    std::string back;
    ASSERT_FALSE(MediaStore::Read(mine, back).IsError());
    EXPECT_EQ(back, "gathered");
    ASSERT_FALSE(MediaStore::Read(theirs, back).IsError());
    EXPECT_EQ(back, "late");
}

TEST_F(MediaStoreTest, RefusesDamagedOrMissingBytes) {
    MediaLocation a, b;
    ASSERT_FALSE(MediaStore::AppendBytes(3, "first item", 10, a).IsError());
    ASSERT_FALSE(MediaStore::AppendBytes(3, "second item", 11, b).IsError());
    FlipByte(3, b.offset + 4);

    std::string bytes = "stale";
    CZuError err = MediaStore::Read(b, bytes);
    EXPECT_EQ(err.GetErrorCode(), ZuCode::InvalidData);
    EXPECT_NE(err.AsString().find("Checksum mismatch"), std::string::npos) << err.AsString();
    EXPECT_EQ(bytes, "");
    // A damaged item never appears at a restore destination, not even in part.
    const std::string dest = root.File("out.bson");
    EXPECT_EQ(MediaStore::ReadToFile(b, dest).GetErrorCode(), ZuCode::InvalidData);
    EXPECT_FALSE(FXFile::Exists(dest));
    std::vector<std::string> beside;
    ASSERT_FALSE(CZuDirectory::List(dest.substr(0, dest.rfind('/')), beside).IsError());
    for (const std::string& name : beside) EXPECT_EQ(name.find(".kaxpart"), std::string::npos) << name;
    // The neighbour is untouched.
    ASSERT_FALSE(MediaStore::Read(a, bytes).IsError());
    EXPECT_EQ(bytes, "first item");

    struct Case {
        const char* what;
        MediaLocation location;
        uint32_t code;
    };
    MediaLocation beyond = a;
    beyond.offset = 15; // runs past the end of the archive file
    MediaLocation missing = a;
    missing.archiveFile = "afile_99";
    MediaLocation escaping = a;
    escaping.archiveFile = "../state.db";
    MediaLocation unset;
    const Case cases[] = {{"beyond the end", beyond, ZuCode::InvalidData},
                          {"missing archive file", missing, ZuCode::NotFound},
                          {"path outside the media root", escaping, ZuCode::InvalidArgument},
                          {"no location", unset, ZuCode::InvalidArgument}};
    for (const Case& c : cases) EXPECT_EQ(MediaStore::Read(c.location, bytes).GetErrorCode(), c.code) << c.what;
}

TEST_F(MediaStoreTest, FailedAppendLeavesNoPartialItem) {
    MediaLocation a, failed, b;
    ASSERT_FALSE(MediaStore::AppendBytes(5, "abc", 3, a).IsError());
    EXPECT_TRUE(MediaStore::AppendFile(5, root.File("no-such-dump.bson"), failed).IsError());
    EXPECT_FALSE(failed.IsSet());
    // A directory opens but cannot be read: the failure comes mid-append.
    CZuDirectory::Create(root.File("adir"));
    EXPECT_TRUE(MediaStore::AppendFile(5, root.File("adir"), failed).IsError());
    EXPECT_EQ(ArchiveSize(5), 3u);
    ASSERT_FALSE(MediaStore::AppendBytes(5, "defg", 4, b).IsError());
    EXPECT_EQ(b.offset, 3);
}

TEST_F(MediaStoreTest, ConcurrentAppendersNeverOverlap) {
    constexpr int kThreads = 4, kItems = 25;
    std::vector<std::vector<std::pair<MediaLocation, std::string>>> stored(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kItems; ++i) {
                std::string item = Pattern(1000 + size_t(t * 97 + i * 13), unsigned(t * 100 + i));
                MediaLocation loc;
                if (!MediaStore::AppendBytes(11, item.data(), item.size(), loc).IsError())
                    stored[size_t(t)].push_back({loc, item});
            }
        });
    for (auto& th : threads) th.join();
    int64_t total = 0;
    for (const auto& items : stored) {
        ASSERT_EQ(items.size(), size_t(kItems));
        for (const auto& [loc, item] : items) {
            std::string back;
            ASSERT_FALSE(MediaStore::Read(loc, back).IsError());
            EXPECT_TRUE(back == item);
            total += loc.length;
        }
    }
    EXPECT_EQ(ArchiveSize(11), uint64_t(total));
}

TEST_F(MediaStoreTest, IndexEntryRecordsWhereTheBytesAre) {
    MediaLocation loc;
    ASSERT_FALSE(MediaStore::AppendBytes(21, "oplog bytes", 11, loc).IsError());
    IndexEntry e;
    e.jobId = 40;
    e.path = "/rs0/~Incremental~/LogFiles/stage/oplog_rs0_1.bson";
    e.size = 11;
    e.media = loc;
    ASSERT_FALSE(IndexStore::AddEntry(e).IsError());

    std::vector<IndexEntry> entries;
    ASSERT_FALSE(IndexStore::ListEntries(40, "default", "/rs0", entries).IsError());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].archiveFileType, "TAPE");
    EXPECT_EQ(entries[0].archiveFileId, 21u);
    EXPECT_EQ(entries[0].media.archiveFile, loc.archiveFile);
    EXPECT_EQ(entries[0].media.offset, loc.offset);
    EXPECT_EQ(entries[0].media.length, loc.length);
    EXPECT_EQ(entries[0].media.checksum, loc.checksum);
    std::string back;
    ASSERT_FALSE(MediaStore::Read(entries[0].media, back).IsError());
    EXPECT_EQ(back, "oplog bytes");

    // Writing the path again as a snapshot entry drops its media location.
    IndexEntry snap = e;
    snap.media = MediaLocation{};
    snap.archiveFileType = "SNAP";
    snap.sourcePath = "/snap/x";
    ASSERT_FALSE(IndexStore::AddEntry(snap).IsError());
    ASSERT_FALSE(IndexStore::ListEntries(40, "default", "/", entries).IsError());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].archiveFileType, "SNAP");
    EXPECT_FALSE(entries[0].media.IsSet());

    // A media entry with data but nowhere to find it is refused.
    IndexEntry orphan = e;
    orphan.path = "/rs0/~Incremental~/LogFiles/orphan.bson";
    orphan.media = MediaLocation{};
    orphan.archiveFileType = "TAPE";
    EXPECT_EQ(IndexStore::AddEntry(orphan).GetErrorCode(), ZuCode::InvalidArgument);
    // A folder item needs no bytes.
    IndexEntry folder = orphan;
    folder.path = "/rs0/~Incremental~/LogFiles";
    folder.size = 0;
    folder.isDirectory = true;
    EXPECT_FALSE(IndexStore::AddEntry(folder).IsError());
}

} // namespace
