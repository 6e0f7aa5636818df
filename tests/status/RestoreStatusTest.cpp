// The restorable range and the gaps of the stored oplog chain, from index
// entries as the snapshot and log backups write them, and kaxrun status's
// exit status.
#include <memory>

#include "host/Files.h"
#include "host/MongoDBIndexRecords.h"
#include "host/Process.h"
#include "host/Indexing.h"
#include "logbackup/BackupMongoItem.h"
#include "platform/IndexStore.h"
#include "platform/JobStore.h"
#include "logbackup/OplogChainLoader.h"
#include "runner/RestoreStatus.h"
#include "tests/support/TempStateRoot.h"

namespace {

using MongoDbKax::OplogChainLoader;
using MongoDbKax::OplogDumpRange;
using MongoDbKax::OplogPoint;

std::string Seconds(int64_t t) { return std::to_string(t); }

class RestoreStatusTest : public StateRootTest {
protected:
    void AddShard(int64_t job, const std::string& rs, int64_t point, int64_t size, int64_t time) {
        App::MongoDBShardInfo shard;
        shard.replicaSetName = rs;
        shard.optimeSeconds = point;
        shard.oplogPointSeconds = point;
        shard.oplogPointIncrement = 1;
        shard.shardSize = size;
        IndexEntry e;
        e.jobId = job;
        e.marlexId = 2;
        e.appId = 15;
        e.view = App::kShardViewName;
        e.path = "/" + rs;
        // As the snapshot backup writes it: the record inside the entry's metadata.
        CIndexMetadata metadata;
        shard.Serialize(metadata.record);
        e.metadataXml = metadata.Serialize();
        e.time = time;
        ASSERT_FALSE(IndexStore::AddEntry(e).IsError());
    }
    // A dump as the log backup stores it now: named and recorded by its range.
    void AddDump(int64_t job, const std::string& rs, int64_t from, int64_t last) {
        const OplogDumpRange range{{uint32_t(from), 0}, {uint32_t(from), 1}, {uint32_t(last), 1}, 1, true};
        AddDumpEntry(job, rs, "oplog_" + rs + "_" + Seconds(from) + ".0_" + Seconds(last) + ".1.bson", last, &range);
    }
    // A dump as older log backups stored it: its start in its name, the
    // seconds of its end in "lastTimestamp".
    void AddOlderDump(int64_t job, const std::string& rs, int64_t from, int64_t last) {
        AddDumpEntry(job, rs, "oplog_" + rs + "_" + Seconds(from) + ".bson", last, nullptr);
    }
    void AddDumpEntry(int64_t job, const std::string& rs, const std::string& name, int64_t last,
                      const OplogDumpRange* range) {
        IndexEntry e;
        e.jobId = job;
        e.marlexId = 2;
        e.appId = 15;
        e.archiveFileType = "TAPE";
        e.path = "/" + rs + "/~Incremental~/LogFiles/stage/local/" + name;
        // The item metadata as the log backup writes it.
        OBJECTOPSAPI::BackupMongoItemPrivate item("/stage/oplog.bson", e.path, 1, {});
        item.lastTimestamp = last;
        if (range) item.range = *range;
        std::vector<std::string> metadata;
        ASSERT_FALSE(item.fillMetaDataList(metadata).IsError());
        e.metadataXml = IndexMetaDataHelper::ItemMetadataXml(metadata);
        ASSERT_FALSE(IndexStore::AddEntry(e).IsError());
    }
    int Status(std::string& out) {
        std::string err;
        const int rc = TwProcess::system(FXString::ShellQuote(KAXRUN_PATH) + " --root " +
                                             FXString::ShellQuote(root.path) + " status 2:15",
                                         out, err);
        out += err;
        return rc;
    }
};

TEST_F(RestoreStatusTest, SnapshotAndLogBackupsGiveTheRangeRestoresAccept) {
    std::string init;
    std::string err;
    ASSERT_EQ(
        TwProcess::system(FXString::ShellQuote(KAXRUN_PATH) + " --root " + FXString::ShellQuote(root.path) + " init",
                          init, err),
        0)
        << err;
    AddShard(7, "rs0", 1700000000, 4096, 1700000100);
    AddShard(7, "rs1", 1700000010, 1024, 1700000100);
    AddDump(8, "rs0", 1700000000, 1700000500);
    AddOlderDump(9, "rs0", 1700000500, 1700000900);
    AddDump(8, "rs1", 1700000010, 1700000950);

    std::unique_ptr<MongoDbKax::OplogChain> chain;
    ASSERT_FALSE(OplogChainLoader::Load(2, 15, chain).IsError());
    ASSERT_EQ(chain->Reaches().size(), 1u);
    const auto& reach = chain->Reaches()[0];
    EXPECT_EQ(reach.snapshot.size, 5120);
    EXPECT_FALSE(reach.snapshot.copy);
    // From just after the later set's snapshot entry to just after the
    // shorter set's last stored entry; the older dump counts to its end's
    // first entry only.
    EXPECT_EQ(reach.first, (OplogPoint{1700000010, 2}));
    EXPECT_EQ(reach.last, (OplogPoint{1700000900, 2}));
    EXPECT_TRUE(chain->Gaps().empty());

    std::string out;
    EXPECT_EQ(Status(out), 0) << out;
    EXPECT_NE(out.find("Restorable range: "), std::string::npos) << out;
    EXPECT_NE(out.find("(1700000900:2)"), std::string::npos) << out;
    EXPECT_EQ(out.find("Gap"), std::string::npos) << out;

    // Entries lost to a rollover: the next dump starts after the point reached.
    AddDump(10, "rs1", 1700001200, 1700001300);
    EXPECT_EQ(Status(out), 3) << out;
    EXPECT_NE(out.find("Gap in the stored oplog of replica set rs1 after snapshot job 7"), std::string::npos) << out;
}

} // namespace

namespace {

// A deployment that does not answer leaves the lock question open: the
// index's part is still shown, and the exit status is a failure, never "all
// clear". --index-only asks no server.
TEST_F(RestoreStatusTest, ADeploymentThatDoesNotAnswerIsAFailureUnlessOnlyTheIndexIsAsked) {
    auto run = [&](const std::string& args, std::string& out) {
        std::string err;
        const int rc = TwProcess::system(
            FXString::ShellQuote(KAXRUN_PATH) + " --root " + FXString::ShellQuote(root.path) + " " + args, out, err);
        out += err;
        return rc;
    };
    std::string out;
    ASSERT_EQ(run("init", out), 0) << out;
    ASSERT_EQ(run("client register m1 --host 127.0.0.219", out), 0) << out;
    // Port 1: nothing of the kit listens there.
    ASSERT_EQ(run("instance register gone --client m1 --port 1 --bin-path /nonexistent --app 2:15", out), 0) << out;
    AddShard(7, "rs0", 1700000000, 4096, 1700000100);

    EXPECT_EQ(run("status 2:15", out), 1) << out;
    EXPECT_NE(out.find("Restorable range: "), std::string::npos) << out;
    EXPECT_NE(out.find("the lock state of instance gone could not be read"), std::string::npos) << out;
    EXPECT_EQ(run("status 2:15 --index-only", out), 0) << out;
    EXPECT_EQ(out.find("lock"), std::string::npos) << out;
}

} // namespace
