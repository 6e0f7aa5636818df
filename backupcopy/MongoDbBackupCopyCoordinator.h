#pragma once
// The backup copy phase on the coordinating machine: reads the snapshot
// job's replica sets and files from the index, writes one collect file per
// replica set and snapshot archive file and splits it into pieces, mounts the
// job's snapshots, and hands the pieces out as tasks to the nodes that can
// reach the mounted data. At the end it unmounts the snapshots and carries
// the snapshot job's "SHARDView" and "DBView" records into the copy job.
//
// Restart: the collect files are written once per job (a hook file marks
// them complete); the state of every piece (to copy, handed out, done,
// failed, resume offset) is kept in a status file of the job's results
// cache, so a job run again hands out only the pieces not yet done.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backupcopy/BackupCopyCollectFiles.h"
#include "backupcopy/MongoDBBackupCopyNodeInfo.h"
#include "backupcopy/MongoDbBackupCopyClientConfig.h"
#include "host/DistributedKax.h"
#include "host/Indexing.h"
#include "host/SnapshotEngine.h"

class TWJobClient;
class TWJobControlClient;

namespace App {
class MongoDBShardInfo;
}

namespace MongoDbKax {

class MongoDbBackupCopyCoordinator : public DistributedKax::ICoordinator {
public:
    MongoDbBackupCopyCoordinator();
    ~MongoDbBackupCopyCoordinator() override;

    CZuError OnIdle() override;
    bool isBackupJob() override { return false; }
    bool shouldSkipThisPhase() override { return false; }
    bool shouldExecCommand() override { return false; }
    bool shouldDistributeSubclientDirectory() override { return false; }
    DistributedKax::CClientConfig* getClientConfigObject() override { return m_config.get(); }
    CZuError initialize(DistributedKax::CClientConfig* config, CProgramArgumentsPtr args,
                        std::shared_ptr<TWJobClient> jobClient,
                        std::shared_ptr<TWJobControlClient> jobControlClient) override;
    CZuError loadNodeConfiguration() override;
    CZuError getStreamReservationInfoForNode(DistributedKax::CNode& node) override;
    std::string getNodeCommandName(const DistributedKax::CNode&) override { return {}; }
    // " -snaptape -numstreams %d -t %d -d %s ".
    CZuError getCommandArgumentsForNode(const DistributedKax::CNode& node, std::string& args) override;
    void* getStreamAssignmentAdvisor() override { return nullptr; }
    CZuError getTask(DistributedKax::CNode& node, const DistributedKax::CTaskRequest& request,
                     DistributedKax::CTaskInfo& info) override;
    CZuError OnTaskComplete(DistributedKax::CTask& task, const DistributedKax::CTaskCompleteMessage& done) override;
    CZuError OnTaskAccepted(DistributedKax::CTask& task) override;
    bool isArchiveIndexRequired() override { return true; }
    CZuError OnTaskChange(DistributedKax::CTask& task, int& action) override;
    CZuError OnNodeChange(DistributedKax::CNode& node, int& action) override;
    CZuError OnComplete() override;

    // Planning.
    CZuError initializeInternal(CProgramArgumentsPtr args);
    CZuError BrowseShardViewFromIndex();
    void populateBrowseRequest(CIndexBrowseRequest& request, const std::string& viewName) const;
    CZuError ProcessBrowseRespForShardView(const std::vector<CIndexBrowseItem>& items);
    CZuError parseMetadataFromIndex(const App::MongoDBShardInfo& shardInfo);
    CZuError populateTaskList();

    // Collect files.
    CZuError scan();
    CZuError queryIndexingAndGenerateCollectFiles();
    CZuError ProcessBrowseRespForFileList(const std::vector<CIndexBrowseItem>& items);
    CZuError AddFileToAppropriateCollect(const CIndexBrowseItem& item);
    CZuError SplitAllCollectFiles();
    CZuError GetCollectFileAndStartOffset(const std::string& key, std::map<int32_t, int64_t>& pieces);
    CZuError PushFilesToTaskController(const std::string& localDir, const std::vector<std::string>& fileNames,
                                       const DistributedKax::CNode& node);

    // Snapshots and completion.
    CZuError GetAfilesForSnapJob(std::vector<uint64_t>& archiveFiles);
    CZuError MountAllSnaps();
    CZuError UnMountAllSnaps();
    CZuError carryForwardMongoDbMetadataInIndex(const std::string& viewName);

    // State, for tests and the operator's view.
    const std::multimap<uint64_t, MongoDBBackupCopyNodeInfo>& GetNodeInfos() const { return m_nodeInfos; }
    const std::string& GetJobErrorText() const { return m_jobError; }
    MongoDbBackupCopyClientConfig& GetConfig() { return *m_config; }
    BackupCopyCollectStatus& GetCollectStatus() { return m_status; }
    void SetRegionBased(bool on) { m_regionBased = on; }
    void SetJobClients(std::shared_ptr<TWJobClient> jobClient, std::shared_ptr<TWJobControlClient> jobControlClient);
    // The collect key of a node info: "<replica set>_<archive file id>".
    static std::string CollectKey(const MongoDBBackupCopyNodeInfo& info);

private:
    bool IsQuitRequested() const;
    std::string NodeNameFor(const MongoDBBackupCopyNodeInfo& info) const;
    CZuError CheckBrowseResponse(const std::vector<CIndexBrowseItem>& items) const;
    void RaisePendingCause(uint32_t messageId, const std::vector<std::string>& arguments);

    std::shared_ptr<MongoDbBackupCopyClientConfig> m_config;
    std::shared_ptr<TWJobClient> m_jobClient;
    std::shared_ptr<TWJobControlClient> m_jobControlClient;
    bool m_regionBased = false;
    uint64_t m_clientId = 0;
    uint64_t m_backupSetId = 0;
    int64_t m_timeFrameStart = 0;
    int64_t m_timeFrameEnd = 0;
    std::multimap<uint64_t, MongoDBBackupCopyNodeInfo> m_nodeInfos;
    std::vector<VolumeSnapshot> m_mounted;
    std::map<std::string, BackupCopyCollectFile> m_collects; // key -> collect file being written
    int32_t m_nextCollectNumber = 1;
    BackupCopyCollectStatus m_status;
    std::string m_jobError;
    // Stream reservation: dealt out over the nodes in the order asked.
    bool m_reservationStarted = false;
    int m_streamsLeft = 0;
    int m_nodesLeft = 0;
};

} // namespace MongoDbKax
