#include "recovery/OplogReplayInput.h"

#include <bson/bson.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "host/Files.h"

namespace MongoDbKax {
namespace {

// Whole writes through short writes and interrupts.
bool WriteAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

CZuError AppendDump(const std::string& dump, const OplogPoint& after, const OplogPoint& before, int fd,
                    OplogReplayInput::Written& written) {
    bson_error_t error;
    bson_reader_t* reader = bson_reader_new_from_file(dump.c_str(), &error);
    if (!reader)
        return FXErrorUtil::ErrorErrNo(FXLOC, ENOENT, "Cannot open oplog dump [%s]: %s", dump.c_str(), error.message);
    CZuError result;
    bool eof = false;
    uint64_t count = 0;
    OplogPoint previous;
    while (const bson_t* entry = bson_reader_read(reader, &eof)) {
        ++count;
        bson_iter_t it;
        if (!bson_iter_init_find(&it, entry, "ts") || !BSON_ITER_HOLDS_TIMESTAMP(&it)) {
            result = FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidData, "Entry %lu of oplog dump [%s] has no timestamp",
                                             (unsigned long)count, dump.c_str());
            break;
        }
        OplogPoint ts;
        bson_iter_timestamp(&it, &ts.seconds, &ts.increment);
        if (count > 1 && ts <= previous) {
            result = FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidData,
                                             "Oplog dump [%s] goes back in time at entry %lu (%s after %s)",
                                             dump.c_str(), (unsigned long)count, ts.ToString().c_str(),
                                             previous.ToString().c_str());
            break;
        }
        previous = ts;
        if (ts <= after || ts >= before || (written.entries > 0 && ts <= written.last)) continue;
        if (!WriteAll(fd, bson_get_data(entry), entry->len)) {
            result = FXErrorUtil::ErrorErrNo(FXLOC, errno ? errno : EIO, "Failed to write the oplog replay input");
            break;
        }
        if (written.entries++ == 0) written.first = ts;
        written.last = ts;
    }
    uint64_t size = 0;
    if (!result && (!eof || FXFile::Size(dump, size) || size != uint64_t(bson_reader_tell(reader))))
        result = FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidData,
                                         "Oplog dump [%s] is cut short or garbled after %lu entries", dump.c_str(),
                                         (unsigned long)count);
    bson_reader_destroy(reader);
    return result;
}

} // namespace

CZuError OplogReplayInput::Build(const std::vector<std::string>& dumps, const OplogPoint& after,
                                 const OplogPoint& before, const std::string& out, Written& written) {
    written = Written{};
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Failed to create the oplog replay input [%s]", out.c_str());
    CZuError result;
    for (const std::string& dump : dumps)
        if ((result = AppendDump(dump, after, before, fd, written))) break;
    if (::close(fd) != 0 && !result)
        result = FXErrorUtil::ErrorErrNo(FXLOC, errno, "Failed to write the oplog replay input [%s]", out.c_str());
    if (result) {
        FXFile::Delete(out);
        return result.Push(FXLOC);
    }
    return {};
}

} // namespace MongoDbKax
