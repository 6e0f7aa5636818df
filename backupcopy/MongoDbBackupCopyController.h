#pragma once
// The backup copy phase on a node: the platform's backup-copy controller
// takes the tasks, reads the pushed pieces and fills the workers' params;
// the MongoDB worker reads every file of a piece from the snapshot's current
// mount path and stores it under its snapshot-job index path, writing one
// root item per replica set first, so each archive file holds one replica
// set's data.
#include <memory>
#include <string>

#include "host/JobClient.h"
#include "host/MultiNodeBackupOps.h"

namespace MongoDbKax {

class MongoDbBackupCopyWorker : public MultiNodeBackupOps::MultiNodeBackupCopyOpsWorker {
public:
    explicit MongoDbBackupCopyWorker(int streamNumber = 0);
    ~MongoDbBackupCopyWorker() override;

    // A new replica set closes the current archive file and opens a new one.
    CZuError UpdateBackupParameter(MultiNodeBackupOps::WorkerParamsPtr params) override;
    CZuError BackupFile() override;

    CZuError BackupItem(const std::string& fileName, const std::string& fileHeader, int64_t size);
    CZuError BackupRepSetItem();
    // Where `fileName` (a path on the backed-up machine) is read from now:
    // below `curMountPath` at its place below `origMountPath`. Error 22 for a
    // name outside `origMountPath` or one that would climb out of the mount.
    static CZuError SourcePathFor(const std::string& fileName, const std::string& origMountPath,
                                  const std::string& curMountPath, std::string& sourcePath);

    // The job's quit flag is read through this client (null: never quit).
    void SetJobControlClient(std::shared_ptr<TWJobControlClient> client) { m_jobControl = std::move(client); }

private:
    bool m_repSetItemWritten = false;
    std::string m_lastPrefix;
    std::string m_componentGuid = "default";
    std::shared_ptr<TWJobControlClient> m_jobControl;
};

class MongoDbBackupCopyController : public MultiNodeBackupOps::MultiNodeBackupCopyOpsController {
public:
    MongoDbBackupCopyController();
    ~MongoDbBackupCopyController() override;
    DistributedKax::CClientConfig* getClientConfigObject() override { return &m_config; }
    CZuError GetBackupWorker(MultiNodeBackupOps::WorkerPtr& worker,
                             const MultiNodeBackupOps::StreamInfo& stream) override;

private:
    MultiNodeBackupOps::MultiNodeBackupOpsControllerClientConfig m_config;
};

} // namespace MongoDbKax
