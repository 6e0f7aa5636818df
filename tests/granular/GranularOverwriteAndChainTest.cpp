// Two ways a granular restore could lose or skip data:
// - overwrite that fails half way must leave the live item exactly as it
//   was (the replacement is built under a temporary name first);
// - after a backup copy, a restore to a point between the snapshot and the
//   copy's later log backups must still start from the snapshot backup and
//   replay every log backup after it, also once the snapshots are gone.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "access/MongoDbConnection.h"
#include "granular/MongoDbGranularRestoreWorker.h"
#include "host/Indexing.h"
#include "tests/access/AccessTestSupport.h"
#include "tests/backupcopy/CopyEndToEndSupport.h"
#include "tests/logbackup/EndToEndLogSupport.h"
#include "tests/topology/TopologyKit.h"

namespace MongoDbKax::testing {
namespace {

// ---- overwrite through temporaries --------------------------------------------

class GranularOverwriteTest : public AccessTest {
protected:
    // One lone server serves every test in the suite; whether it came up is kept in s_up and
    // checked in SetUp, so a failed start fails each test with the server's own error instead of
    // aborting here.
    static void SetUpTestSuite() {
        s_dir = ScratchDir("granularow");
        s_server = new KitLoneServer();
        s_up = s_server->Up(s_dir, "127.0.0.1");
    }
    // The server object is deleted before its directory is removed.
    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
        CZuDirectory::RemoveTree(s_dir);
    }
    void SetUp() override {
        AccessTest::SetUp();
        ASSERT_TRUE(s_up) << s_server->error;
        // Connect, like RunCommand and getDocumentsFromCollection below, reports failure with a
        // true result, so ASSERT_FALSE checks that it succeeded.
        ASSERT_FALSE(connection.Connect("127.0.0.1", s_server->port, "", ""));
        store = ScratchDir("granularowstore");
        // Databases are named from the test's name so tests never share them on the shared server;
        // for example "FailedRestoreLeavesTheLiveItemExactlyAsItWas" cut to 16 characters gives
        // "FailedRestoreLea", and the first case then uses "FailedRestoreLeas0" and
        // "FailedRestoreLead0".
        prefix = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        prefix = prefix.substr(0, 16);
    }
    void TearDown() override {
        CZuDirectory::RemoveTree(store);
        // tools is set only by FailingRestoreTools, so only tests that built a tool directory
        // remove one.
        if (!tools.empty()) CZuDirectory::RemoveTree(tools);
    }

    // Writes count documents in one insert command, with _id running from from to from+count-1 and
    // v set to tag plus the id; from 100, count 3, tag "live" gives _id 100..102 with v
    // "live100".."live102".
    void Insert(const std::string& db, const std::string& coll, int from, int count, const std::string& tag) {
        nlohmann::ordered_json docs = nlohmann::ordered_json::array();
        for (int i = from; i < from + count; ++i) docs.push_back({{"_id", i}, {"v", tag + std::to_string(i)}});
        std::string reply;
        ASSERT_FALSE(connection.RunCommand(db, nlohmann::ordered_json{{"insert", coll}, {"documents", docs}}.dump(),
                                           false, reply));
    }
    // Builds one ascending single-field index named after the field, so "v" gives an index "v_1".
    void Index(const std::string& db, const std::string& coll, const std::string& field) {
        std::string reply;
        ASSERT_FALSE(connection.RunCommand(
            db,
            nlohmann::ordered_json{{"createIndexes", coll},
                                   {"indexes", {{{"key", {{field, 1}}}, {"name", field + "_1"}}}}}
                .dump(),
            false, reply));
    }
    // Sorting by _id makes two listings of the same data compare equal whatever order the server
    // stores it in.
    std::vector<std::string> Docs(const std::string& db, const std::string& coll) {
        std::vector<std::string> docs;
        EXPECT_FALSE(connection.getDocumentsFromCollection(db, coll, docs, "{}", R"({"sort": {"_id": 1}})"));
        return docs;
    }
    // Sorted so that two databases holding the same collections give the same list.
    std::vector<std::string> Collections(const std::string& db) {
        std::vector<std::string> names;
        EXPECT_TRUE(connection.GetCollectionsInDatabase(db, names));
        std::sort(names.begin(), names.end());
        return names;
    }
    // Everything of a database a restore could change: names, documents, indexes.
    std::string Snapshot(const std::string& db) {
        std::string all;
        for (const std::string& name : Collections(db)) {
            all += name + ":";
            for (const std::string& d : Docs(db, name)) all += d;
            std::string reply;
            EXPECT_FALSE(
                connection.RunCommand(db, nlohmann::ordered_json{{"listIndexes", name}}.dump(), false, reply));
            // Only the first batch of the listIndexes cursor is read, one line per collection
            // after its documents.
            all += nlohmann::json::parse(reply)["cursor"]["firstBatch"].dump() + "\n";
        }
        return all;
    }
    // A tool directory whose mongorestore fails when it restores into the
    // destination (it is given --nsTo), after doing its work or before.
    std::string FailingRestoreTools(bool afterWriting) {
        // Each kit tool gets a shell wrapper of the same name that hands its arguments to the real
        // binary in kKitBin.
        tools = ScratchDir("granularowtools");
        for (const char* tool : {"mongo", "mongod", "mongos", "mongodump", "mongorestore"}) {
            const std::string real = FXPath::Join(kKitBin, tool);
            std::string script = "#!/bin/sh\n";
            // The arguments are padded with spaces so " --nsTo " matches only as a whole argument;
            // when afterWriting is set the real mongorestore runs first and the wrapper fails
            // after it has written.
            if (std::string(tool) == "mongorestore")
                script += std::string("case \" $* \" in *\" --nsTo \"*) ") +
                          (afterWriting ? "\"" + real + "\" \"$@\"; " : "") +
                          "echo 'injected restore failure' >&2; exit 1;; esac\n";
            // Every other call, including a mongorestore run without --nsTo, passes straight to
            // the real binary.
            script += "exec \"" + real + "\" \"$@\"\n";
            const std::string path = FXPath::Join(tools, tool);
            EXPECT_FALSE(FXFile::WriteAll(path, script));
            ::chmod(path.c_str(), 0700);
        }
        return tools;
    }
    // Items use the "/rs0/db" form for a database and "/rs0~db~collection" for a collection, and
    // point both the staging side and the destination at the one lone server.
    App::MongoDBDestGranularEntity Item(bool isDatabase, const std::string& srcDb, const std::string& srcColl,
                                        const std::string& destDb, const std::string& destColl) {
        App::MongoDBDestGranularEntity e;
        e.isDatabase = isDatabase;
        e.srcDbItem = "/rs0/" + srcDb;
        e.srcCollectionItem = isDatabase ? "" : "/rs0~" + srcDb + "~" + srcColl;
        e.destDbName = destDb;
        e.destCollectionName = destColl;
        e.stagingHost = "127.0.0.1";
        e.stagingPort = s_server->port;
        e.destHost = "127.0.0.1";
        e.destPort = s_server->port;
        e.destRepSetName = "rs0";
        return e;
    }
    // Each call builds a fresh worker whose util runs tools from binPath; an Initialize error is
    // returned without running DoRestore and leaves *fatal as it was.
    CZuError Restore(App::MongoDBDestGranularEntity item, const std::string& binPath, bool* fatal = nullptr) {
        MongoDbGranularRestoreWorker worker;
        auto util = std::make_shared<MongoDbUtil>();
        util->SetBinPath(binPath);
        worker.SetUtil(util);
        uint64_t instance = 1;
        // ++taskId gives every restore within a test a new task id, starting at 1; the final true
        // asks for overwrite.
        CZuError err = worker.Initialize(item, instance, store, ++taskId, 7, true);
        if (err) return err;
        err = worker.DoRestore();
        if (fatal) *fatal = worker.IsFatalError();
        return err;
    }

    // Static members hold the suite's server for every test; the rest belong to each test's own
    // fixture object.
    static inline std::string s_dir;
    static inline KitLoneServer* s_server = nullptr;
    static inline bool s_up = false;
    MongoDbConnection connection;
    std::string store, prefix, tools;
    int taskId = 0;
};

TEST_F(GranularOverwriteTest, FailedRestoreLeavesTheLiveItemExactlyAsItWas) {
    struct Case {
        bool isDatabase, afterWriting;
    };
    int n = 0;
    // The four cases cross collection or database items with a tool that fails after or before
    // writing.
    for (const Case& c : {Case{false, true}, Case{false, false}, Case{true, true}, Case{true, false}}) {
        SCOPED_TRACE(std::string(c.isDatabase ? "database" : "collection") +
                     (c.afterWriting ? ", tool fails after writing" : ", tool fails before writing"));
        // n gives each case its own source and destination databases, so no case sees what an
        // earlier one restored.
        const std::string src = prefix + "s" + std::to_string(n), dst = prefix + "d" + std::to_string(n);
        ++n;
        Insert(src, "orders", 0, 20, "backup");
        Insert(src, "customers", 0, 4, "backup");
        // The destination differs from the backup in documents, has an index on v and a notes
        // collection the backup lacks, so Snapshot shows any dropped collection, lost index or
        // replaced document.
        Insert(dst, "orders", 100, 3, "live");
        Index(dst, "orders", "v");
        Insert(dst, "notes", 0, 2, "live");
        const std::string before = Snapshot(dst);
        bool fatal = false;
        // Overwrite is on, so the live orders (or the whole live database) would be replaced if
        // the restore went through.
        CZuError err = Restore(Item(c.isDatabase, src, "orders", dst, "orders"), FailingRestoreTools(c.afterWriting),
                               &fatal);
        ASSERT_TRUE(err.IsError());
        EXPECT_NE(err.AsString().find("injected restore failure"), std::string::npos) << err.AsString();
        // The failure must be reported fatal, unlike the non-fatal result of an item that already
        // exists without overwrite.
        EXPECT_TRUE(fatal) << "a failed overwrite is not an item that merely exists";
        EXPECT_EQ(Snapshot(dst), before) << "no temporary left, nothing dropped, nothing half restored";
    }
}

TEST_F(GranularOverwriteTest, SuccessfulOverwriteReplacesTheLiveItem) {
    const std::string src = prefix + "s", dst = prefix + "d";
    // Only the source's orders carries the v index, so the index check below fails if the restored
    // collection loses it.
    Insert(src, "orders", 0, 20, "backup");
    Index(src, "orders", "v");
    Insert(src, "customers", 0, 4, "backup");
    Insert(dst, "orders", 100, 3, "live");
    // The live customers holds one document that the collection restore must leave alone.
    Insert(dst, "customers", 50, 1, "live");
    Insert(dst, "notes", 0, 2, "live");

    // A collection: only it changes, under its own name, with its indexes.
    CZuError err = Restore(Item(false, src, "orders", dst, "orders"), kKitBin);
    ASSERT_TRUE(err.IsSuccess()) << err.AsString();
    EXPECT_EQ(Docs(dst, "orders"), Docs(src, "orders"));
    EXPECT_EQ(Docs(dst, "customers").size(), 1u);
    EXPECT_EQ(Collections(dst), (std::vector<std::string>{"customers", "notes", "orders"}));
    // orders sorts last in both databases, so the text from "orders:" to the end is that
    // collection's documents and its index list alone.
    const std::string indexes = Snapshot(src).substr(Snapshot(src).find("orders:"));
    EXPECT_EQ(Snapshot(dst).substr(Snapshot(dst).find("orders:")), indexes);

    // A database: it becomes the backed-up one, collections the backup does not hold included.
    err = Restore(Item(true, src, "", dst, ""), kKitBin);
    ASSERT_TRUE(err.IsSuccess()) << err.AsString();
    // After the database restore the destination equals the source in names, documents and
    // indexes, so the live notes collection and the live customers no longer appear.
    EXPECT_EQ(Snapshot(dst), Snapshot(src));
}

// ---- the snapshot backup behind a backup copy ------------------------------------

struct Member {
    std::string ip;
    int port = 0;
    std::string Client() const { return "n" + ip.substr(ip.rfind('.') + 1); }
};

class GranularAfterCopyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Builds the root, a three-member set, a client for each member and one named cs, then the
        // rs1 instance on whichever member is primary.
        ASSERT_EQ(root.Kaxrun("init").status, 0);
        const auto set = kit.StartSet(root.base + "/rs", "members=3, ip_base=231, set_name='rs0'");
        ASSERT_TRUE(set.is_object()) << kit.error;
        ASSERT_EQ(root.Kaxrun("client register cs").status, 0);
        for (const auto& m : set["members"]) {
            Member member{m["ip"], m["port"]};
            // The primary is found by comparing each member's host with the set's primary entry.
            if (m["host"] == set["primary"]) primary = member;
            ASSERT_EQ(root.Kaxrun("client register " + member.Client() + " --host " + member.ip).status, 0);
        }
        CommandResult r = root.Kaxrun("instance register rs1 --client cs --host " + primary.ip + " --port " +
                                      std::to_string(primary.port) + " --bin-path " + Q(kKitTools) + " --app " + kApp);
        ASSERT_EQ(r.status, 0) << r.out;
        // A pause of 1.1 s, like Pause(), makes sure the wall-clock second changes before the next
        // step.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        // Events 1..5 exist before the snapshot backup.
        InsertEvents(primary.ip, primary.port, 1, 5, 3);
    }
    void TearDown() override {
        std::string mounts;
        // Every mount whose mount point (the second field of /proc/mounts) starts with root.base
        // is detached, so no test leaves mounts under its root.
        FXFile::ReadAll("/proc/mounts", mounts);
        for (const std::string& line : FXString::SplitArguments(mounts, "\n", 0)) {
            const std::vector<std::string> fields = FXString::SplitArguments(line, " ", 0);
            if (fields.size() > 1 && fields[1].rfind(root.base, 0) == 0) umount2(fields[1].c_str(), MNT_DETACH);
        }
    }
    std::vector<std::string> Docs(const std::string& collection, const std::string& filter = "{}") {
        MongoDbConnection c;
        // Each call opens its own connection to the primary and reads the shop database.
        EXPECT_FALSE(c.Connect(primary.ip, primary.port, "", ""));
        std::vector<std::string> docs;
        EXPECT_FALSE(c.getDocumentsFromCollection("shop", collection, docs, filter, R"({"sort": {"_id": 1}})"));
        return docs;
    }
    void Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }

    KaxrunRoot root;
    KitDeployment kit;
    Member primary;

    void RestoreBetweenLogBackupsAroundACopy(bool snapshotsGone);
};

void GranularAfterCopyTest::RestoreBetweenLogBackupsAroundACopy(bool snapshotsGone) {
    const std::string module = " --module " + Q(kBuildDir + "/libmongodbagent.so");
    // Backup, then log backup 1, then a copy of the snapshot job, then log backup 2, with a pause
    // between steps so each lands in a later second.
    CommandResult r = root.Backup();
    ASSERT_EQ(r.status, 0) << r.out;
    const int64_t snapJob = root.LastJobId();
    Pause();
    InsertEvents(primary.ip, primary.port, 6, 5, 3); // 6..10: only log backup 1 holds them
    r = root.Kaxrun("logbackup " + std::string(kApp) + module);
    ASSERT_EQ(r.status, 0) << r.out;
    Pause();
    r = CopyWith(root, "--snapshot-job " + std::to_string(snapJob));
    ASSERT_EQ(r.status, 0) << r.out;
    const int64_t copyJob = root.LastJobId();
    Pause();
    InsertEvents(primary.ip, primary.port, 11, 3, 3); // 11..13: before the point
    Pause();
    // The point is taken in whole seconds with a pause on each side, so events 11..13 fall
    // strictly before it and 14..17 strictly after it.
    const int64_t point = int64_t(::time(nullptr));
    Pause();
    InsertEvents(primary.ip, primary.port, 14, 4, 3); // 14..17: after it
    r = root.Kaxrun("logbackup " + std::string(kApp) + module);
    ASSERT_EQ(r.status, 0) << r.out;

    // The index sees the copy as holding the snapshot job's records.
    {
        // Both the copy job and the snapshot job must resolve to the snapshot job as their origin
        // in the SHARD view.
        root.Use();
        CIndexBrowseRequest shards;
        shards.marlexId = kMarlex;
        shards.appId = kAppId;
        shards.viewName = "SHARDView";
        int64_t origin = 0;
        ASSERT_FALSE(CIndexBrowseClient::OriginJob(shards, copyJob, origin).IsError());
        EXPECT_EQ(origin, snapJob);
        ASSERT_FALSE(CIndexBrowseClient::OriginJob(shards, snapJob, origin).IsError());
        EXPECT_EQ(origin, snapJob);
    }

    const auto atPoint = Docs("events", R"({"_id": {"$lte": 13}})");
    // 5 + 5 + 3 events with _id up to 13 must be present: those from before the snapshot, those
    // held only in log backup 1, and those written between the copy and the point.
    ASSERT_EQ(atPoint.size(), 13u);
    // With the snapshots deleted the restore has to go through the copy to reach the snapshot
    // job's data and both log backups.
    if (snapshotsGone) DeleteSnapshots(root, snapJob);
    r = root.Kaxrun("granular-restore --app " + std::string(kApp) + " --item 'shop.events=at_point' --point-in-time " +
                    std::to_string(point) + module);
    const int64_t job = root.LastJobId();
    // The job's event texts are printed on failure to show why the restore was refused.
    ASSERT_EQ(r.status, 0) << r.out << Joined(root.EventTexts(job));
    EXPECT_EQ(Docs("at_point"), atPoint) << "every write up to the point, those of both log backups included";
    // The source collection is left with all 17 events (5 + 5 + 3 + 4).
    EXPECT_EQ(Docs("events").size(), 17u);
}

TEST_F(GranularAfterCopyTest, PointBetweenLogBackupsAroundACopyReplaysBoth) {
    RestoreBetweenLogBackupsAroundACopy(false);
}

// Deleting the snapshots drops the snapshot job's own index entries: the copy
// must still lead to the log backups taken between the snapshot and the copy
// (_id 6 is in log backup 1 only; 7..10 are dumped again by log backup 2,
// which starts within the second log backup 1 ended in).
TEST_F(GranularAfterCopyTest, PointBetweenLogBackupsAroundACopyFromTheCopyOnceSnapshotsAreGone) {
    RestoreBetweenLogBackupsAroundACopy(true);
}

} // namespace
} // namespace MongoDbKax::testing
