// The shard records a finished snapshot backup writes: which snapshot
// (archive file) holds each replica set's data path and each of its mount
// paths, matched deepest volume first.
#include <gtest/gtest.h>

#include "CoordinatorTestSupport.h"
#include "host/MongoDBIndexRecords.h"
#include "host/SnapshotEngine.h"
#include "platform/IndexStore.h"
#include "platform/Settings.h"

using namespace MongoDbKax;
using namespace MongoDbKax::testing;

namespace {

// Each case starts from one saved client "nodeA" whose controller has already reported done with
// staging location "/staging/nodeA". The case then snapshots directories, adds plan records and
// calls createMongoDbMetadataInIndex. Written reads back what that call put in the shard view.
class IndexMetadata : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(TWPI_PlatformBase::InitProcess("snapcoord-test").IsError());
        // The database view needs a live deployment; these cases are about the shard records.
        ASSERT_FALSE(TWSettings::Set("Kestrix", "bMongoDbEnableGranularRecovery", "false").IsError());
        TWClient node;
        node.name = node.shortName = "nodeA";
        node.networkHostName = "127.0.10.7";
        ASSERT_FALSE(TWClient::Save(node).IsError());
        // nodeId is read only after Save. Both the snapshots' source client and the controller
        // report use it, so the shard record's nodeClientId can be compared with it.
        nodeId = node.id;
        c = std::make_unique<DetachedCoordinator>();
        // This reported location is what the written record carries as oplogDumpStagingDir. The
        // last case reports again with an empty value to replace it.
        auto done = Done({{"OplogDumpStagingLocation", "/staging/nodeA"}});
        auto n = NodeNamed("nodeA", nodeId);
        ASSERT_FALSE(c->coordinator.ControllerDone(n, &done).IsError());
    }

    // A directory under the state root with one file in it.
    std::string Dir(const std::string& name) {
        // Names may be nested ("vol/data"); the cases create the parent first.
        const std::string dir = root.path + "/" + name;
        CZuDirectory::Create(dir);
        FXFile::WriteAll(dir + "/f", name);
        return dir;
    }

    // Snapshots `path` for attempt 1 of the coordinator's job from nodeA. It returns the archive
    // file id that the shard records are compared with. EXPECT rather than ASSERT is used because
    // gtest's ASSERT cannot return from a function that yields a value.
    uint64_t Snapshot(const std::string& path) {
        VolumeSnapshot s;
        s.jobId = c->jobId;
        s.attempt = 1;
        s.srcClientId = nodeId;
        s.srcPath = path;
        CZuError err = SnapshotEngine::CreateSnapshot(s);
        EXPECT_FALSE(err.IsError()) << err.AsString();
        return s.archiveFileId;
    }

    // Each mount path is "volume|where it appears", with nothing after the bar when the volume is
    // mounted where it sits. The reference points into the plan and is only valid until the plan
    // next grows, so callers set fields on it at once.
    MongoRepSetInfo_t& Record(const std::string& dataPath, std::vector<std::string> mountPaths) {
        MongoRepSetInfo_t r = PlanRecord("rs0", "127.0.0.41", 27018);
        r.secondaryClientName = "nodeA";
        r.secondaryDataPath = dataPath;
        r.mountPaths = std::move(mountPaths);
        c->coordinator.GetPlan().push_back(r);
        return c->coordinator.GetPlan().back();
    }

    // Expects exactly one entry, at "/rs0", and unserializes the first child of its metadata XML.
    // With any other count it returns a default record, so the field checks that follow fail as
    // well.
    App::MongoDBShardInfo Written() {
        std::vector<IndexEntry> entries;
        EXPECT_FALSE(IndexStore::ListEntries(c->jobId, App::kShardViewName, "/", entries).IsError());
        App::MongoDBShardInfo shard;
        EXPECT_EQ(entries.size(), 1u);
        if (entries.size() == 1) {
            CNMessageBase metadata;
            EXPECT_FALSE(CNMessageBase::FromXml(entries[0].metadataXml, metadata).IsError());
            EXPECT_FALSE(shard.Unserialize(metadata.GetAllChildren().at(0)).IsError());
            EXPECT_EQ(entries[0].path, "/rs0");
        }
        return shard;
    }

    TempStateRoot root;
    uint64_t nodeId = 0;
    std::unique_ptr<DetachedCoordinator> c;
};

// The record's own archive file is the one holding the data path, not the journal's.
TEST_F(IndexMetadata, DataAndJournalOnTwoVolumesGiveTwoArchiveFilesAndTheDataOneIsTheRecords) {
    const std::string data = Dir("data"), journal = Dir("journals");
    const uint64_t dataFile = Snapshot(data), journalFile = Snapshot(journal);
    MongoRepSetInfo_t& r = Record(data, {data + "|", journal + "|" + data + "/journal"});
    // The entry read while the secondary was locked: where restores start
    // replaying from.
    r.oplogLastTimestamp = 1700000000;
    r.oplogLastIncrement = 17;
    CZuError err = c->coordinator.createMongoDbMetadataInIndex();
    ASSERT_FALSE(err.IsError()) << err.AsString();
    const App::MongoDBShardInfo shard = Written();
    EXPECT_EQ(shard.archiveFileId, int64_t(dataFile));
    EXPECT_EQ(shard.nodeClientId, int64_t(nodeId));
    EXPECT_EQ(shard.oplogDumpStagingDir, "/staging/nodeA");
    EXPECT_EQ(shard.oplogPointSeconds, 1700000000);
    EXPECT_EQ(shard.oplogPointIncrement, 17);
    // With data at R/data and journals at R/journals, the map is
    // "rs0#R/data||<dataFile>,R/journals|R/data/journal|<journalFile>". Each mount entry gets "|"
    // and its archive file id appended, and the entries are joined by commas after "rs0#".
    EXPECT_EQ(shard.mountPathMap, "rs0#" + data + "||" + std::to_string(dataFile) + "," + journal + "|" + data +
                                      "/journal|" + std::to_string(journalFile));
    int64_t restart = 0;
    int done = 0;
    // A finished write leaves the index with no restart point (-1) and marked done (1).
    ASSERT_FALSE(IndexStore::GetIndexState(c->jobId, restart, done).IsError());
    EXPECT_EQ(restart, -1);
    EXPECT_EQ(done, 1);
}

// vol/logs has no snapshot of its own, so it falls to the snapshot of its ancestor vol. vol/data
// has its own snapshot and takes that one, even though vol also holds it.
TEST_F(IndexMetadata, TheDeepestVolumeMapsAPathBeforeAnAncestorVolume) {
    const std::string top = Dir("vol"), data = Dir("vol/data"), logs = Dir("vol/logs");
    const uint64_t topFile = Snapshot(top);
    const uint64_t dataFile = Snapshot(data);
    Record(data, {data + "|", logs + "|"});
    ASSERT_FALSE(c->coordinator.createMongoDbMetadataInIndex().IsError());
    const App::MongoDBShardInfo shard = Written();
    EXPECT_EQ(shard.archiveFileId, int64_t(dataFile));
    EXPECT_EQ(shard.mountPathMap,
              "rs0#" + logs + "||" + std::to_string(topFile) + "," + data + "||" + std::to_string(dataFile));
}

TEST_F(IndexMetadata, FailsWithoutWritingWhenAMountPathCannotBeUsed) {
    const std::string data = Dir("data");
    Snapshot(data);
    struct Case {
        const char* name;
        std::vector<std::string> mountPaths;
        const char* error;
    } cases[] = {
        {"an entry without a bar", {data}, "Found invalid mount path ["},
        {"a path no snapshot holds",
         {data + "|", "/elsewhere|"},
         "Internal errors. Could not map all mountpaths to their afiles, returning error"},
    };
    // Each case starts from an empty plan, so only its own record is mapped. Neither failure may
    // leave a shard entry behind.
    for (const auto& tc : cases) {
        c->coordinator.GetPlan().clear();
        Record(data, tc.mountPaths);
        CZuError err = c->coordinator.createMongoDbMetadataInIndex();
        EXPECT_NE(err.GetMessage().find(tc.error), std::string::npos) << tc.name << ": " << err.AsString();
        std::vector<IndexEntry> entries;
        ASSERT_FALSE(IndexStore::ListEntries(c->jobId, App::kShardViewName, "/", entries).IsError());
        EXPECT_TRUE(entries.empty()) << tc.name;
    }
}

// The node id in the message is the one the empty location was reported for.
TEST_F(IndexMetadata, ARecordWhoseNodeReportedAnEmptyStagingLocationFails) {
    const std::string data = Dir("data");
    Snapshot(data);
    Record(data, {data + "|"});
    auto empty = Done({{"OplogDumpStagingLocation", ""}}); // replaces the one reported in SetUp
    auto node = NodeNamed("nodeA", nodeId);
    ASSERT_FALSE(c->coordinator.ControllerDone(node, &empty).IsError());
    CZuError err = c->coordinator.createMongoDbMetadataInIndex();
    EXPECT_EQ(err.GetMessage(), "Found empty oplog dump staging info for node [" + std::to_string(nodeId) + "]");
}

} // namespace
