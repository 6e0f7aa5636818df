/*
 * Plans and drives a full MongoDB restore from the coordinator side, for both the data phase and
 * the log phase. loadNodeConfiguration reads the job options and resolves the source and
 * destination instances. It also plans the oplog chain for a point-in-time restore, reads the
 * backup's replica-set records, resolves each destination entry's client, and validates or
 * prepares the destination. Last, it writes a map file per client and builds one restore task per
 * client. The framework then hands tasks out through getTask and records failures via
 * OnTaskComplete and OnNodeChange; OnIdle stops finished nodes, and OnComplete either fails the
 * phase or recovers the destination instance. The phases share state through the job: the snapshot
 * job is pinned as a misc option, and a data-phase recovery failure is stored in the job's XML
 * blob for the log phase to check.
 */
#include "restore/MongoDbRestoreCoordinator.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "access/MongoDbUtil.h"
#include "host/Entities.h"
#include "host/Files.h"
#include "host/JobManager.h"
#include "host/LogWriter.h"
#include "host/MongoDBIndexRecords.h"
#include "host/NameValueMessage.h"
#include "host/Network.h"
#include "host/Platform.h"
#include <strings.h>
#include "host/RestoreFiles.h"
#include "logbackup/OplogChainLoader.h"
#include "restore/MongoDbRestoreTask.h"

namespace MongoDbKax {

using namespace DistributedKax;

namespace {

constexpr const char* kUtilityProgram = "VADeverOREzuz";
// The name of the node-init pair that carries the staging root; the node controller looks up the
// same name.
constexpr const char* kStagingPair = "sMongoDbLogRestoreStagingPath";
// The file name of each client's map file, kept under that client's job-results directory.
constexpr const char* kMapFileName = "RestorePathsMap.txt";
constexpr int64_t kConfigServerType = 4;

// Logs the text and returns it as an error with the given code, so each such failure reaches both
// the log and the caller.
CZuError Fail(const FXCodeLocation& where, uint32_t code, const std::string& text) {
    ZULOG_ERROR("%s", text.c_str());
    return FXErrorUtil::ErrorWin32(where, code, "%s", text.c_str());
}

} // namespace

CZuError CMongoDbRestoreClientConfig::parseArguments(const CProgramArguments& args) {
    if (CZuError err = CRestoreClientConfig::parseArguments(args)) return err.Push(FXLOC);
    // The -log flag selects the log phase for the whole coordinator; it is read after the base
    // restore arguments parse.
    logPhase = args.IsFlagPresent("log");
    return {};
}

MongoDbRestoreCoordinator::MongoDbRestoreCoordinator() : CRestore(false) {}
MongoDbRestoreCoordinator::~MongoDbRestoreCoordinator() = default;

CZuError MongoDbRestoreCoordinator::initialize(CClientConfig*, CProgramArgumentsPtr,
                                               std::shared_ptr<TWJobClient> jobClient,
                                               std::shared_ptr<TWJobControlClient> jobControlClient) {
    // The job clients are kept for pending causes and for the XML blob that carries recovery
    // failures between phases.
    m_jobClient = std::move(jobClient);
    m_jobControlClient = std::move(jobControlClient);
    ZULOG_NORMAL("%s restore of job [%lld]", m_clientConfig.logPhase ? "Log" : "Data", (long long)m_clientConfig.jobId);
    return {};
}

// Event arguments are added before the cause is set. Without a job client the cause is only
// logged, and a failure to set it is logged but not returned.
void MongoDbRestoreCoordinator::SetPendingCause(uint32_t messageId, const std::vector<std::string>& arguments) {
    if (!m_jobClient) {
        ZULOG_ERROR("Job object is not initialized. Unable to set JPR");
        return;
    }
    for (const std::string& a : arguments) m_jobClient->addEventArgument(a);
    if (CZuError err = m_jobClient->setPendingCauseAndEvent(messageId)) ZULOG_ERROR("%s", err.AsString().c_str());
}

CZuError MongoDbRestoreCoordinator::ReadOptions() {
    std::string xml;
    // A nonzero result is treated as failure to fetch the options.
    if (TWJobTask::GetJobOptionsXml(m_clientConfig.jobId, xml))
        return Fail(FXLOC, ZuCode::FunctionFailed, "Failed to get the xml options");
    JobManager::JobOptions options;
    if (CZuError err = options.UnserializeFromXml(xml))
        return Fail(FXLOC, ZuCode::FunctionFailed,
                    FXString::Format("Failed to unserialize restore job options [%s]", err.GetMessage().c_str()));
    if (!options.restoreOptions) return Fail(FXLOC, ZuCode::FunctionFailed, "Failed to get restore Options");
    m_options = *options.restoreOptions;
    ZULOG_NORMAL("Full restore options [%s]", xml.c_str());
    m_destInstanceName = m_options.destinationInstanceName;
    // Both the distributed-apps options and their MongoDB part must be present, since everything
    // below reads from them.
    if (!m_options.distributedAppsRestoreOptions || !m_options.distributedAppsRestoreOptions->mongoDBRestoreOptions)
        return Fail(FXLOC, ZuCode::FunctionFailed, "Failed to get distributedAppsRestoreOptions");
    if (m_options.distributedAppsRestoreOptions->restoreType == 29) ZULOG(3, "Detected distributed restore");
    m_mongoOptions = *m_options.distributedAppsRestoreOptions->mongoDBRestoreOptions;
    const JobManager::MongoDBRestoreOptions& o = m_mongoOptions;
    if (!o.oplogStagingPath.empty()) {
        ZULOG_NORMAL("Use staging location [%s] to restore Oplog dumps", o.oplogStagingPath.c_str());
        m_recoveryInputs.oplogStagingPath = o.oplogStagingPath;
    }
    m_automatedRecovery = o.automatedRecovery;
    if (m_automatedRecovery) {
        ZULOG(3, "Perform automated recovery of the destination instance");
        // The limit is a (time, increment) oplog point, set only for automated recovery;
        // PlanOplogChain and CollectOplogDumps do nothing while it is zero.
        m_recoveryInputs.oplogLimit = {uint32_t(o.recoveryOplogLimitTime), uint32_t(o.recoveryOplogLimitIncrement)};
        ZULOG_NORMAL("Use recover Oplog limit [%s]", m_recoveryInputs.oplogLimit.ToString().c_str());
    }
    m_shutdownAndRemoveData = o.shutdownAndRemoveData;
    if (m_shutdownAndRemoveData)
        ZULOG_NORMAL("Perform shutdown of mongod/mongos services and remove existing data on all nodes");
    m_inPlace = o.inPlace;
    ZULOG_NORMAL(
        "%s",
        m_inPlace
            ? "Detected in-place restore operation --- restore to clients in the source cluster"
            : "Detected out-of-place restore operation --- restore to selected clients in the destination cluster");
    // Restore-only decides below whether the destination is validated before preparation as well.
    m_restoreOnly = o.restoreOnly;
    ZULOG_NORMAL("%s",
                 m_restoreOnly
                     ? "Detected restore-only operation --- user has to manually start and recover the replica sets"
                     : "Detected automated restore operation --- after restoring the data, replica sets will be "
                       "started and recovered");
    return {};
}

CZuError MongoDbRestoreCoordinator::BrowseShardViewFromIndex() {
    CIndexBrowseRequest request;
    request.marlexId = m_clientConfig.marlexId;
    request.appId = m_clientConfig.applicationId;
    request.viewName = App::kShardViewName;
    // By now PlanOplogChain may have replaced sourceJobId with the chain's snapshot job, because
    // it runs before this browse.
    request.jobFilter = m_options.sourceJobId;
    request.toTime = m_options.browseToTime;
    request.path = "/";
    std::vector<CIndexBrowseItem> items;
    if (CZuError err = CIndexBrowseClient::Browse(request, items)) return err.Push(FXLOC, "browse request failed");
    for (const CIndexBrowseItem& item : items) {
        App::MongoDBShardInfo shard;
        // Only shard-info records are read; any other record in the view is skipped, while a
        // shard-info record that fails to parse aborts the browse.
        if (item.record.GetTag() != App::MongoDBShardInfo::kTag) continue;
        if (CZuError err = shard.Unserialize(item.record))
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::MissingElement,
                                           "mongoDBShardInfo not set in browse response");
        // Each record overwrites this, so the job id of the last record read is the one used.
        m_sourceJobId = item.jobId;
        if (!shard.mountPathMap.empty()) {
            ZULOG_NORMAL("Repset mount paths index metaData [%s] bkpclientid [%d] ", shard.mountPathMap.c_str(),
                         int(shard.nodeClientId));
            // Keyed by the backing-up client id; a later record for the same client does not
            // replace an earlier one, since emplace keeps the first.
            m_mountPathMetadata.emplace(uint32_t(shard.nodeClientId), shard.mountPathMap);
        }
        // Keyed by replica set name, so a second record for the same set replaces the first.
        m_shardRecords[shard.replicaSetName] = shard;
    }
    // A backup with a config server is of a sharded cluster: each of its
    // replica sets is started in its role.
    const bool sharded = std::any_of(m_shardRecords.begin(), m_shardRecords.end(),
                                     [](const auto& record) { return record.second.configServer != 0; });
    // Roles are filled only for a sharded backup; for a lone replica set the map stays empty.
    m_recoveryInputs.clusterRoles.clear();
    if (sharded)
        for (const auto& [name, record] : m_shardRecords)
            m_recoveryInputs.clusterRoles[name] = record.configServer ? "configsvr" : "shardsvr";
    if (m_shardRecords.empty())
        return Fail(FXLOC, ZuCode::NotFound,
                    "No snapshot backup of this application was found to restore from (job filter [" +
                        std::to_string(m_options.sourceJobId) + "])");
    // Starts as the browsed job and becomes, through OriginJob, the job it was copied from when it
    // is a copy.
    m_snapshotJobId = m_sourceJobId;
    if (CZuError err = CIndexBrowseClient::OriginJob(request, m_sourceJobId, m_snapshotJobId))
        return err.Push(FXLOC, "browse request failed");
    if (m_snapshotJobId != m_sourceJobId)
        ZULOG_NORMAL("Backup job [%lld] is a copy of snapshot backup job [%lld]", (long long)m_sourceJobId,
                     (long long)m_snapshotJobId);
    ZULOG_NORMAL("Restoring from snapshot backup job [%lld] (%lu replica sets)", (long long)m_sourceJobId,
                 (unsigned long)m_shardRecords.size());
    return {};
}

// Every automated restore is validated. A restore-only run is validated only when some entry
// writes onto its own backed-up host (name compared ignoring case) and the same data directory.
bool MongoDbRestoreCoordinator::ShouldValidateDestinationInstance() const {
    if (!m_restoreOnly) {
        ZULOG_NORMAL("Perform restore validation on the cluster -- detected automatic full recovery");
        return true;
    }
    for (const App::MongoDBDestShard& e : m_destEntries) {
        if (strcasecmp(e.bkpHostName.c_str(), e.destMongoHost.c_str()) == 0 && e.bkpDataDir == e.destDataDir) {
            ZULOG_NORMAL("Perform restore validation on the cluster -- detected restore-only operation overwriting on "
                         "source client for repset [%s]",
                         e.shardName.c_str());
            return true;
        }
    }
    return false;
}

CZuError MongoDbRestoreCoordinator::ValidateDestInstanceForRestore(const App::MongoDBConfig& source) {
    if (source.serverList.empty())
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::EmptyServerList,
                                       "Failed to get the source server list for instance [%lu]",
                                       (unsigned long)m_sourceInstanceId);
    // Every member that will receive data is probed, also those the saved
    // destination configuration does not know (out of place onto new hosts).
    std::vector<std::pair<std::string, int64_t>> targets;
    for (const App::MongoDBServer& s : m_destConfig.serverList) targets.emplace_back(s.hostName, s.port);
    for (const App::MongoDBDestShard& e : m_destEntries) targets.emplace_back(e.destMongoHost, e.destPort);
    std::set<std::pair<std::string, int64_t>> seen;
    std::set<std::string> sourceSets;
    for (const App::MongoDBServer& s : source.serverList)
        if (!s.replicaSetName.empty()) sourceSets.insert(s.replicaSetName);
    for (const auto& [host, port] : targets) {
        // Each host and port pair is probed only once, however many lists name it.
        if (!seen.insert({host, port}).second) continue;
        // A zero result is read as a server answering there. The first such member sets a pending
        // cause naming host and port and fails the whole validation.
        if (m_util->CheckMongoConnectivity(host, unsigned(port), false) == 0) {
            ZULOG_ERROR("Found MongoDB process running on host [%s] at port [%d]. Returning error.", host.c_str(),
                        int(port));
            ZULOG_NORMAL("Updating pending cause to JM");
            SetPendingCause(RestoreEvents::LiveServerAtDestination, {host, std::to_string(port)});
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed,
                                           "Failed to vaildate the destination cluster. Found mongod/mongos process "
                                           "running on host [%s] at port [%d].",
                                           host.c_str(), int(port));
        }
    }
    // Reached only when no live server was found. Example: one backed-up set but two set names in
    // the source configuration still marks the restore sharded.
    if (m_shardRecords.size() > 1 || sourceSets.size() > 1) m_restoreType = kRestoreSharded;
    return {};
}

CZuError MongoDbRestoreCoordinator::ExecutePrepareStepsForRestore() {
    if (m_destConfig.serverList.empty())
        return Fail(FXLOC, ZuCode::FunctionFailed,
                    "Failed to get the server list for cluster [" + m_destInstanceName + "]");
    // Works on a copy, so the members added below never reach m_destConfig.
    App::MongoDBConfig config = m_destConfig;
    // Members the request adds beyond the saved configuration are prepared too.
    for (const App::MongoDBDestShard& e : m_destEntries) {
        bool known = false;
        for (const App::MongoDBServer& s : config.serverList)
            known = known || (s.hostName == e.destMongoHost && s.port == e.destPort);
        if (known) continue;
        App::MongoDBServer s;
        s.hostName = e.destMongoHost;
        s.port = e.destPort;
        s.dbPath = e.destDataDir;
        s.replicaSetName = e.DestReplicaSetName();
        s.clientEntity = e.targetClient;
        config.serverList.push_back(s);
    }
    for (const App::MongoDBServer& server : config.serverList) {
        // A member with no client entity fails the whole step, while one whose client id is 0 has
        // no client to run on and is skipped.
        if (!server.clientEntity) return Fail(FXLOC, ZuCode::InvalidArgument, "Invalid clientEntity");
        if (server.clientEntity->clientId == 0) {
            ZULOG_NORMAL("Skipping prepare steps for restore on [%s]", server.hostName.c_str());
            continue;
        }
        TWClient client;
        if (CZuError err = TWClient::ById(uint64_t(server.clientEntity->clientId), client)) return err.Push(FXLOC);
        CTwRemoteCommandRequest request;
        request.programName = kUtilityProgram;
        // The utility is launched on the member's client with a 120-second limit. It is then sent
        // the cluster configuration and must answer with a name-value message within 600 seconds
        // each way.
        request.argumentLine = FXString::Format(
            "-runprepareforrestore %s -instid %lu -appid %lu -mxid %lu -clientid %d", m_inPlace ? "-inplace" : "",
            (unsigned long)m_destInstanceId, (unsigned long)m_clientConfig.applicationId,
            (unsigned long)m_clientConfig.marlexId, int(client.id));
        ZULOG_NORMAL("Launching process [%s] args [%s] on [%s] to prepare for restore", kUtilityProgram,
                     request.argumentLine.c_str(), client.networkHostName.c_str());
        CTwNetwork network;
        bool timedOut = false;
        if (CZuError err = network.Attach_RemoteCommand(client.networkHostName, request, timedOut, 120)) {
            ZULOG_ERROR("Failed to launch [%s] due to ERROR [%lx] [%s]", kUtilityProgram,
                        (unsigned long)err.GetErrorCode(), network.GetLastErrorText().c_str());
            return err.Push(FXLOC);
        }
        CNMessageBase configTree;
        // Every client is sent the same configuration, including the members added above.
        config.Serialize(configTree);
        if (CZuError err = network.SendXMLMessage(configTree, timedOut, 600)) {
            if (timedOut)
                return Fail(FXLOC, ZuCode::RemoteFailure, "Timed out while sending MongoDB cluster config message");
            return err.Push(FXLOC);
        }
        CNMessageBase reply;
        if (CZuError err = network.ReceiveXMLMessage(reply, timedOut, 600)) {
            if (timedOut)
                return Fail(
                    FXLOC, ZuCode::RemoteFailure,
                    FXString::Format("Timed out while waiting on status message from client [%d]", int(client.id)));
            return err.Push(FXLOC);
        }
        network.Disconnect(10);
        std::string name, value;
        if (!App::ReadNameValueMessage(reply, name, value))
            return Fail(FXLOC, ZuCode::RemoteFailure,
                        FXString::Format("Failed to cast the response message from [%s]", kUtilityProgram));
        // The node's own answer says what it could not do; the operator needs it.
        if (value != "SUCCESS")
            return Fail(FXLOC, ZuCode::RemoteFailure,
                        FXString::Format("Failed to prepare for restore job on client [%d] instanceid [%lu]: %s",
                                         int(client.id), (unsigned long)m_destInstanceId, value.c_str()));
    }
    return {};
}

// Example: results directory R, marlex id 5 and job 42 give
// R/TW_JobResults/5/0/42/RestorePathsMap.txt. BuildRestoreTasks puts this same path into each
// client's task.
std::string MongoDbRestoreCoordinator::MapFilePathFor(const std::string& clientName) const {
    const std::string results = TWPI_CommClient::getJobResultsDirectory(clientName);
    return FXPath::Join(FXPath::Join(FXPath::Join(FXPath::Join(FXPath::Join(results, "TW_JobResults"),
                                                               std::to_string(m_clientConfig.marlexId)),
                                                  "0"),
                                     std::to_string(m_clientConfig.jobId)),
                        kMapFileName);
}

CZuError MongoDbRestoreCoordinator::ConfigureMappedRestores() {
    ZULOG_NORMAL("Destination CLient List Size=<%ld> ", long(m_accessNodes.size()));
    for (const std::string& client : m_accessNodes) {
        const std::string path = MapFilePathFor(client);
        // The map file's directory is created with owner-only access before MongoDbRestorePlan
        // writes this client's lines from m_pathMap.
        if (CZuError err = CZuDirectory::Create(FXPath::Parent(path), 0700)) return err.Push(FXLOC);
        if (CZuError err = MongoDbRestorePlan::CreateMappedFile(m_pathMap, client, path)) return err.Push(FXLOC);
        ZULOG_NORMAL("EvRstTask::setOptionString - RESTOREMAPFILES_MAP_FILE_PATH MapFilePath=[%s]", path.c_str());
    }
    return {};
}

CZuError MongoDbRestoreCoordinator::PlanOplogChain() {
    // Without a point in time there is no chain to plan, and m_chainPlan is left untouched.
    if (m_recoveryInputs.oplogLimit.IsZero()) return {};
    // The log phase replays onto what the data phase placed, even when a
    // newer snapshot has appeared since.
    int64_t base = m_options.sourceJobId;
    std::string pinned;
    // A zero result means the option was found. The data phase stored its snapshot job there
    // below, so the log phase reuses it; text that does not parse gives 0 through strtoll.
    if (m_clientConfig.logPhase &&
        !App::MiscOptions::getMiscOption(m_clientConfig.jobId, JM_MONGO_RESTORE_BASE_JOB, pinned))
        base = std::strtoll(pinned.c_str(), nullptr, 10);
    std::unique_ptr<OplogChain> chain;
    if (CZuError err = OplogChainLoader::Load(m_clientConfig.marlexId, m_clientConfig.applicationId, chain))
        return err.Push(FXLOC, "Failed to read the application's oplog chain");
    // A failed plan is raised as a major event and returned as an error with the same message.
    if (CZuError err = chain->Plan(base, m_recoveryInputs.oplogLimit, m_chainPlan)) {
        EvEvent::MajorEvent(0, {err.GetMessage()});
        return Fail(FXLOC, ZuCode::InvalidArgument, err.GetMessage());
    }
    // From here on, the browse and the tasks use the snapshot at which the chain starts.
    m_options.sourceJobId = m_chainPlan.snapshot.jobId;
    // Only the data phase pins the snapshot, so that the log phase's read above finds it.
    if (!m_clientConfig.logPhase)
        if (CZuError err = App::MiscOptions::setMiscOption(m_clientConfig.jobId, JM_MONGO_RESTORE_BASE_JOB,
                                                           std::to_string(m_chainPlan.snapshot.jobId)))
            return err.Push(FXLOC);
    std::string sets;
    for (const ChainSetPlan& set : m_chainPlan.sets)
        sets += FXString::Format("%s%s: %lu dump(s) after %s", sets.empty() ? "" : ", ", set.replicaSet.c_str(),
                                 (unsigned long)set.dumps.size(), set.after.ToString().c_str());
    const std::string text = FXString::Format("Restoring to just before %s from snapshot job %lld (%s)",
                                              OplogChain::Describe(m_recoveryInputs.oplogLimit).c_str(),
                                              (long long)m_chainPlan.snapshot.jobId, sets.c_str());
    ZULOG_NORMAL("%s", text.c_str());
    // The informational event is raised only in the data phase, so a two-phase restore reports it
    // once.
    if (!m_clientConfig.logPhase) EvEvent::InfoEvent(text);
    return {};
}

CZuError MongoDbRestoreCoordinator::CollectOplogDumps(std::vector<CIndexBrowseItem>& dumps) {
    dumps.clear();
    // Cleared first, so a restore without a point in time leaves no replay input behind.
    m_recoveryInputs.replay.clear();
    // Only a restore to a point in time replays dumps; without one the
    // deployment comes back as the snapshot left it.
    if (m_recoveryInputs.oplogLimit.IsZero()) return {};
    CIndexBrowseRequest request;
    request.marlexId = m_clientConfig.marlexId;
    request.appId = m_clientConfig.applicationId;
    request.viewName = "default";
    // One browse per planned replica set, under its incremental log folder. Each planned dump must
    // be found there as a file with the same job and path, or the whole collection fails.
    for (const ChainSetPlan& set : m_chainPlan.sets) {
        request.path = "/" + set.replicaSet + "/~Incremental~/LogFiles";
        std::vector<CIndexBrowseItem> items;
        if (CZuError err = CIndexBrowseClient::BrowseAfter(request, 0, items))
            return err.Push(FXLOC, "browse request failed");
        size_t sequence = 0;
        for (const ChainDump& d : set.dumps) {
            auto it = std::find_if(items.begin(), items.end(), [&](const CIndexBrowseItem& i) {
                return !i.isDirectory && i.jobId == d.jobId && i.path == d.path;
            });
            if (it == items.end())
                return Fail(FXLOC, ZuCode::NotFound,
                            FXString::Format("Oplog dump [%s] of job %lld is no longer in the index", d.path.c_str(),
                                             (long long)d.jobId));
            // A copy is renamed; the browsed list is left as it was.
            CIndexBrowseItem item = *it;
            // Staged under a name whose order is the chain's oplog order.
            item.path = request.path + "/" + FXString::Format("%06lu_", (unsigned long)sequence++) +
                        FXPath::LastComponent(d.path);
            dumps.push_back(std::move(item));
        }
        // The recovery step learns, per set, the point the replay starts after and how many dumps
        // to expect.
        m_recoveryInputs.replay[set.replicaSet] = {set.after, set.dumps.size()};
    }
    ZULOG_NORMAL("Found [%lu] oplog dumps to replay onto snapshot job [%lld]", (unsigned long)dumps.size(),
                 (long long)m_chainPlan.snapshot.jobId);
    return {};
}

CZuError MongoDbRestoreCoordinator::BuildRestoreTasks() {
    std::vector<CIndexBrowseItem> items;
    std::vector<CIndexBrowseItem> dumps;
    if (CZuError err = CollectOplogDumps(dumps)) return err.Push(FXLOC);
    // Tells OnComplete that a log phase will be needed.
    if (!dumps.empty()) m_clientConfig.oplogDumpsFound = true;
    if (m_clientConfig.logPhase) {
        // The log phase restores exactly the planned dumps; the data phase browses everything of
        // the source job.
        items = std::move(dumps);
    } else {
        CIndexBrowseRequest request;
        request.marlexId = m_clientConfig.marlexId;
        request.appId = m_clientConfig.applicationId;
        request.viewName = "default";
        request.jobFilter = m_sourceJobId;
        if (CZuError err = CIndexBrowseClient::Browse(request, items)) return err.Push(FXLOC, "browse request failed");
    }
    std::map<std::string, MongoDbRestoreTask_t> byClient;
    // Every access node gets a task, even one that ends up with no items, and each task points at
    // that client's map file.
    for (const std::string& client : m_accessNodes) {
        MongoDbRestoreTask_t& t = byClient[client];
        t.logPhase = m_clientConfig.logPhase;
        t.mapFilePath = MapFilePathFor(client);
        t.useMapFile = true;
        t.stagingPath = m_mongoOptions.oplogStagingPath;
    }
    size_t kept = 0;
    for (const CIndexBrowseItem& item : items) {
        std::string rs;
        const bool dump = MongoDbRestorePlan::IsOplogDumpPath(item.path, rs);
        // Dumps belong only to the log phase, and data files only to the data phase. A dump seen
        // during the data phase still records that a log phase is needed.
        if (dump != m_clientConfig.logPhase) {
            if (dump) {
                m_clientConfig.oplogDumpsFound = true;
                ZULOG(3, "Skipping oplog afile [%lu] during data restore phase", (unsigned long)item.archiveFileId);
            }
            continue;
        }
        auto clients = m_replicaSetClients.find(rs);
        // The replica set IsOplogDumpPath reported picks the clients; an item of a set with no
        // clients is left out.
        if (clients == m_replicaSetClients.end()) continue; // a replica set the request does not restore
        for (const std::string& client : clients->second) {
            auto& list = byClient[client].items;
            // A client receiving two members of one set gets each file once.
            if (!list.empty() && list.back().path == item.path) continue;
            list.push_back(item);
        }
        // Counts items, not the copies made for several clients.
        ++kept;
    }
    ZULOG_NORMAL("Total number of items to be restored [%lu] ", (unsigned long)kept);
    std::lock_guard<std::recursive_mutex> lock(GetTaskListLock());
    // Task ids continue from the current list size, and the list is held locked while the tasks
    // are appended.
    int64_t id = int64_t(GetTaskList().size());
    for (auto& [client, task] : byClient) {
        CTask t;
        t.id = ++id;
        t.name = "restore to " + client;
        t.nodeName = client;
        t.payload = std::make_shared<MongoDbRestoreTaskPayload>(task);
        GetTaskList().push_back(std::move(t));
    }
    return {};
}

CZuError MongoDbRestoreCoordinator::loadNodeConfiguration() {
    // Runs to the end once. m_loaded is set only after every step succeeds, so a failed run starts
    // over from the options on the next call.
    if (m_loaded) return {};
    if (CZuError err = ReadOptions()) return err.Push(FXLOC);
    ApplicationId app(m_clientConfig.marlexId, m_clientConfig.applicationId);
    if (CZuError err = app.Resolve()) return err.Push(FXLOC, "Failed to resolve the application of the restore");
    m_sourceInstanceId = app.instanceId;
    // A request without a destination instance restores into the source instance.
    m_destInstanceId = m_options.destinationInstanceId ? m_options.destinationInstanceId : m_sourceInstanceId;
    ZULOG_NORMAL("Destination MongoDB Instance ID=%lu", (unsigned long)m_destInstanceId);
    ZULOG_NORMAL("Source MongoDB Instance ID=%lu", (unsigned long)m_sourceInstanceId);
    if (m_destInstanceName.empty()) {
        MongoDBInstance dest;
        // The name is filled only when the lookup returns zero; otherwise it stays empty.
        if (!MongoDBInstance::ById(m_destInstanceId, dest)) m_destInstanceName = dest.instanceName;
    }

    m_util = std::make_shared<MongoDbUtil>();
    // A nonzero result is failure.
    if (m_util->InitializeForRestore(m_clientConfig.jobId, m_destInstanceId, m_automatedRecovery, "", "", false) != 0)
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InternalFailure,
                                       "Failed to initialize MongoDB util object for instanceid [%lu]",
                                       (unsigned long)m_destInstanceId);
    if (CZuError err = m_util->GetMongoClusterConfigFromDB(m_sourceInstanceId, m_sourceConfig)) return err.Push(FXLOC);
    // Out of place onto new members of the source's own instance, the
    // destination is the request's members only: probing, stopping or
    // emptying the live source members would be wrong.
    const bool newMembersOfSource = !m_inPlace && m_destInstanceId == m_sourceInstanceId;
    // Same instance in place: the destination is the source configuration. Same instance out of
    // place: it starts empty and receives the request's members later. Other instance: its own
    // saved configuration, where a missing one is only logged and leaves the list empty for the
    // check below.
    if (m_destInstanceId == m_sourceInstanceId) {
        if (!newMembersOfSource) m_destConfig = m_sourceConfig;
    } else if (CZuError err = m_util->GetMongoClusterConfigFromDB(m_destInstanceId, m_destConfig))
        ZULOG_NORMAL("No saved configuration for destination instance [%lu]: %s", (unsigned long)m_destInstanceId,
                     err.AsString().c_str());

    // Must run before the browse, since it may move sourceJobId to the chain's snapshot job.
    if (CZuError err = PlanOplogChain()) return err.Push(FXLOC);
    if (CZuError err = BrowseShardViewFromIndex()) return err.Push(FXLOC, "ProcessBrowseRespForShardView failed");

    std::vector<App::MongoDBDestShard> requested;
    for (const CNMessageBase& tree : m_mongoOptions.destShards) {
        App::MongoDBDestShard e;
        if (CZuError err = e.Unserialize(tree)) return err.Push(FXLOC, "malformed destination entry");
        // Entries without a source set name are dropped silently, while a name the backup lacks
        // fails the restore.
        if (e.shardName.empty()) continue;
        // The request may leave the backed-up side to the backup's own record.
        auto record = m_shardRecords.find(e.shardName);
        if (record == m_shardRecords.end())
            return Fail(FXLOC, ZuCode::InvalidArgument,
                        "Replica set [" + e.shardName + "] is not in the backup being restored (job " +
                            std::to_string(m_sourceJobId) + ")");
        // The backed-up host, data directory and archive file default to those of the backup
        // record's secondary.
        if (e.bkpHostName.empty()) e.bkpHostName = record->second.secondaryHost;
        if (e.bkpDataDir.empty()) e.bkpDataDir = record->second.secondaryDataPath;
        if (e.aFileId == 0) e.aFileId = record->second.archiveFileId;
        requested.push_back(std::move(e));
    }
    if (CZuError err =
            MongoDbRestorePlan::ConstructNodeMap(m_sourceConfig, m_sourceInstanceId, requested, m_destEntries))
        return err.Push(FXLOC);
    if (m_inPlace)
        if (CZuError err =
                MongoDbRestorePlan::AddSecondariesToNodeMap(m_sourceConfig, m_sourceInstanceId, m_destEntries))
            return err.Push(FXLOC);

    for (App::MongoDBDestShard& e : m_destEntries) {
        // An entry needs a client id or a client name. With neither, the phase fails with status
        // detail 2 and a pending cause that names the set.
        if (!e.targetClient || (e.targetClient->clientId == 0 && e.targetClient->clientName.empty())) {
            setPhaseStatus(PhaseStatus::Failed, 2);
            ZULOG_ERROR("Failed to get target client from restore request for replica set [%s]. Please make sure that "
                        "destination client is set while submitting restore",
                        e.shardName.c_str());
            SetPendingCause(RestoreEvents::MissingTargetClient, {e.shardName});
            return FXErrorUtil::ErrorWin32(
                FXLOC, ZuCode::RemoteFailure,
                "Failed to get target client from restore request for replica set [%s]. Please make sure that client "
                "is mapped with destination mongodb host before submitting restore.",
                e.shardName.c_str());
        }
        TWClient client;
        // The client is looked up by id when nonzero, else by name. The entry is then rewritten
        // with the found id, name and host, so every later step uses the resolved client.
        CZuError lookup = e.targetClient->clientId ? TWClient::ById(uint64_t(e.targetClient->clientId), client)
                                                   : TWClient::ByName(e.targetClient->clientName, client);
        if (lookup || client.networkHostName.empty())
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::RemoteFailure,
                                           "Failed to find target client details from restore request. targetClientId "
                                           "= [%d], targetClientName = [%s], targetHost = [%s]",
                                           int(e.targetClient->clientId), e.targetClient->clientName.c_str(),
                                           e.targetClient->hostName.c_str());
        e.targetClient->clientId = int64_t(client.id);
        e.targetClient->clientName = client.name;
        e.targetClient->hostName = client.networkHostName;
        const std::string& name = client.name;
        const auto record = m_shardRecords.find(e.shardName);
        // 0 when the backup holds no record for this set.
        const uint32_t backupClient = record == m_shardRecords.end() ? 0 : uint32_t(record->second.nodeClientId);
        if (CZuError err =
                MongoDbRestorePlan::MapRepSetMountPaths(e, name, backupClient, m_mountPathMetadata, m_pathMap))
            return err.Push(FXLOC);
        // Maps each archive file to the client that restores it; a later entry with the same file
        // overwrites it.
        if (e.aFileId != 0) m_archiveFileClients[uint32_t(e.aFileId)] = name;
        ZULOG_NORMAL("Shard name=[%s] destMongoHost=[%s] destClient=[%s] destHost=[%s]  aFileId=%d bkpHostName=[%s] "
                     "destDataDir=[%s] bkpDataDir=[%s]",
                     e.shardName.c_str(), e.destMongoHost.c_str(), name.c_str(), client.networkHostName.c_str(),
                     int(e.aFileId), e.bkpHostName.c_str(), e.destDataDir.c_str(), e.bkpDataDir.c_str());
        // A client is listed once per entry it serves, so one holding two members of a set appears
        // twice; BuildRestoreTasks relies on that.
        m_replicaSetClients[e.shardName].push_back(name);
        if (std::find(m_accessNodes.begin(), m_accessNodes.end(), name) == m_accessNodes.end())
            m_accessNodes.push_back(name);
    }

    // The new members join the destination configuration only now, once their clients are
    // resolved.
    if (newMembersOfSource) {
        for (const App::MongoDBDestShard& e : m_destEntries) {
            App::MongoDBServer s;
            s.hostName = e.destMongoHost;
            s.port = e.destPort;
            s.dbPath = e.destDataDir;
            s.replicaSetName = e.DestReplicaSetName();
            s.clientEntity = e.targetClient;
            m_destConfig.serverList.push_back(s);
        }
    }
    if (!m_clientConfig.logPhase) {
        // An empty destination list is fatal unless the request allows stopping services and
        // removing data. In that case it is logged, reported as a pending cause, and the run goes
        // on.
        if (m_destConfig.serverList.empty()) {
            if (!m_shutdownAndRemoveData) {
                setPhaseStatus(PhaseStatus::Failed, 1);
                SetPendingCause(RestoreEvents::DestinationConfigMissing, {m_destInstanceName});
                return Fail(
                    FXLOC, ZuCode::InternalFailure,
                    FXString::Format("Failed to get cluster configuration for destination instance [%lu] [%s]. "
                                     "Resubmit the restore job with option to stop MongoDB services and remove "
                                     "existing data in the destination cluster and the selected restore clients.",
                                     (unsigned long)m_destInstanceId, m_destInstanceName.c_str()));
            }
            ZULOG_NORMAL("Failed to get cluster configuration for destination instance [%lu] [%s]. Restore job "
                         "proceeding to stop MongoDB services and remove existing data in the destination cluster and "
                         "the selected restore clients.",
                         (unsigned long)m_destInstanceId, m_destInstanceName.c_str());
            SetPendingCause(RestoreEvents::DestinationConfigMissingProceeding, {m_destInstanceName});
        }
        const bool validate = ShouldValidateDestinationInstance();
        // A restore-only run is validated before preparation as well as after; an automated run is
        // validated only after.
        if (m_restoreOnly && validate)
            if (CZuError err = ValidateDestInstanceForRestore(m_sourceConfig)) {
                setPhaseStatus(PhaseStatus::Failed);
                return err.Push(FXLOC);
            }
        if (m_shutdownAndRemoveData) {
            ZULOG_NORMAL("Preparing destination cluster for restore operation ...");
            if (CZuError err = ExecutePrepareStepsForRestore()) {
                setPhaseStatus(PhaseStatus::Failed);
                SetPendingCause(RestoreEvents::PreparationFailed, {m_destInstanceName});
                return err.Push(FXLOC);
            }
        }
        if (validate) {
            if (CZuError err = ValidateDestInstanceForRestore(m_sourceConfig)) {
                setPhaseStatus(PhaseStatus::Failed);
                return err.Push(FXLOC);
            }
        } else {
            ZULOG_NORMAL("Skipping restore validation on the cluster");
        }
        // The record count alone can also mark the restore sharded, whether or not validation ran.
        if (m_shardRecords.size() > 1) m_restoreType = kRestoreSharded;
    } else if (CZuError err = CheckMongoDBServerStatus()) {
        return err.Push(FXLOC);
    }

    // Every destination gets a map file, in place too: members of one replica
    // set need not share a dbPath, and a file no line covers is never written.
    if (CZuError err = ConfigureMappedRestores()) return err.Push(FXLOC);
    if (CZuError err = BuildRestoreTasks()) return err.Push(FXLOC);

    // Checked only after the tasks exist; an empty list fails before any node is added.
    if (m_accessNodes.empty()) return Fail(FXLOC, ZuCode::FunctionFailed, "No Dataaccess nodes found");
    for (const std::string& name : m_accessNodes) {
        ZULOG(1, "adding access node [%s]", name.c_str());
        if (CZuError err = addNode(name)) return err.Push(FXLOC);
    }
    ZULOG_NORMAL("added [%lu] access nodes", (unsigned long)m_accessNodes.size());
    m_loaded = true;
    return {};
}

CZuError MongoDbRestoreCoordinator::getCommandArgumentsForNode(const CNode&, std::string& args) {
    // Log-phase nodes start with -log, which the node controller reads when it starts.
    if (m_clientConfig.logPhase) args += " -log ";
    return {};
}

CZuError MongoDbRestoreCoordinator::getNodeStartAcknowledgeMessage(const CNode& node, CNMessageBase& nodeInit) {
    if (nodeInit.GetTag() != FrameworkMessage::NodeInit)
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::RemoteFailure, "Failed to typecast msg to NodeInit msg");
    // Every node gets the staging root under the pair name that the node controller's
    // processNodeInit looks for.
    nodeInit.Add(kStagingPair, m_mongoOptions.oplogStagingPath);
    ZULOG(3, "Setting stagingPathForLogRestore as [%s] in node init message for node [%s]",
          m_mongoOptions.oplogStagingPath.c_str(), node.clientName.c_str());
    return {};
}

CZuError MongoDbRestoreCoordinator::getTask(CNode& node, const CTaskRequest&, CTaskInfo& info) {
    std::lock_guard<std::recursive_mutex> lock(GetTaskListLock());
    int loaded = 0, reassigned = 0, completed = 0, failed = 0, unknown = 0;
    CTask* next = nullptr;
    for (CTask& task : GetTaskList()) {
        // A task without a node name counts for every node and can be handed to any of them.
        if (!task.nodeName.empty() && task.nodeName != node.clientName) continue;
        ZULOG(1, "task ref %d status %d", int(task.id), task.status);
        switch (task.status) {
        case TaskStatus::New:
            // The first New task is the one handed out; New then falls through to be counted as
            // loaded together with Running.
            if (!next) next = &task;
            [[fallthrough]];
        case TaskStatus::Running:
            ++loaded;
            break;
        case TaskStatus::Handed:
            ++reassigned;
            break;
        case TaskStatus::Completed:
            ++completed;
            break;
        case TaskStatus::Failed:
        case TaskStatus::Stopped:
            ++failed;
            break;
        default:
            ++unknown;
        }
    }
    ZULOG(1, "For Node=[%s] loadedTask=%d reassignTask=%d completedTasks=%d failedTask=%d unknownState=%d\n",
          node.clientName.c_str(), loaded, reassigned, completed, failed, unknown);
    info.Clear();
    // One failed or stopped task of this node ends handing out to it, even with New tasks left.
    if (failed > 0) {
        ZULOG_ERROR("Sending ERROR_NO_MORE_ITEMS as some of the tasks have failed");
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::NoMoreItems, "no more task found");
    }
    if (!next) return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::NoMoreItems, "no more task found");
    info.taskId = next->id;
    auto payload = std::dynamic_pointer_cast<MongoDbRestoreTaskPayload>(next->payload);
    // A payload of another type gives the node empty task text.
    info.payload = payload ? payload->task.ToXml() : std::string();
    return {};
}

CZuError MongoDbRestoreCoordinator::OnTaskComplete(CTask& task, const CTaskCompleteMessage& done) {
    // Only records the failure; OnComplete decides the phase's outcome from it.
    if (done.status != TaskStatus::Completed) {
        m_taskFailed = true;
        m_failures.push_back(task.name + ": " + done.text);
        ZULOG_ERROR("Restore task [%s] failed: %s", task.name.c_str(), done.text.c_str());
    }
    return {};
}

CZuError MongoDbRestoreCoordinator::OnNodeChange(CNode& node, int& action) {
    action = Action::None;
    // A node that failed or never started marks the restore failed, and its reason joins the
    // summary.
    if (node.failed || node.startFailed) {
        m_taskFailed = true;
        m_failures.push_back("node [" + node.clientName + "] " + node.failureReason);
    }
    return {};
}

CZuError MongoDbRestoreCoordinator::OnIdle() {
    ZULOG(7, "Entering");
    for (CNode& node : GetNodeList()) {
        // A node is stopped once any of its tasks failed or all are finished. A node with no tasks
        // counts as all done and is stopped on the first idle pass.
        if (node.state == NodeState::Stopped || node.state == NodeState::Ended) continue;
        bool anyFailed = false, allDone = true;
        for (const CTask& task : GetTaskList()) {
            if (task.nodeName != node.clientName) continue;
            anyFailed = anyFailed || task.status == TaskStatus::Failed;
            allDone = allDone && (task.status == TaskStatus::Completed || task.status == TaskStatus::Failed);
        }
        if (!anyFailed && !allDone) continue;
        ZULOG_NORMAL("stopping node [%s]", node.clientName.c_str());
        if (CZuError err = sendMessageToNode(node.clientName, CNMessageBase(FrameworkMessage::NodeStop)))
            ZULOG_ERROR("%s", err.AsString().c_str());
        // Marked stopped even when the stop message fails, so it is not sent again.
        node.state = NodeState::Stopped;
    }
    return {};
}

CZuError MongoDbRestoreCoordinator::PerformRecoverInstance(bool applyLogs) {
    ZULOG_NORMAL("Recovering the destination instance [%lu]... ", (unsigned long)m_destInstanceId);
    return MongoDbClusterRecovery::RecoverDestinationInstance(m_restoreType, m_clientConfig.jobId, m_destInstanceId,
                                                              m_destEntries, m_recoveryInputs, applyLogs)
        .Push(FXLOC);
}

CZuError MongoDbRestoreCoordinator::RecordRecoveryFailure() {
    if (!m_jobClient) return Fail(FXLOC, ZuCode::FunctionFailed, "Restore Job Client is not initialized");
    ZULOG_NORMAL("Updating JM with recovery failure flag");
    CNMessageBase details("RstJobDetailsXml");
    std::string existing;
    // The existing blob is kept when it can be read and parsed (zero results mean success);
    // otherwise the details start empty.
    if (!m_jobClient->getXmlBlob(existing, 2) && !existing.empty() && !CNMessageBase::FromXml(existing, details)) {
        ZULOG(6, "Using RstJobDetailsXml received from JM");
    } else {
        details = CNMessageBase("RstJobDetailsXml");
    }
    CNMessageBase job("MongoDbKaxJob");
    job.SetInt("recoveryFailed", 1);
    // Each destination member is listed under its restored set name, host and port; the log phase
    // reads this list back.
    for (const App::MongoDBDestShard& e : m_destEntries) {
        App::MongoDBServer s;
        s.replicaSetName = e.DestReplicaSetName();
        s.hostName = e.destMongoHost;
        s.port = e.destPort;
        CNMessageBase tree;
        s.Serialize(tree);
        job.AddChild(tree);
    }
    // Rebuilt so that an earlier MongoDbKaxJob child is replaced while the other pairs and
    // children are kept, with the new job child last.
    CNMessageBase updated(details.GetTag());
    for (const auto& [n, v] : details.GetPairs()) updated.Add(n, v);
    for (const CNMessageBase& child : details.GetAllChildren())
        if (child.GetTag() != "MongoDbKaxJob") updated.AddChild(child);
    updated.AddChild(job);
    const std::string xml = updated.ToXml();
    ZULOG(3, "Updating JM with xml [%s]", xml.c_str());
    if (m_jobClient->setXmlBlob(xml, 0))
        return Fail(FXLOC, ZuCode::FunctionFailed, "Failed to set xml blob for recoveryFailedInfo");
    if (m_jobClient->sendJobInfoUpdate())
        return Fail(FXLOC, ZuCode::FunctionFailed, "Failed to update Job manager with recoveryfailed parameter");
    ZULOG_NORMAL("Successfully updated JM with recovery failure flag");
    return {};
}

CZuError MongoDbRestoreCoordinator::CheckMongoDBServerStatus() {
    // No job client, no blob, or no failure flag leaves nothing to check; the flag is the one
    // RecordRecoveryFailure writes.
    if (!m_jobClient) return {};
    std::string xml;
    if (m_jobClient->getXmlBlob(xml, 2) || xml.empty()) return {};
    CNMessageBase details;
    if (CNMessageBase::FromXml(xml, details))
        return Fail(FXLOC, ZuCode::FunctionFailed, "Failed to unserialize restore job xml.");
    const CNMessageBase* job = details.GetChild("MongoDbKaxJob");
    if (!job || job->GetInt("recoveryFailed") == 0) return {};
    std::vector<App::MongoDBServer> servers;
    for (const CNMessageBase* tree : job->GetChildren(App::MongoDBServer::kTag)) {
        App::MongoDBServer s;
        // A server entry that does not parse is skipped. If none parse, the check fails rather
        // than passing.
        if (!s.Unserialize(*tree)) servers.push_back(s);
    }
    if (servers.empty())
        return Fail(FXLOC, ZuCode::FunctionFailed, "Failed to list the MongoDB servers from restore job xml");
    ZULOG_NORMAL("Checking status on MongoDB servers ...");
    // If any listed server is still failed, the log phase stops with a pending cause asking for
    // the servers to be brought up first.
    if (CZuError err = MongoDbClusterRecovery::HasRecoveryFailed(servers)) {
        ZULOG_ERROR("Found MongoDB servers in failed state");
        SetPendingCause(RestoreEvents::ServersDownBeforeReplay, {});
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed,
                                       "Failed to recover MongoDB servers at the end of data restore phase. Bring up "
                                       "the servers manually and resume the job to apply oplog dumps");
    }
    return {};
}

CZuError MongoDbRestoreCoordinator::OnComplete() {
    // Nothing is done after the phase has already failed, or when the configuration never finished
    // loading.
    if (getPhaseStatus() == PhaseStatus::Failed || !m_loaded) return {};
    // A member whose files did not all land must not be started or reported
    // restored: the phase fails, naming what failed.
    bool nodeFailed = m_taskFailed;
    for (const CNode& node : GetNodeList()) nodeFailed = nodeFailed || node.failed;
    // Any task not Completed fails the phase, including one that was never handed out.
    for (const CTask& task : GetTaskList()) nodeFailed = nodeFailed || task.status != TaskStatus::Completed;
    if (nodeFailed) {
        std::string text = "Data restore did not complete on every destination client";
        for (const std::string& f : m_failures) text += "; " + f;
        ZULOG_ERROR("%s", text.c_str());
        EvEvent::MajorEvent(0, {text});
        setPhaseStatus(PhaseStatus::Failed);
        return {};
    }
    if (!m_clientConfig.logPhase) {
        if (m_automatedRecovery) {
            // Data-phase recovery without oplog replay. If it fails and no dumps follow, the phase
            // is a partial success with a major event. With dumps to follow, the failure is
            // recorded for the log phase, and the phase fails only if that record cannot be
            // stored.
            if (CZuError err = PerformRecoverInstance(false)) {
                EvEvent::InfoEvent(err.GetMessage());
                if (!m_clientConfig.oplogDumpsFound) {
                    setPhaseStatus(PhaseStatus::PartialSuccess);
                    EvEvent::MajorEvent(RestoreEvents::RecoveryFailed, {});
                } else if (RecordRecoveryFailure()) {
                    setPhaseStatus(PhaseStatus::Failed);
                }
            }
        }
        // Status detail 2 marks that no log phase is needed; otherwise a PartialSuccess set
        // earlier becomes Success.
        if (!m_clientConfig.oplogDumpsFound) {
            setStatusDetail(2);
            ZULOG_NORMAL("There are no oplog dumps to restore. Log restore phase is not required");
        } else if (getPhaseStatus() == PhaseStatus::PartialSuccess) {
            setPhaseStatus(PhaseStatus::Success);
        }
    } else if (m_automatedRecovery) {
        // The log phase's recovery also replays the dumps, and a failure there fails the phase
        // with a major event.
        if (CZuError err = PerformRecoverInstance(true)) {
            EvEvent::MajorEvent(RestoreEvents::RecoveryFailed, {err.GetMessage()});
            setPhaseStatus(PhaseStatus::Failed);
        }
    }
    if (m_restoreType == kRestoreSharded)
        ZULOG_NORMAL("Starting MOngoDB routing service on destination cluster [%s]", m_destInstanceName.c_str());
    return {};
}

} // namespace MongoDbKax
