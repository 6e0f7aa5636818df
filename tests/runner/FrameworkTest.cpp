// The framework stand-in drives a test module (fixtures/TestModule.cpp)
// through kaxrun with real node processes; the module's coordinator records
// every call it gets as an event of the job, which these tests read back.
#include <gtest/gtest.h>

#include <algorithm>

#include "RunnerSupport.h"
#include "host/Entities.h"
#include "host/JobManager.h"

namespace {

// The coordinating client comes first, then the two node clients; each test here registers all
// three in a fresh state root.
const std::vector<std::string> kClients{"cs", "nodeA", "nodeB"};

// root.Use() must come first so the lookup reads this root's database and not another one's. A
// failed lookup is reported as a test failure, and the id of the unfilled client is still
// returned.
uint64_t ClientId(const TestStateRoot& root, const std::string& name) {
    root.Use();
    TWClient client;
    EXPECT_FALSE(TWClient::ByName(name, client).IsError());
    return client.id;
}

// Switches to root's state and reads job id back. On error the failure is reported with the error
// text and the record is returned anyway, so later field checks fail rather than stop the test.
JobRecord Job(const TestStateRoot& root, int64_t id) {
    root.Use();
    JobRecord job;
    CZuError err = JobStore::GetJob(id, job);
    EXPECT_FALSE(err.IsError()) << err.AsString();
    return job;
}

// The "tasks" scenario hands two tasks to each node. The job is job 1 because the root is fresh
// and this is its only run.
TEST(Framework, TwoNodesTakeTasksExchangeMessagesAndReportCompletionPairs) {
    TestStateRoot root(kClients);
    KaxrunResult r = root.RunTestPhase("backup", {"-scenario", "tasks"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Job 1 Completed"), std::string::npos) << r.out;

    // The coordinator's event texts for job 1, in the order they were recorded. That order is what
    // turns the IndexOf comparisons below into ordering checks.
    auto texts = root.InfoTexts(1);
    // Three addNode calls in initialize and one more in loadNodeConfiguration: two nodes.
    EXPECT_TRUE(HasText(texts, "initialize phase=backup job=1 client=cs log=0 lfjob="));
    EXPECT_TRUE(HasText(texts, "nodes 2"));
    for (const std::string node : {"nodeA", "nodeB"}) {
        SCOPED_TRACE(node);
        EXPECT_TRUE(HasText(texts, "started " + node + " StartupKey=" + node));
        // The first answer was "ask again later"; the node asked again and got its tasks.
        int wait = IndexOf(texts, "wait " + node);
        // The first task is task 1 for nodeA and task 3 for nodeB, which matches the slot
        // assignments checked below. Requiring it after the wait text shows that the node asked
        // again before it got work.
        int firstTask = IndexOf(texts, "task " + std::string(node == "nodeA" ? "1" : "3"));
        // The wait text must be found before the ordering check that follows means anything.
        EXPECT_GE(wait, 0);
        EXPECT_GT(firstTask, wait);
        // Both workers ran until told "no more" and the node completed with its pairs,
        // the message sent to it and the node-init pair included, repeated names kept.
        EXPECT_TRUE(HasText(texts, "done " + node + " status=1 Ping=ping " + node + ";Greeting=hello " + node +
                                       ";NodeFlag=value with blank;Tasks=2;Repeated=1;Repeated=2;StopTasks=0"));
    }
    // Each task went to the worker whose number matches its slot, workers numbered from 1.
    EXPECT_TRUE(HasText(texts, "task 1 node=nodeA status=5 worker=1;slot=1;echo=echo 1"));
    // Tasks 2 and 4 land on worker 2 of each node, so each node's two workers got exactly one task
    // apiece.
    EXPECT_TRUE(HasText(texts, "task 2 node=nodeA status=5 worker=2;slot=2;echo=echo 2"));
    EXPECT_TRUE(HasText(texts, "task 3 node=nodeB status=5 worker=1;slot=1;echo=echo 3"));
    EXPECT_TRUE(HasText(texts, "task 4 node=nodeB status=5 worker=2;slot=2;echo=echo 4"));
    // Only the presence of "idle" is checked, not where it falls.
    EXPECT_TRUE(HasText(texts, "idle"));
    // Guards the texts.back() call on the next line, which needs at least one element.
    ASSERT_FALSE(texts.empty());
    // The completion call is always the last thing the coordinator records, after every node's
    // done text.
    EXPECT_EQ(texts.back(), "complete phase=backup");

    // Job() switches to root again, so this read does not depend on an earlier Use().
    EXPECT_EQ(Job(root, 1).status, JobOutcome::Completed);
    std::string nodes;
    EXPECT_FALSE(App::MiscOptions::getMiscOption(1, JM_MULTINDOE_PARTICIPATEDNODES, nodes).IsError());
    // Expected: nodeA's id, a comma, then nodeB's id, in that order and with no trailing comma.
    // For example, ids 2 and 3 would give "2,3".
    EXPECT_EQ(nodes, std::to_string(ClientId(root, "nodeA")) + "," + std::to_string(ClientId(root, "nodeB")));
}

TEST(Framework, CoordinatorStopsNodesThatWouldWaitForever) {
    TestStateRoot root(kClients);
    KaxrunResult r = root.RunTestPhase("backup", {"-scenario", "stop"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto texts = root.InfoTexts(1);
    for (const std::string node : {"nodeA", "nodeB"}) {
        SCOPED_TRACE(node);
        // Stopped once, after its tasks; the stop-tasks message reached OnMessage.
        int stopping = IndexOf(texts, "stopping " + node);
        // Each node is stopped only after its last task: task 2 for nodeA, task 4 for nodeB.
        EXPECT_GT(stopping, IndexOf(texts, "task " + std::string(node == "nodeA" ? "2" : "4")));
        // Exactly one stop per node; stopping a node twice would fail this count.
        EXPECT_EQ(std::count(texts.begin(), texts.end(), "stopping " + node), 1);
        int done = IndexOf(texts, "done " + node + " status=1");
        EXPECT_GT(done, stopping);
        // In the "tasks" scenario the same field reads StopTasks=0. Here it reads 1, which shows
        // the stop message was counted in the node's completion pairs.
        EXPECT_NE(texts[size_t(done)].find("Tasks=2;Repeated=1;Repeated=2;StopTasks=1"), std::string::npos);
    }
}

TEST(Framework, CrashingNodeIsReportedThroughOnNodeChangeAndFailsTheJob) {
    TestStateRoot root(kClients);
    KaxrunResult r = root.RunTestPhase("backup", {"-scenario", "crash"});
    // A failed job ends the command with status 1. The error is a single line that names the node
    // and how it ended.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(LineCount(r.err), 1) << r.err;
    EXPECT_NE(r.err.find("job 1 failed: node [nodeB] ended without completing: killed by signal 6"), std::string::npos)
        << r.err;

    auto texts = root.InfoTexts(1);
    // startFailed=0 marks a node that started and then died. The startfail test below expects 1
    // instead.
    EXPECT_GE(IndexOf(texts, "nodechange nodeB startFailed=0 reason=killed by signal 6"), 0);
    EXPECT_GE(IndexOf(texts, "task 3 node=nodeB status=6"), 0); // the task it was running failed
    // The crashed node's completion is still reported, with no pairs, shown as "null".
    EXPECT_TRUE(HasText(texts, "done nodeB null"));
    EXPECT_GE(IndexOf(texts, "done nodeA status=1"), 0); // the other node is not disturbed
    // Even a failed job ends with the completion call last.
    EXPECT_EQ(texts.back(), "complete phase=backup");

    JobRecord job = Job(root, 1);
    EXPECT_EQ(job.status, JobOutcome::Failed);
    EXPECT_NE(job.reason.find("nodeB"), std::string::npos);
    std::string nodes;
    // After a failure the participating-nodes option is not stored at all, so reading it gives
    // NotFound rather than an empty value.
    EXPECT_EQ(App::MiscOptions::getMiscOption(1, JM_MULTINDOE_PARTICIPATEDNODES, nodes).GetErrorCode(),
              ZuCode::NotFound);
}

TEST(Framework, NodeThatCannotStartGetsPendingCauseAndQuitFlag) {
    TestStateRoot root(kClients);
    // In the "startfail" scenario the node program path names a program that does not exist in the
    // build directory.
    KaxrunResult r = root.RunTestPhase("backup", {"-scenario", "startfail"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("node [nodeB] failed to start"), std::string::npos) << r.err;

    auto texts = root.InfoTexts(1);
    EXPECT_GE(
        IndexOf(texts, "nodechange nodeB startFailed=1 reason=cannot run [" TEST_BUILD_DIR "/no-such-node-program]"),
        0);
    EXPECT_TRUE(HasText(texts, "done nodeB null"));
    // Exactly one pending cause is recorded for job 1, with the phase name and then the failed
    // node's name as its arguments.
    auto pending = root.Events(1, JobEventKind::Pending);
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].messageId, 0x07000114u);
    EXPECT_EQ(pending[0].arguments, (std::vector<std::string>{"backup", "nodeB"}));
    // A node that cannot start also sets the job's quit flag.
    EXPECT_TRUE(Job(root, 1).quit);
}

TEST(Framework, CoordinatorWhoseInitializeFailsStillGetsOnComplete) {
    TestStateRoot root(kClients);
    KaxrunResult r = root.RunTestPhase("backup", {"-scenario", "initfail"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("test initialize failure"), std::string::npos) << r.err;
    // Only two texts are recorded, initialize and complete: a failed initialize starts no nodes
    // and hands out no tasks.
    EXPECT_EQ(root.InfoTexts(1), (std::vector<std::string>{"initialize phase=backup job=1 client=cs log=0 lfjob=",
                                                           "complete phase=backup"}));
}

// One row of the parameterised test: the phase that starts the run, its extra arguments, and what
// must follow.
struct FollowUpCase {
    const char* name;
    const char* phase;
    std::vector<std::string> args;
    std::vector<std::string> phases; // the phases the job ran
    const char* lastInitialize;      // what the last phase's initialize saw
};

class FollowUpPhases : public testing::TestWithParam<FollowUpCase> {};

TEST_P(FollowUpPhases, RunnerRunsThePhasesThatFollow) {
    const FollowUpCase& c = GetParam();
    TestStateRoot root(kClients);
    // Each case needs a fresh root, so job 1 is the run under test.
    KaxrunResult r = root.RunTestPhase(c.phase, c.args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    root.Use();
    std::vector<JobPhaseRecord> phases;
    // The phases of job 1 in the order they ran; every one of them must have completed.
    ASSERT_FALSE(JobStore::ListPhases(1, phases).IsError());
    std::vector<std::string> names;
    for (const auto& p : phases) {
        names.push_back(p.phase);
        EXPECT_EQ(p.outcome, JobOutcome::Completed);
    }
    EXPECT_EQ(names, c.phases);
    std::string lastInitialize;
    for (const auto& text : root.InfoTexts(1))
        if (text.compare(0, 11, "initialize ") == 0) lastInitialize = text;
    EXPECT_EQ(lastInitialize, c.lastInitialize);
}

// The lambda turns each case's name into its test name.
INSTANTIATE_TEST_SUITE_P(Cases, FollowUpPhases,
                         testing::Values(FollowUpCase{"PostOpAfterBackupThatAskedForIt",
                                                      "backup",
                                                      {"-scenario", "postop"},
                                                      {"backup", "postop"},
                                                      "initialize phase=postop job=1 client=cs log=0 lfjob=7"},
                                         FollowUpCase{"LogPhaseAfterRestoreDataPhase",
                                                      "restore",
                                                      {},
                                                      {"restore", "restore"},
                                                      "initialize phase=restore job=1 client=cs log=1 lfjob="},
                                         FollowUpCase{"NoLogPhaseWhenDetailSaysNotNeeded",
                                                      "restore",
                                                      {"-scenario", "nolog"},
                                                      {"restore"},
                                                      "initialize phase=restore job=1 client=cs log=0 lfjob="}),
                         [](const testing::TestParamInfo<FollowUpCase>& info) { return info.param.name; });

} // namespace
