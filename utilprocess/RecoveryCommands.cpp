// The recovery commands of the utility process: "-runprepareforrestore"
// stops this client's servers and empties their data directories before a
// restore; "-runrecovery" starts, initiates or replays one member after it.
#include <cstdlib>
#include <sstream>
#include <vector>

#include "access/MongoDbConnection.h"
#include "access/MongoDbUtil.h"
#include "host/Files.h"
#include "host/LogWriter.h"
#include "host/Platform.h"
#include "recovery/MongoDbConfFileContents.h"
#include "topology/MongoDBConfig.h"
#include "utilprocess/UtilityCommands.h"

namespace MongoDbKax::Utility {

namespace {

// Seconds given to ReplyDisconnect after each recovery reply.
constexpr int kDisconnectSeconds = 10;
// serverType of servers that get hasData = false, so their dbPath is never emptied before a
// restore.
constexpr int64_t kRouterServerType = 3;

// A missing argument reads as the empty string, so callers test empty() instead of a separate
// presence flag.
std::string Value(const CProgramArguments& args, const char* name) { return args.GetValueOrEmpty(name); }

} // namespace

// Only an empty value fails. The stream stops at the first non-digit, so "12x" gives 12, and text
// with no leading number still returns 0 with jobId 0.
int GetRstJobIdFromArg(const CProgramArguments& args, int64_t& jobId) {
    const std::string text = Value(args, "rstJobId");
    if (text.empty()) {
        ZULOG_ERROR("Invalid restore job id");
        return 1;
    }
    std::istringstream in(text);
    jobId = 0;
    // Resets jobId explicitly on a failed extraction, so the result does not depend on what the
    // stream left in it.
    if (!(in >> jobId)) jobId = 0;
    ZULOG_NORMAL("Use restore jobid [%s] [%lld]", text.c_str(), (long long)jobId);
    return 0;
}

int _RunRepSetRecovery(const CProgramArguments& args) {
    const std::string instText = Value(args, "instid");
    uint64_t instanceId = 0;
    if (!instText.empty()) {
        // strtoull turns non-numeric text into 0, which the check below rejects the same way as a
        // missing "instid".
        instanceId = std::strtoull(instText.c_str(), nullptr, 10);
        ZULOG_NORMAL("Perform recovery for Mongo instance [%s] [%lu]", instText.c_str(), (unsigned long)instanceId);
    }
    MongoDbUtil util;
    if (instanceId == 0) {
        ZULOG_ERROR("Invalid destination instanceid");
        return 1;
    }
    int64_t jobId = 0;
    if (GetRstJobIdFromArg(args, jobId) != 0) {
        ZULOG_ERROR("Failed to get restore job id from program arguments");
        return 1;
    }
    if (util.InitializeForRestore(jobId, instanceId, false, "", "", false) != 0) {
        ZULOG_ERROR("Failed to initialize MongoDBUtil object");
        return 1;
    }

    MongoDbConfFileContents_t contents;
    // Copies one argument into a field of contents and logs it only when present. An absent
    // argument leaves the field empty.
    auto take = [&](const char* name, std::string& field, const char* logFormat) {
        field = Value(args, name);
        if (!field.empty()) ZULOG_NORMAL(logFormat, field.c_str());
    };
    take("dbpath", contents.dbPath, "Use mongod dbpath [%s]");
    take("repsetname", contents.repSetName, "Use mongod repsetname [%s]");
    take("bindip", contents.bindHost, "Use mongod bind_ip [%s]");
    const std::string portText = Value(args, "port");
    // The port is optional; when absent, contents.port keeps its initial value. "27017" is
    // accepted; "0", "70000" and "abc" (read as 0) fail. "27017x" is read as 27017.
    if (!portText.empty()) {
        const unsigned long port = std::strtoul(portText.c_str(), nullptr, 10);
        if (port == 0 || port > 65535) {
            ZULOG_ERROR("Invalid mongod port [%s]", portText.c_str());
            return 1;
        }
        contents.port = uint32_t(port);
        ZULOG_NORMAL("Use mongod port [%s] [%d]", portText.c_str(), int(contents.port));
    }
    take("meta", contents.metadata, "Use metadata [%s]");
    take("repMap", contents.repSetNameMap, "Use replica set names map [%s]");
    // The role the backup recorded; a configuration file in the snapshot
    // cannot take it away.
    const std::string role = Value(args, "clusterrole");
    // Only the exact texts "configsvr" and "shardsvr" set a role; any other value, or none, leaves
    // both flags false.
    contents.isConfigSvr = role == "configsvr";
    contents.isShardSvr = role == "shardsvr";
    if (!role.empty()) ZULOG_NORMAL("Use cluster role [%s]", role.c_str());

    // The three steps run in this fixed order whatever the order of the flags, and each runs only
    // when its flag is present. The first failing step returns 1, and the later steps are skipped.
    if (args.IsFlagPresent("startRepSet")) {
        ZULOG_NORMAL("Starting single-node replica set on the restored node ...");
        CZuError err = util.RunMethodWithoutAuth([&] { return util.InitializeRepSet(contents); });
        if (err) {
            ZULOG_ERROR("Failed to initiate the replication set. Error: [%s]", err.AsString().c_str());
            return 1;
        }
    }
    if (args.IsFlagPresent("startServer")) {
        ZULOG_NORMAL("Starting MongoDB server on the restored node ...");
        std::string confPath;
        CZuError err = util.RunMethodWithoutAuth([&] { return util.PrepareServerForRecovery(contents, confPath); });
        if (err) {
            ZULOG_ERROR("Failed to start the mongod server. Error: [%s]", err.AsString().c_str());
            return 1;
        }
    }
    if (args.IsFlagPresent("applyLogs")) {
        ZULOG_NORMAL("Replaying oplog dumps on the primary mongod .... ");
        // The stretch to replay is named exactly: a restore that reaches
        // here without it would replay an unknown amount of oplog.
        OplogPoint after, before;
        const std::string pit = Value(args, "pit"), from = Value(args, "oplogfrom"), count = Value(args, "dumpcount");
        // -pit must parse and be nonzero. -oplogfrom must parse but may be zero. -dumpcount must
        // be non-empty decimal digits only, so "3" passes while "-1", "3 " and "" are rejected.
        if (!OplogPoint::Parse(pit, before) || before.IsZero() || !OplogPoint::Parse(from, after) || count.empty() ||
            count.find_first_not_of("0123456789") != std::string::npos) {
            ZULOG_ERROR("Replay needs -pit, -oplogfrom and -dumpcount; got [%s] [%s] [%s]", pit.c_str(), from.c_str(),
                        count.c_str());
            return 1;
        }
        const size_t expected = size_t(std::strtoull(count.c_str(), nullptr, 10));
        ZULOG_NORMAL("Replaying the oplog after [%s] and before [%s] from [%s] dump(s)", after.ToString().c_str(),
                     before.ToString().c_str(), count.c_str());
        const std::string given = Value(args, "oplogstagingloc");
        ZULOG_NORMAL("Received oplogstagingloc as: [%s]", given.c_str());
        std::string location;
        // The given location may be empty; util turns it into the directory the replay reads from.
        if (CZuError err = util.GetLocationForRestoredOplogDumps(location, given)) {
            ZULOG_ERROR("Failed to get oplog dumps staging location. Error: [%s]", err.AsString().c_str());
            return 1;
        }
        CZuError err = util.RunMethodWithoutAuth(
            [&] { return util.ReplayOplogDumps(contents, after, before, location, expected); });
        if (err) {
            ZULOG_ERROR("Failed to replay the oplog dumps. Error: [%s]", err.AsString().c_str());
            return 1;
        }
    }
    return 0;
}

// Wraps _RunRepSetRecovery with the channel. Only SUCCESS or FAILED reaches the caller, and the
// details stay in the log.
int RunRecovery(int argc, const char* const* argv, const CProgramArguments& args) {
    CTwNetwork network;
    // With no channel there is no one to tell, so the process ends with status 1.
    if (CZuError err = AttachBack(network, argc, argv)) {
        ZULOG_ERROR("Failed to attach back to caller during repset recovery");
        std::exit(1);
    }
    const int result = _RunRepSetRecovery(args);
    if (CZuError err = SendReply(network, "STATUS", result == 0 ? "SUCCESS" : "FAILED")) {
        ZULOG_ERROR("Failed to send recovery status back to the caller");
        std::exit(1);
    }
    network.ReplyDisconnect(kDisconnectSeconds);
    return result;
}

// The steps run in this order: attach, receive the cluster config, delete this subclient's "osc"
// metadata, stop this client's servers, empty their data directories, reply. Errors returned
// before the reply leave the caller without a "Status" message.
CZuError RunPrepareServerForRestore(int argc, const char* const* argv, uint64_t instanceId, uint64_t appId,
                                    uint64_t mxId, int64_t clientId, bool inPlace) {
    std::string status = "SUCCESS";
    CTwNetwork network;
    if (CZuError err = AttachBack(network, argc, argv)) return err.Push(FXLOC);
    CNMessageBase received;
    bool timedOut = false;
    if (CZuError err = network.ReceiveXMLMessage(received, timedOut, -1)) return err.Push(FXLOC);
    auto config = std::make_unique<App::MongoDBConfig>();
    // The tag is checked first; Unserialize reports failure with a nonzero value, and it runs only
    // on a message with the expected tag.
    if (received.GetTag() != App::MongoDBConfig::kTag || config->Unserialize(received))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::RemoteFailure, "Failed to receive the cluster config message");

    const std::string clientName = TWPI_Focus::getFocusClientName();
    const std::string results = TWPI_CommClient::getJobResultsDirectory(clientName);
    if (results.empty())
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::RemoteFailure,
                                       "Failed to fetch job results directory for clientname [%s]", clientName.c_str());
    if (appId == 0 || mxId == 0)
        return FXErrorUtil::ErrorWin32(
            FXLOC, ZuCode::RemoteFailure,
            "Failed to fetch job results. Invalid subclientid:marlexid inputs for clientname [%s]", clientName.c_str());
    // Results directory, then mxId, appId and "osc". For mxId 5 and appId 7, the parts joined are
    // results, "5", "7", "osc".
    const std::string osc =
        FXPath::Join(FXPath::Join(FXPath::Join(results, std::to_string(mxId)), std::to_string(appId)), "osc");
    if (FXFile::Exists(osc)) {
        ZULOG(2, "Deleting path [%s]", osc.c_str());
        if (CZuError err = CZuDirectory::RemoveTree(osc))
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::RemoteFailure,
                                           "Failed to cleanup oplog staging metadata [%s]. err= [%s]", osc.c_str(),
                                           err.AsString().c_str());
        ZULOG_NORMAL("Cleaned up metadata directory [%s]", osc.c_str());
    }
    // This is checked after the metadata cleanup, so an empty server list still loses its "osc"
    // directory.
    if (config->serverList.empty())
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::EmptyServerList, "Received invalid cluster config message");

    // The list is copied before release() hands the config to util. config is empty after the next
    // line and must not be read.
    const std::vector<App::MongoDBServer> servers = config->serverList;
    MongoDbUtil util(config.release());
    if (util.InitializeForPrepareRestore(instanceId) != 0) {
        ZULOG_ERROR("Failed to initialize MongoDbUtil while preparing for restore");
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::RemoteFailure,
                                       "Failed to initialize MongoDbUtil while preparing for restore");
    }

    // A server with no clientEntity never counts as this client's.
    auto ours = [&](const App::MongoDBServer& server) {
        return server.clientEntity && server.clientEntity->clientId == clientId;
    };
    // Each server is stopped where it listens, as the saved configuration
    // names it: members often listen on their own address only, and a stop
    // sent elsewhere would be refused while they keep running on the data.
    std::vector<MongoDbUtil::ServerToStop> mine;
    for (const App::MongoDBServer& server : servers) {
        if (!ours(server)) continue;
        MongoDbUtil::ServerToStop stop;
        stop.host = server.hostName;
        stop.port = unsigned(server.port);
        stop.dbPath = server.dbPath;
        // Servers of the router type are still stopped, but their dbPath is never cleared.
        stop.hasData = server.serverType != kRouterServerType;
        ZULOG(3, "Running shutdown mongod on client [%d] [%s:%d] ....", int(clientId), server.hostName.c_str(),
              int(server.port));
        mine.push_back(stop);
    }
    // From here on, every failure goes into status and the function still replies and returns no
    // error.
    if (mine.empty()) {
        status = FXString::Format("Failed to shutdown mongod processes on client [%d]", int(clientId));
        ZULOG_ERROR("%s", status.c_str());
    } else if (CZuError err = util.StopServersForRestore(mine)) {
        // Nothing is deleted: one server still running may hold the data of all.
        status = FXString::Format("Failed to shutdown mongod process on client [%d]: %s", int(clientId),
                                  err.GetMessage().c_str());
        ZULOG_ERROR("%s", status.c_str());
    } else {
        ZULOG(2, "Shutdown mongod processes count [%d]", int(mine.size()));
        int removed = 0;
        bool removeFailed = false;
        // Deletion stops at the first failure. Directories emptied before it stay emptied.
        for (const MongoDbUtil::ServerToStop& server : mine) {
            if (!server.hasData) continue;
            ZULOG(3, "Removing existing data under data directory [%s] ....", server.dbPath.c_str());
            if (CZuError err = DeleteContentsOfDir(server.dbPath, !inPlace)) {
                status = FXString::Format("Failed to remove existing data on client [%d] under [%s] err [%s]",
                                          int(clientId), server.dbPath.c_str(), err.AsString().c_str());
                ZULOG_ERROR("%s", status.c_str());
                removeFailed = true;
                break;
            }
            ZULOG_NORMAL("Removed exisiting data under data directory [%s] on client [%d] [%s:%u]",
                         server.dbPath.c_str(), int(clientId), server.host.c_str(), server.port);
            ++removed;
        }
        // Covers the case where every matched server was a router: nothing is removed and the
        // reply reports failure. removeFailed keeps the more specific message already set by a
        // failed deletion.
        if (removed == 0 && !removeFailed) {
            status =
                FXString::Format("Failed to remove exisitig data from mongod processes on client [%d]", int(clientId));
            ZULOG_ERROR("%s", status.c_str());
        }
    }
    if (CZuError err = SendReply(network, "Status", status)) return err.Push(FXLOC);
    network.ReplyDisconnect(kDisconnectSeconds);
    return {};
}

CZuError RunPrepareForRestore(int argc, const char* const* argv, const CProgramArguments& args) {
    // A missing or non-numeric "clientid" becomes 0. The three ids also read as 0 when missing,
    // and appId or mxId of 0 fails after the config is received.
    const int64_t clientId = std::strtoll(Value(args, "clientid").c_str(), nullptr, 10);
    CZuError err =
        RunPrepareServerForRestore(argc, argv, UnsignedArgument(args, "instid"), UnsignedArgument(args, "appid"),
                                   UnsignedArgument(args, "mxid"), clientId, args.IsFlagPresent("inplace"));
    return err.Push(FXLOC);
}

} // namespace MongoDbKax::Utility
