// MongoDbBackupCoordinator: the index records of a finished snapshot backup
// (one shard record per replica set, and the database view), so that a
// restore finds every replica set's data without the cluster.
#include <algorithm>
#include <cstdlib>
#include <set>

#include "entry/GranularRecovery.h"
#include "host/ArchiveManager.h"
#include "host/ClientLookups.h"
#include "host/Entities.h"
#include "host/Files.h"
#include "host/Indexing.h"
#include "host/LogWriter.h"
#include "host/MongoDBIndexRecords.h"
#include "host/SnapshotEngine.h"
#include "snapbackup/MongoDbBackupCoordinator.h"
#include "snapbackup/MongoDbDatabaseView.h"

namespace MongoDbKax {

namespace {

constexpr int kSnapActionFlags = 2;
constexpr int kCopyType = 2;
constexpr int kIndexRetrievalFlags = 61;

CZuError Failure(const FXCodeLocation& where, const std::string& text) {
    return FXErrorUtil::ErrorWin32(where, ZuCode::RemoteFailure, "%s", text.c_str());
}

// Counts slashes after making sure the path ends in one: "/" gives 1, "/data" gives 2 and
// "/data/db/" gives 3.
size_t Depth(std::string path) {
    if (path.empty() || path.back() != '/') path += '/';
    return size_t(std::count(path.begin(), path.end(), '/'));
}

// The attempt number of a token "<job>:<phase>:<attempt>"; 0 when it has none.
int AttemptOf(const std::string& token) {
    const size_t first = token.find(':');
    const size_t second = first == std::string::npos ? first : token.find(':', first + 1);
    // "12:3:2" gives 2 and "12:3" gives 0. A non-numeric attempt also gives 0 through atoi.
    return second == std::string::npos ? 0 : std::atoi(token.c_str() + second + 1);
}

} // namespace

// Records this attempt's snapshot layout in the index. Each mount path of each plan record is
// mapped to the deepest snapshot volume on the same client that contains it, and the call fails
// unless all are mapped. It then sends one shard entry per replica set at "/<set name>",
// optionally the database view, then restart info and backup done. Plan records are updated in
// place with the node client id, archive file map, data volume, mount path record and staging
// location.
CZuError MongoDbBackupCoordinator::createMongoDbMetadataInIndex() {
    const MongoDbClientConfig& cfg = *m_config;
    VolumeSnapQuery query;
    query.jobId = cfg.jobId;
    query.snapJobId = cfg.jobId;
    query.marlexId = cfg.marlexId;
    query.actionFlags = kSnapActionFlags;
    query.copyPrecedence = 0;
    query.copyType = kCopyType;
    query.retrievalFlags = kIndexRetrievalFlags;
    // Only this attempt's snapshots hold this attempt's data.
    query.attempt = AttemptOf(cfg.attemptToken);
    std::vector<VolumeSnapshot> volumes;
    if (CZuError err = SnapshotEngine::GetVolumeSnapshots(query, volumes)) {
        const std::string text = "Failed to get SnapShot info for snapshot JID [" + std::to_string(cfg.jobId) +
                                 "]: " + err.GetMessage() + "\n";
        ZULOG_ERROR("%s", text.c_str());
        return Failure(FXLOC, text);
    }
    // Deepest source paths come first, which lets the first matching volume claim a mount path and
    // the data path. The sort is stable, so volumes of equal depth keep the engine's order.
    std::stable_sort(volumes.begin(), volumes.end(), [](const VolumeSnapshot& a, const VolumeSnapshot& b) {
        return Depth(a.srcPath) > Depth(b.srcPath);
    });

    std::set<std::string> mappedKeys;
    for (const VolumeSnapshot& volume : volumes) {
        ZULOG_NORMAL("Snapshot afileId=[%d] path=[%s] srcclientId=[%d]", int(volume.archiveFileId),
                     volume.srcPath.c_str(), int(volume.srcClientId));
        // A single volume that is neither Available nor Mounted fails the whole index step.
        if (volume.mountStatus != SnapMountStatus::Available && volume.mountStatus != SnapMountStatus::Mounted)
            return Failure(FXLOC,
                           FXString::Format("Found invalid volume status [%d] [%d] [%d]. Failing the index operation.",
                                            volume.mountStatus, volume.status, volume.volumeStatus));
        for (MongoRepSetInfo_t& record : m_plan) {
            ZULOG(2, "Get client info for host [%s] repset [%s]", record.secondaryClientName.c_str(),
                  record.replicaSetName.c_str());
            TWClient client;
            // A failed client lookup only skips this record for this volume; any mount path left
            // unmapped is caught by the count check after the loop.
            if (ClientLookup::ByNameOrHostName(record.secondaryClientName, client)) {
                ZULOG_ERROR("Failed to get client id for host [%s] repset [%s]", record.secondaryClientName.c_str(),
                            record.replicaSetName.c_str());
                continue;
            }
            if (client.id != volume.srcClientId) continue;
            for (const std::string& entry : record.mountPaths) {
                ZULOG(2, "replica set [%s] dbPath [%s] mountPath [%s]", record.replicaSetName.c_str(),
                      record.secondaryDataPath.c_str(), entry.c_str());
                // Each entry must be "physical|link" with exactly one bar: "/mnt/a|/data/db" gives
                // physical "/mnt/a" and link "/data/db". The link may be empty, as in "/mnt/a|".
                const size_t bar = entry.find('|');
                if (bar == std::string::npos || entry.find('|', bar + 1) != std::string::npos)
                    return Failure(
                        FXLOC, FXString::Format("Found invalid mount path [%s] for repset [%s]. Failing the operation.",
                                                entry.c_str(), record.replicaSetName.c_str()));
                const std::string physical = entry.substr(0, bar), link = entry.substr(bar + 1);
                // The key pairs client id and physical path, such as "7:/mnt/a". One path on two
                // clients counts twice, and once a deeper volume has claimed a path, ancestor
                // volumes skip it.
                const std::string key = FXString::Format("%d:%s", int(volume.srcClientId), physical.c_str());
                if (mappedKeys.count(key)) {
                    ZULOG(2, "This mountpath [%s] has already been mapped to an afile, skipping", physical.c_str());
                    continue;
                }
                if (!FXPath::IsAncestorOrSame(volume.srcPath, physical)) continue;
                record.nodeClientId = int32_t(volume.srcClientId);
                record.archiveFileMap[uint32_t(volume.archiveFileId)] = entry;
                // Volumes come deepest first: the first one that holds the data
                // path is its volume; an ancestor volume mapping another mount
                // path of the set holds other data.
                if (record.archiveFileId == 0 &&
                    (FXPath::IsAncestorOrSame(volume.srcPath, record.secondaryDataPath) ||
                     (!link.empty() && FXPath::Normalize(link) == FXPath::Normalize(record.secondaryDataPath)))) {
                    record.archiveFileId = uint32_t(volume.archiveFileId);
                    ZULOG_NORMAL("Mapped afileId [%d] for replica set [%s] dbPath [%s]", int(volume.archiveFileId),
                                 record.replicaSetName.c_str(), record.secondaryDataPath.c_str());
                }
                ZULOG_NORMAL(
                    "Mapped afileId [%d] for replica set [%s] dbPath [%s] mountPath [%s] symlink [%s] clientid [%d]",
                    int(volume.archiveFileId), record.replicaSetName.c_str(), record.secondaryDataPath.c_str(),
                    physical.c_str(), link.c_str(), int(volume.srcClientId));
                mappedKeys.insert(key);
            }
        }
    }
    size_t mountPathCount = 0;
    for (const MongoRepSetInfo_t& record : m_plan) mountPathCount += record.mountPaths.size();
    ZULOG_NORMAL("Mount paths count = [%lu]", (unsigned long)mountPathCount);
    // The distinct keys must equal the mount paths across all records. Sets with 2 and 1 mount
    // paths need 3 keys, and a missing mapping leaves the count short.
    if (mappedKeys.size() != mountPathCount)
        return Failure(FXLOC, "Internal errors. Could not map all mountpaths to their afiles, returning error");

    std::vector<ArchiveFileInfo> archiveFiles;
    if (ArMgrClientAPI::getArchFileListForJob(cfg.marlexId, cfg.jobId, archiveFiles) || archiveFiles.empty())
        return Failure(FXLOC, "Archive file retrieval failed");
    // Every entry below, shard records and database view alike, is sent against this first archive
    // file of the job.
    const uint64_t archiveFileId = archiveFiles.front().archiveFileId;

    CIndexingConnection connection;
    ZULOG_NORMAL("marlex id: %d, appID: %d, appType: %lu, bkpLevel: %d, token: %s, ferrant: %s, client: %s",
                 int(cfg.marlexId), int(cfg.applicationId), (unsigned long)cfg.applicationType, cfg.backupLevel,
                 cfg.attemptToken.c_str(), cfg.ferrantName.c_str(), cfg.clientName.c_str());
    if (connection.Open(cfg.marlexId, cfg.applicationId, cfg.applicationType, cfg.backupLevel, cfg.attemptToken,
                        cfg.ferrantName, cfg.clientName))
        return Failure(FXLOC, "Failed to initialize IndexingConnection");

    for (MongoRepSetInfo_t& record : m_plan) {
        ZULOG_NORMAL("Replica set name=[%s] dbPath=[%s] ArchFileId=[%d]", record.replicaSetName.c_str(),
                     record.secondaryDataPath.c_str(), int(record.archiveFileId));
        // Both staging checks are inside the loop, so they apply only when the plan has records.
        // The map is looked up by the record's node client id.
        if (m_stagingByClient.empty())
            return Failure(FXLOC, "Found empty map fpr oplog dump staging info, returing error");
        auto staging = m_stagingByClient.find(uint64_t(record.nodeClientId));
        if (staging == m_stagingByClient.end() || staging->second.empty())
            return Failure(
                FXLOC, FXString::Format("Found empty oplog dump staging info for node [%d]", int(record.nodeClientId)));
        if (record.archiveFileMap.empty())
            return Failure(
                FXLOC, FXString::Format("Failed to add index metadata for repset [%s]", record.replicaSetName.c_str()));
        std::string entries;
        // Joins "mount entry|afile id" pairs with commas, and the check above guarantees at least
        // one pair, so the trailing comma can be dropped. Set rs0 with afile 5 for
        // "/mnt/a|/data/db" yields "rs0#/mnt/a|/data/db|5".
        for (const auto& [afile, entry] : record.archiveFileMap)
            entries += FXString::Format("%s|%d,", entry.c_str(), int(afile));
        entries.pop_back();
        record.mountPathRecord = record.replicaSetName + "#" + entries;
        record.oplogDumpStagingLocation = staging->second;

        App::MongoDBShardInfo shard;
        shard.secondaryPort = record.secondaryPort;
        shard.shardSize = record.shardSize;
        shard.optimeSeconds = record.optimeSeconds;
        shard.replicaSetName = record.replicaSetName;
        shard.secondaryDataPath = record.secondaryDataPath;
        shard.primaryDataPath = record.primaryDataPath;
        shard.primaryPort = record.primaryPort;
        shard.archiveFileId = record.archiveFileId;
        shard.configServer = record.configServer ? 1 : 0;
        shard.nodeClientId = record.nodeClientId;
        shard.secondaryHost = record.secondaryHost;
        shard.primaryHost = record.primaryHost;
        shard.mountPathMap = record.mountPathRecord;
        shard.oplogDumpStagingDir = record.oplogDumpStagingLocation;
        shard.oplogPointSeconds = record.oplogLastTimestamp;
        shard.oplogPointIncrement = record.oplogLastIncrement;
        CNMessageBase tree;
        shard.Serialize(tree);
        // The shard entry sits at "/<set name>" with sequence 1, is not a directory, and is sized
        // by the shard size.
        if (MongoDbDatabaseView::SendMetadataAndFileHeader(connection, archiveFileId, tree, App::kShardViewName,
                                                           "/" + record.replicaSetName, record.shardSize, 1, false))
            return Failure(FXLOC, FXString::Format("Failed to update send index metadata for repset [%s]",
                                                   record.replicaSetName.c_str()));
    }
    // The database view is written only when granular recovery is enabled, over the same
    // connection and archive file.
    if (IsGranularRecoveryEnabled()) {
        if (CZuError err = MongoDbDatabaseView(m_util).UpdateDBView(connection, archiveFileId)) {
            ZULOG_ERROR("%s", err.AsString().c_str());
            return Failure(FXLOC, "Failed to update db view");
        }
    } else {
        ZULOG_NORMAL("Skipping Update DBView");
    }
    // Restart info and backup done are sent only after every entry succeeded; any earlier return
    // skips both.
    if (connection.updateRestartInfo(-1)) return Failure(FXLOC, "Updating restart info in index failed");
    if (connection.backupDone(1)) return Failure(FXLOC, "Index BackupDone operation failed");
    ZULOG_NORMAL("Idx Backup done");
    return {};
}

} // namespace MongoDbKax
