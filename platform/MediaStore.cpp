// Backup media as append-only archive files under "<state root>/media".
//
// An item is appended as raw bytes; nothing frames it inside the archive
// file, the index entry's location (offset, length, checksum) is the only
// map. The checksum is CRC-32C: it catches torn writes and bit rot at memory
// speed, which keeps storing close to a plain copy.
#include "host/MediaStore.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "host/Files.h"
#include "host/LogWriter.h"
#include "host/Platform.h"

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace {

// Large enough that syscalls and checksum calls cost nothing next to the
// copy, small enough to stay in the L2 cache while it is checksummed.
constexpr size_t kChunk = 1 << 20;
// Items at least this large bypass the page cache (O_DIRECT). Buffered
// appends to one ever-growing archive file turned out several times slower
// than a copy into separate files, both in CPU and in wall time (the page
// cache of one huge dirty file is costly to grow and to write back); direct
// writes go from our buffer to the disk and leave the final sync only the
// file's size to record. Smaller items stay buffered: a direct write waits
// for the disk, which costs more than it saves on a few KiB.
constexpr int64_t kDirectMin = int64_t(1) << 20;
// Size of one direct write, and of the aligned buffer it goes from.
constexpr size_t kDirectChunk = size_t(4) << 20;
// Offsets, lengths and buffer addresses of direct writes are multiples of
// this (the page size, a multiple of every disk's logical block size).
constexpr size_t kDirectAlign = 4096;

const std::array<uint32_t, 256>& Crc32cTable() {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    return table;
}

uint32_t Crc32cSoftware(uint32_t crc, const unsigned char* p, size_t n) {
    const auto& table = Crc32cTable();
    while (n--) crc = table[(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t Crc32cHardware(uint32_t crc, const unsigned char* p, size_t n) {
    uint64_t c = crc;
    while (n >= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        c = _mm_crc32_u64(c, word);
        p += 8;
        n -= 8;
    }
    uint32_t c32 = uint32_t(c);
    while (n--) c32 = _mm_crc32_u8(c32, *p++);
    return c32;
}
#endif

// Running CRC-32C (pre- and post-inverted by the caller).
uint32_t Crc32cUpdate(uint32_t crc, const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
#if defined(__x86_64__)
    static const bool hardware = __builtin_cpu_supports("sse4.2");
    if (hardware) return Crc32cHardware(crc, p, n);
#endif
    return Crc32cSoftware(crc, p, n);
}

std::string ChecksumText(uint32_t crc) {
    char text[32];
    std::snprintf(text, sizeof text, "crc32c:%08x", crc);
    return text;
}

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

CZuError WriteFull(int fd, const char* p, size_t n, const std::string& path) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Failed to write archive file [%s]", path.c_str());
        }
        p += w;
        n -= size_t(w);
    }
    return {};
}

CZuError PwriteFull(int fd, const char* p, size_t n, int64_t offset, const std::string& path) {
    while (n > 0) {
        ssize_t w = ::pwrite(fd, p, n, offset);
        if (w < 0) {
            if (errno == EINTR) continue;
            return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Failed to write archive file [%s]", path.c_str());
        }
        if (w == 0)
            return FXErrorUtil::ErrorErrNo(FXLOC, EIO, "Archive file [%s] took no bytes at %lld", path.c_str(),
                                           (long long)offset);
        p += w;
        n -= size_t(w);
        offset += w;
    }
    return {};
}

// Feeds the item's bytes chunk by chunk; got == 0 ends the item.
using ChunkSource = std::function<CZuError(char* buffer, size_t capacity, size_t& got)>;

// Fills `buffer` as far as the source goes: short reads are common for
// pipes and network file systems, and a direct write needs whole blocks.
CZuError FillFrom(const ChunkSource& source, char* buffer, size_t capacity, size_t& got) {
    got = 0;
    while (got < capacity) {
        size_t n = 0;
        if (CZuError err = source(buffer + got, capacity - got, n)) return err.Push(FXLOC);
        if (n == 0) break;
        got += n;
    }
    return {};
}

// A new direct-write buffer costs the kernel a fault and a zeroed page for
// every 4 KiB of it the first time it is filled: for a store of a few MiB
// that is a good part of the work. The buffers of finished appends are kept
// for the next ones (at most what one appender has in flight, so the memory
// held stays bounded).
class BufferPool {
public:
    static BufferPool& Get() {
        static BufferPool* pool = new BufferPool; // never destroyed: buffers may outlive static destructors
        return *pool;
    }
    char* Take() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_free.empty()) {
                char* data = m_free.back();
                m_free.pop_back();
                return data;
            }
        }
        void* data = nullptr;
        return ::posix_memalign(&data, kDirectAlign, kDirectChunk) == 0 ? static_cast<char*>(data) : nullptr;
    }
    void Give(char* data) {
        if (!data) return;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_free.size() < kKeep) {
                m_free.push_back(data);
                return;
            }
        }
        std::free(data);
    }

private:
    static constexpr size_t kKeep = 4;
    std::mutex m_mutex;
    std::vector<char*> m_free;
};

// One direct-write buffer of kDirectChunk bytes, aligned for O_DIRECT.
struct AlignedBuffer {
    char* data = nullptr;
    AlignedBuffer() : data(BufferPool::Get().Take()) {}
    ~AlignedBuffer() { BufferPool::Get().Give(data); }
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
};

// Appends through the page cache from `start`; the caller syncs.
CZuError AppendBuffered(int fd, const std::string& path, const ChunkSource& source, uint32_t& crc, int64_t& length) {
    std::unique_ptr<char[]> buffer(new char[kChunk]);
    for (;;) {
        size_t got = 0;
        if (CZuError err = source(buffer.get(), kChunk, got)) return err.Push(FXLOC);
        if (got == 0) return {};
        crc = Crc32cUpdate(crc, buffer.get(), got);
        if (CZuError err = WriteFull(fd, buffer.get(), got, path)) return err.Push(FXLOC);
        length += int64_t(got);
    }
}

// Appends from `start` with direct writes of whole aligned blocks. The
// block the archive file's end falls in is read back first and written
// again with the item's first bytes after it (the earlier item's bytes are
// rewritten unchanged); the item's last partial block goes through the page
// cache, which the next direct write flushes before it covers that block.
// `unsupported` is set, with nothing written, when the file system refuses
// direct writes: the caller then appends buffered.
CZuError AppendDirect(int fd, int directFd, const std::string& path, int64_t start, const ChunkSource& source,
                      uint32_t& crc, int64_t& length, bool& unsupported) {
    unsupported = false;
    AlignedBuffer buffer;
    if (!buffer.data) return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::OutOfMemory, "No buffer for an archive write");
    int64_t blockStart = start - start % int64_t(kDirectAlign);
    size_t fill = size_t(start - blockStart);
    for (size_t done = 0; done < fill;) {
        ssize_t n = ::pread(fd, buffer.data + done, fill - done, blockStart + int64_t(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            return FXErrorUtil::ErrorErrNo(FXLOC, n < 0 ? errno : EIO, "Failed to read the end of archive file [%s]",
                                           path.c_str());
        done += size_t(n);
    }
    bool first = true;
    for (;;) {
        size_t got = 0;
        if (CZuError err = FillFrom(source, buffer.data + fill, kDirectChunk - fill, got)) return err.Push(FXLOC);
        crc = Crc32cUpdate(crc, buffer.data + fill, got);
        length += int64_t(got);
        fill += got;
        // FillFrom stops short only at the source's end.
        const bool ended = fill < kDirectChunk;
        const size_t whole = fill - fill % kDirectAlign;
        if (whole > 0) {
            ssize_t w;
            do {
                w = ::pwrite(directFd, buffer.data, whole, blockStart);
            } while (w < 0 && errno == EINTR);
            if (w < 0 && first && errno == EINVAL) {
                unsupported = true;
                length = 0;
                return {};
            }
            if (w < 0) return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Failed to write archive file [%s]", path.c_str());
            // A short direct write (disk full part-way) is finished through
            // the page cache, which reports the real error if there is one.
            if (size_t(w) < whole)
                if (CZuError err = PwriteFull(fd, buffer.data + w, whole - size_t(w), blockStart + w, path))
                    return err.Push(FXLOC);
            first = false;
            blockStart += int64_t(whole);
            fill -= whole;
            std::memmove(buffer.data, buffer.data + whole, fill);
        }
        if (ended) break;
    }
    // The last partial block: bytes of this item only (the head block, if
    // it was partial, went out with the first direct write).
    if (fill > 0)
        if (CZuError err = PwriteFull(fd, buffer.data, fill, blockStart, path)) return err.Push(FXLOC);
    return {};
}

// The one append path: lock, append at the end, sync (unless deferred),
// unlock. On failure the archive file is cut back, so its end is always the
// end of a whole item. `sizeHint` (-1 when unknown) picks direct writes for
// large items.
CZuError AppendFrom(uint64_t archiveFileId, const ChunkSource& source, int64_t sizeHint,
                    const std::function<CZuError()>& rewind, MediaLocation& location, MediaSync sync) {
    location = MediaLocation{};
    const std::string root = MediaStore::GetMediaRoot();
    if (CZuError err = CZuDirectory::Create(root, 0700)) return err.Push(FXLOC);
    const std::string name = MediaStore::ArchiveFileName(archiveFileId);
    const std::string path = FXPath::Join(root, name);
    Fd file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (file.fd < 0) return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Failed to open archive file [%s]", path.c_str());
    while (::flock(file.fd, LOCK_EX) != 0) {
        if (errno != EINTR)
            return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Failed to lock archive file [%s]", path.c_str());
    }
    const off_t start = ::lseek(file.fd, 0, SEEK_END);
    if (start < 0) return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Failed to seek archive file [%s]", path.c_str());

    auto fail = [&](CZuError err) {
        if (::ftruncate(file.fd, start) != 0)
            ZULOG_ERROR("Failed to cut archive file [%s] back to %lld: errno %d", path.c_str(), (long long)start,
                        errno);
        return err.Push(FXLOC);
    };

    uint32_t crc = 0xFFFFFFFFu;
    int64_t length = 0;
    bool buffered = true;
    if (sizeHint >= kDirectMin) {
        Fd direct(::open(path.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC));
        if (direct.fd >= 0) {
            bool unsupported = false;
            if (CZuError err = AppendDirect(file.fd, direct.fd, path, start, source, crc, length, unsupported))
                return fail(err);
            buffered = unsupported;
            if (unsupported) {
                ZULOG(4, "Archive file [%s] takes no direct writes; appending through the page cache", path.c_str());
                crc = 0xFFFFFFFFu;
                if (CZuError err = rewind()) return fail(err);
            }
        }
    }
    if (buffered)
        if (CZuError err = AppendBuffered(file.fd, path, source, crc, length)) return fail(err);
    if (sync == MediaSync::Now && ::fdatasync(file.fd) != 0)
        return fail(FXErrorUtil::ErrorErrNo(FXLOC, errno, "Failed to sync archive file [%s]", path.c_str()));
    location.archiveFileId = archiveFileId;
    location.archiveFile = name;
    location.offset = start;
    location.length = length;
    location.checksum = ChecksumText(crc ^ 0xFFFFFFFFu);
    ZULOG(6, "Stored %lld bytes at [%s] offset %lld checksum %s", (long long)length, name.c_str(), (long long)start,
          location.checksum.c_str());
    return {};
}

// Opens the location's archive file and checks that it holds the whole item.
CZuError OpenForRead(const MediaLocation& location, std::string& path, int& fd) {
    fd = -1;
    if (!location.IsSet() || location.offset < 0 || location.length < 0 ||
        location.archiveFile.find('/') != std::string::npos || location.archiveFile == ".." ||
        location.archiveFile == ".")
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument, "Invalid media location [%s] offset %lld",
                                       location.archiveFile.c_str(), (long long)location.offset);
    path = FXPath::Join(MediaStore::GetMediaRoot(), location.archiveFile);
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::NotFound, "Archive file [%s] not found", path.c_str());
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Failed to open archive file [%s]", path.c_str());
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_size < location.offset + location.length) {
        ::close(fd);
        fd = -1;
        return FXErrorUtil::ErrorWin32(
            FXLOC, ZuCode::InvalidData, "Archive file [%s] ends before the item at offset %lld length %lld",
            location.archiveFile.c_str(), (long long)location.offset, (long long)location.length);
    }
    return {};
}

// Reads the item chunk by chunk into `sink`, then checks the checksum.
CZuError ReadChunks(const MediaLocation& location, const std::function<CZuError(const char*, size_t)>& sink) {
    std::string path;
    int raw = -1;
    if (CZuError err = OpenForRead(location, path, raw)) return err.Push(FXLOC);
    Fd file(raw);
    std::unique_ptr<char[]> buffer(new char[kChunk]);
    uint32_t crc = 0xFFFFFFFFu;
    int64_t done = 0;
    while (done < location.length) {
        const size_t want = size_t(std::min<int64_t>(int64_t(kChunk), location.length - done));
        ssize_t got = ::pread(file.fd, buffer.get(), want, location.offset + done);
        if (got < 0) {
            if (errno == EINTR) continue;
            return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Failed to read archive file [%s]", path.c_str());
        }
        if (got == 0)
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidData, "Archive file [%s] ended early",
                                           location.archiveFile.c_str());
        crc = Crc32cUpdate(crc, buffer.get(), size_t(got));
        if (CZuError err = sink(buffer.get(), size_t(got))) return err.Push(FXLOC);
        done += got;
    }
    const std::string actual = ChecksumText(crc ^ 0xFFFFFFFFu);
    if (actual != location.checksum)
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidData,
                                       "Checksum mismatch for the item at [%s] offset %lld length %lld: stored %s, "
                                       "read %s",
                                       location.archiveFile.c_str(), (long long)location.offset,
                                       (long long)location.length, location.checksum.c_str(), actual.c_str());
    return {};
}

} // namespace

std::string MediaChecksum(const void* data, size_t length) {
    return ChecksumText(Crc32cUpdate(0xFFFFFFFFu, data, length) ^ 0xFFFFFFFFu);
}

std::string MediaStore::GetMediaRoot() { return FXPath::Join(TWPI_PlatformBase::GetStateRoot(), "media"); }

std::string MediaStore::ArchiveFileName(uint64_t archiveFileId) { return "afile_" + std::to_string(archiveFileId); }

namespace {

// Reads an open file from where it stands to its end, in chunks.
ChunkSource WholeFileSource(int fd, const std::string& sourcePath) {
    return [fd, &sourcePath](char* buffer, size_t capacity, size_t& got) -> CZuError {
        for (;;) {
            ssize_t n = ::read(fd, buffer, capacity);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Failed to read [%s]", sourcePath.c_str());
            got = size_t(n);
            return {};
        }
    };
}

// Reads `length` bytes of an open file from `offset` on, in chunks. A file
// that shrank would leave a short extent that reads back clean; it is
// refused instead.
ChunkSource RangeSource(int fd, const std::string& sourcePath, int64_t offset, int64_t length,
                        std::shared_ptr<int64_t> done) {
    return [fd, &sourcePath, offset, length, done](char* buffer, size_t capacity, size_t& got) -> CZuError {
        got = 0;
        const size_t want = size_t(std::min<int64_t>(int64_t(capacity), length - *done));
        if (want == 0) return {};
        for (;;) {
            ssize_t n = ::pread(fd, buffer, want, offset + *done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Failed to read [%s]", sourcePath.c_str());
            if (n == 0)
                return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidData,
                                               "[%s] ends at %lld, before its range %lld+%lld", sourcePath.c_str(),
                                               (long long)(offset + *done), (long long)offset, (long long)length);
            got = size_t(n);
            *done += n;
            return {};
        }
    };
}

CZuError OpenRange(const std::string& sourcePath, int64_t offset, int64_t length, Fd& source) {
    if (offset < 0 || length < 0)
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument, "Invalid range %lld+%lld of [%s]",
                                       (long long)offset, (long long)length, sourcePath.c_str());
    source.fd = ::open(sourcePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (source.fd < 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Failed to open [%s] for backup", sourcePath.c_str());
    ::posix_fadvise(source.fd, offset, length, POSIX_FADV_SEQUENTIAL);
    return {};
}

} // namespace

CZuError MediaStore::AppendFile(uint64_t archiveFileId, const std::string& sourcePath, MediaLocation& location,
                                MediaSync sync) {
    Fd source(::open(sourcePath.c_str(), O_RDONLY | O_CLOEXEC));
    if (source.fd < 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Failed to open [%s] for backup", sourcePath.c_str());
    ::posix_fadvise(source.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    struct stat st;
    const int64_t sizeHint = ::fstat(source.fd, &st) == 0 && S_ISREG(st.st_mode) ? int64_t(st.st_size) : -1;
    CZuError err = AppendFrom(
        archiveFileId, WholeFileSource(source.fd, sourcePath), sizeHint,
        [&]() -> CZuError {
            if (::lseek(source.fd, 0, SEEK_SET) != 0)
                return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Failed to read [%s] again", sourcePath.c_str());
            return {};
        },
        location, sync);
    return err.Push(FXLOC);
}

CZuError MediaStore::AppendFileRange(uint64_t archiveFileId, const std::string& sourcePath, int64_t offset,
                                     int64_t length, MediaLocation& location, MediaSync sync) {
    Fd source(-1);
    if (CZuError err = OpenRange(sourcePath, offset, length, source)) return err.Push(FXLOC);
    auto done = std::make_shared<int64_t>(0);
    CZuError err = AppendFrom(
        archiveFileId, RangeSource(source.fd, sourcePath, offset, length, done), length,
        [done]() -> CZuError {
            *done = 0;
            return {};
        },
        location, sync);
    return err.Push(FXLOC);
}

CZuError MediaStore::AppendBytes(uint64_t archiveFileId, const void* data, size_t length, MediaLocation& location,
                                 MediaSync sync) {
    const char* p = static_cast<const char*>(data);
    size_t left = length;
    CZuError err = AppendFrom(
        archiveFileId,
        [&](char* buffer, size_t capacity, size_t& got) -> CZuError {
            got = std::min(capacity, left);
            std::memcpy(buffer, p, got);
            p += got;
            left -= got;
            return {};
        },
        int64_t(length),
        [&]() -> CZuError {
            p = static_cast<const char*>(data);
            left = length;
            return {};
        },
        location, sync);
    return err.Push(FXLOC);
}

CZuError MediaStore::Sync(uint64_t archiveFileId) {
    // The page cache belongs to the file, not to a descriptor: syncing through
    // a new descriptor makes durable what every earlier append wrote.
    const std::string path = FXPath::Join(GetMediaRoot(), ArchiveFileName(archiveFileId));
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.fd < 0) return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Failed to open archive file [%s]", path.c_str());
    if (::fdatasync(file.fd) != 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Failed to sync archive file [%s]", path.c_str());
    ZULOG(6, "Synced archive file [%s]", path.c_str());
    return {};
}

CZuError MediaStore::Read(const MediaLocation& location, std::string& bytes) {
    bytes.clear();
    std::string out;
    if (location.length > 0) out.reserve(size_t(location.length));
    CZuError err = ReadChunks(location, [&](const char* p, size_t n) -> CZuError {
        out.append(p, n);
        return {};
    });
    if (err) return err.Push(FXLOC);
    bytes.swap(out);
    return {};
}

CZuError MediaStore::ReadInto(const MediaLocation& location,
                              const std::function<CZuError(const char* data, size_t length)>& sink) {
    CZuError err = ReadChunks(location, sink);
    return err.Push(FXLOC);
}

std::string MediaStore::PartialName(const std::string& destinationPath) {
    static std::atomic<uint64_t> next{0};
    return destinationPath + ".kaxpart." + std::to_string(::getpid()) + "." + std::to_string(next++);
}

CZuError MediaStore::ReadToFile(const MediaLocation& location, const std::string& destinationPath) {
    const std::string temp = PartialName(destinationPath);
    Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (out.fd < 0) return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Failed to create [%s]", temp.c_str());
    CZuError err = ReadChunks(location, [&](const char* p, size_t n) { return WriteFull(out.fd, p, n, temp); });
    if (!err && ::fsync(out.fd) != 0) err = FXErrorUtil::ErrorErrNo(FXLOC, errno, "Failed to sync [%s]", temp.c_str());
    if (!err) {
        struct stat st;
        // An existing destination keeps its mode; a new one stays owner-only.
        if (::stat(destinationPath.c_str(), &st) == 0) ::fchmod(out.fd, st.st_mode & 07777);
        err = FXFile::Move(temp, destinationPath);
    }
    if (err) {
        ::unlink(temp.c_str());
        return err.Push(FXLOC, "Failed to restore the item at [%s] offset %lld to [%s]", location.archiveFile.c_str(),
                        (long long)location.offset, destinationPath.c_str());
    }
    return {};
}

// ---------------------------------------------------------------------------

struct MediaAppender::Impl {
    uint64_t archiveFileId = 0;
    std::string name, path;
    int fd = -1;
    int directFd = -1;
    std::unique_ptr<AlignedBuffer> buffer;
    // File offset of buffer[0] (block-aligned when direct writes are used)
    // and the bytes gathered from there: the archive file's logical end is
    // bufferStart + fill.
    int64_t bufferStart = 0;
    size_t fill = 0;

    int64_t End() const { return bufferStart + int64_t(fill); }

    // While full buffers go to the disk in the background, the next one is
    // filled: reading and checksumming overlap the disk's work, and several
    // writes in flight keep the disk's queue as busy as page-cache writeback
    // would (one request is at most a few MiB).
    static constexpr size_t kInFlight = 3;
    std::atomic<bool> directRefused{false};
    bool UseDirect() const { return directFd >= 0 && !directRefused; }
    std::vector<std::unique_ptr<AlignedBuffer>> spares;
    std::deque<std::pair<std::unique_ptr<AlignedBuffer>, std::future<CZuError>>> pending;
    // A background write that failed leaves the file's content unknown: the
    // appender refuses everything after it (Sync included), so no index
    // entry ever names those bytes.
    CZuError broken;

    // Writes whole blocks at `at` (direct when the file takes it).
    CZuError WriteBlocks(const char* data, size_t whole, int64_t at) {
        if (UseDirect()) {
            ssize_t w;
            do {
                w = ::pwrite(directFd, data, whole, at);
            } while (w < 0 && errno == EINTR);
            if (w < 0 && errno == EINVAL) {
                // The file system takes no direct writes after all. The
                // descriptor stays open until no write can be using it.
                if (!directRefused.exchange(true))
                    ZULOG(4, "Archive file [%s] takes no direct writes; writing through the page cache", path.c_str());
                w = 0;
            }
            if (w < 0) return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Failed to write archive file [%s]", path.c_str());
            if (size_t(w) < whole)
                if (CZuError err = PwriteFull(fd, data + w, whole - size_t(w), at + w, path)) return err.Push(FXLOC);
            return {};
        }
        CZuError err = PwriteFull(fd, data, whole, at, path);
        return err.Push(FXLOC);
    }

    // Waits for the oldest background write (all of them when `all`).
    CZuError WaitPending(bool all = true) {
        while (!pending.empty() && (all || pending.size() >= kInFlight)) {
            CZuError err = pending.front().second.get();
            if (err && !broken) broken = err;
            spares.push_back(std::move(pending.front().first));
            pending.pop_front();
        }
        if (broken) {
            CZuError err = broken;
            return err.Push(FXLOC, "An earlier write to archive file [%s] failed", path.c_str());
        }
        return {};
    }

    // Writes the buffer's whole blocks (all of it when `all`, the last
    // partial block through the page cache) and keeps the partial block
    // at the front of the buffer. A full buffer of direct writes goes out
    // in the background.
    CZuError Drain(bool all) {
        if (all) {
            // The last blocks go out while the earlier ones are still in
            // flight (they cover other blocks of the file): a batch's end
            // then waits for one write's time, not for the queue and then
            // one more write.
            if (broken) return WaitPending().Push(FXLOC);
            CZuError err = WriteGathered(true);
            CZuError waited = WaitPending();
            if (err) return err.Push(FXLOC);
            return waited.Push(FXLOC);
        }
        if (CZuError err = WaitPending(false)) return err.Push(FXLOC);
        const size_t whole = UseDirect() ? fill - fill % kDirectAlign : fill;
        if (!all && UseDirect() && whole == kDirectChunk) {
            std::unique_ptr<AlignedBuffer> next;
            if (!spares.empty()) {
                next = std::move(spares.back());
                spares.pop_back();
            } else {
                next = std::make_unique<AlignedBuffer>();
                if (!next->data) next.reset();
            }
            if (next) {
                std::swap(buffer, next);
                const char* data = next->data;
                const int64_t at = bufferStart;
                pending.emplace_back(std::move(next), std::async(std::launch::async, [this, data, at] {
                                         return WriteBlocks(data, kDirectChunk, at);
                                     }));
                bufferStart += int64_t(kDirectChunk);
                fill = 0;
                return {};
            }
        }
        CZuError err = WriteGathered(false);
        return err.Push(FXLOC);
    }

    // Writes the buffer's whole blocks in place (and, when `all`, the last
    // partial block through the page cache), keeping the partial block at
    // the front of the buffer.
    CZuError WriteGathered(bool all) {
        const size_t whole = UseDirect() ? fill - fill % kDirectAlign : fill;
        if (whole > 0) {
            if (CZuError err = WriteBlocks(buffer->data, whole, bufferStart)) return err.Push(FXLOC);
            bufferStart += int64_t(whole);
            fill -= whole;
            std::memmove(buffer->data, buffer->data + whole, fill);
        }
        if (all && fill > 0)
            if (CZuError err = PwriteFull(fd, buffer->data, fill, bufferStart, path)) return err.Push(FXLOC);
        return {};
    }

    // Loads the file's bytes from the block of `end` up to `end` into the
    // buffer, making `end` the logical end.
    CZuError LoadEnd(int64_t end) {
        bufferStart = UseDirect() ? end - end % int64_t(kDirectAlign) : end;
        fill = size_t(end - bufferStart);
        for (size_t done = 0; done < fill;) {
            ssize_t n = ::pread(fd, buffer->data + done, fill - done, bufferStart + int64_t(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0)
                return FXErrorUtil::ErrorErrNo(FXLOC, n < 0 ? errno : EIO,
                                               "Failed to read the end of archive file [%s]", path.c_str());
            done += size_t(n);
        }
        return {};
    }

    // Takes back what an unfinished item appended from `itemStart` on.
    void CutBack(int64_t itemStart) {
        (void)WaitPending(); // a failure stays in `broken`
        if (itemStart >= bufferStart) {
            fill = size_t(itemStart - bufferStart);
            return;
        }
        if (::ftruncate(fd, itemStart) != 0)
            ZULOG_ERROR("Failed to cut archive file [%s] back to %lld: errno %d", path.c_str(), (long long)itemStart,
                        errno);
        if (CZuError err = LoadEnd(itemStart)) {
            ZULOG_ERROR("%s", err.AsString().c_str());
            fill = 0;
            bufferStart = itemStart;
        }
    }

    CZuError Append(const ChunkSource& source, MediaLocation& location) {
        location = MediaLocation{};
        if (fd < 0) return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed, "No archive file is open");
        if (broken) return WaitPending().Push(FXLOC);
        const int64_t start = End();
        uint32_t crc = 0xFFFFFFFFu;
        for (;;) {
            if (fill == kDirectChunk)
                if (CZuError err = Drain(false)) {
                    CutBack(start);
                    return err.Push(FXLOC);
                }
            size_t got = 0;
            if (CZuError err = source(buffer->data + fill, kDirectChunk - fill, got)) {
                CutBack(start);
                return err.Push(FXLOC);
            }
            if (got == 0) break;
            crc = Crc32cUpdate(crc, buffer->data + fill, got);
            fill += got;
        }
        location.archiveFileId = archiveFileId;
        location.archiveFile = name;
        location.offset = start;
        location.length = End() - start;
        location.checksum = ChecksumText(crc ^ 0xFFFFFFFFu);
        ZULOG(6, "Gathered %lld bytes for [%s] offset %lld checksum %s", (long long)location.length, name.c_str(),
              (long long)start, location.checksum.c_str());
        return {};
    }
};

MediaAppender::MediaAppender() : m_impl(std::make_unique<Impl>()) {}

MediaAppender::~MediaAppender() {
    if (CZuError err = Close()) ZULOG_ERROR("%s", err.AsString().c_str());
}

bool MediaAppender::IsOpen() const { return m_impl->fd >= 0; }

uint64_t MediaAppender::GetArchiveFileId() const { return m_impl->archiveFileId; }

CZuError MediaAppender::Open(uint64_t archiveFileId) {
    if (CZuError err = Close()) return err.Push(FXLOC);
    Impl& d = *m_impl;
    const std::string root = MediaStore::GetMediaRoot();
    if (CZuError err = CZuDirectory::Create(root, 0700)) return err.Push(FXLOC);
    d.archiveFileId = archiveFileId;
    d.name = MediaStore::ArchiveFileName(archiveFileId);
    d.path = FXPath::Join(root, d.name);
    if (!d.buffer) {
        d.buffer = std::make_unique<AlignedBuffer>();
        if (!d.buffer->data) {
            d.buffer.reset();
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::OutOfMemory, "No buffer for archive file [%s]",
                                           d.path.c_str());
        }
    }
    Fd file(::open(d.path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (file.fd < 0) return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Failed to open archive file [%s]", d.path.c_str());
    while (::flock(file.fd, LOCK_EX) != 0) {
        if (errno != EINTR)
            return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Failed to lock archive file [%s]", d.path.c_str());
    }
    const off_t end = ::lseek(file.fd, 0, SEEK_END);
    if (end < 0) return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Failed to seek archive file [%s]", d.path.c_str());
    d.directFd = ::open(d.path.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC);
    d.fd = file.fd;
    file.fd = -1;
    if (CZuError err = d.LoadEnd(end)) {
        Close();
        return err.Push(FXLOC);
    }
    return {};
}

CZuError MediaAppender::AppendFile(const std::string& sourcePath, MediaLocation& location) {
    Fd source(::open(sourcePath.c_str(), O_RDONLY | O_CLOEXEC));
    if (source.fd < 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Failed to open [%s] for backup", sourcePath.c_str());
    // A snapshot's file read cold from disk: larger read-ahead keeps the
    // disk reading while the appender's writes go out.
    ::posix_fadvise(source.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    CZuError err = m_impl->Append(WholeFileSource(source.fd, sourcePath), location);
    return err.Push(FXLOC);
}

CZuError MediaAppender::AppendFileRange(const std::string& sourcePath, int64_t offset, int64_t length,
                                        MediaLocation& location) {
    Fd source(-1);
    if (CZuError err = OpenRange(sourcePath, offset, length, source)) return err.Push(FXLOC);
    CZuError err =
        m_impl->Append(RangeSource(source.fd, sourcePath, offset, length, std::make_shared<int64_t>(0)), location);
    return err.Push(FXLOC);
}

CZuError MediaAppender::AppendBytes(const void* data, size_t length, MediaLocation& location) {
    const char* p = static_cast<const char*>(data);
    size_t left = length;
    CZuError err = m_impl->Append(
        [&](char* buffer, size_t capacity, size_t& got) -> CZuError {
            got = std::min(capacity, left);
            std::memcpy(buffer, p, got);
            p += got;
            left -= got;
            return {};
        },
        location);
    return err.Push(FXLOC);
}

CZuError MediaAppender::Sync() {
    Impl& d = *m_impl;
    if (d.fd < 0) return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed, "No archive file is open");
    if (CZuError err = d.Drain(true)) return err.Push(FXLOC);
    if (::fdatasync(d.fd) != 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Failed to sync archive file [%s]", d.path.c_str());
    ZULOG(6, "Synced archive file [%s] at %lld bytes", d.path.c_str(), (long long)d.End());
    return {};
}

CZuError MediaAppender::Close() {
    Impl& d = *m_impl;
    if (d.fd < 0) return {};
    CZuError err = d.Drain(true);
    (void)d.WaitPending(); // Drain may have failed before waiting; never close under a write
    if (d.directFd >= 0) ::close(d.directFd);
    ::close(d.fd); // releases the lock
    d.fd = d.directFd = -1;
    // An idle appender holds no buffers: they go back for other appends.
    d.spares.clear();
    d.buffer.reset();
    d.directRefused = false;
    d.fill = 0;
    d.bufferStart = 0;
    d.broken = CZuError();
    return err.Push(FXLOC, "Failed to close archive file [%s]", d.path.c_str());
}
