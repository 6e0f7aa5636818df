#pragma once
// The post-operation phase after a log backup: decides whether the stored
// dumps may be removed and tells every node of the last full backup.
#include <memory>
#include <string>

#include "host/DistributedKax.h"

namespace MongoDbKax {

class CMongoDbPostOpCleanupConfig : public DistributedKax::CClientConfig {
public:
    CZuError parseArguments(const CProgramArguments& args) override;
    int64_t lastFullJobId = 0;
    std::string jobResultsDir;
};

class MongoDbPostOpCleanup : public DistributedKax::ICoordinator {
public:
    MongoDbPostOpCleanup();
    ~MongoDbPostOpCleanup() override;
    bool isBackupJob() override { return false; }
    bool shouldSkipThisPhase() override { return false; }
    bool shouldExecCommand() override { return false; }
    DistributedKax::CClientConfig* getClientConfigObject() override;
    CZuError initialize(DistributedKax::CClientConfig* config, CProgramArgumentsPtr args,
                        std::shared_ptr<TWJobClient> jobClient,
                        std::shared_ptr<TWJobControlClient> jobControlClient) override;
    CZuError loadNodeConfiguration() override;
    std::string getNodeCommandName(const DistributedKax::CNode&) override { return {}; }
    CZuError getNodeStartAcknowledgeMessage(const DistributedKax::CNode& node, CNMessageBase& message) override;
    CZuError getTask(DistributedKax::CNode&, const DistributedKax::CTaskRequest&, DistributedKax::CTaskInfo&) override;
    CZuError OnTaskComplete(DistributedKax::CTask&, const DistributedKax::CTaskCompleteMessage&) override { return {}; }
    CZuError OnComplete() override;

    // Whether every task of the log backup completed, from its node map.
    bool areAllTasksSuccessful();
    bool GetDoCleanupDumps() const { return m_doCleanupDumps; }

private:
    std::shared_ptr<CMongoDbPostOpCleanupConfig> m_config;
    bool m_doCleanupDumps = false;
};

} // namespace MongoDbKax
