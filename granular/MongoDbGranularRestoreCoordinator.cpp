// The granular restore coordinator: planning, the staging instance's life,
// task hand-out and the job's outcome.
#include "granular/MongoDbGranularRestoreCoordinator.h"

#include "logbackup/OplogChainLoader.h"

#include <cstdlib>
#include <ctime>

#include "access/MongoDbUtil.h"
#include "host/ArchiveManager.h"
#include "host/Entities.h"
#include "host/Files.h"
#include "host/JobClient.h"
#include "host/JobManager.h"
#include "host/LogWriter.h"
#include "host/MongoDBIndexRecords.h"
#include "host/Platform.h"
#include "host/PlatformInfo.h"

namespace MongoDbKax {

using namespace DistributedKax;

namespace {
constexpr const char* kStaging = "staging instance";
constexpr const char* kNonFatalCount = "GranularRestoreNonFatalErrorCount";
constexpr const char* kDumpStoreDir = "dumpStoreDir";

// Logs the text as an error and returns a Win32-style error carrying the same text, so each
// failure shows identically in the log and in the returned error.
CZuError Fail(const FXCodeLocation& where, uint32_t code, const std::string& text) {
    ZULOG_ERROR("%s", text.c_str());
    return FXErrorUtil::ErrorWin32(where, code, "%s", text.c_str());
}

// Pushes `what` on a failed step and logs it with the step's text.
CZuError StepFailed(const FXCodeLocation& where, CZuError err, const std::string& what) {
    ZULOG_ERROR("%s: %s", what.c_str(), err.AsString().c_str());
    return err.Push(where, "%s", what.c_str());
}
} // namespace

// Each row is an inclusive [low, high] pair scanned in order; for example osId 50 falls in {50,
// 54} and is accepted, while 55 matches no row and the function returns false.
bool IsSupportedDataMoverOs(int osId) {
    static const int kRanges[][2] = {{2, 3},   {21, 21},   {24, 25},   {27, 27},   {34, 35},  {39, 39}, {46, 46},
                                     {48, 48}, {50, 54},   {58, 58},   {61, 69},   {76, 78},  {80, 82}, {85, 94},
                                     {98, 98}, {101, 112}, {200, 200}, {203, 204}, {208, 213}};
    for (const auto& r : kRanges)
        if (osId >= r[0] && osId <= r[1]) return true;
    return false;
}

// The base class parses the common arguments first; any failure there stops parsing before the
// "log" flag is read.
CZuError MongoDbGranularRestoreClientConfig::parseArguments(const CProgramArguments& args) {
    if (CZuError err = CClientConfig::parseArguments(args)) return err.Push(FXLOC);
    // A present "log" flag makes initialize return early and OnComplete skip the staging teardown.
    logPhase = args.IsFlagPresent("log");
    return {};
}

MongoDbGranularRestoreCoordinator::MongoDbGranularRestoreCoordinator()
    : m_config(std::make_shared<MongoDbGranularRestoreClientConfig>()) {
    setStatusDetail(1);
}

MongoDbGranularRestoreCoordinator::~MongoDbGranularRestoreCoordinator() = default;

void MongoDbGranularRestoreCoordinator::SetJobClients(std::shared_ptr<TWJobClient> jobClient,
                                                      std::shared_ptr<TWJobControlClient> jobControlClient) {
    m_jobClient = std::move(jobClient);
    m_jobControlClient = std::move(jobControlClient);
}

// Setting m_haveMongoOptions lets populateNodeAndTaskList accept these options without ReadOptions
// having run.
void MongoDbGranularRestoreCoordinator::SetOptionsForTest(const JobManager::MongoDBRestoreOptions& options,
                                                          uint64_t destInstanceId, bool overwrite) {
    m_mongoOptions = options;
    m_haveMongoOptions = true;
    m_destInstanceId = destInstanceId;
    m_overwrite = overwrite;
}

bool MongoDbGranularRestoreCoordinator::IsQuitRequested() const {
    // With no job control client set, a quit can never be observed and this reports false.
    return m_jobControlClient && m_jobControlClient->isQuitRequested();
}

void MongoDbGranularRestoreCoordinator::RaisePendingCause(uint32_t messageId,
                                                          const std::vector<std::string>& arguments) {
    // Without a job client the cause is dropped silently; the caller's own error path still runs.
    if (!m_jobClient) return;
    // Event arguments are queued on the client before the event is raised so they attach to this
    // pending cause.
    for (const auto& a : arguments) m_jobClient->addEventArgument(a);
    // A failure to raise the cause is only logged, so it never replaces the error that led the
    // caller here.
    if (CZuError err = m_jobClient->setPendingCauseAndEvent(messageId, 9, 0, false, 300))
        ZULOG_ERROR("Failed to raise the pending cause [0x%08X]: %s", messageId, err.AsString().c_str());
}

const std::map<std::string, std::string>& MongoDbGranularRestoreCoordinator::StagingMap() const {
    // Once the staging instance exists its map is used; until then, as in tests, the map given by
    // SetStagingMapForTest is read.
    return m_staging ? m_staging->StagingMap() : m_stagingMapForTest;
}

CZuError MongoDbGranularRestoreCoordinator::initialize(CClientConfig*, CProgramArgumentsPtr args,
                                                       std::shared_ptr<TWJobClient> jobClient,
                                                       std::shared_ptr<TWJobControlClient> jobControlClient) {
    // Arguments are parsed only while jobId is still 0, so a config already filled in is not
    // parsed again.
    if (args && m_config->jobId == 0)
        if (CZuError err = m_config->parseArguments(*args)) return err.Push(FXLOC);
    // In the log phase no job clients are stored and no planning, share or node setup happens.
    if (m_config->logPhase) {
        ZULOG_NORMAL("Skipping log restore phase");
        return {};
    }
    SetJobClients(std::move(jobClient), std::move(jobControlClient));
    bool discoveryOk = true;
    // discoveryOk starts true and InitializeInternal clears it only when destination discovery
    // fails, so the phase detail is 1 for a discovery failure and 2 for any other failure.
    if (CZuError err = InitializeInternal(discoveryOk)) {
        setPhaseStatus(PhaseStatus::Failed, discoveryOk ? 2 : 1);
        ZULOG_ERROR("Error occurred while initializing granular recovery");
        return err.Push(FXLOC);
    }
    return {};
}

CZuError MongoDbGranularRestoreCoordinator::PlanOplogChain() {
    // Filled by OplogChainLoader::Load; only read after that call reports success.
    std::unique_ptr<OplogChain> chain;
    if (CZuError err = OplogChainLoader::Load(m_config->marlexId, m_config->applicationId, chain))
        return err.Push(FXLOC, "Failed to read the application's oplog chain");
    // Both fields zero means no recovery point was chosen, which selects the latest-state branch
    // below.
    OplogPoint point{uint32_t(m_mongoOptions.recoverToTime), uint32_t(m_mongoOptions.recoverToIncrement)};
    // Stays 0 when an explicit point is given; otherwise it becomes the job of the snapshot whose
    // reach was chosen.
    int64_t fromJob = 0;
    if (point.IsZero()) {
        // Without a point: the latest state the backups reach.
        const ChainReach* latest = nullptr;
        // Picks the non-empty reach with the greatest last point; on a tie, a reach whose snapshot
        // is not a copy replaces one whose snapshot is a copy, so with two reaches ending at the
        // same point the original snapshot wins.
        for (const ChainReach& r : chain->Reaches())
            if (!r.empty && (!latest || latest->last < r.last ||
                             (latest->last == r.last && latest->snapshot.copy && !r.snapshot.copy)))
                latest = &r;
        // Every reach is empty here (or there are none), so nothing can be replayed.
        if (!latest) {
            // No stored oplog reaches past any snapshot: the newest one as it is.
            if (chain->Reaches().empty())
                return Fail(FXLOC, ZuCode::NotFound, "The application has no snapshot backup to restore from");
            // The last reach's snapshot is used with an empty dump list, so the staging instance
            // starts on that snapshot with no oplog applied.
            m_chainPlan = ChainPlan{chain->Reaches().back().snapshot, {}};
            ZULOG_NORMAL("Restoring items as snapshot job [%lld] holds them", (long long)m_chainPlan.snapshot.jobId);
            return {};
        }
        // The chosen reach's end becomes the target point and its snapshot job the starting job
        // for Plan.
        point = latest->last;
        fromJob = latest->snapshot.jobId;
    }
    // A planning failure is raised as a major event with its message and returned as an
    // invalid-argument error carrying the same message.
    if (CZuError err = chain->Plan(fromJob, point, m_chainPlan)) {
        EvEvent::MajorEvent(0, {err.GetMessage()});
        return Fail(FXLOC, ZuCode::InvalidArgument, err.GetMessage());
    }
    ZULOG_NORMAL("Restoring items to just before %s from snapshot job [%lld]", OplogChain::Describe(point).c_str(),
                 (long long)m_chainPlan.snapshot.jobId);
    return {};
}

CZuError MongoDbGranularRestoreCoordinator::ReadOptions() {
    std::string xml;
    // A non-zero result and an empty XML string are both treated as failure to read the options.
    if (TWJobTask::GetJobOptionsXml(m_config->jobId, xml) || xml.empty())
        return Fail(FXLOC, ZuCode::FunctionFailed, "Failed to get the xml options");
    JobManager::JobOptions options;
    // A non-zero result from UnserializeFromXml is a failure; the raw XML is included in the error
    // text.
    if (options.UnserializeFromXml(xml))
        return Fail(FXLOC, ZuCode::FunctionFailed,
                    FXString::Format("Failed to unserialize restore job options [%s]", xml.c_str()));
    if (!options.restoreOptions) return Fail(FXLOC, ZuCode::FunctionFailed, "Failed to get restore Options");
    const JobManager::RestoreOptions& restore = *options.restoreOptions;
    // This flag is later passed to the node as -unconditionalOverwrite by
    // getCommandArgumentsForNode.
    m_overwrite = restore.unconditionalOverwrite;
    if (m_overwrite) ZULOG(3, "Received unconditional overwrite flag");
    // Used by PrepareStaging as the staging target time when the options carry no recoverToTime.
    m_browseToTime = restore.browseToTime;
    if (!restore.distributedAppsRestoreOptions)
        return Fail(FXLOC, ZuCode::FunctionFailed, "Failed to get distributedAppsRestoreOptions");
    if (!restore.distributedAppsRestoreOptions->mongoDBRestoreOptions)
        return Fail(FXLOC, ZuCode::InternalFailure, "Cannot find mongodb restore options in restore task");
    m_mongoOptions = *restore.distributedAppsRestoreOptions->mongoDBRestoreOptions;
    m_haveMongoOptions = true;
    // The job option sets the default first; the agent setting read next can override it.
    if (m_mongoOptions.retainStagingInstance) m_retainStaging = *m_mongoOptions.retainStagingInstance != 0;
    ReadRetainStagingInstanceAddSetting();
    // The instance restored into: the one named by the options, else the
    // instance the backup was taken from.
    ApplicationId app(m_config->marlexId, m_config->applicationId);
    // The application is resolved to learn the instance the backup belongs to.
    if (CZuError err = app.Resolve()) return err.Push(FXLOC, "Failed to resolve the application of the restore");
    m_sourceInstanceId = app.instanceId;
    // A destination id of 0 means none was chosen and the source instance is restored into.
    m_destInstanceId = restore.destinationInstanceId ? restore.destinationInstanceId : m_sourceInstanceId;
    return {};
}

CZuError MongoDbGranularRestoreCoordinator::ReadRetainStagingInstanceAddSetting() {
    // Setting bMongoDbRetainStagingInstance (section Kestrix, default: the
    // job's retainStagingInstance option): true keeps the staging servers
    // and the share after every granular restore for inspection, at the cost
    // of a server and a share copy left running; false always removes them.
    bool value = false;
    // m_retainStaging changes only when getBoolean reports that it found the setting; otherwise
    // the value from the job options stays.
    if (TWPlatformInfo::getBoolean(TWSettingSections::Agent, "bMongoDbRetainStagingInstance", value))
        m_retainStaging = value;
    ZULOG(6, "Staging instance will be [%s]", m_retainStaging ? "retained" : "shutdown");
    // Always succeeds; a missing setting is not an error.
    return {};
}

CZuError MongoDbGranularRestoreCoordinator::InitializeInternal(bool& discoveryOk) {
    ZULOG(3, "Initializing Granular restore");
    // ReadOptions must run first: every later step reads the destination id, the recovery time or
    // the chain options it fills in.
    if (CZuError err = ReadOptions()) return err.Push(FXLOC);
    ZULOG_NORMAL("Destination Instance ID = [%lu]", (unsigned long)m_destInstanceId);
    MongoDBInstance dest;
    // A non-zero result means the destination id has no registered instance; the job stops before
    // planning.
    if (MongoDBInstance::ById(m_destInstanceId, dest))
        return Fail(FXLOC, ZuCode::InternalFailure,
                    FXString::Format("Destination instance [%lu] is not registered", (unsigned long)m_destInstanceId));
    // A point in the future cannot be replayed to; refuse it before any
    // share or server exists. One before the first backup is refused by the
    // share, which finds no snapshot backup for it.
    if (m_mongoOptions.recoverToTime > uint64_t(std::time(nullptr)))
        return Fail(FXLOC, ZuCode::InvalidArgument,
                    FXString::Format("Point in time [%lu] is later than the newest backup",
                                     (unsigned long)m_mongoOptions.recoverToTime));
    // Planning happens before discovery and before any share or server is created, so a bad point
    // fails without leaving anything to remove.
    if (CZuError err = PlanOplogChain()) return err.Push(FXLOC);
    ZULOG_NORMAL("Discovering destination cluster");
    // Discovery runs before staging is prepared so an unreachable destination fails the job before
    // a share or server exists; the result is cached in m_destUtil for every item.
    if (CZuError err = DiscoverDestinationCluster()) {
        discoveryOk = false;
        ZULOG_ERROR("Failed to discover destination cluster. Please make sure that the destination cluster is running "
                    "and discoverable");
        ZULOG_NORMAL("Updating pending cause to JM");
        RaisePendingCause(GranularEvents::DestinationNotDiscoverable, {});
        return err.Push(FXLOC);
    }
    // Created before PrepareStaging, which dereferences m_util when mounting the share and
    // starting the servers.
    m_util = std::make_shared<MongoDbUtil>();
    // Must precede PrepareStaging, which hands m_mountResultsDir to the staging object.
    if (CZuError err = CreateJobResultsDirectory())
        return StepFailed(FXLOC, err, "Failed to create job results directory");
    ZULOG_NORMAL("Source Instance ID = [%lu]", (unsigned long)m_sourceInstanceId);
    // Fills the data mover's id, name and host name that PrepareStaging passes to the staging
    // object.
    if (CZuError err = ChooseDataMover()) return err.Push(FXLOC);
    if (CZuError err = PrepareStaging()) return err.Push(FXLOC);
    // Runs last because each task's staging host and port come from the map left by the staging
    // instance.
    if (CZuError err = populateNodeAndTaskList())
        return StepFailed(FXLOC, err, "Failed to populate node and task list");
    return {};
}

CZuError MongoDbGranularRestoreCoordinator::ChooseDataMover() {
    ZULOG_NORMAL("Fetching default FR details");
    ZULOG(2, "App id: [%ld]", long(m_config->applicationId));
    std::string mover;
    // A non-zero result means no data mover name was returned for this application.
    if (ArMgrClientAPI::getFerrant(m_config->marlexId, m_config->applicationId, 4, mover))
        return Fail(FXLOC, ZuCode::InternalFailure, "Failed to fetch Ferrant details to run Quorix server");
    TWClient client;
    if (TWClient::ByName(mover, client))
        return Fail(FXLOC, ZuCode::InternalFailure, "Failed to fetch FR Client ID from ClientName");
    // A lookup can succeed and still return a client without a name; that is treated as a failure
    // too.
    if (client.name.empty())
        return Fail(FXLOC, ZuCode::InternalFailure,
                    FXString::Format("Failed to fetch FR ClientName from client ID [%d]", int(client.id)));
    ZULOG(2, "FR: [%s] OS: [%d]", client.name.c_str(), client.osId);
    // The data mover's OS id must fall in one of the ranges accepted by IsSupportedDataMoverOs.
    if (!IsSupportedDataMoverOs(client.osId)) {
        ZULOG_ERROR("Cannot proceed with granular restore as no Linux/Windows FR is found.");
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InternalFailure,
                                       "Cannot proceed with stage free restore as there is no Linux/Windows FR found.");
    }
    // The host name is required because PrepareStaging passes it to the staging object.
    if (client.networkHostName.empty()) return Fail(FXLOC, ZuCode::InternalFailure, "Failed to fetch FR hostname");
    ZULOG_NORMAL("Found Linux/Windows FR");
    m_ferrantClientId = client.id;
    m_ferrantClientName = client.name;
    m_ferrantHostName = client.networkHostName;
    return {};
}

CZuError MongoDbGranularRestoreCoordinator::CreateJobResultsDirectory() {
    const std::string self = TWPI_Focus::getFocusClientName();
    const std::string results = TWPI_CommClient::getJobResultsDirectory(self);
    // An empty path means no results directory is known for this client.
    if (results.empty())
        return Fail(FXLOC, ZuCode::RemoteFailure,
                    FXString::Format("Failed to fetch job results directory for clientname [%s]", self.c_str()));
    // Both ids must be positive because they become path components below.
    if (m_config->marlexId < 1 || m_config->applicationId < 1)
        return Fail(
            FXLOC, ZuCode::RemoteFailure,
            FXString::Format("Failed to fetch job results. Invalid subclientid:marlexid inputs for clientname [%s]",
                             self.c_str()));
    // For example results "/r", marlex id 2, application id 7 and job 900 give tail "2/7/900",
    // first "/r/TW_JobResults/2/7/900" and second "/r/2/7/900".
    const std::string tail =
        FXPath::Join(FXPath::Join(std::to_string(m_config->marlexId), std::to_string(m_config->applicationId)),
                     std::to_string(m_config->jobId));
    const std::string first = FXPath::Join(FXPath::Join(results, "TW_JobResults"), tail);
    const std::string second = FXPath::Join(results, tail);
    // Both directories are created owner-only (0700) in order; if the first fails the second is
    // not attempted.
    for (const std::string& dir : {first, second})
        if (CZuError err = CZuDirectory::Create(dir, 0700))
            return err.Push(FXLOC, "Failed to create job results directory [%s]", dir.c_str());
    // The first path is kept as the job results directory; the second is the one handed to the
    // staging object as its results directory.
    m_resultsDir = first;
    m_mountResultsDir = second;
    ZULOG_NORMAL("Create job results directory: [%s]", second.c_str());
    return {};
}

CZuError MongoDbGranularRestoreCoordinator::PrepareStaging() {
    GranularStagingInputs_t in;
    in.jobId = m_config->jobId;
    in.marlexId = m_config->marlexId;
    in.appId = m_config->applicationId;
    in.destInstanceId = m_destInstanceId;
    in.chain = m_chainPlan;
    // An explicit recovery time wins; when it is 0 the browse time from the restore options is
    // used instead.
    in.toTime = m_mongoOptions.recoverToTime ? int64_t(m_mongoOptions.recoverToTime) : m_browseToTime;
    in.ferrantHostName = m_ferrantHostName;
    in.ferrantClientName = m_ferrantClientName;
    in.ferrantClientId = m_ferrantClientId;
    TWClient self;
    // ByName returns a non-zero result on failure, so the own host name is set only on a
    // successful lookup and otherwise stays empty.
    if (!TWClient::ByName(TWPI_Focus::getFocusClientName(), self)) in.ownHostName = self.networkHostName;
    in.resultsDir = m_mountResultsDir;
    // Assigned before the steps below so OnComplete can still tear down whatever a failed step
    // left behind.
    m_staging = std::make_unique<MongoDbGranularStaging>(in);
    // The steps are ordered: the share must exist before its mount directory is found and mounted,
    // the index is browsed from it, and the staging instance starts last on that data.
    if (CZuError err = m_staging->CreateQuorixNetworkShare())
        return StepFailed(FXLOC, err, "Failed to create Quorix network share");
    if (CZuError err = m_staging->GetQuorixMountDir())
        return StepFailed(FXLOC, err, "Failed to create mount directory");
    if (CZuError err = m_staging->MountQuorixShare(*m_util))
        return StepFailed(FXLOC, err, "Failed to mount Quorix share");
    if (CZuError err = m_staging->BrowseShardViewFromIndex())
        return StepFailed(FXLOC, err, "Failed to browse shard view from index");
    if (CZuError err = m_staging->StartStagingInstance(m_util))
        return StepFailed(FXLOC, err, FXString::Format("Failed to start %s", kStaging));
    return {};
}

CZuError MongoDbGranularRestoreCoordinator::DiscoverDestinationCluster() {
    // Discovery is cached: once it has succeeded, later calls for each item return at once.
    if (m_discovered && m_destUtil) {
        ZULOG_NORMAL("Destination cluster has already been discovered");
        return {};
    }
    auto util = std::make_shared<MongoDbUtil>();
    uint64_t id = m_destInstanceId;
    // A fresh utility is initialised and discovered; it replaces m_destUtil only after all three
    // checks pass, so a failed attempt is retried on the next call.
    if (util->InitializeForDiscovery(id) != 0)
        return Fail(FXLOC, ZuCode::InternalFailure,
                    FXString::Format("Failed to initialize mongodbutil with destination instance id [%lu]",
                                     (unsigned long)m_destInstanceId));
    if (util->Discover(false) != 0)
        return Fail(FXLOC, ZuCode::InternalFailure,
                    FXString::Format("Failed to discover destination cluster with instance id [%lu]",
                                     (unsigned long)m_destInstanceId));
    // A missing cluster configuration counts as failure even when Discover itself returned 0.
    if (!util->GetClusterConfig())
        return Fail(FXLOC, ZuCode::InternalFailure,
                    FXString::Format("Failed to get cluster discovery response for instance id [%lu]",
                                     (unsigned long)m_destInstanceId));
    m_destUtil = std::move(util);
    m_discovered = true;
    return {};
}

CZuError MongoDbGranularRestoreCoordinator::SetHostAndPortInfoForTask(App::MongoDBDestGranularEntity& entity) {
    const bool isDatabase = entity.isDatabase != 0;
    // A database item is read from srcDbItem, a collection item from srcCollectionItem.
    std::string item = isDatabase ? entity.srcDbItem : entity.srcCollectionItem;
    ZULOG(3, "Setting host and port for entity: [%s]", item.c_str());
    std::string replicaSet, db, collection;
    MongoDbUtil parser;
    // The item is split into replica set, database and collection; the replica set picks both the
    // staging server and the destination.
    if (CZuError err = parser.ParseGranularRestoreSourceItem(item, isDatabase, replicaSet, db, collection))
        return err.Push(FXLOC, "Item [%s] is not a %s path of the backup", item.c_str(),
                        isDatabase ? "/<replica set>/<database>" : "/<replica set>/<database>/<collection>");
    ZULOG_NORMAL("Found Repset name: [%s]", replicaSet.c_str());
    const auto& map = StagingMap();
    // The replica set name must be a key of the staging map, or the item has nowhere to be dumped
    // from.
    const auto found = map.find(replicaSet);
    if (found == map.end())
        return Fail(FXLOC, ZuCode::RemoteFailure,
                    FXString::Format("Failed to get clone host and port for replica set [%s]", replicaSet.c_str()));
    ZULOG_NORMAL("Found host and port as [%s] for Repset: [%s]", found->second.c_str(), replicaSet.c_str());
    const size_t colon = found->second.rfind(':');
    entity.stagingHost = found->second.substr(0, colon);
    entity.stagingPort =
        colon == std::string::npos ? 0 : int64_t(std::strtoul(found->second.c_str() + colon + 1, nullptr, 10));
    ZULOG_NORMAL("Dumps will be taken from [%s:%u] for item: [%s]", entity.stagingHost.c_str(),
                 unsigned(entity.stagingPort), item.c_str());
    // Reuses the cached discovery when InitializeInternal already succeeded; a fresh coordinator
    // discovers here.
    if (CZuError err = DiscoverDestinationCluster())
        return StepFailed(FXLOC, err, "Failed to discover destination cluster");
    std::string host, destReplicaSet;
    int port = 0;
    // On failure a pending cause naming the source replica set is raised before the error is
    // returned.
    if (CZuError err = m_destUtil->GetDestinationHostAndPortForRepset(replicaSet, host, port, destReplicaSet)) {
        RaisePendingCause(GranularEvents::NoDestinationForReplicaSet, {replicaSet});
        ZULOG_ERROR("Failed to get destination host and port for replica set [%s]", replicaSet.c_str());
        return err.Push(FXLOC);
    }
    entity.destHost = host;
    entity.destPort = port;
    entity.destRepSetName = destReplicaSet;
    ZULOG_NORMAL("Dumps will be restored to [%s:%u] for item: [%s]", host.c_str(), unsigned(port), item.c_str());
    return {};
}

CZuError MongoDbGranularRestoreCoordinator::populateNodeAndTaskList() {
    // A destination id of 0 would give no client to run the tasks on.
    if (m_destInstanceId == 0) return Fail(FXLOC, ZuCode::InternalFailure, "Failed to get destination instance id");
    uint64_t clientId = 0;
    if (CZuError err = ClientFromInstanceId::getClientId(m_destInstanceId, clientId)) return err.Push(FXLOC);
    // One node is added: the client that owns the destination instance; every task below is
    // assigned to it.
    if (CZuError err = addNode(clientId)) return err.Push(FXLOC, "Failed to add client [%ld]", long(clientId));
    if (!m_haveMongoOptions)
        return Fail(FXLOC, ZuCode::InternalFailure, "Cannot find mongodb restore options in restore task");
    TWClient client;
    if (TWClient::ById(clientId, client) || client.name.empty())
        return Fail(FXLOC, ZuCode::InternalFailure,
                    FXString::Format("Failed to get client name for client id [%ld]", long(clientId)));
    int64_t count = 0;
    // Items are turned into tasks in option order; any malformed item or one without a staging or
    // destination address aborts the whole list.
    for (const CNMessageBase& tree : m_mongoOptions.granularEntities) {
        App::MongoDBDestGranularEntity entity;
        if (CZuError err = entity.Unserialize(tree)) return err.Push(FXLOC, "malformed granular item");
        if (CZuError err = SetHostAndPortInfoForTask(entity))
            return err.Push(FXLOC, "Failed to set host and port for db: [%s], collection: [%s]",
                            entity.srcDbItem.c_str(), entity.srcCollectionItem.c_str());
        // The lock is held per item only for building and appending its task; the slower address
        // lookup above runs unlocked.
        std::lock_guard<std::recursive_mutex> lock(GetTaskListLock());
        auto payload = std::make_shared<MongoDBGranularRestoreNodeInfo>();
        payload->entity = entity;
        CTask task;
        // Task ids run 1, 2, 3 … in item order within this call.
        task.id = ++count;
        task.status = TaskStatus::New;
        // Every task gets worker slot 1, which getTask matches against a request's worker number.
        task.workerSlot = 1;
        task.weight = 50;
        task.name = entity.isDatabase ? entity.srcDbItem : entity.srcCollectionItem;
        // getTask compares this name with the requesting node's client name, so only the
        // destination's client is handed these tasks.
        task.nodeName = client.name;
        task.ownerNodeName = client.name;
        task.payload = payload;
        GetTaskList().push_back(std::move(task));
        ZULOG_NORMAL("added Task. Number of Tasks=[%ld]", long(GetTaskList().size()));
    }
    return {};
}

CZuError MongoDbGranularRestoreCoordinator::getCommandArgumentsForNode(const CNode&, std::string& args) {
    // Appends to args rather than replacing it, so text the caller put there is kept.
    args += FXString::Format(" -granular -destInstanceId %lu", (unsigned long)m_destInstanceId);
    if (m_overwrite) args += FXString::Format(" -%s", "unconditionalOverwrite");
    return {};
}

CZuError MongoDbGranularRestoreCoordinator::getNodeStartAcknowledgeMessage(const CNode& node, CNMessageBase& nodeInit) {
    // Any other message tag is refused, as the dump directory only belongs in a NodeInit message.
    if (nodeInit.GetTag() != FrameworkMessage::NodeInit)
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::RemoteFailure, "Failed to typecast msg to NodeInit msg");
    // Before the staging object exists the directory is sent as an empty string.
    const std::string dir = m_staging ? m_staging->MountDir() : std::string();
    nodeInit.Add(kDumpStoreDir, dir);
    ZULOG(3, "Setting [%s] as [%s] in node init message for node [%s]", kDumpStoreDir, dir.c_str(),
          node.clientName.c_str());
    return {};
}

CZuError MongoDbGranularRestoreCoordinator::getTask(CNode& node, const CTaskRequest& request, CTaskInfo& info) {
    // The lock is held for the whole hand-out, so task statuses cannot change between the checks
    // and the choice.
    std::lock_guard<std::recursive_mutex> lock(GetTaskListLock());
    info.Clear();
    ZULOG(2, "Number of listed Tasks=[%ld]", long(GetTaskList().size()));
    int failed = 0;
    // A quit request is counted as a failure so the node receives NoMoreItems below and stops
    // asking.
    if (IsQuitRequested()) {
        ZULOG_ERROR("Quit Flag set, Job suspended ");
        setPhaseStatus(PhaseStatus::Failed);
        ++failed;
    }
    // An empty list means task population failed or never ran; the phase is marked failed.
    if (GetTaskList().empty()) {
        ZULOG_ERROR("Task List empty, Restore failed due to some error therefore returning no more tasks");
        setPhaseStatus(PhaseStatus::Failed);
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::NoMoreItems, "no more task found");
    }
    std::vector<CTask*> candidates;
    for (CTask& task : GetTaskList()) {
        // Tasks owned by other nodes are not considered.
        if (task.nodeName != node.clientName) continue;
        ZULOG(2, "task %d status %d", int(task.id), task.status);
        switch (task.status) {
        case TaskStatus::New:
            candidates.push_back(&task);
            break;
        // One failed or stopped task ends hand-out for the node: after the scan it gets
        // NoMoreItems.
        case TaskStatus::Failed:
        case TaskStatus::Stopped:
            ++failed;
            setPhaseStatus(PhaseStatus::Failed);
            break;
        case TaskStatus::Handed:
            // A handed task not recorded as handed to this node is offered to it again.
            if (!task.WasHandedTo(node.clientName)) {
                candidates.push_back(&task);
                break;
            }
            // This return happens inside the scan with info cleared, before the failure count is
            // checked, and hands no new task.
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
    ZULOG(2, "got [%d] tasks to be executed", int(candidates.size()));
    CTask* chosen = nullptr;
    for (CTask* t : candidates)
        if (request.workerNumber == 0 || t->workerSlot == request.workerNumber) {
            chosen = t;
            break;
        }
    if (!chosen) return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::NoMoreItems, "no more tasks found");
    ZULOG(2, "got task [%d] reserved for node [%s]", int(chosen->id), node.clientName.c_str());
    info.taskId = chosen->id;
    // The payload must be a MongoDBGranularRestoreNodeInfo as stored by populateNodeAndTaskList;
    // any other type fails the request.
    auto payload = std::dynamic_pointer_cast<MongoDBGranularRestoreNodeInfo>(chosen->payload);
    if (!payload) return Fail(FXLOC, ZuCode::RemoteFailure, "Failed to get the MongoDB Node info from the task list.");
    ZULOG(2, "Sending MongoDBDestGranularEntity message to the node Controller.");
    // The node receives the item's entity as XML, including the staging and destination addresses
    // set for it.
    info.payload = payload->entity.SerializeToXml();
    ZULOG(3, "Payload for task [%d] is [%s]", int(chosen->id), info.payload.c_str());
    return {};
}

CZuError MongoDbGranularRestoreCoordinator::OnTaskAccepted(CTask&) {
    ZULOG(2, "Task Accepted for the node.");
    return {};
}

CZuError MongoDbGranularRestoreCoordinator::OnTaskComplete(CTask& task, const CTaskCompleteMessage& done) {
    std::lock_guard<std::recursive_mutex> lock(GetTaskListLock());
    // The status reported by the node is copied onto the task; OnIdle and getTask read it later.
    task.status = done.status;
    if (done.status == TaskStatus::Completed)
        ZULOG_NORMAL("Task Completed for the node=[%s].", task.nodeName.c_str());
    else
        ZULOG_ERROR("Task [%s] failed for the node=[%s]: %s", task.name.c_str(), task.nodeName.c_str(),
                    done.text.c_str());
    return {};
}

CZuError MongoDbGranularRestoreCoordinator::OnTaskChange(CTask& task, int& action) {
    std::lock_guard<std::recursive_mutex> lock(GetTaskListLock());
    ZULOG(2, "Number of listed Tasks=[%ld]", long(GetTaskList().size()));
    // A single failed or stopped task stops the whole job: every node is told to stop its active
    // tasks.
    if (task.status == TaskStatus::Failed || task.status == TaskStatus::Stopped) {
        for (CNode& node : GetNodeList()) {
            ZULOG_NORMAL("Sending Failed/Stop message to Node=[%s]", node.clientName.c_str());
            // A send failure is only logged so the remaining nodes are still told to stop.
            if (CZuError err = sendMessageToNode(node.clientName, CNMessageBase(FrameworkMessage::StopActiveTasks)))
                ZULOG_ERROR("Failed to stop the tasks of node [%s]: %s", node.clientName.c_str(),
                            err.AsString().c_str());
        }
        // New and Running tasks become Failed, so getTask hands out nothing more and OnIdle can
        // treat them as finished.
        for (CTask& t : GetTaskList())
            if (t.status == TaskStatus::New || t.status == TaskStatus::Running) t.status = TaskStatus::Failed;
        setPhaseStatus(PhaseStatus::Failed, 1);
    }
    action = Action::None;
    return {};
}

CZuError MongoDbGranularRestoreCoordinator::OnNodeChange(CNode& node, int& action) {
    action = Action::None;
    // Only a node that failed to start changes anything; otherwise no action is requested.
    if (!node.startFailed) return {};
    action = Action::NodeStartFailed;
    // The quit flag is set so getTask answers NoMoreItems and the job ends.
    if (m_jobControlClient) m_jobControlClient->setQuit(true);
    setPhaseStatus(PhaseStatus::Failed, 1);
    // The pending cause carries "restore" and the failing node's client name as its arguments.
    RaisePendingCause(GranularEvents::NodeFailedToStart, {"restore", node.clientName});
    return {};
}

CZuError MongoDbGranularRestoreCoordinator::ControllerDone(CNode& node, const CControllerDoneMessage* done) {
    // A missing or empty message is only logged; it adds nothing to the non-fatal error count.
    if (!done) {
        ZULOG_ERROR("Did not receive any ControllerDone message from [%s]", node.clientName.c_str());
        return {};
    }
    if (done->pairs.empty()) {
        ZULOG_NORMAL("Did not receive any options from ControllerDone message for [%s]", node.clientName.c_str());
        return {};
    }
    // Counts under the non-fatal key are summed into m_nonFatalErrors, which OnComplete compares
    // with the task count.
    for (const auto& [name, value] : done->pairs) {
        if (name != kNonFatalCount) continue;
        // An empty value stops the scan, so pairs after it are not read.
        if (value.empty()) {
            ZULOG_ERROR("Received empty non-fatal error count message from controller [%s]", node.clientName.c_str());
            break;
        }
        // strtoul reads a non-numeric value as 0, adding nothing.
        const uint32_t count = uint32_t(std::strtoul(value.c_str(), nullptr, 10));
        ZULOG_NORMAL("Received non-fatal error count of [%u] from [%s]", count, node.clientName.c_str());
        m_nonFatalErrors += count;
    }
    return {};
}

CZuError MongoDbGranularRestoreCoordinator::OnIdle() {
    std::lock_guard<std::recursive_mutex> lock(GetTaskListLock());
    // Nodes are stopped only once every task has Completed or Failed; any other status returns
    // without action.
    for (const CTask& t : GetTaskList())
        if (t.status != TaskStatus::Completed && t.status != TaskStatus::Failed) return {};
    for (CNode& node : GetNodeList()) {
        // Nodes already stopped or ended are skipped, so a later idle call sends no second stop.
        if (node.state == NodeState::Stopped || node.state == NodeState::Ended) continue;
        ZULOG_NORMAL("Stopping node [%s]", node.clientName.c_str());
        if (CZuError err = sendMessageToNode(node.clientName, CNMessageBase(FrameworkMessage::NodeStop)))
            ZULOG_ERROR("Failed to send stop node message. Error: [%s]", err.AsString().c_str());
        // The node is marked stopped even if the message could not be sent.
        node.state = NodeState::Stopped;
    }
    return {};
}

CZuError MongoDbGranularRestoreCoordinator::OnComplete() {
    // Staging is kept when retention was asked for, and never torn down in the log phase.
    if (m_retainStaging || m_config->logPhase) {
        ZULOG_NORMAL("Skipping %s shutdown", kStaging);
    } else if (m_staging) {
        // The staging util was initialised for the staging servers only when
        // they were started; a fresh one stops them just as well.
        std::shared_ptr<MongoDbUtil> util = m_util ? m_util : std::make_shared<MongoDbUtil>();
        // m_shareKept is checked right after Teardown, which is given it; a kept share is reported
        // as an error.
        m_staging->Teardown(*util, m_shareKept);
        if (m_shareKept)
            ZULOG_ERROR("The %s share [%s] was kept: a staging server could not be stopped", kStaging,
                        m_staging->ShareName().c_str());
    }
    // A job already failed keeps that status; non-fatal errors only change the outcome of one that
    // did not fail.
    if (getPhaseStatus() != PhaseStatus::Failed && m_nonFatalErrors != 0) {
        // For example with 3 tasks, 3 or more non-fatal errors mark the job failed, while 1 or 2
        // mark it partial success.
        if (m_nonFatalErrors >= GetTaskList().size()) {
            ZULOG_ERROR("Marking job as failed as none of the tasks were successfull");
            setPhaseStatus(PhaseStatus::Failed, 2);
        } else {
            ZULOG_NORMAL("Non fatal worker errors detected, marking partial success");
            setPhaseStatus(PhaseStatus::PartialSuccess, 2);
        }
    }
    return {};
}

} // namespace MongoDbKax
