#pragma once
// One mounted data area of one replica set of the snapshot job being copied,
// and the payload of a backup copy task (which piece of its collect file to
// copy, and from where).
#include <cstdint>
#include <memory>
#include <string>

#include "host/FVBase.h"

namespace MongoDbKax {

class MongoDBBackupCopyNodeInfo : public FVBase {
public:
    std::string replicaSetName;
    std::string dataPath;         // dbPath of the backed-up member
    std::string currentMountPath; // where its snapshot is mounted now; "" until mounted
    std::string hostMountedOn;
    std::string mountPath; // the snapshot's source volume as the backup recorded it
    uint64_t clientId = 0; // the source client owning the data
    int32_t collectNumber = 0;
    int64_t collectOffset = 0;
    int64_t snapshotArchiveFileId = 0;

    // Writes the node info to the log (verbose level 2).
    void Log(uint64_t proxyClientId) const;
};

using MongoDBBackupCopyNodeInfoPtr = std::shared_ptr<MongoDBBackupCopyNodeInfo>;

} // namespace MongoDbKax
