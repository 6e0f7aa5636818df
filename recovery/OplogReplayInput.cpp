/*
 * Writes one replay input file by copying raw oplog entries from several dump files in order,
 * keeping only entries strictly after `after`, strictly before `before` and newer than anything
 * already written. Build creates or truncates the output with mode 0600. It then hands each dump
 * to AppendDump, which walks its entries through OplogDumpFile::ForEachEntry and writes kept ones
 * with WriteAll. The shared Written record (count, first, last) spans all dumps, so overlapping
 * dumps add each later timestamp once. Any failure deletes the partial output.
 */
#include "recovery/OplogReplayInput.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "host/Files.h"
#include "logbackup/OplogDumpFile.h"

namespace MongoDbKax {
namespace {

// Whole writes through short writes and interrupts.
bool WriteAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte write counts as failure, so the loop cannot spin without progress.
        if (n <= 0) return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

CZuError AppendDump(const std::string& dump, const OplogPoint& after, const OplogPoint& before, int fd,
                    OplogReplayInput::Written& written) {
    bool any = false;
    OplogPoint previous;
    uint64_t count = 0;
    return OplogDumpFile::ForEachEntry(
        dump, [&](const uint8_t* entry, uint32_t length, const OplogPoint& ts) -> CZuError {
            ++count;
            // Order is checked for every entry, skipped ones too, and an equal timestamp counts as
            // going back. `previous` starts afresh for each dump, so order is only enforced within
            // one dump.
            if (any && ts <= previous)
                return FXErrorUtil::ErrorWin32(
                    FXLOC, ZuCode::InvalidData, "Oplog dump [%s] goes back in time at entry %lu (%s after %s)",
                    dump.c_str(), (unsigned long)count, ts.ToString().c_str(), previous.ToString().c_str());
            any = true;
            previous = ts;
            // With after=10, before=20 and written.last=14 from an earlier dump, entries 12 and 14
            // are skipped, 15 is written and 20 is skipped.
            if (ts <= after || ts >= before || (written.entries > 0 && ts <= written.last)) return {};
            if (!WriteAll(fd, entry, length))
                return FXErrorUtil::ErrorErrNo(FXLOC, errno ? errno : EIO, "Failed to write the oplog replay input");
            if (written.entries++ == 0) written.first = ts;
            written.last = ts;
            return {};
        });
}

} // namespace

CZuError OplogReplayInput::Build(const std::vector<std::string>& dumps, const OplogPoint& after,
                                 const OplogPoint& before, const std::string& out, Written& written) {
    // Written is reset even if the output cannot be created.
    written = Written{};
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Failed to create the oplog replay input [%s]", out.c_str());
    CZuError result;
    for (const std::string& dump : dumps)
        if ((result = AppendDump(dump, after, before, fd, written))) break;
    // A close error is reported only when nothing failed before it; otherwise the earlier error is
    // kept.
    if (::close(fd) != 0 && !result)
        result = FXErrorUtil::ErrorErrNo(FXLOC, errno, "Failed to write the oplog replay input [%s]", out.c_str());
    if (result) {
        FXFile::Delete(out);
        return result.Push(FXLOC);
    }
    return {};
}

} // namespace MongoDbKax
