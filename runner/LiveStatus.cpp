#include "runner/LiveStatus.h"

#include <cstdlib>

#include "access/MongoDbUtil.h"
#include "host/Entities.h"
#include "host/Files.h"
#include "host/JobManager.h"
#include "host/NameValueMessage.h"
#include "host/Network.h"
#include "platform/JobStore.h"
#include "topology/TopologyReport.h"

namespace LiveStatus {
namespace {

// How long a node may take to start the utility and attach back; a node
// that does not is reported as not answering rather than holding the status.
constexpr int kAttachSeconds = 60;

std::string Member(const App::MongoDBServer& s) { return s.hostName + ":" + std::to_string(s.port); }

} // namespace

CZuError MemberLocks(uint64_t instanceId, const std::string& masterClient, std::vector<MemberLock>& members) {
    members.clear();
    App::MongoDBConfig config;
    std::string why;
    if (MongoDbKax::TopologyReport::DiscoverInstance(instanceId, masterClient, config, why) != 0)
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::RemoteFailure, "the deployment could not be discovered: %s",
                                       why.c_str());
    // A connection of its own with the instance's credentials, so that a
    // member that requires authentication answers the lock question too.
    MongoDBInstance instance;
    if (CZuError err = MongoDBInstance::ById(instanceId, instance)) return err.Push(FXLOC);
    MongoDbKax::MongoDbUtil util;
    if (util.InitFromInstanceProp(instance) != 0)
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed, "Failed to read the instance's properties");
    for (const App::MongoDBServer& s : config.serverList) {
        if (s.serverType == App::MongoServerType::Router || s.memberState == App::MongoMemberState::Arbiter) continue;
        MemberLock m;
        m.replicaSet = s.replicaSetName;
        m.member = Member(s);
        if (s.clientEntity) m.client = s.clientEntity->clientName;
        const CZuError err = util.GetDBLockStatus(s.hostName, int(s.port), m.locked);
        m.answered = err.IsSuccess();
        if (!m.answered) {
            m.locked = false;
            m.error = err.GetMessage();
        }
        members.push_back(m);
    }
    return {};
}

CZuError LastSnapshotNodes(uint32_t marlexId, uint32_t appId, int64_t& jobId, std::vector<uint64_t>& clientIds) {
    jobId = 0;
    clientIds.clear();
    std::vector<JobRecord> jobs;
    if (CZuError err = JobStore::ListJobs(jobs)) return err.Push(FXLOC);
    const std::string app = std::to_string(marlexId) + ":" + std::to_string(appId);
    for (const JobRecord& job : jobs) { // newest first
        if (job.app != app) continue;
        std::string nodes;
        if (App::MiscOptions::getMiscOption(job.id, JM_MULTINDOE_PARTICIPATEDNODES, nodes) || nodes.empty()) continue;
        for (const std::string& part : FXString::SplitArguments(nodes, ",", 0)) {
            char* end = nullptr;
            const unsigned long long id = std::strtoull(part.c_str(), &end, 10);
            if (!part.empty() && end && *end == '\0' && id != 0) clientIds.push_back(id);
        }
        jobId = job.id;
        return {};
    }
    return {};
}

NodeCheck CheckNode(uint64_t clientId, uint32_t marlexId, uint32_t appId, const NodeCheckLimits& limits) {
    NodeCheck check;
    TWClient node;
    if (CZuError err = TWClient::ById(clientId, node)) {
        check.client = "client id " + std::to_string(clientId);
        check.error = err.GetMessage();
        return check;
    }
    check.client = node.name;
    check.host = node.networkHostName;
    CTwRemoteCommandRequest request;
    request.programName = "VADeverOREzuz";
    // Only numbers go on this line, so nothing needs quoting.
    request.argumentLine = "-runosccheck -a " + std::to_string(marlexId) + ":" + std::to_string(appId) + " -lognumth " +
                           std::to_string(limits.dumpCount) + " -spaceth " + std::to_string(limits.spacePercent);
    request.waitForReply = 1;
    CTwNetwork network;
    bool timedOut = false;
    if (CZuError err = network.Attach_RemoteCommand(node.networkHostName, request, timedOut, kAttachSeconds)) {
        check.error = timedOut ? "the node check did not start in time"
                               : "the node check could not start: " + network.GetLastErrorText();
        return check;
    }
    CNMessageBase reply;
    if (CZuError err = network.ReceiveXMLMessage(reply, timedOut, limits.replySeconds)) {
        network.Disconnect();
        check.error = timedOut
                          ? "no reply from the node check within " + std::to_string(limits.replySeconds) + " seconds"
                          : "the node check ended without a reply (the node's log tells why)";
        return check;
    }
    network.Disconnect();
    std::string name, value;
    if (!App::ReadNameValueMessage(reply, name, value) || name != "STATUS") {
        check.error = "the node check sent an unexpected reply";
        return check;
    }
    check.status = value;
    return check;
}

std::string DescribeNodeCheck(const NodeCheck& check) {
    if (check.status == "RUNBACKUP") return "due for an oplog backup";
    if (check.status == "PENDINGDUMPS") return "not due yet; oplog dumps are waiting";
    if (check.status == "DONOTRUNBACKUP") return "the node check failed (the node's log tells why)";
    if (!check.status.empty()) return "unknown answer [" + check.status + "]";
    return "no answer: " + check.error;
}

} // namespace LiveStatus
