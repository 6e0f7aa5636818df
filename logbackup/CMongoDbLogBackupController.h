#pragma once
// The node side of a log backup: prepares the collect files (a last dump
// pass, numbered copies of the "LogFiles" lists, the replica-set map) and
// stores every listed dump per replica set through its stream workers.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/CollectFiles.h"
#include "host/MultiNodeBackupOps.h"

namespace MongoDbKax {

struct RepsetInfo {
    std::string replicaSetName;
    std::string stagingPath;
    std::string componentGuid;
    // The snapshot backup whose chain the set's dumps continue (the full job
    // of its timestamp record); 0 = not known.
    int64_t baseJobId = 0;
};

// Startup value naming the replica set of a collect file, "<n>|<rs>", one
// per collect file: the coordinator knows a task by node and replica set.
inline constexpr const char* kCollectFileReplicaSet = "CollectFileReplicaSet";
// Task completion value naming a listed dump that was not in staging when
// its turn came, one per dump.
inline constexpr const char* kMissingDump = "MissingDump";
using RepsetMap = std::map<int, RepsetInfo>;

class CMongoDbLogBackupControllerConfig : public MultiNodeBackupOps::MultiNodeBackupOpsControllerClientConfig {
public:
    CZuError parseArguments(const CProgramArguments& args) override;

    RepsetMap repsetByCollectId;
    int64_t lastFullJobId = 0;
    int collectFileCount = 0;
};

class CMongoDbLogBackupWorkerParams : public MultiNodeBackupOps::MultiNodeBackupOpsWorkerParams {
public:
    void SetCollectIdRespsetMap(const RepsetMap& map) { repsetByCollectId = map; }
    RepsetMap repsetByCollectId;
    RepsetInfo currentRepset;
    // Listed dumps missing from staging during the current task.
    std::vector<std::string> missingDumps;
};

class MongoCustomPostProcessingOptions : public CPostProcessingOptions {
public:
    int GetCollectFileSplitCount() const override { return collectFileSplitCount; }
    void SetCollectFileSplitCount(int count) override { collectFileSplitCount = count; }
    int collectFileSplitCount = 1;
};

class CMongoDbLogBackupWorker : public MultiNodeBackupOps::MultiNodeBackupOpsWorker {
public:
    explicit CMongoDbLogBackupWorker(int streamNumber);
    ~CMongoDbLogBackupWorker() override;
    CZuError Initialize(MultiNodeBackupOps::WorkerParamsPtr params) override;
    CZuError UpdateBackupParameter(MultiNodeBackupOps::WorkerParamsPtr params) override;
    CZuError BackupFile() override;
    CZuError BackupItem(const std::string& fileName, const std::string& indexPath, int64_t size);

private:
    CZuError BackupRepSetItem();

    std::shared_ptr<CMongoDbLogBackupWorkerParams> m_params;
    bool m_repsetItemDone = false;
    std::string m_folderPath;
};

class CMongoDbLogBackupController : public MultiNodeBackupOps::MultiNodeBackupOpsController {
public:
    CMongoDbLogBackupController();
    ~CMongoDbLogBackupController() override;

    CZuError OnAgentStarted() override;
    CZuError SetAdditionalStartupValues(DistributedKax::NameValueList& values) override;
    DistributedKax::CClientConfig* getClientConfigObject() override;
    CZuError GetBackupWorker(MultiNodeBackupOps::WorkerPtr& worker,
                             const MultiNodeBackupOps::StreamInfo& stream) override;
    CZuError GetBackupWorkerParams(MultiNodeBackupOps::WorkerParamsPtr& params) override;
    CZuError InitializeBackupWorkerParams(MultiNodeBackupOps::WorkerParamsPtr& params) override;
    CZuError ApplyTaskValues(const DistributedKax::CTaskInfo& task,
                             MultiNodeBackupOps::WorkerParamsPtr params) override;
    // The base's run of the task, and a "MissingDump" pair per listed dump it
    // found missing.
    CZuError OnTask(int worker, const DistributedKax::CTaskInfo& task,
                    DistributedKax::CTaskCompleteMessage& result) override;

    CZuError CreateCollectFiles();
    // Exposed for tests: reads the collect files and the map of `appResultsDir`.
    CZuError ProcessCollectFiles(const std::string& appResultsDir);
    CMongoDbLogBackupControllerConfig& GetConfig() { return *m_config; }

private:
    CZuError SplitCollectFiles(const std::string& appResultsDir, const std::vector<std::string>& names);
    int64_t BaseJobOf(const std::string& appResultsDir, const std::string& replicaSetName) const;

    std::shared_ptr<CMongoDbLogBackupControllerConfig> m_config;
    std::mutex m_taskParamsMutex;
    // The params of the worker running each task.
    std::map<int64_t, std::shared_ptr<CMongoDbLogBackupWorkerParams>> m_taskParams;
};

} // namespace MongoDbKax
