// The backup copy coordinator's planning without a deployment: replica sets
// read from shard records, streams dealt over nodes, collect files and their
// pieces, which pieces a restart still copies, and the binding of mounted
// snapshots to replica sets.
#include <gtest/gtest.h>

#include "backupcopy/MongoDbBackupCopyCoordinator.h"
#include "host/ArchiveManager.h"
#include "host/CollectFiles.h"
#include "host/Entities.h"
#include "host/MongoDBIndexRecords.h"
#include "host/Platform.h"
#include "platform/IndexStore.h"
#include "tests/support/TempStateRoot.h"

using namespace MongoDbKax;

namespace {

class CopyPlanningTest : public StateRootTest {
protected:
    void SetUp() override {
        // The platform process is initialized first, before any client record is saved below and
        // before the coordinator touches job state.
        ASSERT_FALSE(TWPI_PlatformBase::InitProcess("test_backupcopy", "cs").IsError());
        nodeA = Client("na");
        nodeB = Client("nb");
        MongoDbBackupCopyClientConfig& cfg = coordinator.GetConfig();
        cfg.jobId = 20;
        cfg.snapJobId = 10;
        cfg.marlexId = 2;
        cfg.applicationId = 1;
        // tValue reappears in the node's command arguments as "-t 1", as checked in the stream
        // test.
        cfg.tValue = 1;
        // Collect files, split configurations and collect status all live under this directory.
        // Piece reads from subdirectories of it named by replica set and archive file key.
        cfg.jobResultsDir = root.File("results");
        ASSERT_FALSE(CZuDirectory::Create(cfg.jobResultsDir).IsError());
        ASSERT_FALSE(coordinator.GetCollectStatus().Initialize(cfg.jobResultsDir).IsError());
    }
    // Saves a client record and returns the id it holds after Save. A failed save marks the test
    // failed but still returns that id.
    static uint64_t Client(const std::string& name) {
        TWClient c;
        c.name = c.shortName = name;
        EXPECT_FALSE(TWClient::Save(c).IsError());
        return c.id;
    }
    CIndexBrowseItem FileItem(const std::string& path, uint64_t afile, int64_t size) {
        CIndexBrowseItem item;
        item.path = path;
        item.archiveFileId = afile;
        item.size = size;
        return item;
    }
    // Reads the items of collect file number n under jobResultsDir/key. A read error fails the
    // test and yields whatever items were read.
    std::vector<CollectItem> Piece(const std::string& key, int n) {
        std::vector<CollectItem> items;
        CCollectFileNameFactory names(1, FXPath::Join(coordinator.GetConfig().jobResultsDir, key));
        EXPECT_FALSE(ReadCollectFileItems(names, n, items).IsError());
        return items;
    }

    MongoDbBackupCopyCoordinator coordinator;
    uint64_t nodeA = 0, nodeB = 0;
};

// An empty map is accepted and yields one node info with an empty mount path. A "name#" map of
// comma-ended "path|mount|archiveFileId" entries yields one node info per entry. A missing "#",
// only two fields, or a non-numeric archive file id is InvalidData.
TEST_F(CopyPlanningTest, ShardRecordsBecomeOneNodeInfoPerMountedVolume) {
    struct Case {
        const char* map;
        uint32_t code; // 0 = accepted
        std::vector<std::string> mountPaths;
    };
    const Case cases[] = {
        {"", 0, {""}},
        {"rs0#/data|/data|12,/journal|/jl|13,", 0, {"/data", "/journal"}},
        {"rs0/data|/data|12", ZuCode::InvalidData, {}},
        {"rs0#/data|12", ZuCode::InvalidData, {}},
        {"rs0#/data|/data|x12", ZuCode::InvalidData, {}},
    };
    for (const Case& c : cases) {
        // A new coordinator per case, so node infos of earlier cases do not pile up in
        // GetNodeInfos.
        MongoDbBackupCopyCoordinator fresh;
        App::MongoDBShardInfo shard;
        shard.replicaSetName = "rs0";
        shard.secondaryDataPath = "/data/db";
        shard.nodeClientId = int64_t(nodeA);
        shard.archiveFileId = 7;
        shard.mountPathMap = c.map;
        const CZuError err = fresh.parseMetadataFromIndex(shard);
        EXPECT_EQ(err.GetErrorCode(), c.code) << c.map;
        // Rejected maps end the case here: their node infos are not checked.
        if (c.code) continue;
        std::vector<std::string> mounts;
        // Every info comes from the one shard, so each must carry nodeA and the shard's secondary
        // data path. Mount paths are compared in iteration order.
        for (const auto& [client, info] : fresh.GetNodeInfos()) {
            EXPECT_EQ(client, nodeA);
            EXPECT_EQ(info.dataPath, "/data/db");
            mounts.push_back(info.mountPath);
        }
        EXPECT_EQ(mounts, c.mountPaths) << c.map;
    }
}

// Five configured streams are dealt in the order the nodes are asked: the first node, with 8 CPUs,
// takes 3 and the second takes the remaining 2. The limit is the CPU count when there is one (8).
// With 0 CPUs it equals the 2 streams the node needs.
TEST_F(CopyPlanningTest, StreamsAreDealtOverTheNodesInTheOrderAsked) {
    coordinator.GetConfig().streamsConfigured = 5;
    ASSERT_FALSE(coordinator.addNode("na").IsError());
    ASSERT_FALSE(coordinator.addNode("nb").IsError());
    DistributedKax::CNode& first = coordinator.GetNodeList()[0];
    DistributedKax::CNode& second = coordinator.GetNodeList()[1];
    first.cpuCount = 8;
    second.cpuCount = 0;
    ASSERT_FALSE(coordinator.getStreamReservationInfoForNode(first).IsError());
    ASSERT_FALSE(coordinator.getStreamReservationInfoForNode(second).IsError());
    EXPECT_EQ(first.getStreamsNeeded(1), 3);
    EXPECT_EQ(first.streamLimit[1], 8);
    EXPECT_EQ(second.getStreamsNeeded(1), 2);
    EXPECT_EQ(second.streamLimit[1], 2);
    std::string args;
    ASSERT_FALSE(coordinator.getCommandArgumentsForNode(first, args).IsError());
    // The first node's arguments carry its 3 streams and the configured tValue.
    EXPECT_NE(args.find("-snaptape -numstreams 3 -t 1"), std::string::npos) << args;
}

TEST_F(CopyPlanningTest, CollectFilesPerReplicaSetAndArchiveFileSplitIntoPieces) {
    coordinator.GetConfig().streamsConfigured = 4;
    // Files are grouped by replica set (the first path component) and archive file id, giving the
    // keys "rs0_12" and "rs1_13". Names inside a group lose that first component.
    const std::vector<CIndexBrowseItem> items = {FileItem("/rs0", 12, 0), // a single component names no file
                                                 FileItem("/rs0/data/db/a.wt", 12, 300),
                                                 FileItem("/rs0/data/db/b|c.wt", 12, 100),
                                                 FileItem("/rs1/data/db/c.wt", 13, 0)};
    ASSERT_FALSE(coordinator.ProcessBrowseRespForFileList(items).IsError());
    ASSERT_FALSE(coordinator.SplitAllCollectFiles().IsError());
    // Numbers advance by the split count + 1: 1 for rs0_12, 6 for rs1_13.
    const auto whole = Piece("rs0_12", 1);
    ASSERT_EQ(whole.size(), 2u);
    EXPECT_EQ(whole[1].name, "/data/db/b|c.wt"); // a "|" in a name survives the line format
    EXPECT_EQ(whole[1].size, 100);
    EXPECT_EQ(Piece("rs1_13", 6).size(), 1u);

    std::map<int32_t, int64_t> pieces;
    // Before any status is recorded, each piece of rs0_12 maps to -1.
    ASSERT_FALSE(coordinator.GetCollectFileAndStartOffset("rs0_12", pieces).IsError());
    EXPECT_EQ(pieces, (std::map<int32_t, int64_t>{{2, -1}, {3, -1}})); // one piece per file, by bytes
    EXPECT_EQ(Piece("rs0_12", 2)[0].name, "/data/db/a.wt");

    // A restart copies only what is not done, from the offset reported.
    ASSERT_FALSE(coordinator.GetCollectStatus().Mark(2, BackupCopyCollectStatus::Done).IsError());
    ASSERT_FALSE(coordinator.GetCollectStatus().Mark(3, BackupCopyCollectStatus::Failed, 0).IsError());
    // The restarted coordinator shares only the config and the on-disk status with the first one.
    // Its answer therefore comes from the files alone: done piece 2 drops out and failed piece 3
    // keeps its offset 0.
    MongoDbBackupCopyCoordinator restarted;
    restarted.GetConfig() = coordinator.GetConfig();
    ASSERT_FALSE(restarted.GetCollectStatus().Initialize(coordinator.GetConfig().jobResultsDir).IsError());
    ASSERT_FALSE(restarted.GetCollectFileAndStartOffset("rs0_12", pieces).IsError());
    EXPECT_EQ(pieces, (std::map<int32_t, int64_t>{{3, 0}}));

    // Without its split configuration the pieces cannot be found again.
    FXFile::Delete(FXPath::Join(FXPath::Join(coordinator.GetConfig().jobResultsDir, "rs1_13"), kSplitConfigFileName));
    // rs1_13 was still found before the deletion. Deleting only its split configuration is enough
    // to make the lookup fail.
    EXPECT_TRUE(restarted.GetCollectFileAndStartOffset("rs1_13", pieces).IsError());
}

// Names as they are on disk reach the piece unchanged, whatever escaping
// they already carry (the kit spells odd collection names with "%XX"); a name
// no collect line can hold fails the scan with the name, before anything is
// marked complete.
TEST_F(CopyPlanningTest, FileNamesReachThePiecesVerbatimAndAnUnlistableNameFailsTheScan) {
    // Each entry holds a character that a line-based or shell-quoted format could alter.
    const std::vector<std::string> names = {
        "/data/db/shop/we%20ird%7Cname.kcol", // already escaped by the server: not decoded again
        "/data/db/shop/a b\"c'$(x)`d`.kcol", // blanks, quotes and shell text
        "/data/db/shop/back\\slash.kcol",
        "/data/db/shop/x|y|z.kcol", // several "|"
        "/data/db/\xc3\xa9t\xc3\xa9.kcol",
    };
    std::vector<CIndexBrowseItem> items;
    // Sizes 10, 11, 12 and so on differ per name, so a piece that swapped or reordered items fails
    // the size check too.
    for (size_t i = 0; i < names.size(); ++i) items.push_back(FileItem("/rs0" + names[i], 12, int64_t(10 + i)));
    ASSERT_FALSE(coordinator.ProcessBrowseRespForFileList(items).IsError());
    ASSERT_FALSE(coordinator.SplitAllCollectFiles().IsError());
    const auto whole = Piece("rs0_12", 1);
    ASSERT_EQ(whole.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(whole[i].name, names[i]);
        EXPECT_EQ(whole[i].size, int64_t(10 + i)) << names[i];
    }

    // A separate job id and results directory keep this failing scan away from the first job's
    // files.
    MongoDbBackupCopyCoordinator second;
    second.GetConfig() = coordinator.GetConfig();
    second.GetConfig().jobId = 21;
    second.GetConfig().jobResultsDir = root.File("results21");
    ASSERT_FALSE(CZuDirectory::Create(second.GetConfig().jobResultsDir).IsError());
    const CZuError err =
        second.ProcessBrowseRespForFileList({FileItem("/rs0/data/db/ok.kcol", 12, 1), FileItem("/rs0/data/db/a\nb", 12, 1)});
    EXPECT_EQ(err.GetErrorCode(), ZuCode::InvalidArgument) << err.AsString();
    EXPECT_NE(err.AsString().find("/rs0/data/db/a\nb"), std::string::npos) << err.AsString();
    EXPECT_FALSE(FXFile::Exists(FXPath::Join(second.GetConfig().jobResultsDir, "ScanCompleteHookFile")));
}

// The snapshot covers the whole volume, including its db folder. rs0's data path lies below it;
// rs1's does not.
TEST_F(CopyPlanningTest, MountedSnapshotsAreBoundOnlyToTheReplicaSetsBelowThem) {
    const std::string volume = root.File("vol/data");
    ASSERT_FALSE(CZuDirectory::Create(volume + "/db").IsError());
    ASSERT_FALSE(FXFile::WriteAll(volume + "/db/a.wt", "bytes").IsError());
    VolumeSnapshot snap;
    snap.jobId = 10;
    snap.attempt = 1;
    snap.marlexId = 2;
    snap.srcClientId = nodeA;
    snap.srcPath = volume;
    ASSERT_FALSE(SnapshotEngine::CreateSnapshot(snap).IsError());

    // Builds a shard whose map names one mount with the snapshot's archive file id, and whose data
    // path is mount/db.
    auto shard = [&](const std::string& rs, const std::string& mount, uint64_t client) {
        App::MongoDBShardInfo s;
        s.replicaSetName = rs;
        s.secondaryDataPath = mount + "/db";
        s.nodeClientId = int64_t(client);
        s.mountPathMap = rs + "#" + mount + "|" + mount + "|" + std::to_string(snap.archiveFileId) + ",";
        return s;
    };
    ASSERT_FALSE(coordinator.parseMetadataFromIndex(shard("rs0", volume, nodeA)).IsError());
    ASSERT_FALSE(coordinator.parseMetadataFromIndex(shard("rs1", root.File("elsewhere"), nodeA)).IsError());
    // rs1 lies on no snapshot: the copy must refuse rather than copy nothing.
    const CZuError err = coordinator.MountAllSnaps();
    EXPECT_NE(err.AsString().find("No mounted snapshot holds"), std::string::npos) << err.AsString();
    for (const auto& [client, info] : coordinator.GetNodeInfos()) {
        if (info.replicaSetName == "rs0") {
            EXPECT_FALSE(info.currentMountPath.empty());
            // The mounted copy is reached at its own path, not at the snapshot's store path, yet
            // it holds the snapshotted bytes.
            EXPECT_NE(info.currentMountPath, snap.storePath);
            std::string bytes;
            EXPECT_FALSE(FXFile::ReadAll(info.currentMountPath + "/db/a.wt", bytes).IsError());
            EXPECT_EQ(bytes, "bytes");
        } else {
            EXPECT_TRUE(info.currentMountPath.empty());
        }
    }
    // Only infos that still record a mount path are checked. After the unmount, the file must no
    // longer be reachable there.
    ASSERT_FALSE(coordinator.UnMountAllSnaps().IsError());
    for (const auto& [client, info] : coordinator.GetNodeInfos())
        if (!info.currentMountPath.empty()) {
            EXPECT_FALSE(FXFile::Exists(info.currentMountPath + "/db/a.wt"));
        }
}

// The snapshot belongs to nodeB, while the only shard, with no mount path map, is on nodeA.
// Mounting therefore meets a client that has no replica set and fails with RemoteFailure.
TEST_F(CopyPlanningTest, ASnapshotOfAClientWithoutReplicaSetsIsAnUnknownClient) {
    const std::string volume = root.File("vol2");
    ASSERT_FALSE(CZuDirectory::Create(volume).IsError());
    VolumeSnapshot snap;
    snap.jobId = 10;
    snap.attempt = 1;
    snap.marlexId = 2;
    snap.srcClientId = nodeB;
    snap.srcPath = volume;
    ASSERT_FALSE(SnapshotEngine::CreateSnapshot(snap).IsError());
    App::MongoDBShardInfo s;
    s.replicaSetName = "rs0";
    s.secondaryDataPath = volume;
    s.nodeClientId = int64_t(nodeA);
    ASSERT_FALSE(coordinator.parseMetadataFromIndex(s).IsError());
    const CZuError err = coordinator.MountAllSnaps();
    EXPECT_EQ(err.GetErrorCode(), ZuCode::RemoteFailure);
    EXPECT_NE(err.AsString().find("unknown client id"), std::string::npos) << err.AsString();
    ASSERT_FALSE(coordinator.UnMountAllSnaps().IsError()); // what was mounted is withdrawn
    std::vector<VolumeSnapshot> left;
    VolumeSnapQuery q;
    q.jobId = 10;
    ASSERT_FALSE(SnapshotEngine::GetVolumeSnapshots(q, left).IsError());
    // Every snapshot of the job ends with no mount path recorded, including any mounted before the
    // failure.
    for (const auto& v : left) EXPECT_EQ(v.mountPath, "");
}

} // namespace
