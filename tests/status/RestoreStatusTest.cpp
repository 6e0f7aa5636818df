// The restorable range and the gaps of the stored oplog chain, from index
// entries as the snapshot and log backups write them, and kaxrun status's
// exit status.
#include <tuple>

#include "host/Files.h"
#include "host/MongoDBIndexRecords.h"
#include "host/Process.h"
#include "host/Indexing.h"
#include "logbackup/BackupMongoItem.h"
#include "platform/IndexStore.h"
#include "platform/JobStore.h"
#include "runner/RestoreStatus.h"
#include "tests/support/TempStateRoot.h"

namespace {

using RestoreStatus::OplogDump;
using RestoreStatus::SnapshotBackup;

std::string Seconds(int64_t t) { return std::to_string(t); }

TEST(RestoreStatusCompute, RangeAndGapsPerReplicaSet) {
    struct Case {
        const char* name;
        std::vector<SnapshotBackup> snapshots;
        std::vector<OplogDump> dumps;
        int64_t rangeEnd;
        std::vector<std::string> gaps; // "rs:from-to"
    };
    const SnapshotBackup snap{1, 1000, 10, false, {{"rs0", 900}}, {}};
    const std::vector<Case> cases = {
        {"snapshot only", {snap}, {}, 900, {}},
        {"two contiguous dumps", {snap}, {{"rs0", 900, 0}, {"rs0", 1200, 1500}}, 1500, {}},
        {"dump starting after the point reached",
         {snap},
         {{"rs0", 900, 1200}, {"rs0", 1300, 1600}},
         1600,
         {"rs0:1200-1300"}},
        {"first dump starts after the snapshot point", {snap}, {{"rs0", 950, 1100}}, 1100, {"rs0:900-950"}},
        {"a later snapshot is a new base",
         {snap, {2, 2000, 10, true, {{"rs0", 1900}}, {}}},
         {{"rs0", 900, 1200}, {"rs0", 1900, 2100}},
         2100,
         {}},
        {"the range ends where the shortest replica set ends",
         {{1, 1000, 20, false, {{"rs0", 900}, {"rs1", 900}}, {}}},
         {{"rs0", 900, 1500}, {"rs1", 900, 1100}},
         1100,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RestoreStatus::Report r = RestoreStatus::Compute(c.snapshots, c.dumps);
        EXPECT_EQ(r.rangeStart, 900); // the snapshot's point, not its job's time
        EXPECT_EQ(r.rangeEnd, c.rangeEnd);
        std::vector<std::string> gaps;
        for (const auto& g : r.gaps) gaps.push_back(g.replicaSet + ":" + Seconds(g.from) + "-" + Seconds(g.to));
        EXPECT_EQ(gaps, c.gaps);
    }
    EXPECT_EQ(RestoreStatus::Compute({}, {{"rs0", 1, 2}}).rangeStart, 0);
    // A snapshot whose records could not be read ends its range at its own
    // time, not at the end of all time.
    SnapshotBackup unreadable;
    unreadable.jobId = 1;
    unreadable.time = 1000;
    EXPECT_EQ(RestoreStatus::Compute({unreadable}, {}).rangeEnd, 1000);
}

TEST(RestoreStatusCompute, RolloverBetweenSnapshotsIsAGapUpToTheLaterOne) {
    const std::vector<SnapshotBackup> snaps = {{1, 1000, 10, false, {{"rs0", 900}, {"rs1", 900}}, {}},
                                               {2, 2000, 10, false, {{"rs0", 1900}, {"rs1", 1900}}, {}}};
    const std::vector<OplogDump> dumps = {
        {"rs0", 900, 1200}, {"rs0", 1900, 2100}, {"rs1", 900, 1300}, {"rs1", 1900, 2100}};
    struct Case {
        const char* name;
        std::vector<RestoreStatus::Rollover> rollovers;
        std::vector<std::string> gaps;
    } cases[] = {
        {"no rollover: the later snapshot is a new base", {}, {}},
        {"rollover on rs0 between the snapshots", {{"rs0", 1500}}, {"rs0:1200-1900"}},
        {"rollover on rs0 before the first snapshot", {{"rs0", 500}}, {}},
        {"rollover on rs0 after the later snapshot", {{"rs0", 2050}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RestoreStatus::Report r = RestoreStatus::Compute(snaps, dumps, c.rollovers);
        std::vector<std::string> gaps;
        for (const auto& g : r.gaps) gaps.push_back(g.replicaSet + ":" + Seconds(g.from) + "-" + Seconds(g.to));
        EXPECT_EQ(gaps, c.gaps);
        EXPECT_EQ(r.lastPoint.at("rs0"), 2100);
    }
}

class RestoreStatusTest : public StateRootTest {
protected:
    void AddShard(int64_t job, const std::string& rs, int64_t point, int64_t size, int64_t time) {
        App::MongoDBShardInfo shard;
        shard.replicaSetName = rs;
        shard.optimeSeconds = point;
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
    void AddDump(int64_t job, const std::string& rs, int64_t from, int64_t last) {
        IndexEntry e;
        e.jobId = job;
        e.marlexId = 2;
        e.appId = 15;
        e.archiveFileType = "TAPE";
        e.path = "/" + rs + "/~Incremental~/LogFiles/stage/local/oplog_" + rs + "_" + Seconds(from) + ".bson";
        // The item metadata as the log backup writes it.
        OBJECTOPSAPI::BackupMongoItemPrivate item("/stage/oplog.bson", e.path, 1, {});
        item.lastTimestamp = last;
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

TEST_F(RestoreStatusTest, SnapshotAndTwoLogBackupsGiveOneRange) {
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
    AddDump(9, "rs0", 1700000500, 1700000900);
    AddDump(8, "rs1", 1700000010, 1700000950);

    std::vector<SnapshotBackup> snapshots;
    std::vector<OplogDump> dumps;
    ASSERT_FALSE(RestoreStatus::Load(2, 15, snapshots, dumps).IsError());
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_EQ(snapshots[0].size, 5120);
    EXPECT_FALSE(snapshots[0].copied);
    EXPECT_EQ(dumps.size(), 3u);
    const RestoreStatus::Report report = RestoreStatus::Compute(snapshots, dumps);
    EXPECT_EQ(report.rangeStart, 1700000010); // the later of the two sets' points
    EXPECT_EQ(report.rangeEnd, 1700000900);
    EXPECT_TRUE(report.gaps.empty());

    std::string out;
    EXPECT_EQ(Status(out), 0) << out;
    EXPECT_NE(out.find("Restorable range: "), std::string::npos) << out;
    EXPECT_EQ(out.find("Gap"), std::string::npos) << out;

    // Entries lost to a rollover: the next dump starts after the point reached.
    AddDump(10, "rs1", 1700001200, 1700001300);
    EXPECT_EQ(Status(out), 3) << out;
    EXPECT_NE(out.find("Gap in the stored oplog of replica set rs1"), std::string::npos) << out;
}

TEST_F(RestoreStatusTest, RolloverEventsAreMatchedToTheirReplicaSetByTheProtectedMember) {
    App::MongoDBShardInfo shard;
    shard.replicaSetName = "rs0";
    shard.secondaryHost = "127.0.0.5";
    shard.secondaryPort = 27018;
    IndexEntry e;
    e.jobId = 7;
    e.marlexId = 2;
    e.appId = 15;
    e.view = App::kShardViewName;
    e.path = "/rs0";
    // As the snapshot backup writes it: the record inside the entry's metadata.
    CIndexMetadata metadata;
    shard.Serialize(metadata.record);
    e.metadataXml = metadata.Serialize();
    ASSERT_FALSE(IndexStore::AddEntry(e).IsError());
    std::vector<SnapshotBackup> snapshots;
    std::vector<OplogDump> dumps;
    ASSERT_FALSE(RestoreStatus::Load(2, 15, snapshots, dumps).IsError());

    // A rollover of this application's secondary, one of another member, one of another application.
    for (const auto& [app, member, id] :
         {std::tuple{"2:15", "127.0.0.5:27018", 0x07000118u}, std::tuple{"2:15", "127.0.0.6:27018", 0x07000118u},
          std::tuple{"2:16", "127.0.0.5:27018", 0x07000118u}, std::tuple{"2:15", "127.0.0.5:27018", 0x070000F7u}}) {
        JobRecord job;
        job.type = "backup";
        job.client = "c";
        job.app = app;
        ASSERT_FALSE(JobStore::CreateJob(job).IsError());
        JobEventRecord event;
        event.jobId = job.id;
        event.kind = JobEventKind::Major;
        event.messageId = id;
        event.arguments = {member};
        event.time = 1500;
        ASSERT_FALSE(JobStore::AddEvent(event).IsError());
    }
    std::vector<RestoreStatus::Rollover> rollovers;
    ASSERT_FALSE(RestoreStatus::LoadRollovers(2, 15, snapshots, rollovers).IsError());
    ASSERT_EQ(rollovers.size(), 1u);
    EXPECT_EQ(rollovers[0].replicaSet, "rs0");
    EXPECT_EQ(rollovers[0].time, 1500);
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
