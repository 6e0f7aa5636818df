#pragma once
// A position in a replica set's oplog, and the stretch of oplog one stored
// dump holds. Positions are the "ts" of oplog entries (seconds, increment),
// ordered as MongoDB orders timestamps; every choice of which dumps to replay
// is made on these, never on file names or the times index rows were written.
#include <compare>
#include <cstdint>
#include <string>

namespace MongoDbKax {

struct OplogPoint {
    uint32_t seconds = 0;
    uint32_t increment = 0;

    auto operator<=>(const OplogPoint&) const = default;
    bool IsZero() const { return seconds == 0 && increment == 0; }
    // "SECONDS:INCREMENT", the form mongorestore's --oplogLimit takes.
    std::string ToString() const { return std::to_string(seconds) + ":" + std::to_string(increment); }
    // The point just after this one: every entry at or before *this is
    // before it.
    OplogPoint Next() const {
        return increment == UINT32_MAX ? OplogPoint{seconds + 1, 0} : OplogPoint{seconds, increment + 1};
    }
    // "SECONDS:INCREMENT" or "SECONDS" (increment 0); false for anything else.
    static bool Parse(const std::string& text, OplogPoint& point);
};

// What one stored oplog dump holds: every entry of its replica set's oplog
// after `from` up to and including `last`, nothing missing in between (the
// dump pass checked that the oplog still reached back to `from`). `first` is
// its oldest entry. A dump without entries has `last` == `from`.
struct OplogDumpRange {
    OplogPoint from;
    OplogPoint first;
    OplogPoint last;
    uint64_t entries = 0;
    // False for dumps stored before ranges were recorded, until read back.
    bool known = false;
};

} // namespace MongoDbKax
