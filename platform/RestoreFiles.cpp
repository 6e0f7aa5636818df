/*
 * Restores indexed items to destination paths. Directories are simply created. TAPE items are read
 * back from media, either whole or rebuilt from extents. SNAP items are copied from their snapshot
 * source path. Each file is written under a side name and then renamed over the destination.
 * Restore map files are parsed from lines of two quoted absolute paths, and Map sends a path to
 * the destination of its longest matching source.
 */
#include "host/RestoreFiles.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/Files.h"
#include "host/LogWriter.h"
#include "host/MediaStore.h"
#include "platform/TreeCopy.h"

namespace RESTORE_AFILE_TYPES {
// Any other text gives 0, which RestoreItem rejects as not supported.
uint16_t FromText(const std::string& text) {
    if (text == "SNAP") return SNAP;
    if (text == "TAPE") return TAPE;
    return 0;
}
} // namespace RESTORE_AFILE_TYPES

namespace {

// Win32 ERROR_NOT_SUPPORTED.
constexpr uint32_t kNotSupported = 50;

// Reads one double-quoted field at `pos`; the format has no escapes.
bool ReadQuoted(const std::string& line, size_t& pos, std::string& out) {
    // For the line "/a","/b" a call at pos 0 yields /a and leaves pos at 4, on the comma, ready
    // for the caller's separator check.
    if (pos >= line.size() || line[pos] != '"') return false;
    const size_t end = line.find('"', pos + 1);
    if (end == std::string::npos) return false;
    out = line.substr(pos + 1, end - pos - 1);
    pos = end + 1;
    return true;
}

// A write may take fewer bytes than asked, so the loop resumes from where it stopped. An
// interrupted write is retried.
CZuError WriteAll(int fd, const char* p, size_t n, const std::string& path) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Failed to write [%s]", path.c_str());
        p += w;
        n -= size_t(w);
    }
    return {};
}

// A file stored in extents, put back together: its extents must follow each
// other from 0 to its size with neither gap nor overlap (a copy that stopped
// half way, or two runs that cut the file differently, must not pass for the
// file), and each must read back clean. Written aside and renamed, so the
// destination holds the whole file or what it held before.
CZuError RestoreExtents(const CIndexBrowseItem& item, const std::string& destination) {
    // This is the offset the next extent must start at. For example, extents 0+100 and 100+50 on a
    // 150-byte file pass, while 0+100 then 120+50 fail as a gap at offset 100.
    int64_t expected = 0;
    for (const MediaExtent& extent : item.extents) {
        if (!extent.media.IsSet() || extent.media.length <= 0)
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidData,
                                           "The extent at offset %lld of [%s] names no bytes on media",
                                           (long long)extent.fileOffset, item.path.c_str());
        if (extent.fileOffset != expected)
            return FXErrorUtil::ErrorWin32(
                FXLOC, ZuCode::InvalidData, "The extents of [%s] do not cover it: %s at offset %lld (extent %lld+%lld)",
                item.path.c_str(), extent.fileOffset > expected ? "gap" : "overlap", (long long)expected,
                (long long)extent.fileOffset, (long long)extent.media.length);
        expected += extent.media.length;
    }
    // This catches extents that end short of the file or run past it, which the contiguity check
    // alone cannot see.
    if (expected != item.size)
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidData,
                                       "The extents of [%s] cover %lld bytes, the file holds %lld", item.path.c_str(),
                                       (long long)expected, (long long)item.size);
    const std::string temp = MediaStore::PartialName(destination);
    // Opening with O_TRUNC discards what an earlier failed run may have left under the same side
    // name.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Failed to create [%s]", temp.c_str());
    CZuError err;
    for (const MediaExtent& extent : item.extents) {
        // Extents are read in index order and appended through the same descriptor, whose offset
        // advances. The checks above are what guarantee that this order is the file's byte order.
        err = MediaStore::ReadInto(extent.media, [&](const char* p, size_t n) { return WriteAll(fd, p, n, temp); });
        if (err) {
            err.Push(FXLOC, "extent at offset %lld of [%s]", (long long)extent.fileOffset, item.path.c_str());
            break;
        }
    }
    // Syncing before the rename means a crash cannot leave a renamed but unwritten file at the
    // destination.
    if (!err && ::fsync(fd) != 0) err = FXErrorUtil::ErrorErrNo(FXLOC, errno, "Failed to sync [%s]", temp.c_str());
    struct stat st;
    // An existing destination keeps its mode; a new one stays owner-only.
    if (!err && ::stat(destination.c_str(), &st) == 0) ::fchmod(fd, st.st_mode & 07777);
    ::close(fd);
    // The rename happens only when every read, the sync and the mode step succeeded. Any failure
    // removes the side file and leaves the destination untouched.
    if (!err) err = FXFile::Move(temp, destination);
    if (err) {
        ::unlink(temp.c_str());
        return err.Push(FXLOC);
    }
    ZULOG(6, "Restored [%s] from %zu extents to [%s]", item.path.c_str(), item.extents.size(), destination.c_str());
    return {};
}

} // namespace

// Lines are numbered including empty ones, so error messages match the text's own line numbers.
// The result is built in a local and moved into out only after every line parses, so a malformed
// file leaves out unchanged.
CZuError CRestoreMapFile::Parse(const std::string& text, CRestoreMapFile& out) {
    CRestoreMapFile file;
    size_t start = 0;
    int number = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        ++number;
        if (line.empty()) continue;
        std::string source, destination;
        size_t pos = 0;
        // The check demands exactly a quoted source, a comma and a quoted destination with nothing
        // after it, and both paths must be absolute.
        if (!ReadQuoted(line, pos, source) || pos >= line.size() || line[pos++] != ',' ||
            !ReadQuoted(line, pos, destination) || pos != line.size() || source.empty() || source[0] != '/' ||
            destination.empty() || destination[0] != '/')
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidData, "Malformed restore map line %d: [%s]", number,
                                           line.c_str());
        file.m_lines.emplace_back(FXPath::Normalize(source), FXPath::Normalize(destination));
    }
    out = std::move(file);
    return {};
}

CZuError CRestoreMapFile::Load(const std::string& path, CRestoreMapFile& out) {
    std::string text;
    if (CZuError err = FXFile::ReadAll(path, text))
        return err.Push(FXLOC, "cannot read restore map file [%s]", path.c_str());
    return Parse(text, out).Push(FXLOC, "in restore map file [%s]", path.c_str());
}

// For example, with lines /data→/r1 and /data/x→/r2, the path /data/x/f maps under /r2 with f
// appended. Only a strictly longer match replaces the current one, so among duplicate sources the
// first line wins.
bool CRestoreMapFile::Map(const std::string& path, std::string& destination) const {
    const std::string normal = FXPath::Normalize(path);
    const std::pair<std::string, std::string>* best = nullptr;
    for (const auto& line : m_lines) {
        if (!FXPath::IsAncestorOrSame(line.first, normal)) continue;
        if (!best || line.first.size() > best->first.size()) best = &line;
    }
    if (!best) return false;
    // A source of / consumes no prefix, so the whole normalized path is joined under the
    // destination.
    destination = best->first == "/" ? FXPath::Join(best->second, normal)
                                     : FXPath::Join(best->second, normal.substr(best->first.size()));
    return true;
}

CZuError CRestoreFiles::RestoreItem(const CIndexBrowseItem& item, const std::string& destination) {
    // A directory item needs no data and is only created, with owner-only access.
    if (item.isDirectory)
        return CZuDirectory::Create(destination, 0700).Push(FXLOC, "cannot create directory [%s]", destination.c_str());
    const uint16_t type = RESTORE_AFILE_TYPES::FromText(item.archiveFileType);
    if (type == RESTORE_AFILE_TYPES::TAPE) {
        // An item with extents is rebuilt from them; otherwise the item's single media reference
        // must name its bytes.
        if (!item.extents.empty()) {
            if (CZuError err = CZuDirectory::Create(FXPath::Parent(destination), 0700)) return err.Push(FXLOC);
            return RestoreExtents(item, destination).Push(FXLOC, "cannot restore [%s] from media", item.path.c_str());
        }
        if (!item.media.IsSet())
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidData,
                                           "Media item [%s] does not say where its bytes are", item.path.c_str());
        if (CZuError err = CZuDirectory::Create(FXPath::Parent(destination), 0700)) return err.Push(FXLOC);
        // The media read checks the checksum before the file is renamed into
        // place, so altered bytes never reach the destination.
        return MediaStore::ReadToFile(item.media, destination)
            .Push(FXLOC, "cannot restore [%s] from media", item.path.c_str());
    }
    if (type != RESTORE_AFILE_TYPES::SNAP)
        return FXErrorUtil::ErrorWin32(FXLOC, kNotSupported, "Cannot read [%s] from archive file [%llu] of type [%s]",
                                       item.path.c_str(), (unsigned long long)item.archiveFileId,
                                       item.archiveFileType.c_str());
    // A missing snapshot source is reported as not found so callers can tell it apart from an
    // unsupported type.
    if (item.sourcePath.empty() || !FXFile::Exists(item.sourcePath))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::NotFound, "Snapshot data of [%s] is gone: [%s]",
                                       item.path.c_str(), item.sourcePath.c_str());
    if (CZuError err = CZuDirectory::Create(FXPath::Parent(destination), 0700)) return err.Push(FXLOC);
    // Copy aside and rename, so a failed copy never leaves half a data file
    // where the server would read it as whole.
    const std::string aside = destination + ".kaxrestore." + std::to_string(::getpid());
    // This clears what an earlier run with the same process id may have left, so the copy starts
    // empty.
    CZuDirectory::RemoveTree(aside);
    TreeCopyStats stats;
    if (CZuError err = TreeCopy::Copy(
            item.sourcePath, aside, "", [] { return false; }, stats)) {
        CZuDirectory::RemoveTree(aside);
        return err.Push(FXLOC, "cannot restore [%s] to [%s]", item.path.c_str(), destination.c_str());
    }
    // If the rename fails, the side copy is removed and any previous destination stays as it was.
    if (CZuError err = FXFile::Move(aside, destination)) {
        CZuDirectory::RemoveTree(aside);
        return err.Push(FXLOC);
    }
    ZULOG(6, "Restored [%s] to [%s] (%llu bytes)", item.path.c_str(), destination.c_str(),
          (unsigned long long)stats.bytes);
    return {};
}
