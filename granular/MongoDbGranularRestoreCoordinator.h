#pragma once
// Coordinator of a granular restore: reads the chosen items, checks the data
// mover, exposes the backup through its share, starts the staging instance on
// it (brought to the chosen time), and hands one task per item to the single
// node of the destination instance. It owns the share and the staging
// servers and removes them in OnComplete unless asked to keep them.
#include <cstdint>
#include <memory>
#include <string>

#include "granular/MongoDBDestGranularEntity.h"
#include "granular/MongoDbGranularStaging.h"
#include "logbackup/OplogChain.h"
#include "host/DistributedKax.h"
#include "host/JobOptions.h"

class TWJobClient;
class TWJobControlClient;

namespace MongoDbKax {

class MongoDbUtil;

class MongoDbGranularRestoreClientConfig : public DistributedKax::CClientConfig {
public:
    MongoDbGranularRestoreClientConfig() : CClientConfig(2) {}
    CZuError parseArguments(const CProgramArguments& args) override;
    bool logPhase = false;
};

namespace GranularEvents {
constexpr uint32_t DestinationNotDiscoverable = 0x0700010A;
constexpr uint32_t NoDestinationForReplicaSet = 0x07000112;
constexpr uint32_t NodeFailedToStart = 0x07000114;
} // namespace GranularEvents

// Whether `osId` is one of the platform's Windows or Linux operating system ids.
bool IsSupportedDataMoverOs(int osId);

class MongoDbGranularRestoreCoordinator : public DistributedKax::ICoordinator {
public:
    MongoDbGranularRestoreCoordinator();
    ~MongoDbGranularRestoreCoordinator() override;

    CZuError OnIdle() override;
    bool isBackupJob() override { return false; }
    bool shouldSkipThisPhase() override { return false; }
    bool shouldExecCommand() override { return false; }
    bool shouldDistributeSubclientDirectory() override { return false; }
    DistributedKax::CClientConfig* getClientConfigObject() override { return m_config.get(); }
    CZuError initialize(DistributedKax::CClientConfig* config, CProgramArgumentsPtr args,
                        std::shared_ptr<TWJobClient> jobClient,
                        std::shared_ptr<TWJobControlClient> jobControlClient) override;
    CZuError loadNodeConfiguration() override { return {}; }
    std::string getNodeCommandName(const DistributedKax::CNode&) override { return {}; }
    // " -granular -destInstanceId <id>[ -unconditionalOverwrite]".
    CZuError getCommandArgumentsForNode(const DistributedKax::CNode& node, std::string& args) override;
    // Adds "dumpStoreDir" = the share's mount directory.
    CZuError getNodeStartAcknowledgeMessage(const DistributedKax::CNode& node, CNMessageBase& nodeInit) override;
    CZuError ControllerDone(DistributedKax::CNode& node, const DistributedKax::CControllerDoneMessage* done) override;
    void* getStreamAssignmentAdvisor() override { return nullptr; }
    CZuError getTask(DistributedKax::CNode& node, const DistributedKax::CTaskRequest& request,
                     DistributedKax::CTaskInfo& info) override;
    CZuError OnTaskComplete(DistributedKax::CTask& task, const DistributedKax::CTaskCompleteMessage& done) override;
    CZuError OnTaskAccepted(DistributedKax::CTask& task) override;
    bool isArchiveIndexRequired() override { return true; }
    CZuError OnTaskChange(DistributedKax::CTask& task, int& action) override;
    CZuError OnNodeChange(DistributedKax::CNode& node, int& action) override;
    CZuError OnComplete() override;

    CZuError InitializeInternal(bool& discoveryOk);
    CZuError DiscoverDestinationCluster();
    CZuError CreateJobResultsDirectory();
    CZuError populateNodeAndTaskList();
    CZuError SetHostAndPortInfoForTask(App::MongoDBDestGranularEntity& entity);
    CZuError ReadRetainStagingInstanceAddSetting();

    // For tests: the staging map (replica set -> "127.0.0.1:<port>") as the
    // staging instance would leave it, and the state the outcome reads.
    void SetStagingMapForTest(std::map<std::string, std::string> map) { m_stagingMapForTest = std::move(map); }
    void SetJobClients(std::shared_ptr<TWJobClient> jobClient, std::shared_ptr<TWJobControlClient> jobControlClient);
    void SetOptionsForTest(const JobManager::MongoDBRestoreOptions& options, uint64_t destInstanceId, bool overwrite);
    uint32_t GetNonFatalErrorCount() const { return m_nonFatalErrors; }
    bool RetainStagingInstance() const { return m_retainStaging; }
    const std::string& JobResultsDir() const { return m_resultsDir; }
    const std::string& MountResultsDir() const { return m_mountResultsDir; }
    bool StagingShareKept() const { return m_shareKept; }

private:
    CZuError ReadOptions();
    CZuError PlanOplogChain();
    CZuError ChooseDataMover();
    CZuError PrepareStaging();
    const std::map<std::string, std::string>& StagingMap() const;
    bool IsQuitRequested() const;
    void RaisePendingCause(uint32_t messageId, const std::vector<std::string>& arguments);

    std::shared_ptr<MongoDbGranularRestoreClientConfig> m_config;
    std::shared_ptr<TWJobClient> m_jobClient;
    std::shared_ptr<TWJobControlClient> m_jobControlClient;
    uint64_t m_destInstanceId = 0;
    uint64_t m_sourceInstanceId = 0;
    int64_t m_browseToTime = 0;
    // The snapshot the staging instance starts on and the dumps replayed onto it.
    ChainPlan m_chainPlan;
    JobManager::MongoDBRestoreOptions m_mongoOptions;
    bool m_haveMongoOptions = false;
    bool m_overwrite = false;
    bool m_retainStaging = false;
    // The utility of the staging servers; the destination's own is kept
    // apart so that discovering once serves every item.
    std::shared_ptr<MongoDbUtil> m_util;
    std::shared_ptr<MongoDbUtil> m_destUtil;
    bool m_discovered = false;
    uint64_t m_ferrantClientId = 0;
    std::string m_ferrantClientName;
    std::string m_ferrantHostName;
    std::string m_resultsDir;
    std::string m_mountResultsDir;
    std::unique_ptr<MongoDbGranularStaging> m_staging;
    std::map<std::string, std::string> m_stagingMapForTest;
    bool m_shareKept = false;
    uint32_t m_nonFatalErrors = 0;
};

} // namespace MongoDbKax
