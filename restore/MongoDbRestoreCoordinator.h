#pragma once
// Coordinator of a full restore. The data phase places the snapshot's files
// on the destination members (one task per destination client) and, with
// automated recovery, rebuilds and starts the replica sets member by member;
// the log phase (argument "log") replays stored oplog dumps.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/Indexing.h"
#include "host/JobClient.h"
#include "host/JobOptions.h"
#include "host/MongoDBIndexRecords.h"
#include "host/TWDC_FileSystem.h"
#include "logbackup/OplogChain.h"
#include "recovery/MongoDbClusterRecovery.h"
#include "restore/MongoDBDestShard.h"
#include "restore/MongoDbRestorePlan.h"
#include "topology/MongoDBConfig.h"

namespace MongoDbKax {

class MongoDbUtil;

class CMongoDbRestoreClientConfig : public TWDC_FileSystem::CRestoreClientConfig {
public:
    CMongoDbRestoreClientConfig() : CRestoreClientConfig(2) {}
    CZuError parseArguments(const CProgramArguments& args) override;
    bool logPhase = false;
    bool oplogDumpsFound = false;
};

// Message ids of the platform's catalogue used by the full restore.
namespace RestoreEvents {
constexpr uint32_t LiveServerAtDestination = 0x07000100;
constexpr uint32_t MissingTargetClient = 0x07000103;
constexpr uint32_t RecoveryFailed = 0x07000104;
constexpr uint32_t DestinationConfigMissing = 0x07000119;
constexpr uint32_t DestinationConfigMissingProceeding = 0x0700011A;
constexpr uint32_t PreparationFailed = 0x0700011B;
constexpr uint32_t ServersDownBeforeReplay = 0x070000FD;
} // namespace RestoreEvents

class MongoDbRestoreCoordinator : public TWDC_FileSystem::CRestore {
public:
    MongoDbRestoreCoordinator();
    ~MongoDbRestoreCoordinator() override;

    bool isBackupJob() override { return false; }
    bool isArchiveIndexRequired() override { return true; }
    DistributedKax::CClientConfig* getClientConfigObject() override { return &m_clientConfig; }
    CZuError initialize(DistributedKax::CClientConfig* config, CProgramArgumentsPtr args,
                        std::shared_ptr<TWJobClient> jobClient,
                        std::shared_ptr<TWJobControlClient> jobControlClient) override;
    CZuError loadNodeConfiguration() override;
    CZuError getCommandArgumentsForNode(const DistributedKax::CNode& node, std::string& args) override;
    CZuError getNodeStartAcknowledgeMessage(const DistributedKax::CNode& node, CNMessageBase& nodeInit) override;
    CZuError getTask(DistributedKax::CNode& node, const DistributedKax::CTaskRequest& request,
                     DistributedKax::CTaskInfo& info) override;
    CZuError OnTaskComplete(DistributedKax::CTask& task, const DistributedKax::CTaskCompleteMessage& done) override;
    CZuError OnNodeChange(DistributedKax::CNode& node, int& action) override;
    CZuError OnIdle() override;
    CZuError OnComplete() override;

    // The plan, for inspection.
    const std::vector<App::MongoDBDestShard>& GetDestEntries() const { return m_destEntries; }
    const std::vector<std::string>& GetAccessNodes() const { return m_accessNodes; }
    int GetRestoreType() const { return m_restoreType; }

private:
    CZuError ReadOptions();
    CZuError BrowseShardViewFromIndex();
    CZuError ValidateDestInstanceForRestore(const App::MongoDBConfig& source);
    bool ShouldValidateDestinationInstance() const;
    CZuError ExecutePrepareStepsForRestore();
    CZuError ConfigureMappedRestores();
    CZuError BuildRestoreTasks();
    CZuError PlanOplogChain();
    CZuError CollectOplogDumps(std::vector<CIndexBrowseItem>& dumps);
    CZuError CheckMongoDBServerStatus();
    CZuError PerformRecoverInstance(bool applyLogs);
    CZuError RecordRecoveryFailure();
    void SetPendingCause(uint32_t messageId, const std::vector<std::string>& arguments);
    std::string MapFilePathFor(const std::string& clientName) const;

    CMongoDbRestoreClientConfig m_clientConfig;
    std::shared_ptr<TWJobClient> m_jobClient;
    std::shared_ptr<TWJobControlClient> m_jobControlClient;
    std::shared_ptr<MongoDbUtil> m_util;

    JobManager::RestoreOptions m_options;
    JobManager::MongoDBRestoreOptions m_mongoOptions;
    uint64_t m_sourceInstanceId = 0;
    uint64_t m_destInstanceId = 0;
    std::string m_destInstanceName;
    int64_t m_sourceJobId = 0;
    // The snapshot backup whose records the source job holds: the source job
    // itself, or the snapshot job a backup copy was made of. Oplog dumps are
    // those of the log backups after it.
    int64_t m_snapshotJobId = 0;
    bool m_automatedRecovery = false, m_shutdownAndRemoveData = false, m_inPlace = false, m_restoreOnly = false;
    MongoDbRecoveryInputs_t m_recoveryInputs;
    // A point-in-time restore's base snapshot and the dumps each replica set
    // replays onto it.
    ChainPlan m_chainPlan;
    int m_restoreType = kRestoreReplicaSet;

    std::vector<App::MongoDBDestShard> m_destEntries;
    std::vector<std::string> m_accessNodes;
    std::map<uint32_t, std::string> m_archiveFileClients;
    std::map<std::string, std::vector<std::string>> m_replicaSetClients;
    std::map<std::string, App::MongoDBShardInfo> m_shardRecords; // by source replica set
    MountPathMetadata m_mountPathMetadata;
    RestorePathMap m_pathMap;
    App::MongoDBConfig m_sourceConfig;
    App::MongoDBConfig m_destConfig;
    bool m_loaded = false;
    bool m_taskFailed = false;
    std::vector<std::string> m_failures;
};

} // namespace MongoDbKax
