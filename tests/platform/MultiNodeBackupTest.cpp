/*
 * Tests the pieces of a multi-node backup task. A task payload "n|offset" names collect file n and
 * how many of its items are already done. A collect file holds one "name|size" line per item, and
 * the name factory maps numbers to file and piece paths. The splitter cuts a collect file into
 * pieces that are read back in item order. OnTask then runs a worker over the items from the
 * offset: each item is stored in media and indexed. The completion pairs report RestartOffset, and
 * FailedFile when an item fails.
 */
#include <gtest/gtest.h>

#include "host/CollectFiles.h"
#include "host/Files.h"
#include "host/MultiNodeBackupOps.h"
#include "platform/IndexStore.h"
#include "tests/support/TempStateRoot.h"

using namespace MultiNodeBackupOps;

namespace {

TEST(TaskPayload, RoundTripsAndRefusesGarbage) {
    EXPECT_EQ(FormatTaskPayload(3, -1), "3|-1");
    EXPECT_EQ(FormatTaskPayload(12, 4096), "12|4096");
    struct Case {
        const char* text;
        bool ok;
        int n;
        int64_t offset;
    };
    // "0|5" shows n must be at least 1; "1|-2" shows -1 is the only negative offset taken; extra
    // fields, trailing junk, an empty side or an oversized count are refused.
    const Case cases[] = {{"1|-1", true, 1, -1}, {"2|4096", true, 2, 4096},     {"0|5", false, 0, 0},
                          {"1|", false, 0, 0},   {"|5", false, 0, 0},           {"1|5|6", false, 0, 0},
                          {"1|5x", false, 0, 0}, {"-1|5", false, 0, 0},         {"1|-2", false, 0, 0},
                          {"", false, 0, 0},     {"99999999999|1", false, 0, 0}};
    for (const Case& c : cases) {
        int n = 0;
        int64_t offset = 0;
        // Outputs are checked only on success, since a refused payload makes no promise about
        // them.
        EXPECT_EQ(ParseTaskPayload(c.text, n, offset), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(n, c.n) << c.text;
            EXPECT_EQ(offset, c.offset) << c.text;
        }
    }
}

TEST(CollectFileNames, DecodesTheLastBarAndRefusesBadSizes) {
    struct Case {
        const char* line;
        bool ok;
        const char* name;
        int64_t size;
    };
    // The name ends at the last bar, so "/odd|name.bson|7" decodes to "/odd|name.bson" with size
    // 7. A trailing newline is optional; an empty name and a missing, negative or non-numeric size
    // are refused.
    const Case cases[] = {{"/stage/local/oplog_rs0_100.bson|2048\n", true, "/stage/local/oplog_rs0_100.bson", 2048},
                          {"/odd|name.bson|7", true, "/odd|name.bson", 7},
                          {"/no/size|", false, "", 0},
                          {"/neg|-5\n", false, "", 0},
                          {"|5\n", false, "", 0},
                          {"/no/bar\n", false, "", 0},
                          {"/x|12ab\n", false, "", 0}};
    for (const Case& c : cases) {
        CollectItem item;
        EXPECT_EQ(CollectFileNames::DecodeLine(c.line, item), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(item.name, c.name);
            EXPECT_EQ(item.size, c.size);
        }
    }
    std::string line;
    // A newline inside a name would split the line on reading, so encoding refuses it; a bar is
    // kept because decoding splits at the last one.
    EXPECT_TRUE(CollectFileNames::EncodeLine({"/a\nb", 1}, line).IsError());
    ASSERT_FALSE(CollectFileNames::EncodeLine({"/odd|name", 3}, line).IsError());
    EXPECT_EQ(CollectFileNames::DecodeName(line), "/odd|name");
}

class CollectFilesTest : public StateRootTest {};

TEST_F(CollectFilesTest, SplitPiecesKeepItemOrderAndReplaceStalePieces) {
    // With 2 the factory names "CollectInc" files and with 1 "CollectTot" files, as the
    // DecodeNumber checks below show; piece names with a ".part" suffix are not taken as collect
    // files.
    CCollectFileNameFactory names(2, root.path);
    EXPECT_EQ(FXPath::LastComponent(names.CollectFilePath(4)), "CollectInc4.twf");
    int n = 0;
    EXPECT_TRUE(names.DecodeNumber("CollectInc12.twf", n));
    EXPECT_EQ(n, 12);
    EXPECT_FALSE(names.DecodeNumber("CollectTot12.twf", n));
    EXPECT_FALSE(names.DecodeNumber("CollectInc12.twf.part1", n));
    EXPECT_TRUE(CCollectFileNameFactory(1, root.path).DecodeNumber("CollectTot3.twf", n));

    // A cut last line (a writer that died mid-line) is not an item.
    ASSERT_FALSE(FXFile::WriteAll(names.CollectFilePath(1), "/d/1|1\n/d/2|2\n/d/3|3\n/d/4|4\n/d/5|5\n/d/6|").IsError());
    // Opens collect file 1 for reading, splits it into count pieces and returns how many pieces
    // were made.
    auto split = [&](int count) {
        auto file = std::make_shared<CFlatCollectFile>();
        EXPECT_FALSE(file->Open(names.CollectFilePath(1), "r").IsError());
        auto options = std::make_shared<CPostProcessingOptions>();
        options->SetCollectFileSplitCount(count);
        CCollectFileSplitter splitter({{1, file}}, options, std::make_shared<CCollectFileNameFactory>(names));
        EXPECT_FALSE(splitter.Run().IsError());
        return splitter.GetPieceCount(1);
    };
    // The five whole lines (the cut sixth dropped) go into two pieces, and reading back through
    // the pieces yields them in the original order.
    EXPECT_EQ(split(2), 2);
    std::vector<CollectItem> items;
    ASSERT_FALSE(ReadCollectFileItems(names, 1, items).IsError());
    ASSERT_EQ(items.size(), 5u);
    for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i].name, "/d/" + std::to_string(i + 1));

    // Splitting into one piece must delete piece 2 from the earlier run, or a reader would see its
    // items twice.
    EXPECT_EQ(split(1), 1);
    EXPECT_FALSE(FXFile::Exists(names.PiecePath(1, 2)));
    ASSERT_FALSE(ReadCollectFileItems(names, 1, items).IsError());
    EXPECT_EQ(items.size(), 5u);

    // A garbled line fails the read with its line number, never a silent skip.
    ASSERT_FALSE(FXFile::WriteAll(names.CollectFilePath(2), "/d/1|1\ngarbage\n").IsError());
    CZuError err = ReadCollectFileItems(names, 2, items);
    EXPECT_EQ(err.GetErrorCode(), ZuCode::InvalidData);
    EXPECT_NE(err.AsString().find("line 2"), std::string::npos) << err.AsString();
}

// Stores each item under "/t" + its path; fails the item named "/boom".
class TestWorker : public MultiNodeBackupOpsWorker {
public:
    using MultiNodeBackupOpsWorker::MultiNodeBackupOpsWorker;
    // Stores the current item at "/t" plus its name with its recorded size. On failure it hands
    // the name to ProcessFailedFile, which is where the FailedFile value comes from, and it
    // returns the error with this location pushed.
    CZuError BackupFile() override {
        const CollectItem& item = GetCurrentItem();
        OBJECTOPSAPI::BackupFile file(std::make_unique<OBJECTOPSAPI::BackupUnixFilePrivate>(
            item.name, "/t" + item.name, item.size, OBJECTOPSAPI::ExtentParams{}));
        CZuError err = BackupObject(file);
        if (err) ProcessFailedFile(item.name, err);
        return err.Push(FXLOC);
    }
};

class TestController : public MultiNodeBackupOpsController {
public:
    DistributedKax::CClientConfig* getClientConfigObject() override { return &config; }
    CZuError GetBackupWorker(WorkerPtr& worker, const StreamInfo& stream) override {
        // One TestWorker per stream, numbered by the stream.
        worker = std::make_shared<TestWorker>(stream.streamNumber);
        return {};
    }
    CZuError GetBackupWorkerParams(WorkerParamsPtr& params) override {
        params = std::make_shared<MultiNodeBackupOpsWorkerParams>();
        return {};
    }
    // Read by OnTask through getClientConfigObject; SetUp fills in the job, token and collect
    // directory.
    MultiNodeBackupOpsControllerClientConfig config;
};

class MultiNodeWorkerTest : public StateRootTest {
protected:
    void SetUp() override {
        CZuDirectory::Create(root.File("stage"));
        controller.config.jobId = 77;
        controller.config.attemptToken = "77:5:1";
        controller.config.collectDir = root.path;
        // Stages three files of 1000, 2000 and 3000 bytes ('b', 'c', 'd') and builds their collect
        // lines in the same order.
        for (int i = 1; i <= 3; ++i) {
            const std::string path = root.File("stage/oplog_" + std::to_string(i) + ".bson");
            FXFile::WriteAll(path, std::string(size_t(1000 * i), char('a' + i)));
            lines += path + "|" + std::to_string(1000 * i) + "\n";
        }
    }
    std::vector<IndexEntry> Entries() {
        std::vector<IndexEntry> entries;
        EXPECT_FALSE(IndexStore::ListEntries(77, "default", "/", entries).IsError());
        return entries;
    }
    TestController controller;
    std::string lines;
};

TEST_F(MultiNodeWorkerTest, StoresEveryItemFromTheRestartOffsetAndReadsItBack) {
    CCollectFileNameFactory names(2, root.path);
    ASSERT_FALSE(FXFile::WriteAll(names.CollectFilePath(1), lines).IsError());
    DistributedKax::CTaskInfo task;
    task.taskId = 1;
    // Offset 1 skips item 1, so only items 2 and 3 are stored and RestartOffset becomes 3, the
    // number of items done.
    task.payload = "1|1"; // the first item was stored by an earlier attempt
    DistributedKax::CTaskCompleteMessage result;
    CZuError err = controller.OnTask(1, task, result);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    std::string offset;
    ASSERT_TRUE(DistributedKax::FindValue(result.pairs, "RestartOffset", offset));
    EXPECT_EQ(offset, "3");

    const auto entries = Entries();
    ASSERT_EQ(entries.size(), 2u);
    for (int i = 2; i <= 3; ++i) {
        const IndexEntry& e = entries[size_t(i - 2)];
        EXPECT_EQ(e.path, "/t" + root.File("stage/oplog_" + std::to_string(i) + ".bson"));
        EXPECT_EQ(e.archiveFileType, "TAPE");
        std::string bytes;
        ASSERT_FALSE(MediaStore::Read(e.media, bytes).IsError());
        EXPECT_EQ(bytes, std::string(size_t(1000 * i), char('a' + i)));
    }
}

TEST_F(MultiNodeWorkerTest, FailedItemReportsWhereToRestartAndIndexesNothingForIt) {
    CCollectFileNameFactory names(2, root.path);
    const std::string missing = root.File("stage/gone.bson");
    std::string withMissing = lines;
    // The missing file becomes the second line; from "1|-1" the first item is stored, the second
    // fails, and RestartOffset 1 points a retry at the failed item.
    withMissing.insert(withMissing.find('\n') + 1, missing + "|10\n");
    ASSERT_FALSE(FXFile::WriteAll(names.CollectFilePath(1), withMissing).IsError());
    DistributedKax::CTaskInfo task;
    task.taskId = 1;
    task.payload = "1|-1";
    DistributedKax::CTaskCompleteMessage result;
    EXPECT_TRUE(controller.OnTask(1, task, result).IsError());
    std::string offset, failed;
    ASSERT_TRUE(DistributedKax::FindValue(result.pairs, "RestartOffset", offset));
    EXPECT_EQ(offset, "1");
    ASSERT_TRUE(DistributedKax::FindValue(result.pairs, "FailedFile", failed));
    EXPECT_EQ(failed, missing);
    ASSERT_EQ(Entries().size(), 1u);

    // A stop request ends the next task before its first item.
    DistributedKax::CTaskCompleteMessage stopped;
    // The stop message makes the next OnTask return QuitRequested before storing anything, so the
    // entry count stays at 1.
    ASSERT_FALSE(controller.OnMessage(CNMessageBase(DistributedKax::FrameworkMessage::StopActiveTasks)).IsError());
    task.payload = "1|2";
    EXPECT_EQ(controller.OnTask(1, task, stopped).GetErrorCode(), ZuCode::QuitRequested);
    EXPECT_EQ(Entries().size(), 1u);

    // A payload that is not "%d|%lld" is refused before anything is read.
    TestController fresh;
    task.payload = "one|two";
    EXPECT_EQ(fresh.OnTask(1, task, result).GetErrorCode(), ZuCode::InvalidArgument);
}

} // namespace
