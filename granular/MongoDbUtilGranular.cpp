// MongoDbUtil: moving one database or collection of a granular restore
// (item paths, dump and restore with the tools, existence checks and drops,
// sharding state read from a router's config database, re-sharding, and the
// destination server of an item).
//
// Names come from the backup and may hold any character MongoDB allows. They
// are never pasted into a command line or a JSON text as they are: command
// lines get them shell-quoted (and, for mongorestore's namespace patterns,
// pattern-escaped), and JSON commands are built by the JSON writer.
#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdlib>

#include "access/MongoDbConnection.h"
#include "access/MongoDbUtil.h"
#include "access/ShellQuoting.h"
#include "host/LogWriter.h"
#include "topology/MongoDBConfig.h"

namespace MongoDbKax {
namespace {

// Replica set name that stands for the router. An item from this set, or from a set with no listed
// primary in a sharded destination, goes to the router, and this name is returned as its
// destination set.
constexpr const char* kMongosReplicaSet = "#MONGOS#";

// Writes a name as a JSON string literal with quotes and escapes (a"b becomes "a\"b"), so a name
// cannot break the command text it is placed in.
std::string JsonString(const std::string& value) { return nlohmann::json(value).dump(); }

// A number the driver hands back as 1.0 is written as 1: a shard key is a
// key document, and routers read an integral double and an integer alike.
void WithoutTrailingZeros(JsonVObject& value) {
    // Only floats with no fractional part change: 1.0 becomes 1, while 1.5 and strings such as
    // "hashed" stay as they are. Arrays and objects are walked member by member.
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (d == static_cast<double>(static_cast<int64_t>(d))) value = static_cast<int64_t>(d);
    } else if (value.is_structured()) {
        for (auto& member : value) WithoutTrailingZeros(member);
    }
}

// An admin command's reply counts only with "ok" 1: a router refusing to
// shard answers with "ok" 0, and that must not read as sharded.
bool ReplyOk(const std::string& reply) {
    // Parsed without exceptions: a reply that is not JSON comes back as a discarded value, which
    // is not an object, and so counts as not ok.
    const JsonObject parsed = JsonObject::parse(reply, nullptr, false);
    return parsed.is_object() && MongoDbUtil::GetDoubleValue(parsed, "ok") == 1.0;
}

bool IsCaseInsensitiveEqual(const std::string& a, const std::string& b) {
    // Sizes are compared first because the three-iterator std::equal reads as many characters of b
    // as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

// Splits a source item path into replica set, database and collection. '~' is turned into '/' in
// the caller's string itself, and the result is split on '/'. "~rs0~sales~orders" gives "", "rs0",
// "sales", "orders": four pieces, a collection item. "~rs0~sales" gives three pieces, a database
// item. The first piece is never used.
CZuError MongoDbUtil::ParseGranularRestoreSourceItem(std::string& item, bool isDatabase, std::string& replicaSet,
                                                     std::string& db, std::string& collection) {
    // Outputs are cleared first, so a format error leaves them empty.
    replicaSet.clear();
    db.clear();
    collection.clear();
    std::replace(item.begin(), item.end(), '~', '/');
    std::vector<std::string> pieces;
    for (size_t start = 0;;) {
        const size_t slash = item.find('/', start);
        // With no slash left the length is npos, so substr takes the rest of the string; a
        // trailing slash yields an empty last piece.
        pieces.push_back(item.substr(start, slash == std::string::npos ? slash : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    // A name that contains '/' or '~' changes the piece count, so it is refused here as an
    // incorrect format.
    if (pieces.size() != (isDatabase ? 3u : 4u)) {
        ZULOG_ERROR("Source Entity name [%s] is in incorrect format", item.c_str());
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InternalFailure, "Source Entity name [%s] is in incorrect format",
                                       item.c_str());
    }
    replicaSet = pieces[1];
    db = pieces[2];
    if (!isDatabase) collection = pieces[3];
    ZULOG(2, "Identified source item as repsetName: [%s], dbName: [%s], collectionName: [%s]", replicaSet.c_str(),
          db.c_str(), collection.c_str());
    return CZuError();
}

CZuError MongoDbUtil::DoMongodump(unsigned port, const std::string& db, const std::string& outDir,
                                  const std::string& collection, const std::string& host, bool skipAuth, bool skipTls) {
    std::string command =
        "mongodump --port " + std::to_string(port) + " --host " + ShellWord(host) + " --db " + QuoteForShell(db);
    // Without --collection, every collection of the database is dumped; mongodump writes them
    // under a folder named after the database inside outDir.
    if (!collection.empty()) command += " --collection " + QuoteForShell(collection);
    command += " --out " + QuoteForShell(outDir);
    ZULOG_NORMAL("Running mongodump command: [%s]", command.c_str());
    std::string output;
    if (RunMongoCmd(command, MongoCmdOutput::Text, output, skipAuth, skipTls) != 0) {
        ZULOG_ERROR("Failed to do oplog dump [%s]", output.c_str());
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::RemoteFailure, "Failed to do oplog dump [%s]", output.c_str());
    }
    return CZuError();
}

// Escapes the characters that mongorestore's namespace patterns treat specially (backslash, '*',
// '$'), so a name matches only itself. Database "a*b" with collection "c$" gives "a\*b.c\$". An
// empty collection gives "db.*", meaning all collections of the database.
std::string MongoDbUtil::NamespacePattern(const std::string& db, const std::string& collection) {
    auto escaped = [](const std::string& name) {
        std::string out;
        for (char c : name) {
            if (c == '\\' || c == '*' || c == '$') out += '\\';
            out += c;
        }
        return out;
    };
    return escaped(db) + "." + (collection.empty() ? std::string("*") : escaped(collection));
}

CZuError MongoDbUtil::DoMongorestore(unsigned port, const std::string& nsInclude, const std::string& dumpDir,
                                     const std::string& nsFrom, const std::string& nsTo, const std::string& host,
                                     bool skipAuth, bool skipTls) {
    // Restores only the namespaces that match nsInclude. --nsFrom and --nsTo are each added only
    // when not empty, for restoring under other names.
    std::string command = "mongorestore --port " + std::to_string(port) + " --host " + ShellWord(host) +
                          " --nsInclude " + QuoteForShell(nsInclude);
    if (!nsFrom.empty()) command += " --nsFrom " + QuoteForShell(nsFrom);
    if (!nsTo.empty()) command += " --nsTo " + QuoteForShell(nsTo);
    command += " " + QuoteForShell(dumpDir);
    ZULOG_NORMAL("Running mongorestore command: [%s]", command.c_str());
    std::string output;
    // A non-zero exit fails at once; an exit of 0 still has to pass the summary check below.
    if (RunMongoCmd(command, MongoCmdOutput::Text, output, skipAuth, skipTls) != 0) {
        ZULOG_ERROR("Failed to do mongo restore [%s]", output.c_str());
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::RemoteFailure, "Failed to do mongo restore [%s]", output.c_str());
    }
    // The tool goes on through documents it could not insert (a duplicate
    // _id, say) and still exits 0; its summary line counts them. A restore
    // that left documents out is a failed restore, not a restored item.
    static const std::string kFailedTail = " document(s) failed to restore";
    // Searches from the end for the summary's failure count. For "... 5 document(s) restored
    // successfully. 3 document(s) failed to restore." the walk back over "3" gives failed = 3 and
    // the restore fails; a count of 0 passes.
    const size_t tail = output.rfind(kFailedTail);
    if (tail != std::string::npos) {
        size_t digits = tail;
        while (digits > 0 && std::isdigit(static_cast<unsigned char>(output[digits - 1]))) --digits;
        const unsigned long failed = std::strtoul(output.c_str() + digits, nullptr, 10);
        // digits < tail requires at least one digit directly before the tail; without one, no
        // count was found and nothing is treated as failed.
        if (digits < tail && failed != 0) {
            ZULOG_ERROR("Failed to do mongo restore [%s]", output.c_str());
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::RemoteFailure,
                                           "Failed to do mongo restore: %lu document(s) failed to restore [%s]", failed,
                                           output.c_str());
        }
    }
    return CZuError();
}

CZuError MongoDbUtil::DropDatabase(const std::string& host, const int& port, const std::string& db) {
    // Connect and RunCommand report failure with a non-zero return.
    if (m_connection->Connect(host, port, m_dbUser, m_dbPassword))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed, "Failed to connect to mongodb on [%s] port: [%d]",
                                       host.c_str(), port);
    std::string reply;
    // dropDatabase runs against the database itself. A reply without "ok" 1 is a failure even
    // though the command was sent.
    if (m_connection->RunCommand(db, "{ \"dropDatabase\": 1}", false, reply)) {
        ZULOG_ERROR("Error: [%s]", m_connection->GetLastErrorMsg());
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed,
                                       "Failed to drop database [%s] on [%s], port: [%d]", db.c_str(), host.c_str(),
                                       port);
    }
    const JsonObject parsed = JsonObject::parse(reply, nullptr, false);
    if (!parsed.is_object() || GetDoubleValue(parsed, "ok") != 1.0)
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed, "dropDatabase returned failure, result:[%s]",
                                       reply.c_str());
    ZULOG_NORMAL("Dropped [%s] database at mongod [%s:%d]", db.c_str(), host.c_str(), port);
    return CZuError();
}

CZuError MongoDbUtil::DropCollection(const std::string& host, const int& port, const std::string& db,
                                     const std::string& collection) {
    if (m_connection->Connect(host, port, m_dbUser, m_dbPassword))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed, "Failed to connect to mongodb on [%s] port: [%d]",
                                       host.c_str(), port);
    std::string reply;
    // The collection name goes in through JsonString, so quotes or backslashes in it stay inside
    // the JSON string.
    if (m_connection->RunCommand(db, "{ \"drop\": " + JsonString(collection) + " }", false, reply)) {
        ZULOG_ERROR("Error: [%s]", m_connection->GetLastErrorMsg());
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed,
                                       "Failed to drop collection [%s], in database [%s] on [%s], port: [%d]",
                                       collection.c_str(), db.c_str(), host.c_str(), port);
    }
    const JsonObject parsed = JsonObject::parse(reply, nullptr, false);
    if (!parsed.is_object() || GetDoubleValue(parsed, "ok") != 1.0)
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed, "Failed to drop collection, result:[%s]",
                                       reply.c_str());
    ZULOG_NORMAL("Dropped [%s] collection from [%s] database at mongod [%s:%d]", collection.c_str(), db.c_str(),
                 host.c_str(), port);
    return CZuError();
}

CZuError MongoDbUtil::RenameCollection(const std::string& host, int port, const std::string& db,
                                       const std::string& from, const std::string& to, bool dropTarget) {
    if (m_connection->Connect(host, port, m_dbUser, m_dbPassword))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed, "Failed to connect to mongodb on [%s] port: [%d]",
                                       host.c_str(), port);
    // Renames db.from to db.to within one database as an admin command. With dropTarget, an
    // existing db.to is replaced in the same command; without it, the server refuses when db.to
    // exists.
    const std::string command = "{ \"renameCollection\": " + JsonString(db + "." + from) +
                                ", \"to\": " + JsonString(db + "." + to) +
                                ", \"dropTarget\": " + (dropTarget ? "true" : "false") + " }";
    std::string reply;
    if (m_connection->RunCommand("admin", command, false, reply)) {
        ZULOG_ERROR("Error: [%s]", m_connection->GetLastErrorMsg());
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed,
                                       "Failed to rename collection [%s.%s] to [%s.%s] on [%s], port: [%d]: %s",
                                       db.c_str(), from.c_str(), db.c_str(), to.c_str(), host.c_str(), port,
                                       m_connection->GetLastErrorMsg());
    }
    const JsonObject parsed = JsonObject::parse(reply, nullptr, false);
    // A reply without "ok" 1, such as a refused rename, is a failure.
    if (!parsed.is_object() || GetDoubleValue(parsed, "ok") != 1.0)
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed, "Failed to rename collection, result:[%s]",
                                       reply.c_str());
    ZULOG_NORMAL("Renamed collection [%s.%s] to [%s.%s] at mongod [%s:%d]", db.c_str(), from.c_str(), db.c_str(),
                 to.c_str(), host.c_str(), port);
    return CZuError();
}

CZuError MongoDbUtil::DoesDatabaseExist(bool& exists, const std::string& db, std::string host, int port) {
    exists = false;
    // The util's own server is asked only when the host is empty and the port is 0.
    if (host.empty() && port == 0) {
        host = m_mongoHost;
        port = m_mongoPort;
    }
    if (m_connection->Connect(host, port, m_dbUser, m_dbPassword))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed, "Failed to connect to mongodb on [%s] port: [%d]",
                                       host.c_str(), port);
    std::vector<std::string> names;
    if (!m_connection->GetDatabasesList(names)) {
        const std::string why = m_connection->GetLastErrorMsg();
        ZULOG_ERROR("Failed to get databases in: [%s:%d]. Error: [%s]", host.c_str(), port, why.c_str());
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed,
                                       "Failed to get databases in: [%s:%d]. Error: [%s]", host.c_str(), port,
                                       why.c_str());
    }
    ZULOG(2, "Found [%zu] databases on [%s:%d]", names.size(), host.c_str(), port);
    // A name that matches only up to case counts as existing, since MongoDB does not allow two
    // databases whose names differ only in case.
    for (const std::string& name : names)
        if (IsCaseInsensitiveEqual(name, db)) exists = true;
    return CZuError();
}

CZuError MongoDbUtil::GetCollectionsInDatabase(const std::string& db, std::vector<std::string>& names, std::string host,
                                               int port) {
    // Same default as DoesDatabaseExist: the util's own server only when the host is empty and the
    // port is 0.
    if (host.empty() && port == 0) {
        host = m_mongoHost;
        port = m_mongoPort;
    }
    if (m_connection->Connect(host, port, m_dbUser, m_dbPassword))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed, "Failed to connect to mongodb on [%s] port: [%d]",
                                       host.c_str(), port);
    if (!m_connection->GetCollectionsInDatabase(db, names))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed,
                                       "Failed to get collections for database: [%s]. Error: [%s]", db.c_str(),
                                       m_connection->GetLastErrorMsg());
    ZULOG(2, "Found [%zu] collections in db [%s] on [%s:%d]", names.size(), db.c_str(), host.c_str(), port);
    return CZuError();
}

CZuError MongoDbUtil::DoesCollectionExist(bool& exists, const std::string& collection, const std::string& db,
                                          std::string host, int port) {
    exists = false;
    std::vector<std::string> names;
    CZuError err = GetCollectionsInDatabase(db, names, host, port);
    if (err)
        return err.Push(FXLOC, "Failed to get collections in database [%s] on host [%s.%d]", db.c_str(), host.c_str(),
                        port);
    // Unlike the database check, the collection match is exact and case-sensitive.
    exists = std::find(names.begin(), names.end(), collection) != names.end();
    return CZuError();
}

// Reads the router's config.databases entry for db. No entry, or one without "partitioned" set to
// true, leaves enabled false. An empty host or a port below 1 falls back to the util's own server.
CZuError MongoDbUtil::IsShardingEnabledOnDatabase(const std::string& db, bool& enabled, std::string host, int port) {
    enabled = false;
    if (host.empty() || port < 1) {
        host = m_mongoHost;
        port = m_mongoPort;
    }
    if (m_connection->Connect(host, port, m_dbUser, m_dbPassword)) {
        ZULOG_ERROR("Failed to connect to mongodb host:[%s] port: [%d]", host.c_str(), port);
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::RemoteFailure,
                                       "Failed to connect to mongodb host:[%s] port: [%d]", host.c_str(), port);
    }
    std::vector<std::string> documents;
    if (m_connection->getDocumentsFromCollection("config", "databases", documents, "{\"_id\":" + JsonString(db) + "}",
                                                 ""))
        return FXErrorUtil::ErrorWin32(
            FXLOC, ZuCode::RemoteFailure,
            "Failed to get documents from databases collection in config database on mongos router");
    if (!documents.empty()) {
        const JsonObject doc = JsonObject::parse(documents.front(), nullptr, false);
        enabled = doc.is_object() && GetBoolean(doc, "partitioned");
    }
    ZULOG_NORMAL("Sharding is [%s] on database [%s]", enabled ? "Enabled" : "Disabled", db.c_str());
    return CZuError();
}

CZuError MongoDbUtil::EnableShardingOnDatabase(const std::string& db, std::string host, int port) {
    if (host.empty() || port < 1) {
        host = m_mongoHost;
        port = m_mongoPort;
    }
    std::string reply;
    // A return of -1 or a reply without "ok" 1 is a failure, so a refusal is never read as
    // enabled.
    if (_RunMongoAdminCmd(host, port, "{\"enableSharding\": " + JsonString(db) + "}", true, reply) == -1 ||
        !ReplyOk(reply)) {
        ZULOG_ERROR("Failed to run enable sharding command [%s]", reply.c_str());
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed, "Failed to run enable sharding command");
    }
    return CZuError();
}

CZuError MongoDbUtil::QueryConfigDatabaseForShardingInfo(const std::string& host, const int& port,
                                                         const std::string& db, const std::string& collection,
                                                         std::vector<std::string>& documents) {
    if (m_connection->Connect(host, port, m_dbUser, m_dbPassword))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::RemoteFailure,
                                       "Failed to connect to mongodb host:[%s] port: [%d]", host.c_str(), port);
    // Looks up db.collection in the router's config.collections, skipping entries marked dropped.
    // The namespace is escaped as a single JSON string.
    const std::string filter = "{\"_id\":" + JsonString(db + "." + collection) + ", \"dropped\": false}";
    if (m_connection->getDocumentsFromCollection("config", "collections", documents, filter, ""))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::RemoteFailure,
                                       "Failed to get document from collections collection in config database");
    return CZuError();
}

CZuError MongoDbUtil::IsCollectionSharded(const std::string& db, const std::string& collection, bool& sharded,
                                          std::string host, int port) {
    sharded = false;
    if (host.empty() || port < 1) {
        host = m_mongoHost;
        port = m_mongoPort;
    }
    std::vector<std::string> documents;
    CZuError err = QueryConfigDatabaseForShardingInfo(host, port, db, collection, documents);
    if (err)
        return err.Push(FXLOC, "Failed to query config database to get sharding info for collection [%s.%s]",
                        db.c_str(), collection.c_str());
    // Sharded means a config.collections entry exists for the namespace.
    sharded = !documents.empty();
    ZULOG_NORMAL(sharded ? "Collection [%s.%s] is sharded on [%s:%d]" : "Collection [%s.%s] is not sharded on [%s:%d]",
                 db.c_str(), collection.c_str(), host.c_str(), port);
    return CZuError();
}

// Builds the shard options of a sharded collection as a JSON object holding its "key" document and
// "unique" flag, e.g. {"key":{"region":1},"unique":false}. An unsharded collection returns success
// with options left empty, so callers must check for that.
CZuError MongoDbUtil::GetShardKeyForCollection(const std::string& db, const std::string& collection,
                                               std::string& options, std::string host, int port) {
    options.clear();
    if (host.empty() || port < 1) {
        host = m_mongoHost;
        port = m_mongoPort;
    }
    ZULOG(3, "Trying to get shard key for collection [%s.%s] from [%s:%d]", db.c_str(), collection.c_str(),
          host.c_str(), port);
    std::vector<std::string> documents;
    CZuError err = QueryConfigDatabaseForShardingInfo(host, port, db, collection, documents);
    if (err)
        return err.Push(FXLOC, "Failed to query config database to get sharding info for collection [%s.%s]",
                        db.c_str(), collection.c_str());
    if (documents.empty()) {
        ZULOG_NORMAL("Collection [%s.%s] is not sharded", db.c_str(), collection.c_str());
        return CZuError();
    }
    // Parsed without exceptions; only the first matching entry is read.
    const JsonVObject doc = JsonVObject::parse(documents.front(), nullptr, false);
    JsonVObject key;
    if (!doc.is_object() || !GetObjectValueV(doc, "key", key)) {
        ZULOG_ERROR("Failed to find [key] attribute in [%s]", documents.front().c_str());
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::RemoteFailure, "Failed to find [key] object in [%s]",
                                       documents.front().c_str());
    }
    bool unique = false;
    // A config entry without "unique" is an error rather than being taken as false.
    if (!GetBooleanValueV(doc, "unique", unique))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::RemoteFailure, "Failed to find [unique] attribute in [%s]",
                                       documents.front().c_str());
    // Normalises the key before writing it: {"region":1.0} from the driver becomes {"region":1}.
    WithoutTrailingZeros(key);
    JsonVObject written = JsonVObject::object();
    written["unique"] = unique;
    written["key"] = key;
    options = written.dump();
    if (options.empty())
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::RemoteFailure, "Failed to get shard key for collection [%s.%s]",
                                       db.c_str(), collection.c_str());
    ZULOG_NORMAL("shardCollectionOptions: [%s]", options.c_str());
    return CZuError();
}

// Builds the shardCollection command from options as GetShardKeyForCollection writes them. For
// sales.orders with {"key":{"region":1},"unique":false}, the command is
// {"shardCollection":"sales.orders","key":{"region":1},"unique":false}. Options that do not parse
// as an object, including the empty string from an unsharded collection, fail before any call.
CZuError MongoDbUtil::ShardCollection(const std::string& db, const std::string& collection, const std::string& options,
                                      std::string host, int port) {
    if (host.empty() || port < 1) {
        host = m_mongoHost;
        port = m_mongoPort;
    }
    const JsonVObject parsed = JsonVObject::parse(options, nullptr, false);
    if (!parsed.is_object())
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed, "Failed to run shardCollection command");
    JsonVObject command = JsonVObject::object();
    command["shardCollection"] = db + "." + collection;
    // Every member of options is copied into the command as given.
    for (auto it = parsed.begin(); it != parsed.end(); ++it) command[it.key()] = it.value();
    WithoutTrailingZeros(command);
    std::string reply;
    if (_RunMongoAdminCmd(host, port, command.dump(), true, reply) == -1 || !ReplyOk(reply)) {
        ZULOG_ERROR("Failed to run shardCollection command [%s]: [%s]", command.dump().c_str(), reply.c_str());
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed, "Failed to run shardCollection command");
    }
    return CZuError();
}

// Picks the server that restores a source replica set's item. In a sharded destination, the
// primary of the set with the same name is used. A router-marker source, or a set with no listed
// primary, goes to the util's own server with the marker as destination set. Otherwise the first
// primary in the server list is taken, whatever the source set is called, and its set name is
// returned.
CZuError MongoDbUtil::GetDestinationHostAndPortForRepset(const std::string& replicaSet, std::string& host, int& port,
                                                         std::string& destReplicaSet) {
    ZULOG(3, "Finding primary hostname and port for replica set [%s]", replicaSet.c_str());
    host.clear();
    port = 0;
    destReplicaSet.clear();
    const App::MongoDBConfig& config = *m_clusterConfig;
    if (config.clusterType == App::MongoClusterType::Sharded) {
        // The router marker skips the server list and goes straight to the router fallback below.
        if (replicaSet != kMongosReplicaSet) {
            for (const App::MongoDBServer& server : config.serverList)
                if (server.replicaSetName == replicaSet && server.memberState == App::MongoMemberState::Primary) {
                    host = server.hostName;
                    port = static_cast<int>(server.port);
                    destReplicaSet = replicaSet;
                    break;
                }
        }
        if (host.empty() || port < 1) {
            host = m_mongoHost;
            port = m_mongoPort;
            destReplicaSet = kMongosReplicaSet;
        }
    } else {
        // Not sharded: the source set name plays no part, and the first primary in the list is
        // used.
        for (const App::MongoDBServer& server : config.serverList)
            if (server.memberState == App::MongoMemberState::Primary) {
                host = server.hostName;
                port = static_cast<int>(server.port);
                destReplicaSet = server.replicaSetName;
                break;
            }
    }
    // Fails when no host, or no port of at least 1, was found, e.g. when a destination's server
    // list has no primary.
    if (host.empty() || port < 1) {
        ZULOG_ERROR("Failed to get primary hostname and port for repset [%s]. hostname: [%s], port:[%d]",
                    replicaSet.c_str(), host.c_str(), port);
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::RemoteFailure,
                                       "Failed to get hostname and port for repset [%s]. hostname: [%s], port:[%d]",
                                       replicaSet.c_str(), host.c_str(), port);
    }
    ZULOG(3, "Found primary hostname [%s], port [%d] for repset [%s]. Destination Replica set is [%s]", host.c_str(),
          port, replicaSet.c_str(), destReplicaSet.c_str());
    return CZuError();
}

} // namespace MongoDbKax
