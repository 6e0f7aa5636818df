// The granular coordinator's hand-out and outcome: tasks go to the one node
// in order, a fatal item failure stops the rest, "already exists" items make a
// partial success or a failure, a quit request ends the hand-out, and the log
// phase touches nothing.
#include <gtest/gtest.h>

#include "granular/MongoDbGranularRestoreCoordinator.h"

using namespace MongoDbKax;
using namespace DistributedKax;

namespace {

// Each test fills the coordinator's node and task lists directly, then calls getTask,
// OnTaskComplete with OnTaskChange, ControllerDone and OnComplete in the order a run would, and
// checks the hand-out and the phase status and detail that result.
class GranularCoordinatorTest : public ::testing::Test {
protected:
    // Three items for node "dest", as populateNodeAndTaskList leaves them.
    void AddTasks(int count) {
        // Node() returns the front of the node list, so the node is pushed before any task, and
        // each task's nodeName matches its clientName "dest".
        CNode node;
        node.clientName = "dest";
        node.state = NodeState::Running;
        coordinator.GetNodeList().push_back(node);
        for (int i = 1; i <= count; ++i) {
            // Each payload depends on its index: for i = 2 the item is "/rs0/sales/orders2", the
            // new name "orders2_restored" and the staging port 40002, which the hand-out test
            // reads back after the payload has gone through XML.
            auto info = std::make_shared<MongoDBGranularRestoreNodeInfo>();
            info->entity.isDatabase = 0;
            info->entity.srcCollectionItem = "/rs0/sales/orders" + std::to_string(i);
            info->entity.destCollectionName = "orders" + std::to_string(i) + "_restored";
            info->entity.stagingHost = "127.0.0.1";
            info->entity.stagingPort = 40000 + i;
            // Ids start at 1, so the tests can look up task i with GetTaskById(i).
            CTask task;
            task.id = i;
            task.nodeName = "dest";
            task.payload = info;
            coordinator.GetTaskList().push_back(task);
        }
    }
    CNode& Node() { return coordinator.GetNodeList().front(); }
    // Each call sends a fresh, empty request. An error with code NoMoreItems means the hand-out
    // has ended, while no error with an empty info means the node must wait.
    CZuError Ask(CTaskInfo& info) {
        CTaskRequest request;
        return coordinator.getTask(Node(), request, info);
    }
    // The task must exist, because its pointer is dereferenced unchecked. Completion is reported
    // before the change, and the change must ask for no further action.
    void Complete(int64_t id, int status) {
        CTask& task = *coordinator.GetTaskById(id);
        CTaskCompleteMessage done;
        done.status = status;
        ASSERT_FALSE(coordinator.OnTaskComplete(task, done));
        int action = 0;
        ASSERT_FALSE(coordinator.OnTaskChange(task, action));
        EXPECT_EQ(action, Action::None);
    }
    // The value is passed as text exactly as given, so an empty string is one of the cases the
    // outcome test checks.
    void ReportNonFatal(const std::string& value) {
        CControllerDoneMessage done;
        done.pairs.emplace_back("GranularRestoreNonFatalErrorCount", value);
        coordinator.ControllerDone(Node(), &done);
    }
    MongoDbGranularRestoreCoordinator coordinator;
};

TEST_F(GranularCoordinatorTest, TasksGoOutInOrderWithTheirItemAsPayload) {
    AddTasks(3);
    for (int i = 1; i <= 3; ++i) {
        CTaskInfo info;
        ASSERT_FALSE(Ask(info));
        ASSERT_EQ(info.taskId, i);
        App::MongoDBDestGranularEntity entity;
        ASSERT_FALSE(entity.UnserializeFromXml(info.payload));
        EXPECT_EQ(entity.srcCollectionItem, "/rs0/sales/orders" + std::to_string(i));
        EXPECT_EQ(entity.destCollectionName, "orders" + std::to_string(i) + "_restored");
        EXPECT_EQ(entity.stagingPort, 40000 + i);
        // The task is marked Running first, as a node that took it would leave it.
        coordinator.GetTaskById(i)->status = TaskStatus::Running;
        Complete(i, TaskStatus::Completed);
    }
    CTaskInfo info;
    // Once all three tasks have completed, asking again ends the hand-out, and the phase is
    // neither failed nor a partial success.
    EXPECT_EQ(Ask(info).GetErrorCode(), ZuCode::NoMoreItems);
    ASSERT_FALSE(coordinator.OnComplete());
    EXPECT_NE(coordinator.getPhaseStatus(), PhaseStatus::Failed);
    EXPECT_NE(coordinator.getPhaseStatus(), PhaseStatus::PartialSuccess);
}

TEST_F(GranularCoordinatorTest, AFatalFailureFailsTheOthersAndEndsTheHandOut) {
    AddTasks(3);
    CTaskInfo info;
    ASSERT_FALSE(Ask(info));
    coordinator.GetTaskById(1)->status = TaskStatus::Running;
    // Tasks 2 and 3 were never handed out, yet the failure of task 1 marks them Failed as well.
    Complete(1, TaskStatus::Failed);
    EXPECT_EQ(coordinator.GetTaskById(2)->status, TaskStatus::Failed);
    EXPECT_EQ(coordinator.GetTaskById(3)->status, TaskStatus::Failed);
    EXPECT_EQ(coordinator.getPhaseStatus(), PhaseStatus::Failed);
    EXPECT_EQ(Ask(info).GetErrorCode(), ZuCode::NoMoreItems);
    EXPECT_TRUE(info.IsEmpty());
    // Even a non-fatal count afterwards cannot turn the failure into a partial success.
    ReportNonFatal("1");
    ASSERT_FALSE(coordinator.OnComplete());
    EXPECT_EQ(coordinator.getPhaseStatus(), PhaseStatus::Failed);
}

// Task 1 is handed to "dest" but not completed, so the node's next ask gets no error and no task
// 2.
TEST_F(GranularCoordinatorTest, AHandedTaskMakesItsNodeWait) {
    AddTasks(2);
    CTask& first = *coordinator.GetTaskById(1);
    first.status = TaskStatus::Handed;
    first.handedTo.push_back("dest");
    CTaskInfo info;
    ASSERT_FALSE(Ask(info));
    EXPECT_TRUE(info.IsEmpty());
}

// With no tasks at all, the first ask already ends the hand-out and fails the phase.
TEST_F(GranularCoordinatorTest, NoTasksFailsThePhase) {
    AddTasks(0);
    CTaskInfo info;
    EXPECT_EQ(Ask(info).GetErrorCode(), ZuCode::NoMoreItems);
    EXPECT_EQ(coordinator.getPhaseStatus(), PhaseStatus::Failed);
}

struct OutcomeCase {
    std::vector<std::string> reports; // values of the controller's count
    int status;
    int detail;
};

class GranularOutcomeTest : public GranularCoordinatorTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(GranularOutcomeTest, ExistingItemsDecideTheOutcome) {
    AddTasks(3);
    // Every task is marked Completed up front, so only the reported counts decide the outcome.
    for (int i = 1; i <= 3; ++i) coordinator.GetTaskById(i)->status = TaskStatus::Completed;
    for (const std::string& value : GetParam().reports) ReportNonFatal(value);
    ASSERT_FALSE(coordinator.OnComplete());
    EXPECT_EQ(coordinator.getPhaseStatus(), GetParam().status);
    EXPECT_EQ(coordinator.getStatusDetail(), GetParam().detail);
}

// A single "2" gives a partial success with detail 2. The reports "1" then "2" give a failure with
// detail 2. An empty string or "0" leaves the status NotSet with detail 1.
INSTANTIATE_TEST_SUITE_P(Cases, GranularOutcomeTest,
                         ::testing::Values(OutcomeCase{{"2"}, PhaseStatus::PartialSuccess, 2},
                                           OutcomeCase{{"1", "2"}, PhaseStatus::Failed, 2},
                                           OutcomeCase{{""}, PhaseStatus::NotSet, 1},
                                           OutcomeCase{{"0"}, PhaseStatus::NotSet, 1}));

// Of ids 0 to 399, 64 are accepted. The probes pair ids on both sides of accepted edges, such as 3
// and 4, 54 and 55, 112 and 113, or 213 and 214, and -1 is refused as well.
TEST(GranularDataMoverTest, OnlyWindowsAndLinuxIdsAreAccepted) {
    int accepted = 0;
    for (int id = 0; id < 400; ++id) accepted += IsSupportedDataMoverOs(id) ? 1 : 0;
    EXPECT_EQ(accepted, 64);
    for (int id : {2, 3, 50, 54, 101, 112, 200, 213}) EXPECT_TRUE(IsSupportedDataMoverOs(id)) << id;
    for (int id : {0, 1, 4, 49, 55, 113, 199, 214, -1}) EXPECT_FALSE(IsSupportedDataMoverOs(id)) << id;
}

// The arguments start with a space, and the overwrite flag only ever comes after the destination
// instance id. A start acknowledgement message of type "Other" is refused with RemoteFailure.
TEST(GranularNodeArgumentsTest, NodeIsToldGranularDestinationAndOverwrite) {
    for (bool overwrite : {false, true}) {
        MongoDbGranularRestoreCoordinator coordinator;
        coordinator.SetOptionsForTest({}, 42, overwrite);
        std::string args;
        ASSERT_FALSE(coordinator.getCommandArgumentsForNode(CNode(), args));
        EXPECT_EQ(args, overwrite ? " -granular -destInstanceId 42 -unconditionalOverwrite"
                                  : " -granular -destInstanceId 42");
        CNMessageBase wrong("Other");
        EXPECT_EQ(coordinator.getNodeStartAcknowledgeMessage(CNode(), wrong).GetErrorCode(), ZuCode::RemoteFailure);
    }
}

// The "-log" flag makes initialize and OnComplete succeed for job 999, even though that job holds
// no options to read.
TEST(GranularLogPhaseTest, LogPhaseReadsNothingAndSucceeds) {
    MongoDbGranularRestoreCoordinator coordinator;
    // Job 999 has no options at all: reading them would fail.
    auto args = std::make_shared<CProgramArguments>(
        std::vector<std::string>{"coordinator", "-j", "999", "-a", "2:1", "-cn", "cs", "-log"});
    CZuError err = coordinator.initialize(coordinator.getClientConfigObject(), args, nullptr, nullptr);
    ASSERT_FALSE(err) << err.AsString();
    ASSERT_FALSE(coordinator.OnComplete());
    EXPECT_NE(coordinator.getPhaseStatus(), PhaseStatus::Failed);
}

// The staging map is keyed by replica set name. The item "/rs9/sales/orders" names rs9, which has
// no entry, and the dotted form "sales.orders" is refused as well.
TEST(GranularItemTest, AnItemOfAnUnknownReplicaSetIsRefused) {
    MongoDbGranularRestoreCoordinator coordinator;
    coordinator.SetStagingMapForTest({{"rs0", "127.0.0.1:40001"}});
    App::MongoDBDestGranularEntity entity;
    entity.srcCollectionItem = "/rs9/sales/orders";
    CZuError err = coordinator.SetHostAndPortInfoForTask(entity);
    EXPECT_EQ(err.GetErrorCode(), ZuCode::RemoteFailure);
    EXPECT_NE(err.AsString().find("Failed to get clone host and port for replica set [rs9]"), std::string::npos);
    entity.srcCollectionItem = "sales.orders";
    EXPECT_TRUE(coordinator.SetHostAndPortInfoForTask(entity).IsError());
}

} // namespace
