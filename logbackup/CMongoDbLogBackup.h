#pragma once
// The coordinator of the log (oplog) backup phase: one task per collect file
// a node prepared, the collect-file node map the post-operation cleanup
// reads, and the post-operation request.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "access/MongoDbUtil.h"
#include "host/DistributedKax.h"
#include "host/FVBase.h"
#include "host/Message.h"

class TWJobClient;
class TWJobControlClient;

namespace MongoDbKax {

struct MongoDbNodeCollectInfo {
    int firstTaskId = 0;
    int collectFileCount = 0;
};

class CMongoDbLogBackupConfig : public DistributedKax::CClientConfig {
public:
    CZuError parseArguments(const CProgramArguments& args) override;

    int numberOfStreams = 0;
    uint64_t lastFullJobId = 0;
    uint64_t nextTaskId = 1;
    std::map<uint64_t, MongoDbNodeCollectInfo> collectInfoByClient;
    std::string jobResultsDir;
    int backupLevel = 2;
    std::string media;
};

class MongoNodeInfo : public FVBase {
public:
    bool hasTasks = false;
};

class CollectFileInfo : public FVBase {
public:
    CollectFileInfo(int n, int64_t restart, std::string replicaSet, std::string key)
        : collectFileNumber(n), restartValue(restart), replicaSetName(std::move(replicaSet)),
          restartKey(std::move(key)) {}
    int collectFileNumber = 0;
    int64_t restartValue = -1;
    std::string replicaSetName; // "" when the node did not name it
    // What the task is known by in the restart string, whatever order the
    // nodes start in: its node's client id and its replica set.
    std::string restartKey;
};

// The collect-file node map: per node its client id and one pair per task
// (task id, status "1" made or "5" complete). Written as XML for the
// cleanup; read back by it.
class NodeCollectFileMap {
public:
    void AddNode(uint64_t clientId, const std::vector<std::pair<std::string, std::string>>& pairs);
    // Sets the status of a task in its node's entry; false when not found.
    bool SetTaskStatus(uint64_t clientId, int64_t taskId, const std::string& status);
    std::string ToXml() const;
    // Error 13 when the text is not such a map.
    static CZuError FromXml(const std::string& xml, NodeCollectFileMap& map);
    // Every (task id, status) pair of every node.
    std::vector<std::pair<std::string, std::string>> AllTasks() const;
    static std::string FileName(int64_t jobId);

private:
    CNMessageBase m_tree{"NodeCollectFileMap"};
};

class CMongoDbLogBackup : public DistributedKax::ICoordinator {
public:
    CMongoDbLogBackup();
    ~CMongoDbLogBackup() override;

    CZuError OnIdle() override;
    bool isBackupJob() override { return true; }
    bool shouldSkipThisPhase() override { return false; }
    bool shouldExecCommand() override { return false; }
    bool shouldDistributeSubclientDirectory() override { return false; }
    DistributedKax::CClientConfig* getClientConfigObject() override;
    CZuError initialize(DistributedKax::CClientConfig* config, CProgramArgumentsPtr args,
                        std::shared_ptr<TWJobClient> jobClient,
                        std::shared_ptr<TWJobControlClient> jobControlClient) override;
    CZuError loadNodeConfiguration() override;
    CZuError getStreamReservationInfoForNode(DistributedKax::CNode& node) override;
    std::string getNodeCommandName(const DistributedKax::CNode&) override { return {}; }
    CZuError getCommandArgumentsForNode(const DistributedKax::CNode& node, std::string& args) override;
    CZuError ControllerStarted(DistributedKax::CNode& node,
                               const DistributedKax::CControllerStartupMessage* startup) override;
    CZuError getTask(DistributedKax::CNode& node, const DistributedKax::CTaskRequest& request,
                     DistributedKax::CTaskInfo& info) override;
    CZuError OnTaskComplete(DistributedKax::CTask& task, const DistributedKax::CTaskCompleteMessage& done) override;
    CZuError OnTaskAccepted(DistributedKax::CTask&) override { return {}; }
    bool isArchiveIndexRequired() override { return true; }
    CZuError OnTaskChange(DistributedKax::CTask& task, int& action) override;
    CZuError OnNodeChange(DistributedKax::CNode&, int& action) override {
        action = DistributedKax::Action::None;
        return {};
    }
    CZuError OnComplete() override;

    // Exposed for the phase's tests. `replicaSets`: the replica set of each
    // collect file number, as the node named them.
    CZuError createTasksForNode(DistributedKax::CNode& node, int count, const std::map<int, std::string>& replicaSets);
    // "<client id>:<replica set>" (the name's bytes other than letters,
    // digits, "_" and "." as "%XX"); "<client id>#<n>" when the node did not
    // name the replica set of collect file n.
    static std::string RestartKey(uint64_t clientId, const std::string& replicaSet, int collectFileNumber);
    const NodeCollectFileMap& GetNodeMap() const { return m_nodeMap; }
    CMongoDbLogBackupConfig& GetConfig() { return *m_config; }

private:
    CZuError StopNode(DistributedKax::CNode& node);
    CZuError UpdateCollectionInfoInIndex();
    CZuError MarkIndexDone();
    void ReadRestartString();
    void RecordRestartValue(const std::string& key, int64_t value);
    void MarkFailed();

    std::shared_ptr<CMongoDbLogBackupConfig> m_config;
    NodeCollectFileMap m_nodeMap;
    MongoDbUtil m_util;
    std::shared_ptr<TWJobClient> m_jobClient;
    std::shared_ptr<TWJobControlClient> m_jobControlClient;
    bool m_nodeFailed = false;
    // Restart values by task key (RestartKey), as last written to the job's
    // restart string, with those of nodes that did not start this time.
    std::map<std::string, int64_t> m_restartValues;
    bool m_restartRead = false;
    // A listed dump was missing from staging: the job completes with errors.
    bool m_gapFound = false;
};

} // namespace MongoDbKax
