// The node side of a full restore and the coordinator's task accounting.
#include <gtest/gtest.h>

#include "host/Files.h"
#include "host/MediaStore.h"
#include "restore/MongoDbRestoreController.h"
#include "restore/MongoDbRestoreCoordinator.h"
#include "restore/MongoDbRestorePlan.h"
#include "tests/support/TempStateRoot.h"

using namespace MongoDbKax;
using namespace DistributedKax;

namespace {

// Writes the content to a file under root + "/snap" + indexPath, creating its parent directory
// first, and returns a SNAP item with archive id 3 that names that file as its sourcePath.
CIndexBrowseItem SnapItem(const std::string& root, const std::string& indexPath, const std::string& content) {
    CIndexBrowseItem item;
    item.path = indexPath;
    item.archiveFileType = "SNAP";
    item.archiveFileId = 3;
    item.sourcePath = root + "/snap" + indexPath;
    CZuDirectory::Create(FXPath::Parent(item.sourcePath));
    FXFile::WriteAll(item.sourcePath, content);
    return item;
}

} // namespace

// The map sends /data/db to dest/db and /vol2 to dest/db/journal for client "me". The /etc item
// matches neither source, so it is skipped. The altered TAPE item fails, and its path must appear
// in the returned error.
TEST_F(StateRootTest, NodeRestoresMappedItemsSkipsUnmappedAndNamesFailedOnes) {
    MongoDbRestoreTask_t task;
    task.useMapFile = true;
    task.mapFilePath = root.File("map.txt");
    RestorePathMap map;
    map.emplace("me", std::make_pair("/data/db", root.File("dest/db")));
    map.emplace("me", std::make_pair("/vol2", root.File("dest/db/journal")));
    // Writes only the lines for client "me" to the map file that the task points at. A falsy
    // CZuError means success, as in every ASSERT_FALSE here.
    ASSERT_FALSE(MongoDbRestorePlan::CreateMappedFile(map, "me", task.mapFilePath));
    task.items = {SnapItem(root.path, "/rs0/data/db/collection-1.wt", "c1"),
                  SnapItem(root.path, "/rs0/vol2/WiredTigerLog.1", "log"),
                  SnapItem(root.path, "/rs0/etc/mongod.conf", "outside")};
    // A media item whose bytes were altered after it was stored.
    CIndexBrowseItem tape;
    tape.path = "/rs0/data/db/collection-2.wt";
    tape.archiveFileType = "TAPE";
    tape.archiveFileId = 4;
    // Stores six bytes under archive id 4 and fills tape.media with the archive file name and the
    // offset where those bytes start.
    ASSERT_FALSE(MediaStore::AppendBytes(4, "abcdef", 6, tape.media));
    const std::string archive = FXPath::Join(MediaStore::GetMediaRoot(), tape.media.archiveFile);
    std::string bytes;
    ASSERT_FALSE(FXFile::ReadAll(archive, bytes));
    // The offset marks the first stored byte, so this changes the stored copy of "abcdef" in place
    // without changing its length.
    bytes[size_t(tape.media.offset)] = 'X';
    ASSERT_FALSE(FXFile::WriteAll(archive, bytes));
    task.items.push_back(tape);

    // Through the payload text, as the node receives it.
    MongoDbRestoreTask_t received;
    // The task goes to XML text and back, so the map-file flag, the map path and each item's media
    // fields must survive serialization before the node sees them.
    ASSERT_FALSE(MongoDbRestoreTask_t::FromXml(task.ToXml(), received));
    size_t restored = 0, skipped = 0;
    CZuError err = MongoDbRestoreController::RestoreItems(received, restored, skipped);
    // The two SNAP items under mapped sources count as restored and /etc counts as skipped. The
    // altered tape item is counted in neither and shows only through the error.
    EXPECT_EQ(restored, 2u);
    EXPECT_EQ(skipped, 1u);
    ASSERT_TRUE(err.IsError());
    EXPECT_NE(err.GetMessage().find("/rs0/data/db/collection-2.wt"), std::string::npos) << err.GetMessage();
    std::string got;
    ASSERT_FALSE(FXFile::ReadAll(root.File("dest/db/collection-1.wt"), got));
    EXPECT_EQ(got, "c1");
    ASSERT_FALSE(FXFile::ReadAll(root.File("dest/db/journal/WiredTigerLog.1"), got));
    EXPECT_EQ(got, "log");
    // The failed item leaves no file at its mapped destination, and the skipped /etc item is
    // written nowhere under the root.
    EXPECT_FALSE(FXFile::Exists(root.File("dest/db/collection-2.wt")));
    EXPECT_FALSE(FXFile::Exists(root.File("etc/mongod.conf")));
}

// Two mappings for one client share each source directory. Each file counts once as restored, yet
// it is written under both members' destinations.
TEST_F(StateRootTest, EachMemberOfASetOnOneClientGetsItsOwnCopyOfEveryFile) {
    // Two members of rs0 on this client: the same source directories, one
    // destination per member, the journal on a volume of its own.
    MongoDbRestoreTask_t task;
    task.useMapFile = true;
    task.mapFilePath = root.File("map.txt");
    RestorePathMap map;
    for (const char* member : {"m0", "m1"}) {
        map.emplace("me", std::make_pair("/data/db", root.File(std::string(member) + "/db")));
        map.emplace("me", std::make_pair("/vol2", root.File(std::string(member) + "/db/journal")));
    }
    ASSERT_FALSE(MongoDbRestorePlan::CreateMappedFile(map, "me", task.mapFilePath));
    task.items = {SnapItem(root.path, "/rs0/data/db/collection-1.wt", "c1"),
                  SnapItem(root.path, "/rs0/vol2/WiredTigerLog.1", "log")};
    size_t restored = 0, skipped = 0;
    ASSERT_FALSE(MongoDbRestoreController::RestoreItems(task, restored, skipped));
    EXPECT_EQ(restored, 2u);
    EXPECT_EQ(skipped, 0u);
    for (const char* member : {"m0", "m1"}) {
        std::string got;
        EXPECT_FALSE(FXFile::ReadAll(root.File(std::string(member) + "/db/collection-1.wt"), got)) << member;
        EXPECT_EQ(got, "c1") << member;
        got.clear();
        EXPECT_FALSE(FXFile::ReadAll(root.File(std::string(member) + "/db/journal/WiredTigerLog.1"), got)) << member;
        EXPECT_EQ(got, "log") << member;
    }
    // The longest source wins: the journal is not also copied under db/vol2.
    EXPECT_FALSE(FXFile::Exists(root.File("m0/db/vol2")));
}

// In the log phase there is no map file: a dump lands at the staging path plus its replica set
// name plus the file name. The "~Incremental~/LogFiles/x" part between them is dropped.
TEST_F(StateRootTest, LogPhaseItemsLandInTheStagingArea) {
    MongoDbRestoreTask_t task;
    task.logPhase = true;
    task.stagingPath = root.File("stage");
    task.items = {SnapItem(root.path, "/rs1/~Incremental~/LogFiles/x/oplog_1.bson", "dump")};
    size_t restored = 0, skipped = 0;
    ASSERT_FALSE(MongoDbRestoreController::RestoreItems(task, restored, skipped));
    std::string got;
    ASSERT_FALSE(FXFile::ReadAll(root.File("stage/rs1/oplog_1.bson"), got));
    EXPECT_EQ(got, "dump");
}

TEST(RestoreCoordinatorTasks, NodeWithAFailedTaskGetsNoMoreWorkAndIsStoppedOnce) {
    MongoDbRestoreCoordinator coordinator;
    auto& tasks = coordinator.GetTaskList();
    auto add = [&](int64_t id, const std::string& node, int status) {
        CTask t;
        t.id = id;
        t.nodeName = node;
        t.status = status;
        tasks.push_back(t);
    };
    add(1, "a", TaskStatus::Failed);
    add(2, "a", TaskStatus::New);
    add(3, "a", TaskStatus::New);
    add(4, "b", TaskStatus::New);
    CNode a;
    a.clientName = "a";
    CNode b;
    b.clientName = "b";
    CTaskInfo info;
    // Node "a" already has a failed task, so getTask refuses with the error code checked here and
    // leaves info empty. Tasks 2 and 3 are held back even though they are New.
    EXPECT_EQ(coordinator.getTask(a, {}, info).GetErrorCode(), 259u);
    EXPECT_TRUE(info.IsEmpty());
    // Node "b" has no failed task, so it receives its first New task, id 4.
    ASSERT_FALSE(coordinator.getTask(b, {}, info));
    EXPECT_EQ(info.taskId, 4);

    coordinator.GetNodeList().push_back(a);
    coordinator.GetNodeList().push_back(b);
    coordinator.GetNodeList()[0].state = NodeState::Running;
    coordinator.GetNodeList()[1].state = NodeState::Running;
    // On idle, node "a" is stopped because of its failed task. Node "b" keeps running while task 4
    // is unfinished.
    ASSERT_FALSE(coordinator.OnIdle());
    EXPECT_EQ(coordinator.GetNodeList()[0].state, NodeState::Stopped); // it has a failed task
    EXPECT_EQ(coordinator.GetNodeList()[1].state, NodeState::Running); // still has work
}
