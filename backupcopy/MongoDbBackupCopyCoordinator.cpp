// The backup copy coordinator: planning, task hand-out and task accounting.
#include "backupcopy/MongoDbBackupCopyCoordinator.h"

#include <algorithm>
#include <cstdlib>

#include "host/Entities.h"
#include "host/Files.h"
#include "host/JobClient.h"
#include "host/JobManager.h"
#include "host/LogWriter.h"
#include "host/MongoDBIndexRecords.h"
#include "host/MultiNodeBackupOps.h"
#include "host/PlatformInfo.h"

namespace MongoDbKax {

using namespace DistributedKax;

namespace BackupCopyEventIds {
// Message ids passed to RaisePendingCause: the first when a node does not start, the second when
// the task list cannot be built.
constexpr uint32_t kNodeFailedToStart = 0x07000114;
constexpr uint32_t kTasksNotPrepared = 0x07000115;
} // namespace BackupCopyEventIds

// Writes at log level 2. The proxy id is passed in because the node info itself does not hold it.
void MongoDBBackupCopyNodeInfo::Log(uint64_t proxyClientId) const {
    ZULOG(2,
          "RepSetName[%s] RepSetDataPath[%s] RepSetMountPath[%s] ProxyClientId[%lu] HostMountedOn[%s] "
          "CurrentMountPath[%s] CollectNumbe[%d] CollectOffset[%lld]",
          replicaSetName.c_str(), dataPath.c_str(), mountPath.c_str(), (unsigned long)proxyClientId,
          hostMountedOn.c_str(), currentMountPath.c_str(), collectNumber, (long long)collectOffset);
}

MongoDbBackupCopyCoordinator::MongoDbBackupCopyCoordinator()
    : m_config(std::make_shared<MongoDbBackupCopyClientConfig>()) {
    setStartAllNodes(true);
    setStatusDetail(1);
}

MongoDbBackupCopyCoordinator::~MongoDbBackupCopyCoordinator() = default;

void MongoDbBackupCopyCoordinator::SetJobClients(std::shared_ptr<TWJobClient> jobClient,
                                                 std::shared_ptr<TWJobControlClient> jobControlClient) {
    m_jobClient = std::move(jobClient);
    m_jobControlClient = std::move(jobControlClient);
}

// False when no control client was given.
bool MongoDbBackupCopyCoordinator::IsQuitRequested() const {
    return m_jobControlClient && m_jobControlClient->isQuitRequested();
}

// Event arguments are added before the pending cause is raised. Without a job client this does
// nothing, and a failure to raise is only logged.
void MongoDbBackupCopyCoordinator::RaisePendingCause(uint32_t messageId, const std::vector<std::string>& arguments) {
    if (!m_jobClient) return;
    for (const auto& a : arguments) m_jobClient->addEventArgument(a);
    if (CZuError err = m_jobClient->setPendingCauseAndEvent(messageId, 6, 0))
        ZULOG_ERROR("Failed to raise the pending cause [0x%08X]: %s", messageId, err.AsString().c_str());
}

// Example: replica set "rs0" with snapshot archive file 42 gives "rs0_42". populateTaskList uses
// this key to look up collect files, and getTask uses it as the results subdirectory, so the two
// agree.
std::string MongoDbBackupCopyCoordinator::CollectKey(const MongoDBBackupCopyNodeInfo& info) {
    return info.replicaSetName + FXString::Format("_%ld", (long)info.snapshotArchiveFileId);
}

// The config argument is ignored; m_config is used throughout. On failure m_jobError keeps the
// error's own message, or its full text when the message is empty.
CZuError MongoDbBackupCopyCoordinator::initialize(CClientConfig* config, CProgramArgumentsPtr args,
                                                  std::shared_ptr<TWJobClient> jobClient,
                                                  std::shared_ptr<TWJobControlClient> jobControlClient) {
    (void)config;
    m_jobError.clear();
    // Setting EnableRegionBasedBackups (section Kestrix, default off): the
    // snapshots are found through the snapshot job's archive files instead
    // of the job's snapshot records; both find the same volumes here.
    bool regionBased = false;
    // True only if the read succeeds and the value is true; a missing setting leaves it off.
    m_regionBased =
        TWPlatformInfo::getBoolean(TWSettingSections::Agent, "EnableRegionBasedBackups", regionBased) && regionBased;
    ZULOG_NORMAL("Region based ferrant option is [%s]", m_regionBased ? "enabled" : "disabled");
    SetJobClients(std::move(jobClient), std::move(jobControlClient));
    if (CZuError err = initializeInternal(std::move(args))) {
        m_jobError = err.GetMessage().empty() ? err.AsString() : err.GetMessage();
        return err.Push(FXLOC);
    }
    return {};
}

// The steps run in a fixed order. Arguments are parsed only when no job id is set yet. The
// snapshot job's times must be known before browsing. The browse fills m_nodeInfos, which
// loadNodeConfiguration and populateTaskList both read. Any failing step aborts the rest.
CZuError MongoDbBackupCopyCoordinator::initializeInternal(CProgramArgumentsPtr args) {
    if (args && m_config->jobId == 0) {
        if (CZuError err = m_config->parseArguments(*args)) {
            ZULOG_ERROR("parseArguments failed[%s]", err.AsString().c_str());
            return err.Push(FXLOC);
        }
    }
    MongoDbBackupCopyClientConfig& cfg = *m_config;
    if (CZuError err = CZuDirectory::Create(cfg.jobResultsDir, 0700)) return err.Push(FXLOC);

    // The job being copied must be a finished snapshot backup of this
    // application; anything else would copy nothing and look like success.
    TWJobSummary snapJob;
    if (CZuError err = JobInfoIndexReader::GetJob(cfg.snapJobId, snapJob))
        return err.Push(FXLOC, "Snapshot job [%lld] not found", (long long)cfg.snapJobId);
    const std::vector<std::string> snapArgs = FXString::SplitArguments(snapJob.args);
    // A job of another type, or one run with "-log" or "-snaptape", is refused. The nodes of this
    // job are started with "-snaptape", so a backup copy job cannot be the source of another.
    const bool notSnap = snapJob.type != "backup" ||
                         std::find(snapArgs.begin(), snapArgs.end(), "-log") != snapArgs.end() ||
                         std::find(snapArgs.begin(), snapArgs.end(), "-snaptape") != snapArgs.end();
    if (notSnap)
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument, "Job [%lld] is not a snapshot backup job",
                                       (long long)cfg.snapJobId);
    // An end time of zero means the job is still running. Any status other than "Failed" is
    // accepted once the job has ended.
    if (snapJob.endTime == 0 || snapJob.status == "Failed")
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument, "Snapshot job [%lld] has not completed (%s)",
                                       (long long)cfg.snapJobId, snapJob.status.c_str());
    // This window bounds the index browse in populateBrowseRequest.
    m_timeFrameStart = snapJob.startTime;
    m_timeFrameEnd = snapJob.endTime;

    ApplicationId app(cfg.marlexId, cfg.applicationId);
    if (CZuError err = app.Resolve()) return err.Push(FXLOC);
    m_clientId = app.clientId;
    m_backupSetId = app.backupSetId;
    ZULOG_NORMAL("ClientId[%lu] BackupSetID[%lu]", (unsigned long)m_clientId, (unsigned long)m_backupSetId);
    if (cfg.proxyClientId)
        ZULOG_NORMAL("Client %lu will be used as proxy for the Backup Copy job", (unsigned long)cfg.proxyClientId);

    if (m_jobClient) ZULOG_NORMAL("restartString[%s]", m_jobClient->getRestartString().c_str());
    if (CZuError err = m_status.Initialize(cfg.jobResultsDir)) return err.Push(FXLOC);

    if (CZuError err = BrowseShardViewFromIndex()) {
        ZULOG_ERROR("BrowseShardViewFromIndex failed[%s]", err.AsString().c_str());
        return err.Push(FXLOC);
    }
    if (CZuError err = loadNodeConfiguration()) return err.Push(FXLOC, "Failed to load Nodes");
    // getStreamReservationInfoForNode resets this count on its first call.
    m_streamsLeft = std::max(1, cfg.streamsConfigured);
    if (CZuError err = scan()) {
        ZULOG_ERROR("scan failed[%s]", err.AsString().c_str());
        return err.Push(FXLOC);
    }
    ZULOG_NORMAL("Scan Completed");
    ZULOG_NORMAL("Mounting All Snaps ...");
    if (CZuError err = MountAllSnaps()) {
        ZULOG_ERROR("MountAllSnaps failed[%s]", err.AsString().c_str());
        return err.Push(FXLOC);
    }
    ZULOG_NORMAL("Preparing Tasks ...");
    if (CZuError err = populateTaskList()) {
        ZULOG_ERROR("populateTaskList failed[%s]", err.AsString().c_str());
        RaisePendingCause(BackupCopyEventIds::kTasksNotPrepared, {err.AsString()});
        return err.Push(FXLOC);
    }
    return {};
}

// The request is reset first, so no field from earlier use survives. An empty view name becomes
// "default". The browse starts at "/" within the snapshot job's time window. When the setting
// cannot be read, skip stays 0 and the job filter is set.
void MongoDbBackupCopyCoordinator::populateBrowseRequest(CIndexBrowseRequest& request,
                                                         const std::string& viewName) const {
    request = CIndexBrowseRequest();
    request.marlexId = m_config->marlexId;
    request.appId = m_config->applicationId;
    request.viewName = viewName.empty() ? "default" : viewName;
    request.path = "/";
    request.fromTime = m_timeFrameStart;
    request.toTime = m_timeFrameEnd;
    // Setting nSkipSnapJobInBackupCopyBrowse (section FileSystemAgent,
    // default 0): non-zero browses by time alone (the latest job with the
    // view at the snapshot job's end) instead of by the snapshot job's id.
    int64_t skip = 0;
    TWPlatformInfo::getNumber(TWSettingSections::FileSystemAgent, "nSkipSnapJobInBackupCopyBrowse", skip);
    if (skip != 0)
        ZULOG(2,
              "Additional setting ~FileSystemAgent/nSkipSnapJobInBackupCopyBrowse is set, not setting snap job-id in "
              "index browse");
    else
        request.jobFilter = m_config->snapJobId;
}

// An empty browse is an error: with no shard records there would be no node to copy from and no
// task.
CZuError MongoDbBackupCopyCoordinator::CheckBrowseResponse(const std::vector<CIndexBrowseItem>& items) const {
    if (items.empty()) {
        ZULOG_ERROR("No data in browse response");
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::NotFound, "No data in browse response");
    }
    return {};
}

CZuError MongoDbBackupCopyCoordinator::BrowseShardViewFromIndex() {
    CIndexBrowseRequest request;
    populateBrowseRequest(request, App::kShardViewName);
    std::vector<CIndexBrowseItem> items;
    if (CZuError err = CIndexBrowseClient::Browse(request, items)) return err.Push(FXLOC, "browse request failed");
    if (CZuError err = ProcessBrowseRespForShardView(items)) {
        ZULOG_ERROR("ProcessBrowseRespForShardView failed[%s]", err.AsString().c_str());
        return err.Push(FXLOC);
    }
    return {};
}

// Each item must carry metadata and a MongoDBShardInfo record; the first bad item aborts the whole
// browse. The replica set count is the number of records, not the number of node infos, which can
// be larger when one shard lists several mount paths.
CZuError MongoDbBackupCopyCoordinator::ProcessBrowseRespForShardView(const std::vector<CIndexBrowseItem>& items) {
    if (CZuError err = CheckBrowseResponse(items)) return err.Push(FXLOC);
    for (const CIndexBrowseItem& item : items) {
        ZULOG(6, "Browse response type[%d] serialize string [%s]", 1, item.metadataXml.c_str());
        if (item.metadataXml.empty())
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::MissingElement, "advancedData not set in browse response");
        if (item.record.GetTag() != App::MongoDBShardInfo::kTag)
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::MissingElement,
                                           "mongoDBShardInfo not set in browse response");
        App::MongoDBShardInfo shard;
        if (CZuError err = shard.Unserialize(item.record)) return err.Push(FXLOC);
        if (CZuError err = parseMetadataFromIndex(shard)) return err.Push(FXLOC);
    }
    m_config->replicaSetCount = items.size();
    return {};
}

// With no mount map, one node info without a mount path is added, and getTask then offers its data
// path as OrigMountPath. Otherwise the map must hold exactly one '#', followed by comma-separated
// "mount|link|afile" entries; the text before '#' is not read. For example,
// "x#/mnt/a|/l/a|17,/mnt/b|/l/b|18" adds infos for /mnt/a with archive file 17 and /mnt/b with
// archive file 18. The link part is only logged.
CZuError MongoDbBackupCopyCoordinator::parseMetadataFromIndex(const App::MongoDBShardInfo& shard) {
    const uint64_t client = uint64_t(shard.nodeClientId);
    if (shard.mountPathMap.empty()) {
        MongoDBBackupCopyNodeInfo info;
        info.replicaSetName = shard.replicaSetName;
        info.dataPath = shard.secondaryDataPath;
        info.clientId = client;
        info.snapshotArchiveFileId = shard.archiveFileId;
        ZULOG_NORMAL("MetaData read from Indexing: RepSetName[%s] RepSetDataPath[%s] afileId [%ld]",
                     info.replicaSetName.c_str(), info.dataPath.c_str(), (long)info.snapshotArchiveFileId);
        m_nodeInfos.emplace(client, info);
        return {};
    }
    const size_t hash = shard.mountPathMap.find('#');
    if (hash == std::string::npos || shard.mountPathMap.find('#', hash + 1) != std::string::npos)
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidData,
                                       "failed to parse replica set mount paths info in index metadata");
    for (const std::string& item : FXString::SplitArguments(shard.mountPathMap.substr(hash + 1), ",", 0)) {
        std::vector<std::string> parts;
        size_t start = 0;
        for (size_t bar; (bar = item.find('|', start)) != std::string::npos; start = bar + 1)
            parts.push_back(item.substr(start, bar - start));
        parts.push_back(item.substr(start));
        char* end = nullptr;
        // strtoll runs only for three parts, so end is set whenever *end is read. The empty check
        // is needed because strtoll on "" leaves end at the terminator.
        const long long afile = parts.size() == 3 ? std::strtoll(parts[2].c_str(), &end, 10) : 0;
        if (parts.size() != 3 || parts[2].empty() || *end != '\0')
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidData,
                                           "failed to parse replica set mount paths, afile info in index metadata");
        MongoDBBackupCopyNodeInfo info;
        info.replicaSetName = shard.replicaSetName;
        info.dataPath = shard.secondaryDataPath;
        info.clientId = client;
        info.mountPath = parts[0];
        info.snapshotArchiveFileId = afile;
        ZULOG_NORMAL("MetaData read from Indexing: RepSetName[%s] RepSetDataPath[%s] RepSetMountPath [%s] "
                     "RepSetMountPathSymLInk [%s] snapshotAfileId [%ld] ProxyClientId[%lu]",
                     info.replicaSetName.c_str(), info.dataPath.c_str(), parts[0].c_str(), parts[1].c_str(),
                     (long)afile, (unsigned long)m_config->proxyClientId);
        m_nodeInfos.emplace(client, info);
    }
    return {};
}

// With no node infos, no node is added. A proxy client replaces all replica set clients with one
// node. Otherwise an id equal to the one before it is skipped, so repeated ids that follow each
// other add one node.
CZuError MongoDbBackupCopyCoordinator::loadNodeConfiguration() {
    if (m_nodeInfos.empty()) return {};
    std::vector<uint64_t> clients;
    if (m_config->proxyClientId) {
        clients.push_back(m_config->proxyClientId);
    } else {
        for (const auto& [client, info] : m_nodeInfos)
            if (clients.empty() || clients.back() != client) clients.push_back(client);
    }
    for (uint64_t client : clients) {
        TWClient c;
        if (CZuError err = TWClient::ById(client, c)) {
            ZULOG_ERROR("addNode failed[%s]", err.AsString().c_str());
            return err.Push(FXLOC);
        }
        ZULOG_NORMAL("addNode for clientId  = [%lu] clientName[%s]", (unsigned long)client, c.name.c_str());
        if (CZuError err = addNode(c.name)) {
            ZULOG_ERROR("addNode failed[%s]", err.AsString().c_str());
            return err.Push(FXLOC);
        }
    }
    return {};
}

// The first call fixes the totals: the configured streams (at least 1) and the node count. Each
// call gives the node the rounded-up share of the streams left, and at least 1. For example, 5
// streams over 2 nodes gives 3 and then 2. With 1 stream over 3 nodes, each node still gets 1 once
// the count reaches zero. The stream limit is the CPU count when it is known.
CZuError MongoDbBackupCopyCoordinator::getStreamReservationInfoForNode(CNode& node) {
    if (!m_reservationStarted) {
        m_reservationStarted = true;
        m_streamsLeft = std::max(1, m_config->streamsConfigured);
        m_nodesLeft = int(GetNodeList().size());
    }
    const int nodes = std::max(1, m_nodesLeft);
    const int streams = std::max(1, (m_streamsLeft + nodes - 1) / nodes);
    m_nodesLeft = std::max(0, m_nodesLeft - 1);
    m_streamsLeft = std::max(0, m_streamsLeft - streams);
    node.setStreamLimit(1, node.cpuCount > 0 ? node.cpuCount : streams);
    node.setMaxStreamsNeeded(1, streams);
    node.setNodeWorkersLimit(streams);
    return {};
}

// The stream count passed to the node is the one set for worker slot 1 during reservation.
CZuError MongoDbBackupCopyCoordinator::getCommandArgumentsForNode(const CNode& node, std::string& args) {
    args = FXString::Format(" -snaptape -numstreams %d -t %d -d %s ", node.getStreamsNeeded(1), m_config->tValue,
                            FXString::QuoteArgument(m_config->dValue).c_str());
    return {};
}

// A proxy client serves every replica set. A failed client lookup yields an empty name, which
// populateTaskList treats as fatal.
std::string MongoDbBackupCopyCoordinator::NodeNameFor(const MongoDBBackupCopyNodeInfo& info) const {
    TWClient c;
    const uint64_t id = m_config->proxyClientId ? m_config->proxyClientId : info.clientId;
    if (TWClient::ById(id, c)) return {};
    return c.name;
}

// Adds one task per collect piece of each node info. Ids run from 1 across all infos, and every
// task uses worker slot 1 and weight 50. Each payload is a copy of the info with its piece's
// collect number and start offset. The lock is taken per info, after the collect lookup.
CZuError MongoDbBackupCopyCoordinator::populateTaskList() {
    int64_t count = 0;
    for (const auto& [client, info] : m_nodeInfos) {
        const std::string node = NodeNameFor(info);
        if (node.empty())
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::NotFound, "no client with id %lu for replica set [%s]",
                                           (unsigned long)client, info.replicaSetName.c_str());
        const std::string key = CollectKey(info);
        ZULOG(2, "[%s]", key.c_str());
        std::map<int32_t, int64_t> pieces;
        if (CZuError err = GetCollectFileAndStartOffset(key, pieces)) {
            ZULOG_ERROR("GetCollectFileAndStartOffset failed[%s]", err.AsString().c_str());
            return err.Push(FXLOC);
        }
        std::lock_guard<std::recursive_mutex> lock(GetTaskListLock());
        for (const auto& [number, offset] : pieces) {
            auto payload = std::make_shared<MongoDBBackupCopyNodeInfo>(info);
            payload->collectNumber = number;
            payload->collectOffset = offset;
            payload->Log(m_config->proxyClientId);
            CTask task;
            task.id = ++count;
            task.status = TaskStatus::New;
            task.workerSlot = 1;
            task.weight = 50;
            task.name = FXString::Format("%s piece %d", key.c_str(), number);
            task.nodeName = node;
            task.ownerNodeName = node;
            task.payload = payload;
            GetTaskList().push_back(std::move(task));
        }
    }
    return {};
}

// Called under the task-list lock for one node. An empty list, a quit request, or any failed or
// stopped task of this node ends the node's work with NoMoreItems. A task already handed to this
// node returns success with an empty info before that failure check.
CZuError MongoDbBackupCopyCoordinator::getTask(CNode& node, const CTaskRequest& request, CTaskInfo& info) {
    std::lock_guard<std::recursive_mutex> lock(GetTaskListLock());
    info.Clear();
    ZULOG(2, "Number of listed Tasks=[%lu]", (unsigned long)GetTaskList().size());
    int failed = 0;
    if (IsQuitRequested()) {
        ZULOG_ERROR("Quit Flag set, Job suspended ");
        setPhaseStatus(PhaseStatus::Failed);
        ++failed;
    }
    if (GetTaskList().empty()) {
        ZULOG(2, "Task List empty, Backup failed due to some error therefore returning no more tasks");
        setPhaseStatus(PhaseStatus::Failed);
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::NoMoreItems, "no more task found");
    }
    std::vector<CTask*> candidates;
    for (CTask& task : GetTaskList()) {
        if (task.nodeName != node.clientName) continue;
        ZULOG(3, "task %d status %d", int(task.id), task.status);
        switch (task.status) {
        case TaskStatus::New:
            candidates.push_back(&task);
            break;
        case TaskStatus::Failed:
        case TaskStatus::Stopped:
            ++failed;
            setPhaseStatus(PhaseStatus::Failed);
            break;
        case TaskStatus::Handed:
            // A task handed out but not to this node is offered again to this one.
            if (!task.WasHandedTo(node.clientName)) {
                candidates.push_back(&task);
                break;
            }
            return {}; // the node waits for the task it was given
        default:
            break;
        }
    }
    if (failed) {
        ZULOG_ERROR("Sending ERROR_NO_MORE_ITEMS as some of the tasks have failed");
        info.Clear();
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::NoMoreItems, "no more task found");
    }
    ZULOG(2, "got %d tasks to be executed", int(candidates.size()));
    CTask* chosen = nullptr;
    // Worker number 0 takes any slot. Every task is made with slot 1, so any other number falls
    // back to the first candidate.
    for (CTask* t : candidates)
        if (request.workerNumber == 0 || t->workerSlot == request.workerNumber) {
            chosen = t;
            break;
        }
    if (!chosen && !candidates.empty()) chosen = candidates.front();
    if (!chosen) return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::NoMoreItems, "no more tasks found");
    ZULOG(2, "got task %d reserved for node %s", int(chosen->id), node.clientName.c_str());

    auto payload = std::dynamic_pointer_cast<MongoDBBackupCopyNodeInfo>(chosen->payload);
    if (!payload) {
        ZULOG_ERROR("Failed to get the MongoDB Backup Copy Node info from the task list.");
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::WrongType,
                                       "Failed to get the MongoDB Node info from the task list.");
    }
    CTaskInfo out;
    out.taskId = chosen->id;
    out.payload = MultiNodeBackupOps::FormatTaskPayload(payload->collectNumber, payload->collectOffset);
    // OrigMountPath falls back to the data path when the index gave no mount map. The worker reads
    // PrefixForIndexing to begin a new archive file for each replica set.
    out.pairs = {{"CollectNumber", FXString::Format("%d", payload->collectNumber)},
                 {"OrigMountPath", payload->mountPath.empty() ? payload->dataPath : payload->mountPath},
                 {"CurMountPath", payload->currentMountPath},
                 {"PrefixForIndexing", payload->replicaSetName},
                 {"CollectFilePrefix", ""},
                 {"SnapReferenceTime", FXString::Format("%llu", (unsigned long long)m_config->snapReferenceTime)}};
    // The collect file for this piece is pushed from the results subdirectory named by CollectKey.
    // The piece is marked handed only after the push succeeds.
    const std::string dir = FXPath::Join(m_config->jobResultsDir, CollectKey(*payload));
    const std::string file =
        FXPath::LastComponent(CCollectFileNameFactory(m_config->tValue, dir).CollectFilePath(payload->collectNumber));
    ZULOG(2, "collect file directory [%s] collect file name [%s]", dir.c_str(), file.c_str());
    if (CZuError err = PushFilesToTaskController(dir, {file}, node)) return err.Push(FXLOC);
    if (CZuError err = m_status.Mark(payload->collectNumber, BackupCopyCollectStatus::Handed)) return err.Push(FXLOC);
    info = std::move(out);
    return {};
}

CZuError MongoDbBackupCopyCoordinator::OnTaskAccepted(CTask&) {
    ZULOG(2, "Task Accepted for the node.");
    return {};
}

// Missing or zero CollectNumber falls back to the payload's number, and a missing RestartOffset is
// passed on as -2. For example, a failed task reporting RestartOffset 120 marks its collect failed
// with offset 120 and stores the failure text as the job error. A completed task is marked done
// with -1.
CZuError MongoDbBackupCopyCoordinator::OnTaskComplete(CTask& task, const CTaskCompleteMessage& done) {
    std::lock_guard<std::recursive_mutex> lock(GetTaskListLock());
    task.status = done.status;
    int32_t number = 0;
    int64_t offset = -2;
    for (const auto& [name, value] : done.pairs) {
        ZULOG(3, "name[%s] Value[%s]", name.c_str(), value.c_str());
        if (name == "CollectNumber") number = int32_t(std::strtol(value.c_str(), nullptr, 10));
        if (name == "RestartOffset") offset = std::strtoll(value.c_str(), nullptr, 10);
    }
    if (number == 0)
        if (auto payload = std::dynamic_pointer_cast<MongoDBBackupCopyNodeInfo>(task.payload))
            number = payload->collectNumber;
    if (done.status == TaskStatus::Completed) {
        ZULOG_NORMAL("Task Completed for the node=[%s] collect[%d]", task.nodeName.c_str(), number);
        CZuError err = m_status.Mark(number, BackupCopyCollectStatus::Done, -1);
        return err.Push(FXLOC);
    }
    const std::string text =
        FXString::Format("Task failed for the node=[%s] collect[%d]", task.nodeName.c_str(), number);
    ZULOG_ERROR("%s%s%s", text.c_str(), done.text.empty() ? "" : ": ", done.text.c_str());
    m_jobError = done.text.empty() ? text : text + ": " + done.text;
    CZuError err = m_status.Mark(number, BackupCopyCollectStatus::Failed, offset);
    return err.Push(FXLOC);
}

// Only a failed or stopped task acts. It asks every node not yet ended to stop its tasks; send
// failures are only logged. Then every new or running task is marked failed, so the next getTask
// returns NoMoreItems and OnIdle can stop the nodes.
CZuError MongoDbBackupCopyCoordinator::OnTaskChange(CTask& task, int& action) {
    action = Action::None;
    if (task.status != TaskStatus::Failed && task.status != TaskStatus::Stopped) return {};
    std::lock_guard<std::recursive_mutex> lock(GetTaskListLock());
    for (CNode& node : GetNodeList()) {
        if (node.state == NodeState::Ended) continue;
        ZULOG_NORMAL("Sending Failed/Stop message to Node=[%s]", node.clientName.c_str());
        if (CZuError err = sendMessageToNode(node.clientName, CNMessageBase(FrameworkMessage::StopActiveTasks)))
            ZULOG_ERROR("Failed to stop the tasks of node [%s]: %s", node.clientName.c_str(), err.AsString().c_str());
    }
    for (CTask& t : GetTaskList())
        if (t.status == TaskStatus::New || t.status == TaskStatus::Running) t.status = TaskStatus::Failed;
    setStatusDetail(1);
    return {};
}

// A node that failed to start sets the job's quit flag, so later getTask calls end with
// NoMoreItems. The phase is marked failed, and only the first job error is kept. The pending cause
// carries "backup" and the node name.
CZuError MongoDbBackupCopyCoordinator::OnNodeChange(CNode& node, int& action) {
    action = Action::None;
    if (!node.startFailed) return {};
    action = Action::NodeStartFailed;
    if (m_jobControlClient) m_jobControlClient->setQuit(true);
    setPhaseStatus(PhaseStatus::Failed, 1);
    if (m_jobError.empty())
        m_jobError =
            FXString::Format("node [%s] did not start: %s", node.clientName.c_str(), node.failureReason.c_str());
    RaisePendingCause(BackupCopyEventIds::kNodeFailedToStart, {"backup", node.clientName});
    return {};
}

// Waits while any task is neither completed nor failed; a stopped or handed task also keeps it
// waiting. A node is marked stopped even when the stop message fails, so each node is sent
// NodeStop at most once.
CZuError MongoDbBackupCopyCoordinator::OnIdle() {
    for (const CTask& t : GetTaskList())
        if (t.status != TaskStatus::Completed && t.status != TaskStatus::Failed) return {};
    for (CNode& node : GetNodeList()) {
        if (node.state == NodeState::Stopped || node.state == NodeState::Ended) continue;
        ZULOG_NORMAL("Stopping node %s", node.clientName.c_str());
        if (CZuError err = sendMessageToNode(node.clientName, CNMessageBase(FrameworkMessage::NodeStop)))
            ZULOG_ERROR("Failed to stop node [%s]: %s", node.clientName.c_str(), err.AsString().c_str());
        node.state = NodeState::Stopped;
    }
    return {};
}

} // namespace MongoDbKax
