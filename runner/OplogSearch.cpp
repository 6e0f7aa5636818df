/*
 * Searches oplog dump files for entries that touched a database or collection, within an optional
 * time window and set of operation kinds. AddMatchesOfFile walks a file's documents, AddMatches
 * reads each one's ts and applies the window, and AddEntry describes the entry, reporting each
 * operation an applyOps entry carries as an entry of its own. Targets decides which namespaces a
 * command changes, so drops and renames match by the collection they name rather than by the $cmd
 * namespace. Results go into the caller's Found map, where a key already present is left as it is.
 */
#include "runner/OplogSearch.h"

#include "logbackup/OplogDumpFile.h"

#include <strings.h>
#include <sys/stat.h>

#include <cctype>

namespace OplogSearch {
namespace {

using MongoDbKax::OplogPoint;

// A summary is one table cell: long updates and commands are cut here.
constexpr size_t kSummaryLength = 100;

// Commands whose first field names a collection of the entry's database.
constexpr const char* kCollectionCommands[] = {"create",        "drop",    "createIndexes", "dropIndexes",
                                               "deleteIndexes", "collMod", "emptycapped",   "convertToCapped"};

bool SameWord(const std::string& a, const std::string& b) {
    return a.size() == b.size() && ::strcasecmp(a.c_str(), b.c_str()) == 0;
}

// Without a dot the whole text is the database: "shop.orders" and "shop.$cmd" give "shop", "admin"
// gives "admin".
std::string DbOf(const std::string& ns) { return ns.substr(0, ns.find('.')); }

std::string Utf8(const bson_iter_t& it) {
    uint32_t length = 0;
    const char* text = bson_iter_utf8(&it, &length);
    // The length from bson_iter_utf8 is used, so a string holding NUL bytes is kept whole.
    return std::string(text, length);
}

std::string Json(const bson_t* doc) {
    size_t length = 0;
    char* text = bson_as_relaxed_extended_json(doc, &length);
    std::string json = text ? std::string(text, length) : "";
    bson_free(text);
    // Cut to 97 characters plus "...", so a long summary is exactly kSummaryLength long.
    if (json.size() > kSummaryLength) json = json.substr(0, kSummaryLength - 3) + "...";
    return json;
}

// The subdocument `name` of `doc` as a bson_t that borrows its bytes; false
// when absent or not a document.
bool SubDocument(const bson_t* doc, const char* name, bson_t& sub) {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, doc, name) || !BSON_ITER_HOLDS_DOCUMENT(&it)) return false;
    uint32_t length = 0;
    const uint8_t* data = nullptr;
    bson_iter_document(&it, &length, &data);
    // sub points into doc's bytes, so it must not outlive doc.
    return bson_init_static(&sub, data, length);
}

// {"_id": ...} of a document, as JSON; "" when it has no _id.
std::string IdOf(const bson_t* doc) {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, doc, "_id")) return "";
    bson_t id = BSON_INITIALIZER;
    // The _id element is copied into a new document so the JSON keeps its key, e.g. {"_id": 5}.
    bson_append_iter(&id, "_id", -1, &it);
    std::string json = Json(&id);
    bson_destroy(&id);
    return json;
}

// The namespaces an entry changes: its ns for a CRUD op; for a command, the
// collections it names ("DB." alone: the whole database).
std::vector<std::string> Targets(const std::string& op, const std::string& ns, const bson_t* o) {
    // Only a command ("c") with a body is mapped; every other entry changes its own ns.
    if (op.size() != 1 || op[0] != 'c' || !o) return {ns};
    bson_iter_t it;
    if (!bson_iter_init(&it, o) || !bson_iter_next(&it)) return {ns};
    // The command's name is its body's first key, e.g. "drop" in {"drop": "orders"}.
    const std::string name = bson_iter_key(&it);
    const std::string db = DbOf(ns);
    // "shop." stands for the whole database; NamespaceMatches lets it match any collection of
    // shop.
    if (name == "dropDatabase") return {db + "."};
    if (name == "renameCollection") {
        std::vector<std::string> targets;
        // renameCollection's value and its "to" field are full namespaces, so both the old and the
        // new name match.
        if (BSON_ITER_HOLDS_UTF8(&it)) targets.push_back(Utf8(it));
        bson_iter_t to;
        if (bson_iter_init_find(&to, o, "to") && BSON_ITER_HOLDS_UTF8(&to)) targets.push_back(Utf8(to));
        return targets.empty() ? std::vector<std::string>{ns} : targets;
    }
    for (const char* command : kCollectionCommands)
        if (name == command && BSON_ITER_HOLDS_UTF8(&it)) return {db + "." + Utf8(it)};
    return {ns};
}

bool NamespaceMatches(const std::vector<std::string>& targets, const Filter& filter) {
    for (const std::string& t : targets) {
        if (DbOf(t) != filter.db) continue;
        // A dropped database takes every collection with it.
        if (filter.collection.empty() || t == filter.db + "." || t == filter.db + "." + filter.collection) return true;
    }
    return false;
}

bool OpMatches(const std::string& op, bool isCommand, const Filter& filter) {
    // No ops given means every op matches; "command" matches any command whatever its name.
    if (filter.ops.empty()) return true;
    for (const std::string& wanted : filter.ops)
        if (SameWord(wanted, op) || (isCommand && SameWord(wanted, "command"))) return true;
    return false;
}

void AddEntry(const bson_t* doc, const std::string& replicaSet, const OplogPoint& ts, uint32_t& inner,
              const Filter& filter, Found& found, bool nested) {
    bson_iter_t it;
    std::string op, ns;
    if (bson_iter_init_find(&it, doc, "op") && BSON_ITER_HOLDS_UTF8(&it)) op = Utf8(it);
    if (bson_iter_init_find(&it, doc, "ns") && BSON_ITER_HOLDS_UTF8(&it)) ns = Utf8(it);
    bson_t o, o2;
    const bool hasO = SubDocument(doc, "o", o);
    const bool hasO2 = SubDocument(doc, "o2", o2);
    // Taken before the applyOps check, so the counter shared through `inner` numbers each carried
    // operation in turn at the shared ts: first child 1, second 2.
    const uint32_t position = nested ? ++inner : 0;

    // A batch or a transaction: what it carries is what was done; each
    // operation in it is reported on its own, at the batch's timestamp.
    bson_iter_t ops;
    if (op == "c" && hasO && bson_iter_init_find(&ops, &o, "applyOps") && BSON_ITER_HOLDS_ARRAY(&ops)) {
        bson_iter_t element;
        // If the array cannot be entered nothing is added; elements that are not documents are
        // skipped.
        if (!bson_iter_recurse(&ops, &element)) return;
        while (bson_iter_next(&element)) {
            if (!BSON_ITER_HOLDS_DOCUMENT(&element)) continue;
            uint32_t length = 0;
            const uint8_t* data = nullptr;
            bson_iter_document(&element, &length, &data);
            bson_t child;
            if (bson_init_static(&child, data, length)) AddEntry(&child, replicaSet, ts, inner, filter, found, true);
        }
        // The applyOps entry itself is never added, only what it carries.
        return;
    }

    Entry e;
    e.replicaSet = replicaSet;
    e.ts = ts;
    e.inner = position;
    e.ns = ns;
    const bool isCommand = op == "c";
    if (op == "i") {
        e.op = "insert";
        if (hasO) e.summary = IdOf(&o);
    } else if (op == "u") {
        e.op = "update";
        if (hasO2) e.summary = IdOf(&o2);
        // An update's summary is the _id from o2 followed by the change from o.
        if (hasO) e.summary += (e.summary.empty() ? "" : " ") + Json(&o);
    } else if (op == "d") {
        e.op = "delete";
        if (hasO) e.summary = IdOf(&o);
    } else if (op == "n") {
        e.op = "noop";
        if (hasO) e.summary = Json(&o);
    } else if (isCommand) {
        e.op = "command";
        bson_iter_t first;
        // The command's own name replaces "command", so --op drop finds it; an empty body leaves
        // "command".
        if (hasO && bson_iter_init(&first, &o) && bson_iter_next(&first)) e.op = bson_iter_key(&first);
        if (hasO) e.summary = Json(&o);
    } else {
        e.op = op.empty() ? "?" : op;
    }
    if (nested) e.summary = "(in applyOps) " + e.summary;
    // The op test comes first, so Targets runs only for entries of a wanted kind.
    if (!OpMatches(e.op, isCommand, filter)) return;
    if (!NamespaceMatches(Targets(op, ns, hasO ? &o : nullptr), filter)) return;
    // emplace leaves an existing key alone: the same entry from a second, overlapping dump is
    // dropped.
    found.emplace(std::make_tuple(e.ts, e.replicaSet, e.inner), e);
}

} // namespace

bool ParseNamespace(const std::string& text, Filter& filter, std::string& error) {
    const size_t dot = text.find('.');
    const std::string db = text.substr(0, dot);
    // Splitting at the first dot lets the collection hold dots: "shop.a.b" is db "shop",
    // collection "a.b"; "shop." is refused for its empty collection.
    const std::string collection = dot == std::string::npos ? "" : text.substr(dot + 1);
    if (db.empty() || db.size() > 63 || db.find_first_of("/\\. \"$*<>:|?") != std::string::npos ||
        (dot != std::string::npos && collection.empty())) {
        error = "invalid namespace [" + text + "] (want DB or DB.COLLECTION)";
        return false;
    }
    filter.db = db;
    filter.collection = collection;
    return true;
}

bool IsOpWord(const std::string& text) {
    if (text.empty() || text.size() > 64) return false;
    for (unsigned char c : text)
        if (!std::isalpha(c)) return false;
    return true;
}

void AddMatches(const bson_t* entry, const std::string& replicaSet, const Filter& filter, Found& found) {
    bson_iter_t it;
    OplogPoint ts;
    // A document whose ts is absent or not a BSON timestamp is skipped without an error.
    if (!bson_iter_init_find(&it, entry, "ts") || !BSON_ITER_HOLDS_TIMESTAMP(&it)) return;
    bson_iter_timestamp(&it, &ts.seconds, &ts.increment);
    // from is inclusive and to exclusive; a zero point leaves that side open.
    if (!filter.from.IsZero() && ts < filter.from) return;
    if (!filter.to.IsZero() && ts >= filter.to) return;
    // The applyOps numbering starts over for each top-level entry.
    uint32_t inner = 0;
    AddEntry(entry, replicaSet, ts, inner, filter, found, false);
}

CZuError AddMatchesOfFile(const std::string& path, const std::string& replicaSet, const Filter& filter, Found& found) {
    CZuError err =
        MongoDbKax::OplogDumpFile::ForEachEntry(path, [&](const uint8_t* data, uint32_t length, const OplogPoint&) {
            bson_t entry;
            // A document the bson library will not take is skipped; errors of the walk itself come
            // back from ForEachEntry.
            if (bson_init_static(&entry, data, length)) AddMatches(&entry, replicaSet, filter, found);
            return CZuError();
        });
    return err.Push(FXLOC);
}

} // namespace OplogSearch
