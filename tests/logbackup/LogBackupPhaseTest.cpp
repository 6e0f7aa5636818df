// The log backup's coordinator decisions, the node's collect files and map,
// and the worker's storing of dumps per replica set.
#include <gtest/gtest.h>

#include <algorithm>

#include "host/Indexing.h"
#include "host/JobClient.h"
#include "host/MediaStore.h"
#include "logbackup/BackupMongoItem.h"
#include "logbackup/CMongoDbLogBackup.h"
#include "logbackup/CMongoDbLogBackupController.h"
#include "logbackup/OplogStoreFormat.h"
#include "platform/IndexStore.h"
#include "platform/JobStore.h"
#include "platform/Settings.h"
#include "tests/logbackup/LogBackupSupport.h"
#include "tests/support/TempStateRoot.h"

namespace MongoDbKax::testing {
namespace {

using DistributedKax::CNode;
using DistributedKax::CTaskInfo;
using DistributedKax::CTaskRequest;

// Fixture for the coordinator: a real backup job in the state store, job and control clients bound
// to it, and a coordinator with no MongoDB side.
class LogCoordinatorTest : public StateRootTest {
protected:
    void SetUp() override {
        JobRecord record;
        record.type = "backup";
        record.client = "node1";
        ASSERT_FALSE(JobStore::CreateJob(record).IsError());
        job = record.id;
        jobClient = std::make_shared<TWBackupJobClient>();
        ASSERT_FALSE(jobClient->init("localhost", job).IsError());
        controlClient = std::make_shared<TWJobControlClient>();
        ASSERT_FALSE(controlClient->init(job).IsError());
        // Only the job clients matter here; without program arguments the
        // MongoDB side of initialize fails, which these tests do not reach.
        (void)coordinator.initialize(nullptr, nullptr, jobClient, controlClient);
        // Events written from now on go to this job, which the missing-dump test reads back.
        EvEvent::setJobId(job);
    }
    void TearDown() override { EvEvent::setJobId(0); }
    // Appends a running node and returns the element stored in the coordinator's list, so Start
    // and getTask act on the coordinator's copy and not on a local one.
    CNode& AddNode(const std::string& name, uint64_t id) {
        CNode node;
        node.clientName = name;
        node.clientId = id;
        node.state = DistributedKax::NodeState::Running;
        coordinator.GetNodeList().push_back(node);
        return coordinator.GetNodeList().back();
    }
    // A node's controller reporting `count` collect files, of these replica sets.
    CZuError Start(CNode& node, const char* count, const std::vector<std::string>& replicaSets = {},
                   CMongoDbLogBackup* to = nullptr) {
        // With a null count no CollectFileCount pair is sent, which is what a silent node looks
        // like. Replica sets are sent as "<1-based collect number>|<name>", for example "2|rs1"
        // for the second entry.
        DistributedKax::CControllerStartupMessage startup;
        if (count) startup.pairs.emplace_back("CollectFileCount", count);
        for (size_t i = 0; i < replicaSets.size(); ++i)
            startup.pairs.emplace_back(kCollectFileReplicaSet, std::to_string(i + 1) + "|" + replicaSets[i]);
        // to lets the rerun tests drive a second coordinator that shares the same job clients.
        return (to ? *to : coordinator).ControllerStarted(node, &startup);
    }
    int64_t job = 0;
    std::shared_ptr<TWJobClient> jobClient;
    std::shared_ptr<TWJobControlClient> controlClient;
    CMongoDbLogBackup coordinator;
};

// Task ids are numbered across nodes in start order. node1 with 3 files gets 1..3, and node2
// starts at 1+3=4 and gets 4..5.
TEST_F(LogCoordinatorTest, NumbersTasksPerNodeAndHandsThemOutInOrder) {
    CNode& a = AddNode("node1", 11);
    CNode& b = AddNode("node2", 12);
    ASSERT_FALSE(Start(a, "3").IsError());
    ASSERT_FALSE(Start(b, "2").IsError());
    auto& info = coordinator.GetConfig().collectInfoByClient;
    EXPECT_EQ(info[11].firstTaskId, 1);
    EXPECT_EQ(info[11].collectFileCount, 3);
    EXPECT_EQ(info[12].firstTaskId, 4);
    EXPECT_EQ(info[12].collectFileCount, 2);
    const auto pairs = coordinator.GetNodeMap().AllTasks();
    ASSERT_EQ(pairs.size(), 5u);
    // The fourth map pair is task 4 with the value "1", the value a task has before completing.
    EXPECT_EQ(pairs[3], std::make_pair(std::string("4"), std::string("1")));

    CTaskInfo task;
    ASSERT_FALSE(coordinator.getTask(b, CTaskRequest{}, task).IsError());
    EXPECT_EQ(task.taskId, 4);
    // The payload is "<collect number on that node>|<restart offset>". Task 4 is node2's first
    // collect file, and -1 is the offset of a fresh start.
    EXPECT_EQ(task.payload, "1|-1");

    // A completed task is marked in the map the cleanup reads.
    coordinator.GetTaskById(4)->status = DistributedKax::TaskStatus::Completed;
    int action = 0;
    ASSERT_FALSE(coordinator.OnTaskChange(*coordinator.GetTaskById(4), action).IsError());
    NodeCollectFileMap back;
    // A round trip through XML checks what is persisted for the cleanup and not only the in-memory
    // map. Task 4's value becomes "5".
    ASSERT_FALSE(NodeCollectFileMap::FromXml(coordinator.GetNodeMap().ToXml(), back).IsError());
    EXPECT_EQ(back.AllTasks()[3].second, "5");
    ASSERT_FALSE(coordinator.getTask(b, CTaskRequest{}, task).IsError());
    EXPECT_EQ(task.taskId, 5);
    EXPECT_EQ(task.payload, "2|-1");

    // Once a task failed, nothing more is handed out and the phase fails.
    coordinator.GetTaskById(2)->status = DistributedKax::TaskStatus::Failed;
    EXPECT_EQ(coordinator.getTask(a, CTaskRequest{}, task).GetErrorCode(), ZuCode::NoMoreItems);
    EXPECT_TRUE(task.IsEmpty());
    EXPECT_EQ(coordinator.getPhaseStatus(), DistributedKax::PhaseStatus::Failed);
}

TEST_F(LogCoordinatorTest, RestartStringSkipsStoredCollectFilesAndResumesOthers) {
    // Each restart entry is "-o <clientId>:<replicaSet>|<offset>". rs0|-1 marks the first collect
    // file as stored, and rs1|4096 makes the second resume at offset 4096.
    ASSERT_FALSE(jobClient->setRestartString(" -o 11:rs0|-1 -o 11:rs1|4096").IsError());
    CNode& a = AddNode("node1", 11);
    ASSERT_FALSE(Start(a, "2", {"rs0", "rs1"}).IsError());
    EXPECT_EQ(coordinator.GetTaskById(1)->status, DistributedKax::TaskStatus::Completed);
    CTaskInfo task;
    ASSERT_FALSE(coordinator.getTask(a, CTaskRequest{}, task).IsError());
    EXPECT_EQ(task.taskId, 2);
    EXPECT_EQ(task.payload, "2|4096");

    // Completions are written back, so a second restart knows both.
    DistributedKax::CTaskCompleteMessage done;
    done.taskId = 2;
    ASSERT_FALSE(coordinator.OnTaskComplete(*coordinator.GetTaskById(2), done).IsError());
    // On completion, rs1's offset is rewritten from 4096 to -1, so a further restart skips both
    // files.
    EXPECT_EQ(jobClient->getRestartString(), " -o 11:rs0|-1 -o 11:rs1|-1");
}

TEST_F(LogCoordinatorTest, ARerunKnowsStoredTasksByNodeAndReplicaSetNotByStartOrder) {
    // First attempt: node1 (rs0) starts first and stores; node2 (rs1) does not.
    CNode& a = AddNode("node1", 11);
    CNode& b = AddNode("node2", 12);
    ASSERT_FALSE(Start(a, "1", {"rs0"}).IsError());
    // This name contains "/", spaces and " -o ", which is the entry separator. The restart string
    // must escape it, as the %2F, %20 and %2D below show.
    ASSERT_FALSE(Start(b, "1", {"rs/1 -o 9"}).IsError());
    DistributedKax::CTaskCompleteMessage stored;
    ASSERT_FALSE(coordinator.OnTaskComplete(*coordinator.GetTaskById(1), stored).IsError());
    DistributedKax::CTaskCompleteMessage failed;
    failed.status = DistributedKax::TaskStatus::Failed;
    failed.pairs.emplace_back("RestartOffset", "3");
    // The failed task carries RestartOffset 3, and this is stored under client 12 and its escaped
    // set name.
    ASSERT_FALSE(coordinator.OnTaskComplete(*coordinator.GetTaskById(2), failed).IsError());
    EXPECT_EQ(jobClient->getRestartString(), " -o 11:rs0|-1 -o 12:rs%2F1%20%2Do%209|3");

    // The rerun: node2 starts first and gets task 1.
    CMongoDbLogBackup rerun;
    (void)rerun.initialize(nullptr, nullptr, jobClient, controlClient);
    // The rerun reuses the same nodes, so their client ids match the restart string entries.
    rerun.GetNodeList() = coordinator.GetNodeList();
    // node2 starts first, so it now owns task 1. Its state is still found through client 12 and
    // its set name, not through the old task id 2.
    ASSERT_FALSE(Start(rerun.GetNodeList()[1], "1", {"rs/1 -o 9"}, &rerun).IsError());
    ASSERT_FALSE(Start(rerun.GetNodeList()[0], "1", {"rs0"}, &rerun).IsError());
    EXPECT_EQ(rerun.GetTaskById(1)->ownerNodeName, "node2");
    EXPECT_EQ(rerun.GetTaskById(1)->status, DistributedKax::TaskStatus::New);
    EXPECT_EQ(rerun.GetTaskById(2)->status, DistributedKax::TaskStatus::Completed);
    // The map the cleanup reads agrees: node1's task is done, node2's is not.
    const auto pairs = rerun.GetNodeMap().AllTasks();
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0], std::make_pair(std::string("1"), std::string("1")));
    EXPECT_EQ(pairs[1], std::make_pair(std::string("2"), std::string("5")));
    CTaskInfo task;
    ASSERT_FALSE(rerun.getTask(rerun.GetNodeList()[1], CTaskRequest{}, task).IsError());
    EXPECT_EQ(task.taskId, 1);
    // node2 resumes its only collect file at the recorded offset 3.
    EXPECT_EQ(task.payload, "1|3");
    // node1's single task is already complete, so it is given nothing.
    EXPECT_EQ(rerun.getTask(rerun.GetNodeList()[0], CTaskRequest{}, task).GetErrorCode(), ZuCode::NoMoreItems);

    // Values written by task id alone cannot be told apart: nothing is skipped.
    ASSERT_FALSE(jobClient->setRestartString(" -o 1|-1 -o 2|-1").IsError());
    CMongoDbLogBackup legacy;
    (void)legacy.initialize(nullptr, nullptr, jobClient, controlClient);
    legacy.GetNodeList() = coordinator.GetNodeList();
    ASSERT_FALSE(Start(legacy.GetNodeList()[1], "1", {"rs1"}, &legacy).IsError());
    ASSERT_FALSE(Start(legacy.GetNodeList()[0], "1", {"rs0"}, &legacy).IsError());
    EXPECT_EQ(legacy.GetTaskById(1)->status, DistributedKax::TaskStatus::New);
    EXPECT_EQ(legacy.GetTaskById(2)->status, DistributedKax::TaskStatus::New);
}

TEST_F(LogCoordinatorTest, AMissingDumpCompletesTheJobWithErrorsNamingIt) {
    // No discovery of a server: the index is only marked done.
    ASSERT_FALSE(TWSettings::Set("Kestrix", "bMongoDbEnableGranularRecovery", "false").IsError());
    coordinator.GetConfig().jobId = job;
    coordinator.GetConfig().attemptToken = std::to_string(job) + ":5:1";
    CNode& a = AddNode("node1", 11);
    ASSERT_FALSE(Start(a, "1", {"rs0"}).IsError());
    DistributedKax::CTaskCompleteMessage done;
    done.pairs.emplace_back("RestartOffset", "2");
    // The worker reports a staging path it could not find; the coordinator must carry it through
    // to the job's events.
    done.pairs.emplace_back(kMissingDump, "/stage/local/oplog_rs0_5.0_9.1.bson");
    coordinator.GetTaskById(1)->status = DistributedKax::TaskStatus::Completed;
    ASSERT_FALSE(coordinator.OnTaskComplete(*coordinator.GetTaskById(1), done).IsError());
    CZuError err = coordinator.OnComplete();
    ASSERT_FALSE(err.IsError()) << err.AsString();
    // A missing dump turns the phase into PartialSuccess rather than failing it.
    EXPECT_EQ(coordinator.getPhaseStatus(), DistributedKax::PhaseStatus::PartialSuccess);
    bool named = false;
    std::vector<JobEventRecord> events;
    ASSERT_FALSE(JobStore::ListEvents(job, events).IsError());
    // The event must name the dump path, its replica set and the node, all three in the same text.
    for (const auto& e : events)
        named = named || (e.text.find("[/stage/local/oplog_rs0_5.0_9.1.bson]") != std::string::npos &&
                          e.text.find("replica set [rs0]") != std::string::npos &&
                          e.text.find("node [node1]") != std::string::npos);
    EXPECT_TRUE(named);
    // What was stored is cleaned up as after any log backup.
    bool postOp = false;
    // The cleanup is requested, so dumps that were stored are removed from staging.
    ASSERT_FALSE(JobStore::GetPostOpRequested(job, postOp).IsError());
    EXPECT_TRUE(postOp);
}

TEST_F(LogCoordinatorTest, NodesWithoutACountFailThePhaseNodesWithNothingAreSkipped) {
    CNode& silent = AddNode("node1", 11);
    CNode& idle = AddNode("node2", 12);
    // node1 sends no CollectFileCount and node2 reports 0. Neither adds a task, and only the
    // missing count fails the phase.
    ASSERT_FALSE(Start(silent, nullptr).IsError());
    ASSERT_FALSE(Start(idle, "0").IsError());
    EXPECT_TRUE(coordinator.GetTaskList().empty());
    ASSERT_FALSE(coordinator.OnComplete().IsError());
    EXPECT_EQ(coordinator.getPhaseStatus(), DistributedKax::PhaseStatus::Failed);
    // A failed phase asks for no cleanup.
    bool postOp = true;
    ASSERT_FALSE(JobStore::GetPostOpRequested(job, postOp).IsError());
    EXPECT_FALSE(postOp);
}

TEST_F(LogCoordinatorTest, QuitRequestEndsTheHandingOut) {
    CNode& a = AddNode("node1", 11);
    ASSERT_FALSE(Start(a, "2").IsError());
    // With quit set, getTask refuses even though both tasks are still New, and the phase is marked
    // failed.
    ASSERT_FALSE(controlClient->setQuit(true).IsError());
    CTaskInfo task;
    EXPECT_EQ(coordinator.getTask(a, CTaskRequest{}, task).GetErrorCode(), ZuCode::NoMoreItems);
    EXPECT_EQ(coordinator.getPhaseStatus(), DistributedKax::PhaseStatus::Failed);
}

TEST_F(LogCoordinatorTest, LastTaskFailingWithNoLaterRequestFailsThePhaseAndAsksNoCleanup) {
    CNode& a = AddNode("node1", 11);
    ASSERT_FALSE(Start(a, "1").IsError());
    CTaskInfo task;
    ASSERT_FALSE(coordinator.getTask(a, CTaskRequest{}, task).IsError());
    // The only task fails; its workers end without asking again.
    coordinator.GetTaskById(task.taskId)->status = DistributedKax::TaskStatus::Failed;
    // The failure must be seen at OnComplete, because no later getTask call exists to notice it.
    ASSERT_FALSE(coordinator.OnComplete().IsError());
    EXPECT_EQ(coordinator.getPhaseStatus(), DistributedKax::PhaseStatus::Failed);
    bool postOp = true;
    ASSERT_FALSE(JobStore::GetPostOpRequested(job, postOp).IsError());
    EXPECT_FALSE(postOp);
}

TEST(BackupMongoItemTest, ItemTypesByIndexPath) {
    // The type follows the path. Any path under "~Incremental~/LogFiles", matched regardless of
    // case, gives 4; a journal file gives 3; a file under db gives 2; a folder or "" gives 1; a
    // path without a leading "/" gives 0.
    const std::pair<const char*, int> cases[] = {{"/rs0/~Incremental~/LogFiles/stage/local/oplog_rs0_100.bson", 4},
                                                 {"/rs0/~Incremental~/LogFiles", 4},
                                                 {"/rs0/~incremental~/logfiles/x", 4},
                                                 {"/rs0/journal/WiredTigerLog.0000000001", 3},
                                                 {"/rs0/db/collection-1.wt", 2},
                                                 {"/rs0/db", 1},
                                                 {"", 1},
                                                 {"rs0", 0}};
    for (const auto& [path, type] : cases)
        EXPECT_EQ(OBJECTOPSAPI::BackupMongoItemPrivate::ItemTypeOf(path), type) << path;
    // The metadata an item writes must carry the same type 4, read back from the XML.
    OBJECTOPSAPI::BackupMongoItem item("/x", "/rs0/~Incremental~/LogFiles/x.bson", 1);
    std::vector<std::string> list;
    ASSERT_FALSE(item.GetMetaDataList(list).IsError());
    EXPECT_EQ(OBJECTOPSAPI::MongoItemTypeOfEntry(IndexMetaDataHelper::ItemMetadataXml(list)), 4);
}

// Node-side fixture: dir holds the collect files and the replica-set map, and stage holds the dump
// files they list. Job 91 is where entries are indexed.
class LogNodeTest : public StateRootTest {
protected:
    void SetUp() override {
        dir = root.File("results");
        stage = root.File("stage");
        CZuDirectory::Create(dir);
        CZuDirectory::Create(stage);
        auto& cfg = controller.GetConfig();
        cfg.jobId = 91;
        cfg.attemptToken = "91:5:1";
    }
    // Dump files with known entries; returns the collect file's text.
    std::string Dumps(const std::string& rs, int first, int count) {
        std::string lines;
        for (int i = first; i < first + count; ++i) {
            const std::string path = FXPath::Join(stage, FXString::Format("oplog_%s_%d.0_%d.1.bson", rs.c_str(), i, i));
            WriteDump(path, {{uint32_t(i), 1, "app.docs", i}});
            uint64_t size = 0;
            FXFile::Size(path, size);
            lines += path + "|" + std::to_string(size) + "\n";
        }
        return lines;
    }
    std::string dir, stage;
    CMongoDbLogBackupController controller;
};

TEST_F(LogNodeTest, MapFaultsAreClearErrors) {
    struct Case {
        const char* what;
        std::vector<std::string> collectFiles;
        const char* map;
        const char* message;
    };
    // Map lines need three "|" fields. The number of map lines must equal the number of collect
    // files, and each number must name an existing collect file. Each fault yields InvalidArgument
    // with the quoted text.
    const Case cases[] = {
        {"a line with two fields", {"CollectInc1.twf"}, "1|rs0\n", "Invalid Format. Entry '1|rs0"},
        {"fewer map lines than collect files",
         {"CollectInc1.twf", "CollectInc2.twf"},
         "1|rs0|\n",
         "Mismatch in repset info. Num collectfiles 2, mapping info 1"},
        {"a map naming another collect file", {"CollectInc1.twf"}, "2|rs0|\n", "has no replica set"},
        {"a number that is not one", {"CollectInc1.twf"}, "x|rs0|\n", "Invalid Format"},
    };
    for (const Case& c : cases) {
        // dir is emptied before each case, so files from an earlier case cannot satisfy a later
        // one.
        CZuDirectory::DeleteByPattern(dir, "*");
        for (const auto& name : c.collectFiles) WriteText(FXPath::Join(dir, name), Dumps("rs0", 1, 1));
        WriteText(FXPath::Join(dir, "MongoDbRepsetInfo.twf"), c.map);
        CZuError err = controller.ProcessCollectFiles(dir);
        EXPECT_EQ(err.GetErrorCode(), ZuCode::InvalidArgument) << c.what;
        EXPECT_NE(err.AsString().find(c.message), std::string::npos) << c.what << ": " << err.AsString();
    }
    // No map at all.
    CZuDirectory::DeleteByPattern(dir, "*");
    WriteText(FXPath::Join(dir, "CollectInc1.twf"), Dumps("rs0", 1, 1));
    // Collect files without MongoDbRepsetInfo.twf are an error.
    EXPECT_TRUE(controller.ProcessCollectFiles(dir).IsError());
    // No collect files: nothing to do, not an error.
    CZuDirectory::DeleteByPattern(dir, "*");
    // An empty results dir means nothing to store, and the count is reset to 0.
    ASSERT_FALSE(controller.ProcessCollectFiles(dir).IsError());
    EXPECT_EQ(controller.GetConfig().collectFileCount, 0);
}

TEST_F(LogNodeTest, StoresEachReplicaSetsDumpsUnderItsFolderInItsOwnArchiveFile) {
    // rs0 gets two dumps (seconds 1 and 2) in collect file 1, and rs1 gets one (second 5) in
    // collect file 2.
    WriteText(FXPath::Join(dir, "CollectInc1.twf"), Dumps("rs0", 1, 2));
    WriteText(FXPath::Join(dir, "CollectInc2.twf"), Dumps("rs1", 5, 1));
    WriteText(FXPath::Join(dir, "MongoDbRepsetInfo.twf"), "1|rs0|\n2|rs1|\n");
    ASSERT_FALSE(controller.ProcessCollectFiles(dir).IsError());
    EXPECT_EQ(controller.GetConfig().collectFileCount, 2);

    for (int n = 1; n <= 2; ++n) {
        CTaskInfo task;
        task.taskId = n;
        // Each task names its collect file with offset -1, so the whole file is processed.
        task.payload = MultiNodeBackupOps::FormatTaskPayload(n, -1);
        DistributedKax::CTaskCompleteMessage result;
        CZuError err = controller.OnTask(1, task, result);
        ASSERT_FALSE(err.IsError()) << err.AsString();
    }
    std::vector<IndexEntry> entries;
    ASSERT_FALSE(IndexStore::ListEntries(91, "default", "/", entries).IsError());
    // One "/<rs>/~Incremental~/LogFiles" folder per set plus three dump entries.
    ASSERT_EQ(entries.size(), 5u); // two folders, three dumps
    std::map<std::string, uint64_t> archiveOf;
    for (const IndexEntry& e : entries) {
        EXPECT_EQ(OBJECTOPSAPI::MongoItemTypeOfEntry(e.metadataXml), 4) << e.path;
        // substr(1, 3) takes the set name and relies on "rs0" and "rs1" being three characters
        // long.
        const std::string rs = e.path.substr(1, 3);
        if (e.isDirectory) {
            EXPECT_EQ(e.path, "/" + rs + "/~Incremental~/LogFiles");
            continue;
        }
        // A dump's index path is the set's LogFiles folder followed by the dump's absolute staging
        // path.
        EXPECT_EQ(e.path.rfind("/" + rs + "/~Incremental~/LogFiles" + stage + "/oplog_" + rs, 0), 0u) << e.path;
        if (archiveOf.count(rs)) {
            EXPECT_EQ(archiveOf[rs], e.media.archiveFileId);
        }
        archiveOf[rs] = e.media.archiveFileId;
        // The stored bytes decode to the dump's entries.
        const std::string restored = root.File("restored.bson");
        ASSERT_FALSE(MediaStore::ReadToFile(e.media, restored).IsError());
        // Stripping the folder prefix recovers the staging path. The prefix length is the same for
        // rs0 and rs1.
        const std::string source = e.path.substr(std::string("/rs0/~Incremental~/LogFiles").size());
        EXPECT_EQ(ReadDump(restored), ReadDump(source));
    }
    EXPECT_NE(archiveOf["rs0"], archiveOf["rs1"]);
}

TEST_F(LogNodeTest, EachStoredDumpRecordsItsRangeAndTheSnapshotItsChainStartsFrom) {
    struct Case {
        const char* what;
        const char* name;
        std::vector<OplogEntry> entries;
        OplogDumpRange expected;
    };
    // Ranges come from the file name and the entries. For 100.0_102.4, from is (100,0), and first
    // and last are the smallest and largest entries, (100,3) and (102,4), whatever their order in
    // the file. A name without a range implies from (seconds,1). A name for another set yields a
    // default range.
    const std::vector<Case> cases = {
        {"named by its range",
         "oplog_rs0_100.0_102.4.bson",
         {{100, 3}, {102, 4}, {101, 1}},
         {{100, 0}, {100, 3}, {102, 4}, 3, true}},
        {"empty", "oplog_rs0_102.0_102.0.bson", {}, {{102, 0}, {102, 0}, {102, 0}, 0, true}},
        {"whole oplog", "oplog_rs0_49.4294967295_50.0.bson", {{50, 0}}, {{49, UINT32_MAX}, {50, 0}, {50, 0}, 1, true}},
        // Named before ranges were: it held the entries after (seconds, 1).
        {"older name", "oplog_rs0_90.bson", {{90, 2}, {91, 1}}, {{90, 1}, {90, 2}, {91, 1}, 2, true}},
        {"not named for its replica set", "oplog_other_5.0_6.1.bson", {{6, 1}}, {}},
    };
    std::string collect;
    for (const Case& c : cases) {
        const std::string path = FXPath::Join(stage, c.name);
        WriteDump(path, c.entries);
        uint64_t size = 0;
        FXFile::Size(path, size);
        collect += path + "|" + std::to_string(size) + "\n";
    }
    WriteText(FXPath::Join(dir, "CollectInc1.twf"), collect);
    WriteText(FXPath::Join(dir, "MongoDbRepsetInfo.twf"), "1|rs0|\n");
    // The set's timestamp record names the snapshot its chain started from.
    MongoDbOplogTimeStampInfo_t record;
    record.replicaSetName = "rs0";
    record.port = 27017;
    record.timestamp = 102;
    record.fullJobId = 42;
    CZuDirectory::Create(FXPath::Join(dir, "osc"));
    WriteText(FXPath::Join(dir, "osc/oplog_rs0.ts"), OplogStoreFormat::TimestampFileText(record, false));
    // Fallbacks: 41 from the node's LAST_FULL_JOB, then 40 from the job's configuration. The loop
    // at the end checks them in that order.
    WriteText(FXPath::Join(dir, "osc/LAST_FULL_JOB"), "41");
    controller.GetConfig().lastFullJobId = 40;
    ASSERT_FALSE(controller.ProcessCollectFiles(dir).IsError());
    CTaskInfo task;
    task.taskId = 1;
    task.payload = MultiNodeBackupOps::FormatTaskPayload(1, -1);
    DistributedKax::CTaskCompleteMessage result;
    ASSERT_FALSE(controller.OnTask(1, task, result).IsError());

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<IndexEntry> entries;
        const std::string indexPath = OplogStoreFormat::DumpIndexPath("rs0", FXPath::Join(stage, c.name));
        ASSERT_FALSE(IndexStore::ListEntries(91, "default", indexPath, entries).IsError());
        ASSERT_EQ(entries.size(), 1u);
        OplogDumpRange range;
        int64_t baseJob = 0;
        OBJECTOPSAPI::MongoDumpRecordOfEntry(entries[0].metadataXml, range, baseJob);
        EXPECT_EQ(range.known, c.expected.known);
        EXPECT_EQ(range.from, c.expected.from);
        EXPECT_EQ(range.first, c.expected.first);
        EXPECT_EQ(range.last, c.expected.last);
        EXPECT_EQ(range.entries, c.expected.entries);
        EXPECT_EQ(baseJob, 42);
        uint32_t newest = 0;
        // The last timestamp is the largest entry second, and it is 0 for the empty dump.
        for (const OplogEntry& e : c.entries) newest = std::max(newest, e.seconds);
        EXPECT_EQ(OBJECTOPSAPI::MongoLastTimestampOfEntry(entries[0].metadataXml), int64_t(newest));
    }

    // Without the set's record the node's cycle names it, then the job's argument.
    for (const auto& [removed, expected] :
         std::vector<std::pair<std::string, int64_t>>{{"osc/oplog_rs0.ts", 41}, {"osc/LAST_FULL_JOB", 40}}) {
        FXFile::Delete(FXPath::Join(dir, removed));
        ASSERT_FALSE(controller.ProcessCollectFiles(dir).IsError());
        EXPECT_EQ(controller.GetConfig().repsetByCollectId[1].baseJobId, expected) << removed;
    }
}

TEST_F(LogNodeTest, AListedDumpMissingFromStagingIsReportedAndNotStored) {
    const std::string gone = FXPath::Join(stage, "oplog_rs0_7.0_8.1.bson");
    // The middle line names a dump absent from staging; its listed size of 40 is never checked
    // against a file.
    WriteText(FXPath::Join(dir, "CollectInc1.twf"), Dumps("rs0", 1, 1) + gone + "|40\n" + Dumps("rs0", 2, 1));
    WriteText(FXPath::Join(dir, "MongoDbRepsetInfo.twf"), "1|rs0|\n");
    ASSERT_FALSE(controller.ProcessCollectFiles(dir).IsError());
    CTaskInfo task;
    task.taskId = 1;
    task.payload = MultiNodeBackupOps::FormatTaskPayload(1, -1);
    DistributedKax::CTaskCompleteMessage result;
    ASSERT_FALSE(controller.OnTask(1, task, result).IsError());
    // The missing path is reported exactly once. RestartOffset is 3, the number of lines the
    // collect file has, so the skipped line still counts as processed.
    EXPECT_EQ(std::count(result.pairs.begin(), result.pairs.end(), std::make_pair(std::string(kMissingDump), gone)), 1);
    std::string offset;
    ASSERT_TRUE(DistributedKax::FindValue(result.pairs, "RestartOffset", offset));
    EXPECT_EQ(offset, "3");
    std::vector<IndexEntry> entries;
    ASSERT_FALSE(IndexStore::ListEntries(91, "default", "/", entries).IsError());
    // The other two dumps are stored even though the line between them failed.
    EXPECT_EQ(entries.size(), 3u); // the folder and the two dumps that are there
    for (const IndexEntry& e : entries) EXPECT_EQ(e.path.find("oplog_rs0_7."), std::string::npos) << e.path;

    // The next task on the same worker reports only its own.
    DistributedKax::CTaskCompleteMessage next;
    // The payload still names collect file 1, so the same dump is missing again. A count of 1
    // shows the first task's report is not carried into this result.
    task.taskId = 2;
    ASSERT_FALSE(controller.OnTask(1, task, next).IsError());
    EXPECT_EQ(std::count(next.pairs.begin(), next.pairs.end(), std::make_pair(std::string(kMissingDump), gone)), 1);
}

} // namespace
} // namespace MongoDbKax::testing
