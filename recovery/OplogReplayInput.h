#pragma once
// The one replay input of a replica set: the entries of its chosen dumps
// after the snapshot's point and before the restore's point, each once, in
// oplog order, so that one mongorestore run replays them all.
#include <cstdint>
#include <string>
#include <vector>

#include "host/ZuError.h"
#include "logbackup/OplogPoint.h"

namespace MongoDbKax {

class OplogReplayInput {
public:
    struct Written {
        uint64_t entries = 0;
        OplogPoint first; // of what was written; zero when nothing was
        OplogPoint last;
    };

    // Writes to `out` (replaced) the entries of `dumps`, taken in the given
    // order, whose "ts" lies after `after` and before `before`; an entry a
    // previous dump already gave (overlapping dumps) is left out. Error 13
    // naming the dump when a dump is cut short, garbled, lacks a "ts" or
    // goes back in time within itself; the file's own error when a dump
    // cannot be read or `out` cannot be written. `out` is removed on error.
    static CZuError Build(const std::vector<std::string>& dumps, const OplogPoint& after, const OplogPoint& before,
                          const std::string& out, Written& written);
};

} // namespace MongoDbKax
