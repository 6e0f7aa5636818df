// MongoDbBackupCoordinator: construction, initialize and saving the
// discovered configuration with the instance.
#include "snapbackup/MongoDbBackupCoordinator.h"

#include <strings.h>

#include "host/ClusterMessages.h"
#include "host/Entities.h"
#include "host/Files.h"
#include "host/JobClient.h"
#include "host/LogWriter.h"
#include "host/PlatformInfo.h"
#include "host/StoredProcedure.h"
#include "host/Subclient.h"
#include "snapbackup/SnapBackupEventIds.h"
#include "topology/MongoDBConfig.h"

namespace MongoDbKax {

namespace {
constexpr uint32_t kSubclientNotFound = 4312;
}

// The configuration object exists from construction, so getClientConfigObject can hand it out
// before initialize; initialize then either copies a given configuration into it or fills it from
// the program arguments.
MongoDbBackupCoordinator::MongoDbBackupCoordinator() : m_config(std::make_shared<MongoDbClientConfig>()) {}

MongoDbBackupCoordinator::~MongoDbBackupCoordinator() = default;

// Does nothing without a job client, so a pending cause raised before KeepJobClients has run is
// lost. The arguments are queued on the job client first and are then used by the event for
// messageId; a failure to raise it is only logged and never fails the caller.
void MongoDbBackupCoordinator::RaisePendingCause(uint32_t messageId, const std::vector<std::string>& arguments) {
    if (!m_jobClient) return;
    for (const auto& a : arguments) m_jobClient->addEventArgument(a);
    if (CZuError err = m_jobClient->setPendingCauseAndEvent(messageId))
        ZULOG_ERROR("Failed to raise the pending cause [0x%08X]: %s", messageId, err.AsString().c_str());
}

// The arguments are rebuilt from scratch on each call. The -t value is the configured backup
// level, and -d is whatever data mover name m_config holds at that moment, which
// UpdateRegionBasedStoragePolicy may have replaced during planning.
CZuError MongoDbBackupCoordinator::getCommandArgumentsForNode(const DistributedKax::CNode& node, std::string& args) {
    // The data mover name is quoted: it comes from the job's arguments or the storage manager.
    args = FXString::Format(" -numstreams %d -t %d -d %s ", node.getStreamsNeeded(1), m_config->backupLevel,
                            FXString::QuoteArgument(m_config->ferrantName).c_str());
    return {};
}

CZuError MongoDbBackupCoordinator::initialize(DistributedKax::CClientConfig* config, CProgramArgumentsPtr args,
                                              std::shared_ptr<TWJobClient> jobClient,
                                              std::shared_ptr<TWJobControlClient> jobControlClient) {
    // The clients are kept before any check that can fail, so RaisePendingCause can report
    // failures from the rest of initialization.
    KeepJobClients(std::move(jobClient), std::move(jobControlClient));
    // A configuration other than the phase's own is copied into it by value and must be a
    // MongoDbClientConfig, else WrongType is returned before anything is set up. Passing the
    // phase's own object, as got from getClientConfigObject, skips the copy.
    if (config && config != m_config.get()) {
        auto* given = dynamic_cast<MongoDbClientConfig*>(config);
        if (!given)
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::WrongType, "the client configuration is not the phase's");
        *m_config = *given;
    }
    if (!args) return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument, "no program arguments");
    // The program arguments are parsed into the configuration only when the framework gave none; a
    // given configuration is used as it is.
    if (config == nullptr)
        if (CZuError err = m_config->parseArguments(*args)) return err.Push(FXLOC);
    // Any error from here on, including a failed balancer stop or failed planning, marks the job
    // failed just below.
    CZuError err = InitializeInternal(args);
    // The phase ends here: OnComplete must restart the balancer, remove what
    // was snapshotted and write nothing.
    if (err) m_jobFailed = true;
    return err.Push(FXLOC);
}

void MongoDbBackupCoordinator::KeepJobClients(std::shared_ptr<TWJobClient> jobClient,
                                              std::shared_ptr<TWJobControlClient> jobControlClient) {
    m_jobClient = std::move(jobClient);
    m_jobControlClient = std::move(jobControlClient);
}

CZuError MongoDbBackupCoordinator::InitializeInternal(CProgramArgumentsPtr args) {
    MongoDbClientConfig& cfg = *m_config;
    // Setting EnableRegionBasedBackups (section Kestrix, default off): the
    // region of the first node's client picks the subclient's storage policy
    // and data mover, keeping the data near the machines that hold it, at the
    // cost of a storage manager call in every job.
    bool regionBased = false;
    // The setting counts only when it can be read and is true; a failed read leaves region-based
    // backups off.
    if (TWPlatformInfo::getBoolean(TWSettingSections::Agent, "EnableRegionBasedBackups", regionBased) && regionBased)
        m_regionBasedBackups = true;
    ZULOG_NORMAL("Region based ferrant option is [%s]", m_regionBasedBackups ? "enabled" : "disabled");

    // Every later step (instance lookup, binary check, discovery, balancer) goes through m_util,
    // so a failed initialization of it stops the phase.
    if (m_util.Initialize(args) != 0)
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::RemoteFailure, "Failed to initialize MongoDB util object");

    // Runs before discovery with thisAttemptToo false, so only snapshots left by earlier attempts
    // of this job are deleted.
    CleanupSnapshots();

    // With both the marlex and the application ids set, the instance comes from resolving that
    // application; otherwise the id comes from m_util and only the name is looked up. Either
    // lookup failing ends initialization.
    if (cfg.marlexId != 0 && cfg.applicationId != 0) {
        ApplicationId application(cfg.marlexId, cfg.applicationId);
        if (CZuError err = application.Resolve()) return err.Push(FXLOC);
        cfg.instanceId = application.instanceId;
        cfg.instanceName = application.instanceName;
    } else {
        cfg.instanceId = m_util.GetInstanceId();
        MongoDBInstance instance;
        if (CZuError err = MongoDBInstance::ById(cfg.instanceId, instance)) return err.Push(FXLOC);
        cfg.instanceName = instance.instanceName;
    }
    TWSubclient subclient;
    // A nonzero return is a failure, reported with kSubclientNotFound and both ids.
    if (TWSubclient::Get(cfg.marlexId, cfg.applicationId, subclient))
        return FXErrorUtil::ErrorWin32(FXLOC, kSubclientNotFound,
                                       "Failed to get the subclient information for the subclient [%u:%u]",
                                       cfg.marlexId, cfg.applicationId);
    // The block level flag is cleared and stored before discovery; a failed save stops
    // initialization.
    subclient.blockLevel = false;
    if (CZuError err = subclient.Save()) return err.Push(FXLOC);

    std::string binPathError;
    if (m_util.ValidateMongoBinPath(binPathError) != 0)
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::RemoteFailure,
                                       "Failed to validate Mongo binary path [%s] error [%s]",
                                       m_util.GetBinPath().c_str(), binPathError.c_str());

    App::MongoDBConfig saved;
    // A nonzero return means there is no saved configuration; that is only logged, and no data
    // access nodes are collected. This has to run before discovery, because the user's choices
    // exist only in the saved copy and SaveClusterConfig writes them back from m_dataAccessNodes.
    if (m_util.GetMongoClusterConfigFromDB(cfg.instanceId, saved))
        ZULOG_NORMAL(
            "Unable to retrieve saved cluster config from Corvaner DB for instance [%lu]. Re-discover the cluster....",
            cfg.instanceId);
    else
        CollectDataAccessNodes(saved);

    // A failed discovery marks the job failed right here. When the topology holds a refusal text,
    // it is raised as a pending cause and appended to the error.
    if (m_util.Discover(false) != 0) {
        m_jobFailed = true;
        const std::string& refusal = m_util.GetTopology().refusal;
        if (!refusal.empty()) {
            RaisePendingCause(SnapBackupEventIds::kDiscoveryRefused, {refusal});
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::RemoteFailure, "Failed to discover the Mongodb nodes: %s",
                                           refusal.c_str());
        }
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::RemoteFailure, "Failed to discover the Mongodb nodes");
    }
    // The order matters: the chosen members get their replica set names from the new discovery
    // before SaveClusterConfig carries their marks, and before populateNodeAndTaskList matches
    // them to replica sets by name.
    NameDataAccessNodes();
    if (CZuError err = SaveClusterConfig()) return err.Push(FXLOC);

    // Only a sharded deployment has a balancer to stop, and planning runs only after it has been
    // stopped.
    if (m_util.GetTopology().sharded)
        if (CZuError err = StopBalancer()) return err.Push(FXLOC);

    // A planning error is logged, raised as a pending cause with its text, and returned;
    // initialize then marks the job failed.
    if (CZuError err = populateNodeAndTaskList()) {
        const std::string text = err.GetMessage();
        ZULOG_ERROR("Error occurred while listing the backup nodes. Error: [%s]", text.c_str());
        RaisePendingCause(SnapBackupEventIds::kNodeListingFailed, {text});
        return err.Push(FXLOC);
    }
    return {};
}

// The balancer is stopped only when it runs, and then it is this job's to
// start again: one the operator stopped (for maintenance, say) stays stopped.
CZuError MongoDbBackupCoordinator::StopBalancer() {
    // Starts as true, so when the query fails the balancer is treated as running: it gets stopped,
    // and the job takes charge of starting it again.
    bool running = true;
    if (CZuError err = m_util.GetBalancerRunning(running))
        ZULOG_ERROR("The balancer's state is unknown; stopping it and starting it after the backup: %s",
                    err.AsString().c_str());
    if (!running) {
        ZULOG_NORMAL("The balancer is stopped already; it stays stopped after the backup");
        return {};
    }
    // The watchdog starts before the stop, so a process killed between the two still gets the
    // balancer started again; if the watchdog cannot start, that is only logged.
    if (CZuError err = m_balancerGuard.Start(m_util))
        ZULOG_ERROR("No balancer watchdog (a killed backup would leave the balancer stopped): %s",
                    err.AsString().c_str());
    // From here on the balancer may be off, whatever the stop command answers.
    m_balancerStoppedByJob = true;
    // StopStartBalancer(true) stops the balancer and false starts it. A nonzero return fails the
    // job, but m_balancerStoppedByJob stays set, so RestartBalancer still tries to start it.
    if (m_util.StopStartBalancer(true) != 0) {
        m_jobFailed = true;
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::EmptyServerList, "Failed to stop the balancer ");
    }
    ZULOG_NORMAL("Stopped the Balancer successfully");
    return {};
}

// Only logs unless this job stopped the balancer. On a failed start the flag stays set and the
// guard is closed, leaving the restart to its watchdog; on success the flag is cleared and the
// guard released, so a later call does not start it again.
void MongoDbBackupCoordinator::RestartBalancer() {
    if (!m_balancerStoppedByJob) {
        if (m_util.GetTopology().sharded)
            ZULOG_NORMAL("The balancer was stopped before the backup; leaving it stopped");
        return;
    }
    if (m_util.StopStartBalancer(false) != 0) {
        // The watchdog keeps trying once this process is gone.
        ZULOG_ERROR("Failed to start the Balancer successfully");
        m_balancerGuard.Close();
        return;
    }
    ZULOG_NORMAL("Started the Balancer successfully");
    m_balancerStoppedByJob = false;
    m_balancerGuard.Released();
}

void MongoDbBackupCoordinator::CollectDataAccessNodes(const App::MongoDBConfig& saved) {
    // Earlier choices are cleared first. A saved configuration without servers raises a pending
    // cause but is no error: planning simply runs without user choices.
    m_dataAccessNodes.clear();
    if (saved.serverList.empty()) {
        RaisePendingCause(SnapBackupEventIds::kNodeListingFailed, {"The saved cluster configuration has no servers"});
        return;
    }
    for (const App::MongoDBServer& s : saved.serverList) {
        // Only members with the data access mark are kept, each copied whole with its saved
        // replica set name, which may be empty.
        if (s.dataAccessNode == 0) continue;
        ZULOG_NORMAL("Found [%s:%u] set as data access node for replica set [%s] saved role [%d]", s.hostName.c_str(),
                     unsigned(s.port), s.replicaSetName.c_str(), int(s.memberState));
        m_dataAccessNodes.push_back(s);
    }
    if (m_dataAccessNodes.empty()) ZULOG_NORMAL("Data access nodes are not set.");
}

// The console may save a chosen member before any discovery named its
// replica set; discovery names it now, so that it counts for its set.
void MongoDbBackupCoordinator::NameDataAccessNodes() {
    // Only entries without a replica set name are filled in, matching on equal port and
    // case-insensitive host name. When several discovered servers match, the last one's name
    // stays; an entry matching none stays unnamed and so matches no replica set during planning.
    for (App::MongoDBServer& chosen : m_dataAccessNodes) {
        if (!chosen.replicaSetName.empty()) continue;
        for (const App::MongoDBServer& s : m_util.GetClusterConfig()->serverList)
            if (s.port == chosen.port && strcasecmp(s.hostName.c_str(), chosen.hostName.c_str()) == 0)
                chosen.replicaSetName = s.replicaSetName;
    }
}

// Saving the discovered configuration must not forget which members the
// user chose to back up from: discovery does not know it.
void MongoDbBackupCoordinator::CarryDataAccessMarks(App::MongoDBConfig& discovered) const {
    // Marks are only added, never removed, on servers that match a chosen member by port and
    // case-insensitive host. A chosen member that is no longer discovered is not in the list that
    // gets saved.
    for (App::MongoDBServer& s : discovered.serverList)
        for (const App::MongoDBServer& chosen : m_dataAccessNodes)
            if (chosen.port == s.port && strcasecmp(chosen.hostName.c_str(), s.hostName.c_str()) == 0)
                s.dataAccessNode = 1;
}

CZuError MongoDbBackupCoordinator::SaveClusterConfig() {
    // Works on a copy, so the marks reach only the saved configuration and not m_util's discovered
    // one. The request updates the instance resolved earlier in InitializeInternal.
    App::MongoDBConfig discovered = *m_util.GetClusterConfig();
    CarryDataAccessMarks(discovered);
    App::DistributedClusterInstanceRequest request;
    request.appType = App::kMongoDBAppType;
    request.operation = App::ClusterInstanceOp::Update;
    request.instanceId = m_config->instanceId;
    CNMessageBase tree;
    discovered.Serialize(tree);
    request.mongoDBConfig = tree;
    const std::string xml = request.SerializeToXml();
    // An empty serialization counts as a failure, and nothing is sent.
    if (xml.empty())
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed,
                                       "Distributed cluster instance XML serialization failed with an error");
    ZULOG_NORMAL("Calling stored procedure DistributedClusterInstanceInfo with xml [%s]", xml.c_str());
    std::string responseXml;
    // Three failures are told apart: a nonzero call return, a response that cannot be read, and a
    // nonzero error code inside the response.
    const int rc = App_ExecuteSP::executeStoredProcedure(App::kSpDistributedClusterInstanceInfo, xml, responseXml);
    if (rc != 0)
        return FXErrorUtil::ErrorWin32(
            FXLOC, ZuCode::FunctionFailed,
            "Executing stored procedure failed with an error. retCode [%d], response string [%s]", rc,
            responseXml.c_str());
    App::DistributedClusterInstanceResponse response;
    if (response.UnserializeFromXml(responseXml))
        return FXErrorUtil::ErrorWin32(
            FXLOC, ZuCode::FunctionFailed,
            "Unserializing Stored procedure's response message failed with an error retCode [%d] ", rc);
    if (response.errorCode != 0)
        return FXErrorUtil::ErrorWin32(
            FXLOC, ZuCode::FunctionFailed,
            "Stored procedure execution failed with an error. retCode [%d] response string [%s]",
            int(response.errorCode), response.errorString.c_str());
    return {};
}

} // namespace MongoDbKax
