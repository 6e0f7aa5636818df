#pragma once
// Finding entries in stored oplog dumps: what an operator looks for before a
// point-in-time restore ("when was orders dropped?"). An entry is described
// by what it did to which namespace, so a drop of shop.orders is found by
// --ns shop.orders although the oplog records it as a command on shop.$cmd.
#include <bson/bson.h>

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "host/ZuError.h"
#include "logbackup/OplogPoint.h"

namespace OplogSearch {

struct Filter {
    std::string db;               // required
    std::string collection;       // "" = every collection of db
    std::vector<std::string> ops; // "" = every op; see OpName and MatchesOp
    MongoDbKax::OplogPoint from;  // entries at or after it (zero = from the start)
    MongoDbKax::OplogPoint to;    // entries before it (zero = to the end)
};

struct Entry {
    std::string replicaSet;
    MongoDbKax::OplogPoint ts;
    // 0 for an entry of the oplog itself; n for the n-th operation an
    // applyOps entry (a transaction, a batch) carries, which shares its ts.
    uint32_t inner = 0;
    std::string op; // insert, update, delete, noop, or the command's name (drop, dropDatabase, ...)
    std::string ns;
    std::string summary; // the _id, or the command as extended JSON, shortened
};

// Keyed by (ts, replica set, inner): overlapping dumps give the same entry
// once, and the map is in timestamp order.
using Found = std::map<std::tuple<MongoDbKax::OplogPoint, std::string, uint32_t>, Entry>;

// "DB" or "DB.COLLECTION" (the collection may hold dots); false with `error`
// for an empty part or a database name MongoDB refuses.
bool ParseNamespace(const std::string& text, Filter& filter, std::string& error);

// An --op value: insert, update, delete, noop, command (any command) or a
// command's name (letters only). Matched without regard to case.
bool IsOpWord(const std::string& text);

// Adds the entries of one oplog document that match the filter.
void AddMatches(const bson_t* entry, const std::string& replicaSet, const Filter& filter, Found& found);

// Adds the matching entries of a dump file (a sequence of oplog documents);
// error 13 naming the file when it is not a whole sequence of documents.
CZuError AddMatchesOfFile(const std::string& path, const std::string& replicaSet, const Filter& filter, Found& found);

} // namespace OplogSearch
