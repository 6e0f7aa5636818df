/*
 * Turns a backed-up MongoDB deployment and a restore request into a concrete plan.
 * ConstructNodeMap orders the requested destination entries with the config-server replica set
 * first. AddSecondariesToNodeMap then appends one entry per further primary or secondary member of
 * each set, so it works on ConstructNodeMap's output. MapRepSetMountPaths fills a RestorePathMap
 * per destination client from snapshot mount-path metadata, and CreateMappedFile writes one
 * client's pairs to a map file. The other static helpers work out where index items and oplog
 * dumps land and where a node stages them; no state is kept between calls.
 */
#include "restore/MongoDbRestorePlan.h"

#include <algorithm>

#include <strings.h>

#include "host/Files.h"
#include "host/LogWriter.h"
#include "host/Platform.h"
#include "host/PlatformInfo.h"
#include "topology/MongoDBServer.h"

namespace MongoDbKax {

namespace {

// Keeps empty pieces: a mount path without a link is written "<path>||<afile>",
// and dropping the empty link would shift the archive-file field into its place.
std::vector<std::string> SplitKeepingEmpty(const std::string& text, char separator) {
    // Always yields at least one piece: "" gives [""], "a||b" gives ["a","","b"], and a trailing
    // separator gives a trailing empty piece, so callers can check exact field counts.
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        const size_t pos = text.find(separator, start);
        // When no separator is left, substr up to npos takes the rest of the text as the last
        // piece.
        pieces.push_back(text.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
        if (pos == std::string::npos) break;
        start = pos + 1;
    }
    return pieces;
}

// Comparing sizes first settles unequal lengths without calling strcasecmp, which then compares
// ignoring letter case.
bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

// Numeric codes compared against MongoDBServer::serverType and memberState below.
constexpr int64_t kConfigServerType = 4;
constexpr int64_t kPrimaryState = 1, kSecondaryState = 2;

} // namespace

CZuError MongoDbRestorePlan::ConstructNodeMap(const App::MongoDBConfig& source, uint64_t sourceInstanceId,
                                              const std::vector<App::MongoDBDestShard>& requested,
                                              std::vector<App::MongoDBDestShard>& entries) {
    if (source.serverList.empty()) {
        ZULOG_ERROR("Failed to get the source server list for instance [%lu]", (unsigned long)sourceInstanceId);
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::EmptyServerList,
                                       "Failed to get the source server list for instance [%lu]",
                                       (unsigned long)sourceInstanceId);
    }
    if (requested.empty())
        return FXErrorUtil::ErrorWin32(
            FXLOC, ZuCode::FunctionFailed,
            "Failed to fetch destination repset list from restore options. Returning failure");
    std::string configReplicaSet;
    for (const App::MongoDBServer& server : source.serverList) {
        ZULOG(6, "role [%d] srcRepSet [%s] srcDatapath[%s]", int(server.serverType), server.replicaSetName.c_str(),
              server.dbPath.c_str());
        // Only the first server with the config-server type code sets the name; with none,
        // configReplicaSet stays empty and no entry is moved to the front.
        if (server.serverType == kConfigServerType) {
            configReplicaSet = server.replicaSetName;
            break;
        }
    }
    ZULOG_NORMAL("source config server repset [%s]", configReplicaSet.c_str());
    std::vector<App::MongoDBDestShard> front, back;
    for (const App::MongoDBDestShard& entry : requested) {
        // The emptiness test keeps a request entry with an empty shard name from matching when no
        // config server was found.
        if (!configReplicaSet.empty() && entry.shardName == configReplicaSet) {
            ZULOG_NORMAL("Found config server destination [%s]", entry.destMongoHost.c_str());
            front.push_back(entry);
        } else {
            back.push_back(entry);
        }
    }
    // Two lists and one concatenation keep request order within each group: requests [rsA, cfg,
    // rsB], with cfg the config replica set, become [cfg, rsA, rsB].
    front.insert(front.end(), back.begin(), back.end());
    entries = std::move(front);
    ZULOG_NORMAL("Prepared destination clients list for restore opeartion -- size [%lu]",
                 (unsigned long)entries.size());
    return {};
}

CZuError MongoDbRestorePlan::AddSecondariesToNodeMap(const App::MongoDBConfig& source, uint64_t sourceInstanceId,
                                                     std::vector<App::MongoDBDestShard>& entries) {
    if (source.serverList.empty())
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::EmptyServerList,
                                       "Failed to get the source server list for instance [%lu]",
                                       (unsigned long)sourceInstanceId);
    // New entries are gathered apart and appended after the loop, since pushing into entries while
    // iterating it could invalidate the range-for iterators.
    std::vector<App::MongoDBDestShard> added;
    for (const App::MongoDBDestShard& entry : entries) {
        for (const App::MongoDBServer& server : source.serverList) {
            // Replica set names match ignoring case, so an entry for "RS0" picks up members listed
            // under "rs0".
            if (!EqualsIgnoreCase(server.replicaSetName, entry.shardName)) continue;
            ZULOG(3, "check [%s:%d] [%s:%d]", server.hostName.c_str(), int(server.port), entry.destMongoHost.c_str(),
                  int(entry.destPort));
            // Skips the member the entry already targets (same port and host name ignoring case),
            // so the requested node is not added a second time.
            if (server.port == entry.destPort && EqualsIgnoreCase(server.hostName, entry.destMongoHost)) continue;
            if (server.memberState != kPrimaryState && server.memberState != kSecondaryState) continue;
            // The copy keeps every other field of the requested entry, including its shard name
            // and backup data directory; only host, data directory, port and target client change.
            App::MongoDBDestShard copy = entry;
            copy.destMongoHost = server.hostName;
            copy.destDataDir = server.dbPath;
            copy.destPort = server.port;
            copy.targetClient = server.clientEntity;
            ZULOG_NORMAL("Add [%s] secondary node to [%s]",
                         copy.targetClient ? copy.targetClient->clientName.c_str() : "", entry.shardName.c_str());
            added.push_back(std::move(copy));
        }
    }
    ZULOG_NORMAL("Found [%lu] secondaries", (unsigned long)added.size());
    entries.insert(entries.end(), added.begin(), added.end());
    ZULOG_NORMAL("total number of restore nodes [%lu]", (unsigned long)entries.size());
    // Entries can only be empty here when the caller passed none, since additions only copy
    // existing entries.
    if (entries.empty())
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed,
                                       "Failed to construct destination repset list. Returning failure");
    return {};
}

CZuError MongoDbRestorePlan::MapRepSetMountPaths(const App::MongoDBDestShard& entry, const std::string& destClient,
                                                 uint32_t backupClientId, const MountPathMetadata& metadata,
                                                 RestorePathMap& pathMap) {
    // Any metadata at all switches to the record-driven mapping; with none, the entry's backup
    // dbPath maps straight onto its destination dbPath.
    if (metadata.empty()) {
        pathMap.emplace(destClient, std::make_pair(entry.bkpDataDir, entry.destDataDir));
        ZULOG_NORMAL("Snap backups do not have replica set [%s] mount paths metadata. Continuing with restore ...",
                     entry.shardName.c_str());
        return {};
    }
    auto range = metadata.equal_range(backupClientId);
    for (auto it = range.first; it != range.second; ++it) {
        const std::vector<std::string> parts = SplitKeepingEmpty(it->second, '#');
        // Each record must hold exactly one '#'; a malformed record of this backup client fails
        // the whole call, even one belonging to another replica set that precedes the matching
        // one.
        if (parts.size() != 2)
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidData,
                                           "failed to parse replica set mount paths info in index metadata");
        // Records of other replica sets stored under the same backup client are skipped.
        if (!EqualsIgnoreCase(parts[0], entry.shardName)) continue;
        for (const std::string& item : SplitKeepingEmpty(parts[1], ',')) {
            const std::vector<std::string> fields = SplitKeepingEmpty(item, '|');
            if (fields.size() != 3)
                return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidData,
                                               "failed to parse replica set mount paths, afile info in index metadata");
            const std::string& mountPath = fields[0];
            const std::string& link = fields[1];
            // A mount point recorded with a link is identified by its link, otherwise by its own
            // path.
            const std::string& reference = link.empty() ? mountPath : link;
            // The mount holding dbPath itself goes to destDataDir; when a link exists the real
            // mount path is the source, else dbPath is.
            if (entry.bkpDataDir == reference) {
                pathMap.emplace(destClient,
                                std::make_pair(link.empty() ? entry.bkpDataDir : mountPath, entry.destDataDir));
                ZULOG_NORMAL("dbPath[%s] mountPath[%s] mountPathSymlink[%s] destDir[%s]", entry.bkpDataDir.c_str(),
                             mountPath.c_str(), link.c_str(), entry.destDataDir.c_str());
            } else {
                // Other mounts land under the destination data dir by the link's last component:
                // link "/data/db/journal" with destDataDir "/restore/db" gives
                // "/restore/db/journal"; an empty or slash-free link leaves the tail empty and
                // gives "/restore/db/".
                const size_t slash = link.rfind('/');
                const std::string tail = slash == std::string::npos ? std::string() : link.substr(slash + 1);
                const std::string dest = entry.destDataDir + "/" + tail;
                pathMap.emplace(destClient, std::make_pair(mountPath, dest));
                ZULOG_NORMAL("mountPath[%s] mountPathSymlink[%s] destDir[%s]", mountPath.c_str(), link.c_str(),
                             dest.c_str());
            }
        }
        // Only the first record naming this replica set is used; later records for it are not
        // read.
        return {};
    }
    // No record for this client and replica set adds nothing and is not an error.
    return {};
}

CZuError MongoDbRestorePlan::CreateMappedFile(const RestorePathMap& pathMap, const std::string& clientName,
                                              const std::string& mapFilePath) {
    // The whole content is built before writing, so a refused path leaves the map file untouched.
    std::string content;
    for (const auto& [client, paths] : pathMap) {
        ZULOG(2, "[%s] [%s] [%s] [%s]", client.c_str(), clientName.c_str(), paths.first.c_str(), paths.second.c_str());
        // The multimap holds every client's pairs; only this client's are written, in their
        // insertion order.
        if (client != clientName) continue;
        for (const std::string* path : {&paths.first, &paths.second}) {
            // The line format has no escape: such a path would split or shift
            // the line and misplace files, so it is refused outright.
            if (path->find_first_of("\"\n\r") != std::string::npos)
                return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument,
                                               "Cannot map path [%s] for client [%s]: a restore map path may not "
                                               "contain a double quote or a line break",
                                               path->c_str(), clientName.c_str());
        }
        // Each pair becomes one line such as "/src/db","/dest/db"; a client with no pairs gets an
        // empty file.
        content += "\"" + paths.first + "\",\"" + paths.second + "\"\n";
    }
    // WriteAll is given mode 0600; its error code is carried into the returned message.
    if (CZuError err = FXFile::WriteAll(mapFilePath, content, 0600))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed,
                                       "Failed to create the restore paths map file [%s] errno [%d]",
                                       mapFilePath.c_str(), int(err.GetErrorCode()));
    return {};
}

std::string MongoDbRestorePlan::DataPhaseRestorePath(const std::string& indexPath) {
    // Drops the first component after the leading separator: "/rs1/data/x" has slashes at 0 and 4
    // and becomes "/data/x"; "/rs1" becomes "/"; a path with no slash is returned as is.
    const size_t first = indexPath.find('/');
    if (first == std::string::npos) return indexPath;
    const size_t second = indexPath.find('/', first + 1);
    if (second == std::string::npos) return indexPath.substr(0, first) + "/";
    return indexPath.substr(0, first) + indexPath.substr(second);
}

CZuError MongoDbRestorePlan::LogPhaseRestorePath(const std::string& stagingPath, const std::string& indexPath,
                                                 std::string& out) {
    if (stagingPath.empty())
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument, "Log restore staging path is empty ");
    std::string rs;
    // Refusing "." and ".." as the replica set keeps the result from naming the staging directory
    // itself or its parent.
    if (!IsOplogDumpPath(indexPath, rs) || rs.empty() || rs == "." || rs == "..")
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument, "[%s] is not an oplog dump", indexPath.c_str());
    // The dump keeps only its file name under a directory per replica set:
    // "/rs1/~Incremental~/LogFiles/x" lands in the staging path's "rs1" subdirectory as "x".
    out = FXPath::Join(FXPath::Join(stagingPath, rs), FXPath::LastComponent(indexPath));
    return {};
}

CZuError MongoDbRestorePlan::NodeStagingDirectory(const std::string& givenBase, const std::string& clientName,
                                                  uint32_t marlexId, int64_t jobId, std::string& dir) {
    // sMongoDbLogRestoreStagingPath (section FileSystemAgent, default none):
    // where this client stages the oplog dumps restores bring back, over the
    // job's choice; set it where the job results lie on a volume too small.
    std::string base;
    // A missing or empty node setting falls back to the job's base.
    if (!TWPlatformInfo::getString(TWSettingSections::FileSystemAgent, "sMongoDbLogRestoreStagingPath", base) ||
        base.empty())
        base = givenBase;
    if (base.empty()) {
        const std::string results = TWPI_CommClient::getJobResultsDirectory(clientName);
        if (results.empty())
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::RemoteFailure,
                                           "Failed to get the job results directory of client [%s]",
                                           clientName.c_str());
        // Last resort: the client's job results directory, split further by marlex id and job id.
        base = FXPath::Join(FXPath::Join(results, std::to_string(marlexId)), std::to_string(jobId));
    }
    std::string client = clientName;
    // Slashes in the client name become underscores so the name stays one path component: job 77
    // and client "a/b" give "oplog_restore_77_a_b".
    std::replace(client.begin(), client.end(), '/', '_');
    dir = FXPath::Join(base, "oplog_restore_" + std::to_string(jobId) + "_" + client);
    return {};
}

bool MongoDbRestorePlan::IsOplogDumpPath(const std::string& indexPath, std::string& replicaSet) {
    // The empty piece before the leading '/' is kept, so for "/rs1/~Incremental~/LogFiles/f"
    // pieces[1] is "rs1" and pieces[2] and [3] are the marker components.
    const std::vector<std::string> pieces = SplitKeepingEmpty(indexPath, '/');
    // replicaSet is set even when the path is no oplog dump; LogPhaseRestorePath reads it only
    // after a true result.
    replicaSet = pieces.size() > 1 ? pieces[1] : std::string();
    return pieces.size() > 3 && pieces[2] == "~Incremental~" && pieces[3] == "LogFiles";
}

} // namespace MongoDbKax
