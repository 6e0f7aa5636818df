#pragma once
// What a source deployment held just before an oplog point, derived from the
// source's own oplog and never from anything our backups recorded: a
// member's whole local.oplog.rs is dumped with the kit's mongodump, then
// replayed with the kit's mongorestore --oplogReplay --oplogLimit into a
// fresh, empty mongod, and the collections are read there. A restore that
// picks the wrong dumps, trims at the wrong entry or replays an entry twice
// differs from this state; a helper built from our own index would agree
// with such a restore.
//
// The replay starts from an empty server, so it is only the source's state
// when the oplog still begins with the set's first entry: Capture refuses an
// oplog that has rolled over. Keep the data of a test small.
#include <bson/bson.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "host/Files.h"
#include "logbackup/OplogPoint.h"
#include "tests/snapbackup/EndToEndSupport.h"
#include "tests/support/KitData.h"

namespace MongoDbKax::testing {

struct SourceOplogEntry {
    OplogPoint ts;
    std::string op; // "i", "u", "d", "c", "n"
    std::string ns;
    std::string o; // the entry's "o" as canonical extended JSON
};

// One member's oplog as it stood when captured.
class SourceOplog {
public:
    // Dumps the oplog of the member at host:port into `dir` (made here).
    // "" or why the oplog cannot stand for the source's whole history.
    std::string Capture(const std::string& host, int port, const std::string& dir) {
        m_entries.clear();
        CZuDirectory::Create(dir);
        const CommandResult dump = Sh(Q(kKitTools + "/mongodump") + " --host " + host + " --port " +
                                      std::to_string(port) + " --db local --collection oplog.rs --out " + Q(dir));
        if (dump.status != 0) return "mongodump of the oplog failed: " + dump.out;
        m_file = dir + "/local/oplog.rs.bson";
        std::string bytes;
        if (FXFile::ReadAll(m_file, bytes)) return "no oplog dump at " + m_file;
        bson_reader_t* reader = bson_reader_new_from_data(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        bool eof = false;
        while (const bson_t* doc = bson_reader_read(reader, &eof)) {
            SourceOplogEntry e;
            bson_iter_t it;
            if (bson_iter_init_find(&it, doc, "ts")) bson_iter_timestamp(&it, &e.ts.seconds, &e.ts.increment);
            if (bson_iter_init_find(&it, doc, "op")) e.op = bson_iter_utf8(&it, nullptr);
            if (bson_iter_init_find(&it, doc, "ns")) e.ns = bson_iter_utf8(&it, nullptr);
            if (bson_iter_init_find(&it, doc, "o") && BSON_ITER_HOLDS_DOCUMENT(&it)) {
                uint32_t length = 0;
                const uint8_t* data = nullptr;
                bson_iter_document(&it, &length, &data);
                bson_t o;
                if (bson_init_static(&o, data, length)) {
                    char* json = bson_as_canonical_extended_json(&o, nullptr);
                    e.o = json ? json : "";
                    bson_free(json);
                }
            }
            m_entries.push_back(e);
        }
        bson_reader_destroy(reader);
        if (!eof) return "the oplog dump is not a whole sequence of documents";
        if (m_entries.empty() || m_entries.front().op != "n" ||
            m_entries.front().o.find("initiating set") == std::string::npos)
            return "the oplog no longer starts with the set's first entry (rolled over?): " +
                   (m_entries.empty() ? std::string("empty") : m_entries.front().o);
        for (size_t i = 1; i < m_entries.size(); ++i)
            if (!(m_entries[i - 1].ts < m_entries[i].ts))
                return "the dumped oplog is not in timestamp order at " + m_entries[i].ts.ToString();
        return "";
    }

    const std::vector<SourceOplogEntry>& Entries() const { return m_entries; }
    const std::string& File() const { return m_file; }

    // The entries of one namespace with op `op`, oldest first.
    std::vector<SourceOplogEntry> Find(const std::string& ns, const std::string& op) const {
        std::vector<SourceOplogEntry> found;
        for (const auto& e : m_entries)
            if (e.ns == ns && e.op == op) found.push_back(e);
        return found;
    }
    // The first entry after `point`; a zero ts when there is none.
    SourceOplogEntry After(const OplogPoint& point) const {
        for (const auto& e : m_entries)
            if (point < e.ts) return e;
        return {};
    }
    // The last entry before `point`; a zero ts when there is none.
    SourceOplogEntry Before(const OplogPoint& point) const {
        SourceOplogEntry found;
        for (const auto& e : m_entries)
            if (e.ts < point) found = e;
        return found;
    }

private:
    std::string m_file;
    std::vector<SourceOplogEntry> m_entries;
};

// The last point of the first restorable range `status` prints: the
// "(S:I)" after " to ".
inline bool LastRestorablePoint(const std::string& status, OplogPoint& point) {
    const size_t line = status.find("Restorable range: ");
    const size_t to = status.find(" to ", line);
    const size_t open = status.find('(', to);
    const size_t close = status.find(')', open);
    if (line == std::string::npos || to == std::string::npos || open == std::string::npos || close == std::string::npos)
        return false;
    return OplogPoint::Parse(status.substr(open + 1, close - open - 1), point);
}

// Documents per namespace ("db.collection"), each sorted as DocumentsOf
// sorts them.
using Collections = std::map<std::string, std::vector<std::string>>;

// What the sources (one member of each replica set) held just before
// `point`: each oplog replayed up to the point into a fresh mongod at
// 127.0.0.1, and the documents of `namespaces` gathered over them, as a
// router gathers its shards. `work` is a scratch directory. On failure the
// result holds the single key "<error>" with the reason.
inline Collections ExpectedAt(const std::vector<const SourceOplog*>& sources, const OplogPoint& point,
                              const std::vector<std::string>& namespaces, const std::string& work) {
    Collections gathered;
    for (const std::string& ns : namespaces) gathered[ns];
    int serial = 0;
    for (const SourceOplog* source : sources) {
        const std::string dir = work + "/replay-" + point.ToString() + "-" + std::to_string(serial++);
        CZuDirectory::Create(dir + "/db");
        CZuDirectory::Create(dir + "/empty");
        const int port = KitDeployment::FreePort("127.0.0.1");
        const CommandResult up =
            Sh(Q(kKitTools + "/mongod") + " --dbpath " + Q(dir + "/db") + " --port " + std::to_string(port) +
               " --bind_ip 127.0.0.1 --fork --logpath " + Q(dir + "/mongod.log"));
        if (up.status != 0) return {{"<error>", {"a fresh mongod did not start: " + up.out}}};
        const CommandResult replay = Sh(Q(kKitTools + "/mongorestore") + " --host 127.0.0.1 --port " +
                                        std::to_string(port) + " --oplogReplay --oplogFile " + Q(source->File()) +
                                        " --oplogLimit " + point.ToString() + " " + Q(dir + "/empty"));
        std::string failure;
        if (replay.status != 0) failure = "mongorestore --oplogReplay failed: " + replay.out;
        for (const std::string& ns : namespaces) {
            if (!failure.empty()) break;
            const size_t dot = ns.find('.');
            const auto docs = DocumentsOf("127.0.0.1", port, ns.substr(0, dot), ns.substr(dot + 1));
            if (docs.size() == 1 && docs[0].rfind("<find failed", 0) == 0) failure = ns + ": " + docs[0];
            gathered[ns].insert(gathered[ns].end(), docs.begin(), docs.end());
        }
        Sh(Q(kKitTools + "/mongod") + " --dbpath " + Q(dir + "/db") + " --shutdown");
        if (!failure.empty()) return {{"<error>", {failure}}};
    }
    for (auto& [ns, docs] : gathered) std::sort(docs.begin(), docs.end());
    return gathered;
}

// The same namespaces as read from a live server (a restored member or a
// router over restored shards).
inline Collections ReadCollections(const std::string& host, int port, const std::vector<std::string>& namespaces) {
    Collections read;
    for (const std::string& ns : namespaces) {
        const size_t dot = ns.find('.');
        read[ns] = DocumentsOf(host, port, ns.substr(0, dot), ns.substr(dot + 1));
    }
    return read;
}

} // namespace MongoDbKax::testing
