// The staging instance's share through its life: created for the backup's
// window, mounted with the agent's mount, read for the replica sets, and
// removed by the teardown with nothing left behind; a mount that fails ends
// before any server and still lets the teardown remove the share.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>

#include "access/MongoDbUtil.h"
#include "granular/MongoDbGranularStaging.h"
#include "host/Files.h"
#include "host/Indexing.h"
#include "host/QuorixConfigClient.h"
#include "platform/IndexStore.h"
#include "tests/support/TempStateRoot.h"

using namespace MongoDbKax;

namespace {

class GranularStagingShareTest : public StateRootTest {
protected:
    // Build's agentbin is put first on PATH so its commands are found before any system ones; the
    // old PATH is restored in TearDown.
    void SetUp() override {
        StateRootTest::SetUp();
        const char* path = getenv("PATH");
        // An unset PATH is saved as empty.
        savedPath = path ? path : "";
        setenv("PATH", (std::string(TEST_BUILD_DIR) + "/agentbin:" + savedPath).c_str(), 1);
        // A one-file snapshot store plus two index entries of job 11: a SHARDView record for /rs0
        // whose metadata carries the replica set's shard info, and a default-view file entry whose
        // sourcePath points at that file.
        const std::string snap = root.File("snapstore/afile_1/collection-1.wt");
        ASSERT_FALSE(CZuDirectory::Create(FXPath::Parent(snap)));
        ASSERT_FALSE(FXFile::WriteAll(snap, "data", 0600));
        App::MongoDBShardInfo shard;
        shard.replicaSetName = "rs0";
        shard.secondaryDataPath = "/data/db";
        shard.secondaryHost = "h1";
        shard.secondaryPort = 27017;
        shard.oplogDumpStagingDir = "/stage";
        CIndexMetadata meta;
        meta.typeText = "SHARDView";
        shard.Serialize(meta.record);
        IndexEntry record = Entry("SHARDView", "/rs0");
        record.metadataXml = meta.Serialize();
        ASSERT_FALSE(IndexStore::AddEntry(record));
        IndexEntry file = Entry("default", "/rs0/data/db/collection-1.wt");
        file.sourcePath = snap;
        ASSERT_FALSE(IndexStore::AddEntry(file));
    }
    void TearDown() override {
        // A failed assertion must not leave the share mounted.
        if (!mountDir.empty()) umount2(mountDir.c_str(), MNT_DETACH);
        // PATH goes back to what it was even when the test failed.
        setenv("PATH", savedPath.c_str(), 1);
    }
    static IndexEntry Entry(const std::string& view, const std::string& path) {
        IndexEntry e;
        // Marlex 2 and app 3 match Inputs(), so the staging finds these entries.
        e.jobId = 11;
        e.marlexId = 2;
        e.appId = 3;
        e.archiveFileId = 1;
        e.view = view;
        e.path = path;
        e.time = 1000;
        return e;
    }
    GranularStagingInputs_t Inputs() {
        GranularStagingInputs_t in;
        // Job 77 gives the share name "share77", and resultsDir follows results/marlex/app/job.
        in.jobId = 77;
        in.marlexId = 2;
        in.appId = 3;
        in.ferrantHostName = "mover";
        in.ferrantClientName = "mover";
        in.ownHostName = "cs";
        in.resultsDir = root.File("results/2/3/77");
        return in;
    }
    std::vector<std::string> Exports() {
        std::vector<std::string> names;
        // Lists the export root; an empty list means no share is left behind.
        CZuDirectory::List(Quorix::QuorixConfigClient::ExportRoot(), names);
        return names;
    }
    std::string savedPath;
    std::string mountDir;
};

TEST_F(GranularStagingShareTest, ShareIsMountedReadAndRemovedWithNothingLeft) {
    MongoDbGranularStaging staging(Inputs());
    MongoDbUtil util;
    // The calls run in the order the staging needs: create the share, pick the mount directory,
    // mount, read the index, tear down.
    ASSERT_FALSE(staging.CreateQuorixNetworkShare());
    EXPECT_EQ(staging.ShareName(), "share77");
    ASSERT_FALSE(staging.GetQuorixMountDir());
    EXPECT_EQ(staging.MountDir(),
              root.File("results/2/3/77/MongoDbQuorixMount/share" + std::to_string(staging.ShareId())));
    // Recorded before mounting so TearDown can still detach the share if an assertion below stops
    // the test.
    mountDir = staging.MountDir();
    CZuError mounted = staging.MountQuorixShare(util);
    ASSERT_FALSE(mounted) << mounted.AsString();
    // The indexed path /rs0/data/db/collection-1.wt appears under the mount with the snapshot
    // file's content.
    EXPECT_TRUE(FXFile::Exists(staging.MountDir() + "/rs0/data/db/collection-1.wt"));
    CZuError browsed = staging.BrowseShardViewFromIndex();
    ASSERT_FALSE(browsed) << browsed.AsString();
    // kept starts true so the test shows that Teardown itself cleared it.
    bool kept = true;
    staging.Teardown(util, kept);
    EXPECT_FALSE(kept);
    EXPECT_FALSE(FXFile::Exists(staging.MountDir())) << "mount directory left behind";
    EXPECT_TRUE(Exports().empty()) << "share left behind";
}

TEST_F(GranularStagingShareTest, FailedMountStartsNothingAndTheShareIsStillRemoved) {
    MongoDbGranularStaging staging(Inputs());
    MongoDbUtil util;
    ASSERT_FALSE(staging.CreateQuorixNetworkShare());
    ASSERT_FALSE(staging.GetQuorixMountDir());
    // The share directory gone from under the server: the mount is refused.
    ASSERT_FALSE(CZuDirectory::RemoveTree(FXPath::Join(Quorix::QuorixConfigClient::ExportRoot(), "share77")));
    CZuError err = staging.MountQuorixShare(util);
    // The mount error code and text must come through unchanged.
    EXPECT_EQ(err.GetErrorCode(), 1359u);
    EXPECT_NE(err.AsString().find("Mount command failed, returning error"), std::string::npos);
    // No server may be started once the mount has failed.
    EXPECT_FALSE(staging.ServersStarted());
    bool kept = true;
    staging.Teardown(util, kept);
    EXPECT_FALSE(kept);
    EXPECT_FALSE(FXFile::Exists(staging.MountDir()));
    std::vector<std::string> ids;
    // No entry may remain under quorix/ids after Teardown.
    CZuDirectory::List(root.File("quorix/ids"), ids);
    EXPECT_TRUE(ids.empty());
}

} // namespace
