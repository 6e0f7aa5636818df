/*
 * Reads oplog dump files as a stream of BSON documents, each of which must carry a timestamp "ts",
 * and turns them into the ranges the chain model uses. Summarize runs ForEachEntry to find the
 * smallest and largest ts and the count. DumpedAfter picks the point a dump continues from, and
 * RangeAfter joins that point with the summary.
 */
#include "logbackup/OplogDumpFile.h"

#include <cerrno>

#include <bson/bson.h>

#include "host/Files.h"

namespace MongoDbKax {

CZuError OplogDumpFile::ForEachEntry(const std::string& path, const EntryVisitor& visit) {
    bson_error_t error;
    bson_reader_t* reader = bson_reader_new_from_file(path.c_str(), &error);
    if (!reader)
        return FXErrorUtil::ErrorErrNo(FXLOC, ENOENT, "Cannot open oplog dump [%s]: %s", path.c_str(), error.message);
    CZuError result;
    bool eof = false;
    uint64_t count = 0;
    // A null read means either end of file or a read error; eof tells the two apart after the
    // loop.
    while (const bson_t* entry = bson_reader_read(reader, &eof)) {
        ++count;
        bson_iter_t it;
        if (!bson_iter_init_find(&it, entry, "ts") || !BSON_ITER_HOLDS_TIMESTAMP(&it)) {
            result =
                FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidData, "Entry %lu of oplog dump [%s] has no timestamp",
                                        (unsigned long)count, path.c_str());
            break;
        }
        OplogPoint ts;
        bson_iter_timestamp(&it, &ts.seconds, &ts.increment);
        // An error from the visitor stops the walk and is returned as it is.
        if ((result = visit(bson_get_data(entry), entry->len, ts))) break;
    }
    // The reader treats a cut last document as the end of the file, so the
    // bytes it consumed must be the whole file.
    uint64_t size = 0;
    if (!result && (!eof || FXFile::Size(path, size) || size != uint64_t(bson_reader_tell(reader))))
        result = FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidData,
                                         "Oplog dump [%s] is cut short or garbled after %lu entries", path.c_str(),
                                         (unsigned long)count);
    bson_reader_destroy(reader);
    return result;
}

CZuError OplogDumpFile::Summarize(const std::string& path, Summary& summary) {
    summary = Summary{};
    return ForEachEntry(path, [&](const uint8_t*, uint32_t, const OplogPoint& ts) -> CZuError {
        const OplogPoint first{summary.firstSeconds, summary.firstIncrement};
        const OplogPoint last{summary.lastSeconds, summary.lastIncrement};
        // Keeps the min and max rather than the first and last read, so entries out of order still
        // give the true bounds.
        if (summary.entries == 0 || ts < first) {
            summary.firstSeconds = ts.seconds;
            summary.firstIncrement = ts.increment;
        }
        if (summary.entries == 0 || ts > last) {
            summary.lastSeconds = ts.seconds;
            summary.lastIncrement = ts.increment;
        }
        ++summary.entries;
        return {};
    });
}

OplogPoint OplogDumpFile::DumpedAfter(uint64_t recordedSeconds, const Summary& summary) {
    if (recordedSeconds != 0) return {uint32_t(recordedSeconds), 0};
    if (summary.entries == 0) return {};
    // Otherwise the point just before the first entry: (1700, 3) gives (1700, 2) and (1700, 0)
    // gives (1699, UINT32_MAX), while an empty dump or a first entry at (0, 0) gives the zero
    // point.
    if (summary.firstIncrement != 0) return {summary.firstSeconds, summary.firstIncrement - 1};
    if (summary.firstSeconds == 0) return {};
    return {summary.firstSeconds - 1, UINT32_MAX};
}

OplogDumpRange OplogDumpFile::RangeAfter(const OplogPoint& from, const Summary& summary) {
    OplogDumpRange range;
    range.from = from;
    // An empty dump gets first and last equal to from yet is known, so Walk skips it once the
    // chain has reached from.
    range.first = summary.entries ? OplogPoint{summary.firstSeconds, summary.firstIncrement} : from;
    range.last = summary.entries ? OplogPoint{summary.lastSeconds, summary.lastIncrement} : from;
    range.entries = summary.entries;
    range.known = true;
    return range;
}

} // namespace MongoDbKax
