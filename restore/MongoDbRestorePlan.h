#pragma once
// The plan of a full restore, apart from the job machinery: which member
// receives which replica set's files, under which paths, and where each
// backed-up file lands on its node.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "host/ZuError.h"
#include "restore/MongoDBDestShard.h"
#include "topology/MongoDBConfig.h"

namespace MongoDbKax {

// Destination client name -> (source path, destination path), in insertion
// order per client; written out as one restore map file per client.
using RestorePathMap = std::multimap<std::string, std::pair<std::string, std::string>>;
// Backup client id -> replica-set mount-path record of the snapshot backup.
using MountPathMetadata = std::multimap<uint32_t, std::string>;

class MongoDbRestorePlan {
public:
    // The entries of the request with the config-server replica set's entries
    // first, the others after them, each group in request order. Error 1287
    // for an empty source server list, 1627 for an empty request.
    static CZuError ConstructNodeMap(const App::MongoDBConfig& source, uint64_t sourceInstanceId,
                                     const std::vector<App::MongoDBDestShard>& requested,
                                     std::vector<App::MongoDBDestShard>& entries);
    // In place: one more entry per other primary or secondary member of each
    // restored replica set (arbiters and members in other states get nothing).
    static CZuError AddSecondariesToNodeMap(const App::MongoDBConfig& source, uint64_t sourceInstanceId,
                                            std::vector<App::MongoDBDestShard>& entries);
    // Adds the source -> destination directory pairs of one entry. Without any
    // mount-path metadata the backed-up dbPath maps onto the destination
    // dbPath. `backupClientId` is the client that took the entry's backup.
    // Error 13 for a record that is not "<rs>#<path>|<link>|<afile>,...".
    static CZuError MapRepSetMountPaths(const App::MongoDBDestShard& entry, const std::string& destClient,
                                        uint32_t backupClientId, const MountPathMetadata& metadata,
                                        RestorePathMap& pathMap);
    // Writes the restore map file of `clientName`: one line
    // "<source>","<destination>" per pair of that client. A path holding a
    // double quote or a line break cannot be written in that format and is
    // refused (error 22) before the file is touched.
    static CZuError CreateMappedFile(const RestorePathMap& pathMap, const std::string& clientName,
                                     const std::string& mapFilePath);
    // Where an item of a snapshot backup lands in the data phase: its index
    // path without the leading replica set component.
    static std::string DataPhaseRestorePath(const std::string& indexPath);
    // Where an oplog dump lands in the log phase: <staging>/<replica set>/<file
    // name>. Error 22 when the staging path is empty or the path names no dump.
    static CZuError LogPhaseRestorePath(const std::string& stagingPath, const std::string& indexPath, std::string& out);
    // The directory a node stages a restore's oplog dumps in, its own per job
    // and client so that nodes sharing a staging path never meet:
    // "<base>/oplog_restore_<job>_<client>", the base being the node's
    // setting sMongoDbLogRestoreStagingPath, else `givenBase` (the job's
    // staging path), else "<client's job results>/<marlex id>/<job>". The
    // restore controller and the replay on the same client agree through it.
    static CZuError NodeStagingDirectory(const std::string& givenBase, const std::string& clientName, uint32_t marlexId,
                                         int64_t jobId, std::string& dir);
    // Whether an index path names an oplog dump of a log backup
    // (/<rs>/~Incremental~/LogFiles/...); `replicaSet` gets the first component.
    static bool IsOplogDumpPath(const std::string& indexPath, std::string& replicaSet);
};

} // namespace MongoDbKax
