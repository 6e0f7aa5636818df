/*
 * DetachedCoordinator creates a backup job record, starts a job client and a control client on it,
 * and parses kaxrun-style arguments whose token carries the job id and the attempt. It then hands
 * both clients to the coordinator, and tests fill the coordinator's plan and task list directly.
 * NodeNamed, Done and PlanRecord build the node, completion message and plan record that the
 * coordinator's methods take. Each construction writes a new job to JobStore, so a state root must
 * already be in place, as the fixtures' TempStateRoot provides.
 */
#pragma once
// A snapshot backup coordinator bound to a job of a fresh state root,
// without a deployment (no initialize): its configuration and job clients
// are set as initialize sets them, and tests give it the plan and tasks they
// need.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/Entities.h"
#include "host/JobClient.h"
#include "platform/JobStore.h"
#include "snapbackup/MongoDBNodeInfo.h"
#include "snapbackup/MongoDbBackupCoordinator.h"
#include "tests/support/TempStateRoot.h"
#include "topology/MongoDBConfig.h"

namespace MongoDbKax::testing {

class DetachedCoordinator {
public:
    // The attempt becomes the token's third field, after the job id and 5. For job 12 and the
    // default attempt, the token is "12:5:1", which IsFirstAttemptOfBackupPhase treats as a first
    // attempt.
    explicit DetachedCoordinator(const std::string& attempt = "1") {
        TWPI_PlatformBase::InitProcess("snapcoord-test");
        JobRecord job;
        job.type = "backup";
        job.client = "cs";
        // Setup failures are reported through EXPECT, so construction goes on and the test
        // continues with whatever state was reached.
        EXPECT_FALSE(JobStore::CreateJob(job).IsError());
        jobId = job.id;
        jobClient = std::make_shared<TWBackupJobClient>();
        controlClient = std::make_shared<TWJobControlClient>();
        EXPECT_FALSE(jobClient->init("localhost", jobId).IsError());
        EXPECT_FALSE(controlClient->init(jobId).IsError());
        const std::string id = std::to_string(jobId);
        auto args = std::make_shared<CProgramArguments>(
            std::vector<std::string>{"kaxrun", "-j", id, "-token", id + ":5:" + attempt, "-t", "1"});
        EXPECT_FALSE(coordinator.getClientConfigObject()->parseArguments(*args).IsError());
        // Stands in for what initialize would store, without needing a deployment.
        coordinator.KeepJobClients(jobClient, controlClient);
    }

    // A task of node `node` protecting one secondary of `replicaSet`.
    DistributedKax::CTask& AddTask(const std::string& node, const std::string& replicaSet, int status = 1) {
        auto config = std::make_shared<App::MongoDBConfig>();
        App::MongoDBServer server;
        server.hostName = "127.0.10.9";
        server.port = 27017;
        server.replicaSetName = replicaSet;
        server.dbPath = "/data/" + replicaSet;
        config->serverList.push_back(server);
        DistributedKax::CTask task;
        // Ids follow position and start at 1: the third task added gets id 3. Tests rely on this
        // to predict the taskId that getTask returns.
        task.id = int64_t(coordinator.GetTaskList().size()) + 1;
        // The default status 1 is the one the tests treat as a new task. Other cases pass
        // DistributedKax::TaskStatus values.
        task.status = status;
        task.name = task.nodeName = node;
        task.payload = std::make_shared<MongoDBNodeInfo>(config);
        coordinator.GetTaskList().push_back(task);
        return coordinator.GetTaskList().back();
    }

    int64_t jobId = 0;
    std::shared_ptr<TWJobClient> jobClient;
    std::shared_ptr<TWJobControlClient> controlClient;
    MongoDbBackupCoordinator coordinator;
};

// The default client id 7 matters only where a test keys results by node id.
inline DistributedKax::CNode NodeNamed(const std::string& name, uint64_t id = 7) {
    DistributedKax::CNode node;
    node.clientName = name;
    node.clientId = id;
    return node;
}

// Tests pass the default status 1 as a successful completion; they pass another value, such as 3,
// to make the completion fail.
inline DistributedKax::CControllerDoneMessage Done(const DistributedKax::NameValueList& pairs, int status = 1) {
    DistributedKax::CControllerDoneMessage done;
    done.status = status;
    done.pairs = pairs;
    return done;
}

inline MongoRepSetInfo_t PlanRecord(const std::string& name, const std::string& host, uint32_t port) {
    MongoRepSetInfo_t r;
    r.replicaSetName = name;
    r.secondaryHost = host;
    r.secondaryPort = port;
    return r;
}

} // namespace MongoDbKax::testing
