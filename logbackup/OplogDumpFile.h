#pragma once
// Reading back an oplog dump that mongodump wrote: a plain sequence of BSON
// oplog entries. The point a dump pass records is taken from here, so that it
// is the last entry the stored dump really holds.
#include <cstdint>
#include <functional>
#include <string>

#include "host/ZuError.h"
#include "logbackup/OplogPoint.h"

namespace MongoDbKax {

class OplogDumpFile {
public:
    struct Summary {
        uint64_t entries = 0;
        // The latest "ts" of the dump; both 0 when the dump is empty.
        uint32_t lastSeconds = 0;
        uint32_t lastIncrement = 0;
        // The earliest "ts" of the dump; both 0 when the dump is empty.
        uint32_t firstSeconds = 0;
        uint32_t firstIncrement = 0;
    };

    // Error 13 (invalid data) when the file is not a whole sequence of
    // documents (cut short, garbled) or an entry lacks its timestamp "ts";
    // the file's own error when it cannot be opened.
    static CZuError Summarize(const std::string& path, Summary& summary);

    // The one reader of dump files: calls `visit` with every entry (its BSON
    // bytes, valid for the call) and its "ts", in file order; `visit`'s
    // error stops the read and is returned. Errors as Summarize's, naming
    // the file and the entry.
    using EntryVisitor = std::function<CZuError(const uint8_t* entry, uint32_t length, const OplogPoint& ts)>;
    static CZuError ForEachEntry(const std::string& path, const EntryVisitor& visit);

    // Where a dump taken after the recorded point `recordedSeconds` starts.
    // The dump asks for every entry after (S, 0), so that the whole second S
    // is in it: the point records seconds only, and entries of S may have
    // come after the last dump was taken. A dump of the whole oplog (0) starts
    // just before its oldest entry; an empty one of it at (0, 0).
    static OplogPoint DumpedAfter(uint64_t recordedSeconds, const Summary& summary);
    // What a dump holding every entry after `from` holds, from its summary;
    // an empty dump ends where it starts (first and last are `from`).
    static OplogDumpRange RangeAfter(const OplogPoint& from, const Summary& summary);
};

} // namespace MongoDbKax
