/*
 * Sets up and tears down the granular restore's staging instance. CreateQuorixNetworkShare asks
 * the data mover for a share of the chosen dumps, and GetQuorixMountDir and MountQuorixShare mount
 * it locally. BrowseShardViewFromIndex (or SetReplicaSets) supplies the backed-up replica sets.
 * StartStagingInstance then picks free ports, starts one server per set plus a router when
 * sharded, and replays the oplog dumps read through the mount. The steps must run in that order,
 * since each reads members the one before fills: m_shareName and m_shareId, then m_mountDir,
 * m_replicaSets and m_stagingList. Teardown reads the flags and ports recorded along the way
 * (m_startedPorts, m_routerPort, m_shareCreated, m_mounted) so that it undoes only what was done.
 */
#include "granular/MongoDbGranularStaging.h"

#include <algorithm>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "access/MongoDbUtil.h"
#include "granular/StagingPlan.h"
#include "host/Files.h"
#include "host/Indexing.h"
#include "host/JobClient.h"
#include "host/LogWriter.h"
#include "recovery/MongoDbConfFileContents.h"

namespace MongoDbKax {

namespace {
constexpr const char* kStaging = "staging instance";
constexpr const char* kLocalHost = "127.0.0.1";

// Logs the text at error level and returns it as an error with the given code at `where`, so each
// failure path both logs and reports the same message.
CZuError Fail(const FXCodeLocation& where, uint32_t code, const std::string& text) {
    ZULOG_ERROR("%s", text.c_str());
    return FXErrorUtil::ErrorWin32(where, code, "%s", text.c_str());
}
} // namespace

// Builds the share request from the inputs: the time window, the snapshot job, and every dump of
// every replica set's chain as (job id, path) pairs, with this host as the only NFS client. It
// then starts the client and asks for the share.
CZuError MongoDbGranularStaging::CreateQuorixNetworkShare() {
    App::SetQUORIXSharePropsReq request;
    request.requestType = 4;
    request.marlexId = m_in.marlexId;
    request.appId = m_in.appId;
    request.fromTime = m_in.fromTime;
    request.toTime = m_in.toTime;
    request.snapshotJobId = m_in.chain.snapshot.jobId;
    request.chosenDumps = true;
    for (const ChainSetPlan& set : m_in.chain.sets)
        for (const ChainDump& d : set.dumps) request.dumps.emplace_back(d.jobId, d.path);
    // The share name is the job id after "share": job 1234 gives "share1234". MountQuorixShare
    // later mounts this same name from the data mover.
    m_shareName = FXString::Format("%s%lld", "share", (long long)m_in.jobId);
    request.shareInfo.shareName = m_shareName;
    request.shareInfo.ferrantClientId = m_in.ferrantClientId;
    request.shareInfo.ferrantClientName = m_in.ferrantClientName;
    ZULOG(3, "FR: clientId:[%d] clientName:[%s]", int(m_in.ferrantClientId), m_in.ferrantClientName.c_str());
    // Checked before the client starts: with no NFS client name, the share could not be mounted
    // here.
    if (m_in.ownHostName.empty())
        return Fail(FXLOC, ZuCode::InternalFailure, "Failed to get hostname for client [this client]");
    ZULOG(6, "Pushing NFS client: [%s]", m_in.ownHostName.c_str());
    request.shareInfo.nfsClients.push_back(m_in.ownHostName);
    ZULOG(3, "QuorixSharePropsReq: [%s]", request.Serialize().c_str());
    if (m_in.ferrantHostName.empty()) return Fail(FXLOC, ZuCode::InternalFailure, "Failed to get mangled FR hostname");
    // Kept in m_shareClient because DeleteQuorixNetworkShare needs the same client later to remove
    // the share.
    m_shareClient = std::make_unique<Quorix::QuorixConfigClient>(m_in.ferrantHostName, m_in.jobId, nullptr, 0);
    if (CZuError err = m_shareClient->StartQuorixServer())
        return err.Push(FXLOC, "Failed to start Tarnwell Quorix Server");
    App::SetQUORIXSharePropsResp reply;
    CZuError err = m_shareClient->CreateQuorixNetworkShare(request, reply);
    // The share id is kept whenever the reply carries one, even alongside an error, so that
    // Teardown can still delete a share that was created. m_shareCreated is what Teardown checks.
    if (reply.shareId != 0) {
        m_shareId = reply.shareId;
        ZULOG_NORMAL("Created Quorix network share with share id : [%u]", m_shareId);
        m_shareCreated = true;
    }
    return err.Push(FXLOC);
}

// The mount point is resultsDir/MongoDbQuorixMount/share<id>, so m_shareId must already be set:
// share id 7 gives .../MongoDbQuorixMount/share7. The directory is created with mode 0700, for the
// owner only.
CZuError MongoDbGranularStaging::GetQuorixMountDir() {
    if (m_in.resultsDir.empty()) return Fail(FXLOC, ZuCode::RemoteFailure, "Failed to get mount path directory");
    m_mountDir =
        FXPath::Join(FXPath::Join(m_in.resultsDir, "MongoDbQuorixMount"), FXString::Format("share%u", m_shareId));
    ZULOG_NORMAL("Creating Quorix mount directory: [%s]", m_mountDir.c_str());
    if (CZuError err = CZuDirectory::Create(m_mountDir, 0700))
        return err.Push(FXLOC,
                        FXString::Format("Failed to create Quorix mount directory [%s]", m_mountDir.c_str()).c_str());
    return {};
}

CZuError MongoDbGranularStaging::MountQuorixShare(MongoDbUtil& util) {
    // The NFS source is the share name at the data mover's root, e.g. "mover:/share1234".
    const std::string source = FXString::Format("%s:/%s", m_in.ferrantHostName.c_str(), m_shareName.c_str());
    // Both values go to the shell single-quoted: a host name or a results
    // directory with a quote or `$(` in it must stay one argument.
    const std::string command = "mount -t nfs " + FXString::ShellQuote(source) + " " +
                                FXString::ShellQuote(m_mountDir) + " -o nolock,noatime,bg";
    ZULOG_NORMAL("Mount Command: [%s]", command.c_str());
    std::string output, error;
    const int rc = util.ExecCmd(command, output, error, false);
    ZULOG_NORMAL("Mount command return code: [%d], output: [%s], error: [%s]", rc, output.c_str(), error.c_str());
    if (rc != 0) {
        return Fail(FXLOC, ZuCode::InternalFailure, "Mount command failed, returning error");
    }
    // Set only on success; DeleteQuorixNetworkShare unmounts only when this is set.
    m_mounted = true;
    return {};
}

// Reads the backup's shard view up to toTime, restricted to the snapshot job, and turns every
// record into a MongoRepSetInfo_t appended to m_replicaSets.
CZuError MongoDbGranularStaging::BrowseShardViewFromIndex() {
    CIndexBrowseRequest request;
    request.marlexId = m_in.marlexId;
    request.appId = m_in.appId;
    request.viewName = App::kShardViewName;
    request.toTime = m_in.toTime;
    request.jobFilter = m_in.chain.snapshot.jobId;
    std::vector<CIndexBrowseItem> items;
    if (CZuError err = CIndexBrowseClient::Browse(request, items))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::RemoteFailure, "browse request failed: %s",
                                       err.AsString().c_str());
    for (const CIndexBrowseItem& item : items) {
        App::MongoDBShardInfo shard;
        // Any record with another tag, or one that Unserialize rejects, ends the whole browse with
        // MissingElement, so no partial list of sets is used.
        if (item.record.GetTag() != App::MongoDBShardInfo::kTag || shard.Unserialize(item.record))
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::MissingElement,
                                           "mongoDBShardInfo not set in browse response");
        MongoRepSetInfo_t rs;
        rs.replicaSetName = shard.replicaSetName;
        rs.secondaryDataPath = shard.secondaryDataPath;
        rs.secondaryHost = shard.secondaryHost;
        rs.secondaryPort = uint32_t(shard.secondaryPort);
        rs.nodeClientId = int32_t(shard.nodeClientId);
        rs.configServer = shard.configServer != 0;
        rs.oplogDumpStagingLocation = shard.oplogDumpStagingDir;
        rs.mountPathRecord = shard.mountPathMap;
        ZULOG_NORMAL("ShardInfo: name:[%s], datapath: [%s], mongo hostname: [%s], port: [%u], source client: [%d], "
                     "oplog dump staging location: [%s]",
                     rs.replicaSetName.c_str(), rs.secondaryDataPath.c_str(), rs.secondaryHost.c_str(),
                     rs.secondaryPort, rs.nodeClientId, rs.oplogDumpStagingLocation.c_str());
        m_replicaSets.push_back(rs);
    }
    // An empty view is only logged; StartStagingInstance then has no sets to start.
    if (m_replicaSets.empty()) ZULOG_NORMAL("No data in browse response");
    return {};
}

CZuError MongoDbGranularStaging::StartStagingInstance(std::shared_ptr<MongoDbUtil> util) {
    ZULOG(3, "Starting %s", kStaging);
    // For a sharded backup the order puts the config-server set first, which is why the front
    // record becomes m_configRecord below.
    StagingOrder order = OrderStagingReplicaSets(m_replicaSets);
    m_stagingList = order.list;
    m_sharded = order.sharded;
    std::string metadata;
    for (MongoRepSetInfo_t& rs : m_stagingList) {
        unsigned port = 0;
        if (CZuError err = util->GetUnUsedPort(kLocalHost, port))
            return err.Push(
                FXLOC,
                FXString::Format("Failed to get unused port for repset: [%s]", rs.replicaSetName.c_str()).c_str());
        rs.secondaryPort = port;
    }
    // Built only after every port is assigned, because it is made from m_stagingList, whose
    // secondaryPort values were just overwritten with the free staging ports.
    metadata = StagingMetadata(m_stagingList);
    if (m_sharded) m_configRecord = m_stagingList.front();
    ZULOG(6, "meta string: [%s]", metadata.c_str());
    if (util->InitializeForRestore(m_in.jobId, m_in.destInstanceId, false, "", "", true) != 0)
        return Fail(FXLOC, ZuCode::InternalFailure, "Failed to initialize mongodbutil for the staging instance");
    // Both starting and replaying run without authentication. m_serversStarted is set between the
    // two steps, so a caller can tell a failed replay on running servers from a failure to start
    // them.
    CZuError err = util->RunMethodWithoutAuth([&]() -> CZuError {
        if (CZuError e = StartMongoServers(*util, metadata))
            return e.Push(FXLOC, "Failed to start mongod/mongos servers");
        m_serversStarted = true;
        if (CZuError e = ReplayDumpsOnStagingInstance(*util, metadata))
            return e.Push(FXLOC, "Failed to apply oplog dumps on staging instance");
        return {};
    });
    if (err) return err.Push(FXLOC, "Failed to start staging instance");
    ZULOG_NORMAL("%s started", kStaging);
    return {};
}

CZuError MongoDbGranularStaging::StartMongoServers(MongoDbUtil& util, const std::string& metadata) {
    for (const MongoRepSetInfo_t& rs : m_stagingList) {
        std::string dbPath;
        if (CZuError err = FindDbPathForRepset(rs, dbPath))
            return err.Push(
                FXLOC, FXString::Format("Failed to find db path for repset [%s]", rs.replicaSetName.c_str()).c_str());
        ZULOG_NORMAL("Proceeding with [%s] as the db path", dbPath.c_str());
        MongoDbConfFileContents_t contents;
        contents.repSetName = rs.replicaSetName;
        contents.dbPath = dbPath;
        contents.port = rs.secondaryPort;
        contents.metadata = metadata;
        // The shard view knows each set's role even when the backed-up
        // server left no configuration file saying it; without the role the
        // staging config server keeps the live shards in config.shards and
        // the staging router reads the live cluster instead of the backup.
        if (m_sharded) {
            contents.isConfigSvr = rs.configServer;
            contents.isShardSvr = !rs.configServer;
        }
        ZULOG_NORMAL("Starting repset [%s] with dbpath: [%s], bindIp: [%s], port: [%d], metadata: [%s]",
                     rs.replicaSetName.c_str(), dbPath.c_str(), "", int(rs.secondaryPort), metadata.c_str());
        // Recorded before the start: a server that came up half way is stopped too.
        m_startedPorts.push_back(rs.secondaryPort);
        if (CZuError err = util.InitializeRepSet(contents))
            return err.Push(
                FXLOC, FXString::Format(
                           "Failed to start repset [%s] with dbpath: [%s], bindIp: [%s], port: [%d], metadata: [%s]",
                           rs.replicaSetName.c_str(), dbPath.c_str(), "", int(rs.secondaryPort), metadata.c_str())
                           .c_str());
        // m_lastHost and m_lastPort end on the last server started: the router when sharded,
        // otherwise the last set in the list.
        m_lastHost = kLocalHost;
        m_lastPort = rs.secondaryPort;
        m_stagingMap[rs.replicaSetName] = FXString::Format("%s%s%u", kLocalHost, ":", rs.secondaryPort);
    }
    // The router is given the config-server set's name and that set's single staging member as its
    // config servers.
    if (m_sharded) {
        ZULOG_NORMAL("Start Mongos server");
        unsigned port = 0;
        if (CZuError err = util.GetUnUsedPort(kLocalHost, port))
            return err.Push(FXLOC, "Failed to find unused port for mongos");
        std::string name = m_configRecord.replicaSetName;
        std::string hosts = FXString::Format("127.0.0.1:%d", int(m_configRecord.secondaryPort));
        // Recorded before the start for the same reason as m_startedPorts, so Teardown stops a
        // router that came up only part way.
        m_routerPort = port;
        if (CZuError err = util.StartMongoServer(name, hosts, port, kLocalHost, 0, true))
            return err.Push(FXLOC, "Failed to start mongos server");
        m_lastHost = kLocalHost;
        m_lastPort = port;
        // The router is mapped under the shared mongos marker name rather than under a replica set
        // name.
        m_stagingMap[App::kMongosReplicaSetName] = FXString::Format("%s:%u", kLocalHost, port);
    }
    return {};
}

// Looks for the set's data path inside the mount, under the set's folder. If it is absent,
// FindDataPathLink says whether the backed-up path was a symlink, and the link's target is tried
// inside the mount instead. Fails when neither exists, naming the last path tried.
CZuError MongoDbGranularStaging::FindDbPathForRepset(const MongoRepSetInfo_t& record, std::string& path) {
    path = SharePathFor(m_mountDir, record.replicaSetName, ConvertToQuorixStylePath(record.secondaryDataPath));
    ZULOG(3, "Checking if dbpath [%s] exists", path.c_str());
    if (FXFile::Exists(path)) return {};
    ZULOG_ERROR("Db path [%s] does not exist. Error [%s]", path.c_str(), "not found");
    ZULOG_NORMAL("Checking if dbpath is a symlink");
    bool isLink = false;
    std::string target;
    if (CZuError err = FindDataPathLink(record.mountPathRecord, record.secondaryDataPath, isLink, target))
        return err.Push(
            FXLOC,
            FXString::Format("Failed to check if db path [%s] is a symlink", record.secondaryDataPath.c_str()).c_str());
    if (isLink && !target.empty()) {
        path = SharePathFor(m_mountDir, record.replicaSetName, ConvertToQuorixStylePath(target));
        if (FXFile::Exists(path)) return {};
    }
    return Fail(FXLOC, ZuCode::InternalFailure,
                FXString::Format("Db path [%s] does not exist or cannot be accessed", path.c_str()));
}

// For each staging set, finds the chain plan with the same replica set name. Its dumps are
// replayed from the chain folder onto the running server, bounded by the plan's after and before
// points, and the number of chosen dumps is passed along.
CZuError MongoDbGranularStaging::ReplayDumpsOnStagingInstance(MongoDbUtil& util, const std::string& metadata) {
    ZULOG_NORMAL("Applying oplogs on the cluster");
    for (const MongoRepSetInfo_t& rs : m_stagingList) {
        auto set = std::find_if(m_in.chain.sets.begin(), m_in.chain.sets.end(),
                                [&](const ChainSetPlan& s) { return s.replicaSet == rs.replicaSetName; });
        // A set with no plan or no dumps stays at its snapshot state; this is not an error.
        if (set == m_in.chain.sets.end() || set->dumps.empty()) {
            ZULOG_NORMAL("No oplog dumps to apply for replica set [%s]", rs.replicaSetName.c_str());
            continue;
        }
        // The share presents the chosen dumps in chain order under this folder.
        const std::string dir = FXPath::Join(
            FXPath::Join(FXPath::Join(FXPath::Join(m_mountDir, rs.replicaSetName), "~Incremental~"), "LogFiles"),
            "chain");
        MongoDbConfFileContents_t contents;
        contents.repSetName = rs.replicaSetName;
        contents.dbPath = SharePathFor(m_mountDir, rs.replicaSetName, rs.secondaryDataPath);
        contents.port = rs.secondaryPort;
        contents.metadata = metadata;
        ZULOG_NORMAL("Applying oplog dumps on repset [%s] from [%s] before [%s]", rs.replicaSetName.c_str(),
                     dir.c_str(), set->before.ToString().c_str());
        if (CZuError err = util.ReplayOplogDumps(contents, set->after, set->before, dir, set->dumps.size()))
            return err.Push(FXLOC, "Failed to apply oplog dumps");
    }
    return {};
}

void MongoDbGranularStaging::Teardown(MongoDbUtil& util, bool& shareKept) {
    // Set to true below only when a share was created and is left in place.
    shareKept = false;
    // Stays true when nothing was started, so a share created before any server came up is still
    // deleted.
    bool allDown = true;
    std::string stillRunning;
    if (!m_startedPorts.empty() || m_routerPort != 0) {
        ZULOG_NORMAL("Shutting down %s", kStaging);
        std::vector<unsigned> ports;
        // The router is stopped first, then the servers in the order they were started.
        if (m_routerPort != 0) ports.push_back(m_routerPort);
        ports.insert(ports.end(), m_startedPorts.begin(), m_startedPorts.end());
        // The staging servers run without access control or TLS: the
        // destination's credentials would be refused by them, and a refused
        // probe reads as a server that is already down.
        util.RunMethodWithoutAuth([&]() -> CZuError {
            for (unsigned port : ports) {
                if (util.ShutdownMongodServer(kLocalHost, port, true) != 0) {
                    ZULOG_ERROR("Failed to shutdown mongodb server at host: [%s], port: [%u]", kLocalHost, port);
                    allDown = false;
                    stillRunning += FXString::Format("%s%s:%u", stillRunning.empty() ? "" : ", ", kLocalHost, port);
                }
            }
            return {};
        });
    }
    // With no share created, stopping the servers was all there was to undo.
    if (!m_shareCreated) return;
    if (!allDown) {
        ZULOG_NORMAL("Not deleting Quorix share as all mongodb servers are not shutdown");
        shareKept = true;
        // The operator has to stop these by hand before the share can go.
        EvEvent::InfoEvent(FXString::Format("The %s could not be stopped (still running: %s); its share [%s] stays "
                                            "mounted at [%s] and is not deleted",
                                            kStaging, stillRunning.c_str(), m_shareName.c_str(), m_mountDir.c_str()));
        return;
    }
    // A failed delete is reported through an event and shareKept instead of an error, since
    // Teardown never fails.
    if (CZuError err = DeleteQuorixNetworkShare()) {
        ZULOG_ERROR("Failed to delete Quorix share [%s], Error: [%s]", m_shareName.c_str(), err.AsString().c_str());
        shareKept = true;
        EvEvent::InfoEvent(FXString::Format("The share [%s] of the %s was not deleted: %s", m_shareName.c_str(),
                                            kStaging, err.GetMessage().c_str()));
    }
}

// Unmounts the share if this object mounted it, removes the mount directory, then asks the data
// mover to delete the share. A zero share id means no share was created, so there is nothing to
// remove.
CZuError MongoDbGranularStaging::DeleteQuorixNetworkShare() {
    if (m_shareId == 0) return {};
    if (!m_mountDir.empty()) {
        if (m_mounted) {
            // A server that acknowledged its shutdown lets go of its files
            // only as its process exits: a busy mount is tried again briefly.
            int rc = ::umount(m_mountDir.c_str());
            // Retries only on EBUSY, up to 50 more times at 200 ms each (about ten seconds); any
            // other errno stops the retries at once.
            for (int i = 0; rc != 0 && errno == EBUSY && i < 50; ++i) {
                ::usleep(200 * 1000);
                rc = ::umount(m_mountDir.c_str());
            }
            if (rc != 0) {
                // errno is copied before logging, which could change it.
                const int e = errno;
                ZULOG_ERROR("Failed to unmount [%s]", m_mountDir.c_str());
                ZULOG_ERROR("umount rc = [%d], errno = [%d], Error: [%s]", -1, e, strerror(e));
            } else {
                ZULOG_NORMAL("Unmounted [%s]", m_mountDir.c_str());
                m_mounted = false;
            }
        }
        // The mount directory is removed only once nothing is mounted on it.
        if (!m_mounted && !CZuDirectory::RemoveEmpty(m_mountDir))
            ZULOG_NORMAL("Successfully deleted mount directory [%s]", m_mountDir.c_str());
    }
    // m_shareClient exists only after CreateQuorixNetworkShare has run.
    if (!m_shareClient)
        return Fail(FXLOC, ZuCode::InternalFailure, "Cannot delete Quorix share. Quorix client is not initialized");
    if (CZuError err = m_shareClient->DeleteQuorixNetworkShare(m_shareId))
        return err.Push(FXLOC, "Failed to delete Quorix share");
    ZULOG_NORMAL("Successfully deleted Quorix share [%u]", m_shareId);
    // Cleared so a later Teardown returns early instead of deleting the share again.
    m_shareCreated = false;
    return {};
}

} // namespace MongoDbKax
