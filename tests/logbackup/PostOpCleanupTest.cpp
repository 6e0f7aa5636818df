// The cleanup after a log backup removes only what the backup stored.
#include <gtest/gtest.h>

#include "cleanup/MongoDbPostOpCleanup.h"
#include "cleanup/MongoDbPostOpCleanupController.h"
#include "host/Files.h"
#include "logbackup/CMongoDbLogBackup.h"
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
    std::string Dump(const std::string& name, size_t size) {
        const std::string path = FXPath::Join(stage, name);
        FXFile::WriteAll(path, std::string(size, 'x'));
        return path + "|" + std::to_string(size) + "\n";
    }
    std::string Read(const std::string& path) {
        std::string text;
        FXFile::ReadAll(path, text);
        return text;
    }
    std::string dir, stage;
};

TEST_F(PostOpCleanupTest, RemovesOnlyStoredDumpsAndTheirLines) {
    const std::string a = Dump("oplog_rs0_1.bson", 10);
    const std::string b = Dump("oplog_rs0_2.bson", 20);
    const std::string c = Dump("oplog_rs1_1.bson", 30);
    // What the log backup collected and stored.
    FXFile::WriteAll(FXPath::Join(dir, "CollectInc1.twf"), a + b);
    FXFile::WriteAll(FXPath::Join(dir, "CollectInc2.twf"), c);
    FXFile::WriteAll(FXPath::Join(dir, "CollectInc1.twf.part1"), a + b);
    FXFile::WriteAll(FXPath::Join(dir, "MongoDbRepsetInfo.twf"), "1|rs0|\n2|rs1|\n");
    // Since then a dump pass wrote a new dump for rs0 and made rs1's again,
    // larger, from the same point.
    const std::string late = Dump("oplog_rs0_3.bson", 40);
    const std::string remade = Dump("oplog_rs1_1.bson", 35);
    FXFile::WriteAll(FXPath::Join(dir, "osc/LogFiles_rs0.twf"), a + b + late + "garbled line\n");
    FXFile::WriteAll(FXPath::Join(dir, "osc/LogFiles_rs1.twf"), remade);

    int removed = 0;
    CZuError err = MongoDbPostOpCleanupController::CleanupStoredDumps(dir, removed);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ(removed, 2);
    EXPECT_FALSE(FXFile::Exists(FXPath::Join(stage, "oplog_rs0_1.bson")));
    EXPECT_FALSE(FXFile::Exists(FXPath::Join(stage, "oplog_rs0_2.bson")));
    EXPECT_TRUE(FXFile::Exists(FXPath::Join(stage, "oplog_rs0_3.bson")));
    EXPECT_TRUE(FXFile::Exists(FXPath::Join(stage, "oplog_rs1_1.bson")));
    EXPECT_EQ(Read(FXPath::Join(dir, "osc/LogFiles_rs0.twf")), late + "garbled line\n");
    EXPECT_EQ(Read(FXPath::Join(dir, "osc/LogFiles_rs1.twf")), remade);

    MongoDbPostOpCleanupController::CleanupCollectFiles(dir);
    std::vector<std::string> left;
    ASSERT_FALSE(CZuDirectory::List(dir, left).IsError());
    EXPECT_EQ(left, std::vector<std::string>{"osc"});

    // Once all lines of a list are stored, the list goes too.
    FXFile::WriteAll(FXPath::Join(dir, "CollectInc1.twf"), late);
    ASSERT_FALSE(MongoDbPostOpCleanupController::CleanupStoredDumps(dir, removed).IsError());
    EXPECT_EQ(Read(FXPath::Join(dir, "osc/LogFiles_rs0.twf")), "garbled line\n");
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
