// The cleanup after a log backup removes only what the backup stored.
#include <gtest/gtest.h>

#include "cleanup/MongoDbPostOpCleanup.h"
#include "cleanup/MongoDbPostOpCleanupController.h"
#include "host/Files.h"
#include "logbackup/CMongoDbLogBackup.h"
#include "logbackup/CMongoDbLogBackupController.h"
#include "logbackup/OplogStoreFormat.h"
#include "tests/logbackup/LogBackupSupport.h"
#include "tests/support/TempStateRoot.h"

namespace MongoDbKax {
namespace {

class PostOpCleanupTest : public StateRootTest {
protected:
    void SetUp() override {
        dir = root.File("results");
        stage = root.File("stage");
        CZuDirectory::Create(FXPath::Join(dir, "osc"));
        CZuDirectory::Create(stage);
    }
    // A dump holding one entry per second in [first, last]; its list line.
    std::string Dump(const std::string& name, uint32_t first, uint32_t last) {
        const std::string path = FXPath::Join(stage, name);
        std::vector<testing::OplogEntry> entries;
        for (uint32_t s = first; s <= last; ++s) entries.push_back({s, 1});
        testing::WriteDump(path, entries);
        uint64_t size = 0;
        FXFile::Size(path, size);
        return path + "|" + std::to_string(size) + "\n";
    }
    // Job `jobId` stores the dumps of these lines for one replica set, as
    // the log backup's worker does.
    void Store(int64_t jobId, const std::string& replicaSet, const std::string& lines) {
        const std::string results = root.File("store" + std::to_string(jobId) + replicaSet);
        CZuDirectory::Create(results);
        FXFile::WriteAll(FXPath::Join(results, "CollectInc1.twf"), lines);
        FXFile::WriteAll(FXPath::Join(results, "MongoDbRepsetInfo.twf"), "1|" + replicaSet + "|\n");
        CMongoDbLogBackupController controller;
        controller.GetConfig().jobId = jobId;
        controller.GetConfig().attemptToken = std::to_string(jobId) + ":5:1";
        ASSERT_FALSE(controller.ProcessCollectFiles(results).IsError());
        DistributedKax::CTaskInfo task;
        task.taskId = 1;
        task.payload = MultiNodeBackupOps::FormatTaskPayload(1, -1);
        DistributedKax::CTaskCompleteMessage result;
        CZuError err = controller.OnTask(1, task, result);
        ASSERT_FALSE(err.IsError()) << err.AsString();
    }
    std::string Read(const std::string& path) {
        std::string text;
        FXFile::ReadAll(path, text);
        return text;
    }
    static std::string PathOf(const std::string& line) { return OplogStoreFormat::CollectLinePath(line); }
    std::string dir, stage;
};

TEST_F(PostOpCleanupTest, RemovesOnlyDumpsTheJobsIndexHoldsAndTheirLines) {
    const std::string a = Dump("oplog_rs0_1.0_2.1.bson", 1, 2);
    const std::string b = Dump("oplog_rs0_2.0_4.1.bson", 2, 4);
    const std::string c = Dump("oplog_rs1_1.0_3.1.bson", 1, 3);
    // Its name says it ends before its last entry: not the dump it names.
    const std::string misnamed = Dump("oplog_rs1_3.0_4.1.bson", 3, 5);
    const std::string byOtherJob = Dump("oplog_rs1_6.0_6.1.bson", 6, 6);
    Store(91, "rs0", a + b);
    Store(91, "rs1", c + misnamed);
    Store(92, "rs1", byOtherJob);
    // Listed but never stored: a task marked done by mistake stores nothing.
    const std::string neverStored = Dump("oplog_rs0_4.0_7.1.bson", 4, 7);
    // Stored, and gone from staging since.
    const std::string gone = Dump("oplog_rs1_9.0_9.1.bson", 9, 9);
    Store(91, "rs1", gone);
    FXFile::Delete(PathOf(gone));
    // Listed in the other set's list: stored under rs1, not rs0.
    const std::string d = Dump("oplog_rs1_10.0_10.1.bson", 10, 10);
    Store(91, "rs1", d);
    FXFile::WriteAll(FXPath::Join(dir, "osc/LogFiles_rs0.twf"), a + b + neverStored + d + "garbled line\n");
    FXFile::WriteAll(FXPath::Join(dir, "osc/LogFiles_rs1.twf"), c + misnamed + byOtherJob + gone);
    // A dump rewritten since it was stored is not the stored bytes.
    FXFile::WriteAll(PathOf(c), Read(PathOf(c)) + "more");

    int removed = 0;
    CZuError err = MongoDbPostOpCleanupController::CleanupStoredDumps(dir, 91, removed);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ(removed, 3); // a, b and the line of the one gone
    EXPECT_FALSE(FXFile::Exists(PathOf(a)));
    EXPECT_FALSE(FXFile::Exists(PathOf(b)));
    for (const std::string& kept : {c, misnamed, byOtherJob, neverStored, d})
        EXPECT_TRUE(FXFile::Exists(PathOf(kept))) << kept;
    EXPECT_EQ(Read(FXPath::Join(dir, "osc/LogFiles_rs0.twf")), neverStored + d + "garbled line\n");
    EXPECT_EQ(Read(FXPath::Join(dir, "osc/LogFiles_rs1.twf")), c + misnamed + byOtherJob);

    // No job, no index: nothing is removed.
    ASSERT_FALSE(MongoDbPostOpCleanupController::CleanupStoredDumps(dir, 0, removed).IsError());
    EXPECT_EQ(removed, 0);

    MongoDbPostOpCleanupController::CleanupCollectFiles(dir);
    FXFile::WriteAll(FXPath::Join(dir, "CollectInc1.twf"), a);
    FXFile::WriteAll(FXPath::Join(dir, "MongoDbRepsetInfo.twf"), "1|rs0|\n");
    MongoDbPostOpCleanupController::CleanupCollectFiles(dir);
    std::vector<std::string> left;
    ASSERT_FALSE(CZuDirectory::List(dir, left).IsError());
    EXPECT_EQ(left, std::vector<std::string>{"osc"});

    // Once every line of a list is stored, the list goes too.
    FXFile::WriteAll(FXPath::Join(dir, "osc/LogFiles_rs1.twf"), byOtherJob);
    ASSERT_FALSE(MongoDbPostOpCleanupController::CleanupStoredDumps(dir, 92, removed).IsError());
    EXPECT_EQ(removed, 1);
    EXPECT_FALSE(FXFile::Exists(FXPath::Join(dir, "osc/LogFiles_rs1.twf")));
}

TEST_F(PostOpCleanupTest, DumpsAreRemovedOnlyWhenTheNodeMapShowsEveryTaskDone) {
    MongoDbPostOpCleanup coordinator;
    auto* config = dynamic_cast<CMongoDbPostOpCleanupConfig*>(coordinator.getClientConfigObject());
    ASSERT_NE(config, nullptr);
    config->jobId = 33;
    config->jobResultsDir = dir;
    const std::string mapPath = FXPath::Join(dir, NodeCollectFileMap::FileName(33));
    auto mapWith = [](std::vector<std::pair<std::string, std::string>> first,
                      std::vector<std::pair<std::string, std::string>> second) {
        NodeCollectFileMap map;
        map.AddNode(11, first);
        map.AddNode(12, second);
        return map.ToXml();
    };
    struct Case {
        const char* what;
        std::string content; // "" = no file
        bool cleanup;
    };
    const Case cases[] = {
        {"every task done", mapWith({{"1", "5"}, {"2", "5"}}, {{"3", "5"}}), true},
        {"one task not done", mapWith({{"1", "5"}, {"2", "1"}}, {{"3", "5"}}), false},
        {"no map file", "", false},
        {"garbled map file", "<message tag=\"NodeCollectFileMap\"><pair name=", false},
        {"another kind of XML", "<message tag=\"Other\"/>", false},
    };
    for (const Case& c : cases) {
        FXFile::Delete(mapPath);
        if (!c.content.empty()) FXFile::WriteAll(mapPath, c.content);
        EXPECT_EQ(coordinator.areAllTasksSuccessful(), c.cleanup) << c.what;
    }
    ASSERT_FALSE(coordinator.OnComplete().IsError());
    EXPECT_FALSE(FXFile::Exists(mapPath));
}

} // namespace
} // namespace MongoDbKax
