#pragma once
// Backup media: append-only archive files that hold the bytes of backed-up
// items. An append returns where the bytes went (archive file, offset,
// length, checksum); that location is what an index data entry records, and
// a read gives the bytes back only when they still match the checksum.
//
// Durability order: an append returns only after its bytes are synced to
// disk, so an index entry written after it never names bytes that a crash
// could take away. A writer that stores many items may defer the sync
// (MediaSync::Deferred) and call Sync once for the batch, before it writes
// the batch's index entries: one sync per batch instead of one per item.
//
// Concurrency: appends to one archive file are serialized (an exclusive
// advisory lock per append, across processes); different archive files are
// independent. Reads never block appends: a location names bytes that do
// not change once written.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "host/ZuError.h"

// Where an item's bytes are on media.
struct MediaLocation {
    uint64_t archiveFileId = 0;
    // The archive file's name under the media root ("afile_<id>").
    std::string archiveFile;
    int64_t offset = 0;
    int64_t length = 0;
    // "<algorithm>:<hex>", e.g. "crc32c:0a1b2c3d".
    std::string checksum;

    bool IsSet() const { return !archiveFile.empty(); }
};

// The checksum text of a buffer, in the form a MediaLocation holds.
std::string MediaChecksum(const void* data, size_t length);

// When an append's bytes reach the disk.
enum class MediaSync {
    Now,      // synced before the append returns
    Deferred, // in the page cache until MediaStore::Sync of the archive file
};

class MediaStore {
public:
    // "<state root>/media"; created (0700) on the first append.
    static std::string GetMediaRoot();
    // The archive file name of an archive file id.
    static std::string ArchiveFileName(uint64_t archiveFileId);

    // Appends the whole content of the file at `sourcePath` to the archive
    // file of `archiveFileId`. On failure nothing of the item stays visible:
    // the archive file is cut back to where it was.
    static CZuError AppendFile(uint64_t archiveFileId, const std::string& sourcePath, MediaLocation& location,
                               MediaSync sync = MediaSync::Now);
    // Appends `length` bytes of the file at `sourcePath` from `offset` on (one
    // extent of a large file). Error 13 when the file ends before the range
    // does; like AppendFile, nothing of a failed append stays visible.
    static CZuError AppendFileRange(uint64_t archiveFileId, const std::string& sourcePath, int64_t offset,
                                    int64_t length, MediaLocation& location, MediaSync sync = MediaSync::Now);
    // Appends a buffer (records, small items).
    static CZuError AppendBytes(uint64_t archiveFileId, const void* data, size_t length, MediaLocation& location,
                                MediaSync sync = MediaSync::Now);
    // Makes every byte appended so far to the archive file durable. An index
    // entry of a deferred append may be written only after this succeeded.
    static CZuError Sync(uint64_t archiveFileId);

    // Reads an item back. Error 13 (invalid data) naming the archive file and
    // offset when the bytes do not match the checksum or the archive file is
    // shorter than the location; 1168 when the archive file is missing.
    static CZuError Read(const MediaLocation& location, std::string& bytes);
    // Hands an item's bytes to `sink` chunk by chunk, in order, and checks the
    // checksum after the last chunk: on any error the bytes the sink already
    // took must be thrown away (a reader that assembles several items into
    // one file writes aside and renames only after every item read clean).
    static CZuError ReadInto(const MediaLocation& location,
                             const std::function<CZuError(const char* data, size_t length)>& sink);
    // Reads an item into a new file at `destinationPath` (mode 0600 unless it
    // exists). The checksum is checked before the file is renamed into
    // place, so a mismatching item never appears at the destination.
    static CZuError ReadToFile(const MediaLocation& location, const std::string& destinationPath);
    // The name an item is written under before it is renamed into place at
    // `destinationPath`: "<destination>.kaxpart.<pid>.<n>", its own for every
    // writer, so two writers of one destination never tear each other's bytes.
    static std::string PartialName(const std::string& destinationPath);
};

// One writer's long run of appends to one archive file (a backup stream's
// batch): the archive file stays open and locked from Open to Close, and
// items are gathered in a large buffer that goes to the disk in big direct
// writes. Storing thousands of small items then costs about what copying
// their bytes costs, not a file open, a lock and a small write each.
//
// Every append is deferred: an item's bytes are in the archive file (and
// readable) only after Sync, which writes what is gathered and makes every
// byte appended so far durable; index entries follow Sync, as with
// MediaSync::Deferred. Close writes what is gathered without syncing.
//
// Other appenders to the same archive file (in this process or another)
// wait until Close. An item whose source fails part-way is cut off: the
// archive file's end stays the end of a whole item.
class MediaAppender {
public:
    MediaAppender();
    ~MediaAppender(); // Close
    MediaAppender(const MediaAppender&) = delete;
    MediaAppender& operator=(const MediaAppender&) = delete;

    CZuError Open(uint64_t archiveFileId);
    bool IsOpen() const;
    uint64_t GetArchiveFileId() const;
    CZuError AppendFile(const std::string& sourcePath, MediaLocation& location);
    // `length` bytes of the file from `offset` on, as MediaStore::AppendFileRange.
    CZuError AppendFileRange(const std::string& sourcePath, int64_t offset, int64_t length, MediaLocation& location);
    CZuError AppendBytes(const void* data, size_t length, MediaLocation& location);
    CZuError Sync();
    CZuError Close();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};
