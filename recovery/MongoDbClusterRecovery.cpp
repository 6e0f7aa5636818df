/*
 * Restores MongoDB replica sets on destination hosts by launching a recovery utility remotely: one
 * launch per destination member, or, when applying logs, one per replica set. PlanLaunches turns
 * the member list into argument lines and shares two strings built from all members, the host list
 * from BuildMetadata and the set-name map from BuildReplicaSetNameMap. RecoverReplicationSets
 * checks every member's client first, then runs the launches one at a time in entry order and
 * waits for each SUCCESS reply before starting the next. HasRecoveryFailed separately checks that
 * each server accepts a connection.
 */
#include "recovery/MongoDbClusterRecovery.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "access/MongoDbUtil.h"
#include "host/Entities.h"
#include "host/Files.h"
#include "host/LogWriter.h"
#include "host/NameValueMessage.h"
#include "host/Network.h"
#include "host/PlatformInfo.h"

namespace MongoDbKax {

namespace {

constexpr const char* kUtilityProgram = "VADeverOREzuz";
// Seconds allowed for Attach_RemoteCommand to start the utility; waiting for its reply is timed
// separately.
constexpr int kAttachSeconds = 120;
// Three hours to wait for a launch's status reply, unless the agent setting read by
// StatusTimeoutSeconds overrides it.
constexpr int kDefaultStatusSeconds = 10800;

// Inside double quotes of a utility command line, \" and \\ stand for " and \.
std::string Escaped(const std::string& value) {
    // Example: the value a"b becomes a\"b, so a quote inside the value can't end the quoted
    // argument early.
    std::string out;
    for (char c : value) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// Example: host h1 on port 27017 gives "h1:27017".
std::string HostPort(const App::MongoDBDestShard& e) { return e.destMongoHost + ":" + std::to_string(e.destPort); }

std::string TrimSemicolons(std::string text) {
    // Example: ";;a;b;" gives "a;b", and a string of only semicolons gives an empty string.
    const size_t first = text.find_first_not_of(';');
    if (first == std::string::npos) return {};
    const size_t last = text.find_last_not_of(';');
    return text.substr(first, last - first + 1);
}

} // namespace

std::string MongoDbClusterRecovery::BuildMetadata(const std::vector<App::MongoDBDestShard>& entries) {
    // Keyed by replica set name in descending order; each list holds that set's host:port pairs,
    // comma-separated, in entry order.
    std::map<std::string, std::string, std::greater<std::string>> members;
    for (const App::MongoDBDestShard& e : entries) {
        std::string& list = members[e.DestReplicaSetName()];
        list += (list.empty() ? "" : ",") + HostPort(e);
    }
    // Empty input gives an empty string, since the loop above has added nothing.
    if (entries.empty()) return {};
    // The first entry's set leads and the rest follow in descending name order. Example: entries
    // rsB h1:1, rsA h2:2, rsB h3:3 give "rsB/h1:1,h3:3;rsA/h2:2".
    const std::string& first = entries.front().DestReplicaSetName();
    std::string meta = first + "/" + members[first];
    for (const auto& [name, list] : members)
        if (name != first) meta += ";" + name + "/" + list;
    meta = TrimSemicolons(meta);
    ZULOG(2, "Replica sets hosts list [%s]", meta.c_str());
    return meta;
}

std::string MongoDbClusterRecovery::BuildReplicaSetNameMap(const std::vector<App::MongoDBDestShard>& entries) {
    std::map<std::string, std::string, std::greater<std::string>> sources;
    // When a set has entries with several shard names, the last entry's name wins. Example: rsB
    // from s2 and rsA from s1 give "rsB#s2;rsA#s1" once the trailing semicolon is trimmed.
    for (const App::MongoDBDestShard& e : entries) sources[e.DestReplicaSetName()] = e.shardName;
    std::string map;
    for (const auto& [dest, source] : sources) map += dest + "#" + source + ";";
    map = TrimSemicolons(map);
    ZULOG(2, "Replica sets nsmes on source,dest clusters  [%s]", map.c_str());
    return map;
}

std::vector<MongoDbRecoveryLaunch_t>
MongoDbClusterRecovery::PlanLaunches(const std::vector<App::MongoDBDestShard>& entries, int64_t jobId,
                                     uint64_t destInstanceId, bool applyLogs, const MongoDbRecoveryInputs_t& inputs) {
    const std::string meta = BuildMetadata(entries);
    const std::string repMap = BuildReplicaSetNameMap(entries);
    std::set<std::string> started;
    std::vector<MongoDbRecoveryLaunch_t> launches;
    for (size_t i = 0; i < entries.size(); ++i) {
        const App::MongoDBDestShard& e = entries[i];
        const std::string& rs = e.DestReplicaSetName();
        // True only for the first entry of each replica set in entry order; that member leads its
        // set.
        const bool first = started.insert(rs).second;
        std::string args;
        if (applyLogs) {
            // Logs are applied through one member per set, so the later members get no launch at
            // all.
            if (!first) {
                ZULOG_NORMAL("Skip applying logs on secondary host [%s:%d] for replica set [%s]",
                             e.destMongoHost.c_str(), int(e.destPort), rs.c_str());
                continue;
            }
            ZULOG_NORMAL("Applying logs on  primary host [%s:%d] for replica set [%s]", e.destMongoHost.c_str(),
                         int(e.destPort), rs.c_str());
            const auto replay = inputs.replay.find(e.shardName);
            // A shard with no replay entry starts from a default OplogPoint with zero dumps.
            const OplogPoint after = replay == inputs.replay.end() ? OplogPoint{} : replay->second.first;
            const size_t dumps = replay == inputs.replay.end() ? 0 : replay->second.second;
            args = FXString::Format(
                "-runrecovery -applyLogs -rstJobId %lld -instid %lu -pit %s -oplogfrom %s -dumpcount %lu "
                "-repsetname \"%s\" -dbpath \"%s\" -port %d -bindip \"%s\" -repMap \"%s\"",
                (long long)jobId, (unsigned long)destInstanceId, inputs.oplogLimit.ToString().c_str(),
                after.ToString().c_str(), (unsigned long)dumps, Escaped(rs).c_str(), Escaped(e.destDataDir).c_str(),
                int(e.destPort), Escaped(e.destMongoHost).c_str(), Escaped(repMap).c_str());
            if (!inputs.oplogStagingPath.empty())
                args += FXString::Format(" -oplogstagingloc \"%s\"", Escaped(inputs.oplogStagingPath).c_str());
        } else {
            // Every member gets a launch on this path. Example: entries rsA m1, rsA m2, rsB m3
            // give m1 -startRepSet, m2 -startServer and m3 -startRepSet, while with applyLogs only
            // indices 0 and 2 launch.
            args = FXString::Format(
                "-runrecovery %s -rstJobId %lld -instid %lu -repsetname \"%s\" -dbpath \"%s\" -port %d -bindip "
                "\"%s\" -meta \"%s\" -repMap \"%s\"",
                first ? "-startRepSet" : "-startServer", (long long)jobId, (unsigned long)destInstanceId,
                Escaped(rs).c_str(), Escaped(e.destDataDir).c_str(), int(e.destPort), Escaped(e.destMongoHost).c_str(),
                Escaped(meta).c_str(), Escaped(repMap).c_str());
            const auto role = inputs.clusterRoles.find(e.shardName);
            // A member whose shard has no role entry gets no -clusterrole argument.
            if (role != inputs.clusterRoles.end()) args += " -clusterrole " + role->second;
        }
        // entryIndex points back into entries, so the caller must index the same vector it planned
        // from.
        launches.push_back({i, args});
    }
    return launches;
}

int MongoDbClusterRecovery::StatusTimeoutSeconds() {
    int64_t minutes = 0;
    // Only a positive setting counts; minutes are turned into seconds and capped at INT32_MAX.
    // Example: 30 gives 1800.
    if (TWPlatformInfo::getNumber(TWSettingSections::Agent, "nVADeverOREzuzTimeoutInMins", minutes) && minutes > 0) {
        ZULOG_NORMAL("Read VADeverOREzuz Timeout additional setting as [%u]", unsigned(minutes));
        return int(std::min<int64_t>(minutes * 60, INT32_MAX));
    }
    return kDefaultStatusSeconds;
}

CZuError MongoDbClusterRecovery::RecoverReplicationSets(int64_t jobId, uint64_t destInstanceId,
                                                        const std::vector<App::MongoDBDestShard>& entries,
                                                        bool applyLogs, const MongoDbRecoveryInputs_t& inputs) {
    // Every member's client is checked before the first launch, so a plan with
    // a bad entry starts nothing rather than half a cluster.
    for (const App::MongoDBDestShard& e : entries) {
        if (!e.targetClient) {
            ZULOG_ERROR("Invalid destination client chosen.\n");
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument, "Invalid clientEntity");
        }
        // A clientId of 0 is treated as a client that could not be resolved.
        if (e.targetClient->clientId == 0)
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed,
                                           "Could not find the client entity for restore node [%s] in repset [%s]",
                                           e.destMongoHost.c_str(), e.DestReplicaSetName().c_str());
    }
    // Read once, so every launch waits up to the same time.
    const int statusSeconds = StatusTimeoutSeconds();
    // Launches run strictly one after another, so a set's -startRepSet member finishes before the
    // members after it; a failure returns at once and leaves earlier launches as they are.
    for (const MongoDbRecoveryLaunch_t& launch : PlanLaunches(entries, jobId, destInstanceId, applyLogs, inputs)) {
        const App::MongoDBDestShard& e = entries[launch.entryIndex];
        ZULOG_NORMAL("Processing replica set [%s]", e.shardName.c_str());
        TWClient client;
        if (CZuError err = TWClient::ById(uint64_t(e.targetClient->clientId), client)) return err.Push(FXLOC);
        CTwRemoteCommandRequest request;
        request.programName = kUtilityProgram;
        request.argumentLine = launch.argumentLine;
        request.waitForReply = 1;
        ZULOG_NORMAL("Launch recovery process [%s] args [%s] on [%s]", kUtilityProgram, request.argumentLine.c_str(),
                     client.networkHostName.c_str());
        CTwNetwork network;
        bool timedOut = false;
        // Attaching has kAttachSeconds; the status can take far longer and is awaited separately
        // below.
        if (CZuError err = network.Attach_RemoteCommand(client.networkHostName, request, timedOut, kAttachSeconds)) {
            ZULOG_ERROR("Error while launching [%s] [%s]", kUtilityProgram, network.GetLastErrorText().c_str());
            return err.Push(FXLOC);
        }
        CNMessageBase reply;
        if (CZuError err = network.ReceiveXMLMessage(reply, timedOut, statusSeconds)) {
            // The connection is dropped on both paths before the reply is judged.
            network.Disconnect();
            return err.Push(FXLOC, "No recovery status from [%s] for replica set [%s]", client.networkHostName.c_str(),
                            e.shardName.c_str());
        }
        network.Disconnect();
        std::string name, value;
        if (!App::ReadNameValueMessage(reply, name, value))
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::RemoteFailure,
                                           "Failed to cast the response message from [%s]", kUtilityProgram);
        // Only the value is checked, and only the exact text SUCCESS passes.
        if (value != "SUCCESS") {
            ZULOG_ERROR("Failed to recover replication set [%s]", e.shardName.c_str());
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::ReplicaSetRecoveryFailed,
                                           "Failed to recover replication set [%s] (member %s:%d)", e.shardName.c_str(),
                                           e.destMongoHost.c_str(), int(e.destPort));
        }
        ZULOG_NORMAL("Finished recovering replication set [%s]", e.shardName.c_str());
    }
    return {};
}

CZuError MongoDbClusterRecovery::RecoverDestinationInstance(int restoreType, int64_t jobId, uint64_t destInstanceId,
                                                            const std::vector<App::MongoDBDestShard>& entries,
                                                            const MongoDbRecoveryInputs_t& inputs, bool applyLogs) {
    // Restore types other than these two launch nothing and return success.
    if (restoreType == kRestoreSharded)
        ZULOG_NORMAL("Restoring to Sharded Cluster Deployment ....");
    else if (restoreType == kRestoreReplicaSet)
        ZULOG_NORMAL("Restoring to Replica Set Deployment .... ");
    else
        return {};
    // Push adds this frame only when the recovery failed.
    return RecoverReplicationSets(jobId, destInstanceId, entries, applyLogs, inputs).Push(FXLOC);
}

// An error here means some server refused a connection; success means every listed server was
// reached, which is trivially true for an empty list.
CZuError MongoDbClusterRecovery::HasRecoveryFailed(const std::vector<App::MongoDBServer>& servers) {
    MongoDbUtil util;
    for (const App::MongoDBServer& s : servers) {
        ZULOG_NORMAL("Checking for connectivity on host [%s], port [%u] for repset [%s]", s.hostName.c_str(),
                     unsigned(s.port), s.replicaSetName.c_str());
        // The first unreachable server stops the check, so later servers are not tried.
        if (util.CheckMongoConnectivity(s.hostName, unsigned(s.port), false) != 0) {
            ZULOG_ERROR("Failed to connect to host [%s], port [%u] for repset [%s]", s.hostName.c_str(),
                        unsigned(s.port), s.replicaSetName.c_str());
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed,
                                           "Failed to connect to host [%s], port [%u] for repset [%s]",
                                           s.hostName.c_str(), unsigned(s.port), s.replicaSetName.c_str());
        }
        ZULOG_NORMAL("Successfully connected to host [%s], port [%u] for repset [%s]", s.hostName.c_str(),
                     unsigned(s.port), s.replicaSetName.c_str());
    }
    return {};
}

} // namespace MongoDbKax
