/*
 * Discovers a deployment's user databases and collections with admin commands and writes them into
 * the backup index as a database view. GetDbAndCollectionEntityList drives discovery. In a sharded
 * topology it first reads the router's config.databases and the router's own database list. It
 * then lists each replica set's databases at its primary, and SelectDatabases keeps each user
 * database once. FillCollections adds collection names and storage sizes. UpdateDBView sends one
 * directory entry per database and one entry per collection through SendMetadataAndFileHeader.
 * Connect is called before each query made through m_util.GetConnection().
 */
#include "snapbackup/MongoDbDatabaseView.h"

#include <ctime>
#include <map>
#include <nlohmann/json.hpp>

#include "access/MongoDbConnection.h"
#include "host/Files.h"
#include "host/LogWriter.h"
#include "host/MongoDBIndexRecords.h"
#include "topology/MongoDBConfig.h"

namespace MongoDbKax {

namespace {

// File header attribute words of MongoDB index entries.
constexpr uint32_t kAttribute1 = 1028;
constexpr uint32_t kAttribute2 = 20672;

CZuError Failure(const FXCodeLocation& where, const std::string& text) {
    return FXErrorUtil::ErrorWin32(where, ZuCode::RemoteFailure, "%s", text.c_str());
}

// Strips trailing slashes before and after taking the parent and turns an empty result into "/",
// so "/a/b/" and "/a/b" get the same parent.
std::string ParentOf(const std::string& path) {
    std::string trimmed = path;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    std::string parent = FXPath::Parent(trimmed.empty() ? "/" : trimmed);
    while (!parent.empty() && parent.back() == '/') parent.pop_back();
    return parent.empty() ? "/" : parent;
}

// Integers pass through and other numbers are truncated toward zero, so 2048.9 gives 2048.
// Strings, null and other types give 0.
int64_t Bytes(const nlohmann::json& value) {
    if (value.is_number_integer()) return value.get<int64_t>();
    if (value.is_number()) return int64_t(value.get<double>());
    return 0;
}

// Only these three names count as system databases; SelectDatabases drops them from every list.
bool IsSystemDatabase(const std::string& name) { return name == "admin" || name == "config" || name == "local"; }

} // namespace

// Sends archive file info, then metadata, then the file header, stopping at the first failure. The
// underlying error is only logged and replaced by RemoteFailure naming the step. One time value
// feeds both the version GUID and the header time.
CZuError MongoDbDatabaseView::SendMetadataAndFileHeader(CIndexingConnection& connection, uint64_t archiveFileId,
                                                        const CNMessageBase& record, const std::string& type,
                                                        const std::string& path, int64_t size, int64_t sequence,
                                                        bool directory) {
    ZULOG(2, "Sending file info for: [%s]", path.c_str());
    if (CZuError err = connection.SendArchiveFileInfo(archiveFileId)) {
        ZULOG_ERROR("%s", err.AsString().c_str());
        return Failure(FXLOC, "Failed to send afile info");
    }
    const int64_t now = int64_t(::time(nullptr));
    CIndexMetadata metadata;
    metadata.typeText = type;
    metadata.collection = "default";
    metadata.objectGuid = PathGuid(path, '/');
    metadata.parentGuid = PathGuid(ParentOf(path), '/');
    // The version GUID is built from the path plus the current second: "/rs0~sales" at time 1000
    // uses "/rs0~sales.1000". A path sent again in a later second gets a new version, while two
    // sends within one second share it.
    metadata.versionGuid = PathGuid(FXString::Format("%s.%lld", path.c_str(), (long long)now), '/');
    metadata.record = record;
    ZULOG(3, "metadata serialized [%s]", metadata.Serialize().c_str());
    if (CZuError err = connection.SendMetadata(metadata)) {
        ZULOG_ERROR("%s", err.AsString().c_str());
        return Failure(FXLOC, "Failed to send metadata for file:[" + path + "]");
    }
    CIndexFileHeader header;
    header.name = path;
    header.time = now;
    header.attribute1 = kAttribute1;
    header.attribute2 = kAttribute2;
    header.directoryAttribute = directory ? IndexAttribute::Directory : 0;
    header.size = size;
    header.sequence = sequence;
    if (CZuError err = connection.SendFileHeader(header)) {
        ZULOG_ERROR("%s", err.AsString().c_str());
        return Failure(FXLOC, "Failed to send file info");
    }
    return {};
}

// Discovery runs first, so nothing is sent if it fails. Each database becomes a directory entry
// such as "/rs0~sales" with sequence 1, followed by its collections, such as "/rs0~sales/orders",
// with sequences 2, 3 and so on. The sequence restarts at 1 per database. The first send failure
// ends the call; entries already sent stay sent.
CZuError MongoDbDatabaseView::UpdateDBView(CIndexingConnection& connection, uint64_t archiveFileId) {
    std::vector<MongoDbDatabaseEntity_t> databases;
    if (CZuError err = GetDbAndCollectionEntityList(databases)) {
        ZULOG_ERROR("%s", err.AsString().c_str());
        return Failure(FXLOC, "Failed to get Db and collections list");
    }
    for (const MongoDbDatabaseEntity_t& db : databases) {
        const std::string dbPath = "/" + db.replicaSetName + "~" + db.name;
        App::MongoDBDatabaseRecord dbRecord;
        dbRecord.name = db.name;
        dbRecord.size = db.size;
        dbRecord.replicaSet = db.replicaSetName;
        dbRecord.sharded = db.sharded;
        dbRecord.createdOnReplicaSet = db.createdOnReplicaSet;
        dbRecord.systemDatabase = db.systemDatabase;
        CNMessageBase tree;
        dbRecord.Serialize(tree);
        int64_t sequence = 1;
        if (SendMetadataAndFileHeader(connection, archiveFileId, tree, App::kDBViewName, dbPath, db.size, sequence++,
                                      true))
            return Failure(FXLOC, "Failed to send metadata and file header for file [" + dbPath + "]");
        for (const MongoDbCollectionEnity_t& c : db.collections) {
            const std::string path = dbPath + "/" + c.name;
            App::MongoDBCollectionRecord record;
            record.name = c.name;
            record.size = c.size;
            record.replicaSet = db.replicaSetName;
            record.databaseName = db.name;
            record.createdOnReplicaSet = db.createdOnReplicaSet;
            record.systemDatabase = db.systemDatabase;
            record.Serialize(tree);
            if (SendMetadataAndFileHeader(connection, archiveFileId, tree, App::kDBViewName, path, c.size, sequence++,
                                          false))
                return Failure(FXLOC, "Failed to send metadata and file header for file [" + path + "]");
        }
    }
    return {};
}

// Sends a ping admin command to host:port and treats only a zero return as connected; the reply is
// discarded.
bool MongoDbDatabaseView::Connect(const std::string& host, int port) {
    // The utility's admin command connects with the instance's credentials.
    std::string reply;
    return m_util._RunMongoAdminCmd(host, port, R"({"ping": 1})", false, reply) == 0;
}

// Appends one entry per document of config.databases on the router, taking the name from _id and
// sharded from partitioned. Size and replica set stay at their defaults. A document that does not
// parse as a JSON object is skipped without error.
CZuError MongoDbDatabaseView::GetDatabasesCreatedThroughRouter(std::vector<MongoDbDatabaseEntity_t>& routerDatabases) {
    const std::string& host = m_util.GetMongoHost();
    const int port = m_util.GetMongoPort();
    if (!Connect(host, port))
        return Failure(FXLOC,
                       FXString::Format("Failed to connect to mongodb host:[%s] port: [%d]", host.c_str(), port));
    std::vector<std::string> documents;
    if (m_util.GetConnection()->getDocumentsFromCollection("config", "databases", documents, "{}", ""))
        return Failure(FXLOC, "Failed to get documents from database collection in config database on mongos router");
    for (const std::string& text : documents) {
        const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
        if (!doc.is_object()) continue;
        MongoDbDatabaseEntity_t db;
        db.name = MongoDbUtil::GetStringValue(doc, "_id");
        db.sharded = MongoDbUtil::GetBoolean(doc, "partitioned");
        ZULOG(2, "Found [%s]", db.name.c_str());
        routerDatabases.push_back(db);
    }
    return {};
}

// The router pseudo-set maps to the utility's own host and port. Any other name takes the first
// cluster-config server of that set in Primary state. An empty host or a port below 1 is an error.
CZuError MongoDbDatabaseView::PrimaryOf(const std::string& replicaSetName, std::string& host, int& port) const {
    host.clear();
    port = 0;
    if (replicaSetName == App::kMongosReplicaSetName) {
        host = m_util.GetMongoHost();
        port = m_util.GetMongoPort();
    } else {
        for (const App::MongoDBServer& s : m_util.GetClusterConfig()->serverList)
            if (s.replicaSetName == replicaSetName && s.memberState == App::MongoMemberState::Primary) {
                host = s.hostName;
                port = int(s.port);
                break;
            }
    }
    if (host.empty() || port < 1)
        return Failure(FXLOC, FXString::Format(
                                  "Failed to get primary hostname and port for repset [%s]. hostname: [%s], port:[%d]",
                                  replicaSetName.c_str(), host.c_str(), port));
    return {};
}

// Runs listDatabases at the set's primary and appends one entry per element of the reply's
// databases array, tagged with replicaSetName. The size comes from sizeOnDisk, or 0 when it is
// absent. A reply without such an array fails.
CZuError MongoDbDatabaseView::ListDatabases(const std::string& replicaSetName,
                                            std::vector<MongoDbDatabaseEntity_t>& databases) {
    std::string host;
    int port = 0;
    if (CZuError err = PrimaryOf(replicaSetName, host, port)) return err.Push(FXLOC);
    std::string text;
    if (m_util._RunMongoAdminCmd(host, port, R"({ "listDatabases" : 1 })", false, text) != 0)
        return Failure(FXLOC, "listDatabases command failed");
    const nlohmann::json reply = nlohmann::json::parse(text, nullptr, false);
    if (!reply.is_object() || !reply.contains("databases") || !reply["databases"].is_array())
        return Failure(FXLOC, "listDatabases command failed");
    for (const auto& d : reply["databases"]) {
        MongoDbDatabaseEntity_t db;
        db.name = MongoDbUtil::GetStringValue(d, "name");
        db.size = d.contains("sizeOnDisk") ? Bytes(d["sizeOnDisk"]) : 0;
        db.replicaSetName = replicaSetName;
        ZULOG(2, "Found Db [%s], size [%lld]", db.name.c_str(), (long long)db.size);
        databases.push_back(db);
    }
    return {};
}

// Appends kept entries of listed to selected, changing their flags in listed. System databases are
// always dropped. When sharded, a database the router knows becomes not-created-on-replica-set,
// takes the router's sharded flag, and is kept only from the router's list. An unknown database is
// kept only from its own set's list. So "sales", known to the router and listed on the router and
// on rs0, is kept once, under the router. "logs", listed only on rs1 and unknown to the router, is
// kept under rs1.
void MongoDbDatabaseView::SelectDatabases(std::vector<MongoDbDatabaseEntity_t>& listed,
                                          const std::vector<MongoDbDatabaseEntity_t>& routerDatabases,
                                          std::vector<MongoDbDatabaseEntity_t>& selected) const {
    const bool sharded = m_util.GetTopology().sharded;
    for (MongoDbDatabaseEntity_t& db : listed) {
        if (IsSystemDatabase(db.name)) {
            ZULOG(2, "Skipping system database [%s] on replica set [%s]", db.name.c_str(), db.replicaSetName.c_str());
            continue;
        }
        if (sharded) {
            for (const MongoDbDatabaseEntity_t& r : routerDatabases)
                if (r.name == db.name) {
                    db.createdOnReplicaSet = false;
                    db.sharded = r.sharded;
                }
            const bool underRouter = db.replicaSetName == App::kMongosReplicaSetName;
            if (underRouter == db.createdOnReplicaSet) {
                ZULOG(2, "Skipping database [%s] on replica set [%s]", db.name.c_str(), db.replicaSetName.c_str());
                continue;
            }
        }
        ZULOG(2, "Adding Db [%s], size [%lld]", db.name.c_str(), (long long)db.size);
        selected.push_back(db);
    }
}

// Looks up each replica set's primary once and caches it as "host:port", splitting the cached text
// at its last colon: "db1:27018" gives host "db1" and port 27018. It reconnects for every
// database, cached or not, lists the collections and runs collStats on each. The size is
// storageSize, or 0 when that field is absent. Any failure ends the call, and collections already
// added stay.
CZuError MongoDbDatabaseView::FillCollections(std::vector<MongoDbDatabaseEntity_t>& databases) {
    std::map<std::string, std::string> primaries; // replica set -> "host:port"
    for (MongoDbDatabaseEntity_t& db : databases) {
        std::string host;
        int port = 0;
        auto known = primaries.find(db.replicaSetName);
        if (known == primaries.end()) {
            if (CZuError err = PrimaryOf(db.replicaSetName, host, port)) return err.Push(FXLOC);
            primaries[db.replicaSetName] = FXString::Format("%s%s%d", host.c_str(), ":", port);
        } else {
            const size_t colon = known->second.rfind(':');
            host = known->second.substr(0, colon);
            port = std::atoi(known->second.c_str() + colon + 1);
        }
        if (!Connect(host, port))
            return Failure(FXLOC,
                           FXString::Format("Failed to connect to mongodb on [%s] port: [%d]", host.c_str(), port));
        std::vector<std::string> names;
        auto connection = m_util.GetConnection();
        if (!connection->GetCollectionsInDatabase(db.name, names))
            return Failure(FXLOC, FXString::Format("Failed to get collections for database: [%s]. Error: [%s]",
                                                   db.name.c_str(), connection->GetLastErrorMsg()));
        for (const std::string& name : names) {
            const std::string command = nlohmann::json{{"collStats", name}}.dump();
            std::string text;
            if (connection->RunCommand(db.name, command, false, text)) {
                ZULOG_ERROR("Error: [%s]", connection->GetLastErrorMsg());
                return Failure(FXLOC,
                               FXString::Format("Failed to run collStats command on [%s.%s], for host: [%s] port: [%d]",
                                                db.name.c_str(), name.c_str(), host.c_str(), port));
            }
            const nlohmann::json reply = nlohmann::json::parse(text, nullptr, false);
            MongoDbCollectionEnity_t c;
            c.name = name;
            c.size = reply.is_object() && reply.contains("storageSize") ? Bytes(reply["storageSize"]) : 0;
            ZULOG(2, "Found collection [%s], size [%lld]", c.name.c_str(), (long long)c.size);
            db.collections.push_back(c);
        }
    }
    return {};
}

// Clears the output. In a sharded topology it reads the router's databases once and selects from
// the router's listing before any replica set's. Without sharding, routerDatabases stays empty, so
// every non-system database of each set is kept. ListDatabases errors are replaced by a message
// naming the set.
CZuError MongoDbDatabaseView::GetDbAndCollectionEntityList(std::vector<MongoDbDatabaseEntity_t>& databases) {
    databases.clear();
    std::vector<MongoDbDatabaseEntity_t> routerDatabases;
    if (m_util.GetTopology().sharded) {
        if (CZuError err = GetDatabasesCreatedThroughRouter(routerDatabases)) return err.Push(FXLOC);
        std::vector<MongoDbDatabaseEntity_t> listed;
        if (ListDatabases(App::kMongosReplicaSetName, listed))
            return Failure(FXLOC, "Failed to get databases from mongos router");
        SelectDatabases(listed, routerDatabases, databases);
    }
    for (const std::string& name : m_util.GetTopology().replicaSetNames) {
        std::vector<MongoDbDatabaseEntity_t> listed;
        if (ListDatabases(name, listed))
            return Failure(FXLOC, FXString::Format("Failed to get databases for replica set [%s]", name.c_str()));
        SelectDatabases(listed, routerDatabases, databases);
    }
    if (CZuError err = FillCollections(databases)) {
        ZULOG_ERROR("%s", err.AsString().c_str());
        return Failure(FXLOC, "Failed to get collections");
    }
    for (const auto& db : databases) {
        ZULOG_NORMAL("==>D [/%s/%s] == size:[%lld] == SystemDatabase:[%s] == CreatedOnReplicaSet:[%s] == Sharded:[%s]",
                     db.replicaSetName.c_str(), db.name.c_str(), (long long)db.size,
                     db.systemDatabase ? "true" : "false", db.createdOnReplicaSet ? "true" : "false",
                     db.sharded ? "true" : "false");
        for (const auto& c : db.collections) ZULOG_NORMAL("======>C [%s] == [%lld]", c.name.c_str(), (long long)c.size);
    }
    return {};
}

} // namespace MongoDbKax
