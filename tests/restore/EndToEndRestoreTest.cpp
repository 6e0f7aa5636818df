// Full restores through kaxrun from a real snapshot backup of a test-kit
// replica set: the files land where the plan says, byte for byte, and a
// server started on them serves the backed-up documents.
#include <gtest/gtest.h>
#include <signal.h>

#include "host/JobOptions.h"
#include "restore/MongoDBDestShard.h"
#include "tests/snapbackup/EndToEndSupport.h"
#include "tests/support/KitData.h"

using namespace MongoDbKax;
using namespace MongoDbKax::testing;

namespace {

struct Member {
    std::string ip;
    int port = 0;
    std::string dbpath;
    std::string Client() const { return "n" + ip.substr(ip.rfind('.') + 1); }
};

// Relative path -> content of every regular file below `dir`.
std::map<std::string, std::string> FilesBelow(const std::string& dir, const std::string& rel = "") {
    std::map<std::string, std::string> out;
    std::vector<std::string> names;
    // A nonzero return from List, the same convention the calls in this file assert false on,
    // makes this level contribute no files at all, so an absent top directory yields an empty map.
    if (CZuDirectory::List(FXPath::Join(dir, rel), names)) return out;
    for (const std::string& n : names) {
        // Keys are built with '/' relative to the top directory, so a file two levels down is
        // keyed "a/b" no matter how deep the recursion is.
        const std::string r = rel.empty() ? n : rel + "/" + n;
        const std::string full = FXPath::Join(dir, r);
        // Symbolic links are skipped whether they point at files or directories, so they never
        // appear in the comparison and a looping link cannot recurse forever.
        if (FXFile::IsSymlink(full)) continue;
        if (FXFile::IsDirectory(full)) {
            // The recursion keeps the same base `dir` and passes the longer relative path, so
            // merged keys stay relative to the original top; keys cannot collide because each
            // subtree adds its own prefix.
            auto below = FilesBelow(dir, r);
            out.insert(below.begin(), below.end());
        } else {
            FXFile::ReadAll(full, out[r]);
        }
    }
    return out;
}

// Each test gets a fresh kaxrun root and a three-member replica set named rs0 holding known
// documents, registered as instance rs1; the helpers build restore option files, run restores,
// start a standalone server on restored files and read the backup's shard record.
class EndToEndRestore : public ::testing::Test {
protected:
    // The order matters: the root is initialised before any registration, the primary is known
    // before the instance is registered against it, and the data is written only after the
    // instance exists so the first backup of each test sees it.
    void SetUp() override {
        ASSERT_EQ(root.Kaxrun("init").status, 0);
        set = kit.StartSet(root.base + "/rs", "members=3, ip_base=80, set_name='rs0'");
        ASSERT_TRUE(set.is_object()) << kit.error;
        for (const auto& m : set["members"]) {
            Member member{m["ip"], m["port"], m["dbpath"]};
            // The primary is found by comparing each member's host string with the set's "primary"
            // entry; if none matched, `primary` would keep an empty address and port 0.
            if (m["host"] == set["primary"]) primary = member;
            members.push_back(member);
        }
        ASSERT_EQ(root.Kaxrun("client register cs").status, 0);
        for (const auto& m : members)
            ASSERT_EQ(root.Kaxrun("client register " + m.Client() + " --host " + m.ip).status, 0);
        // "dst" is the destination client used by the out-of-place tests; its address is the one
        // they restore to.
        ASSERT_EQ(root.Kaxrun("client register dst --host 127.0.0.89").status, 0);
        CommandResult r = root.Kaxrun("instance register rs1 --client cs --host " + primary.ip + " --port " +
                                      std::to_string(primary.port) + " --bin-path " + Q(kKitTools) + " --app " + kApp);
        ASSERT_EQ(r.status, 0) << r.out;
        MongoDbConnection c;
        ASSERT_FALSE(c.Connect(primary.ip, primary.port, "", "")) << c.GetLastErrorMsg();
        std::string reply;
        std::string docs;
        // Orders get _id 0 to 199 and qty = i * 7 % 13, e.g. i = 5 gives 35 % 13 = 9, so every
        // document is distinct and the expected count is 200.
        for (int i = 0; i < 200; ++i)
            docs += (i ? "," : "") + std::string("{\"_id\": ") + std::to_string(i) + ", \"item\": \"thing " +
                    std::to_string(i) + "\", \"qty\": " + std::to_string(i * 7 % 13) + "}";
        // writeConcern w: 3 waits until all three members have the documents, so a snapshot taken
        // from any secondary already holds them.
        ASSERT_FALSE(c.RunCommand(
            "shop", "{\"insert\": \"orders\", \"documents\": [" + docs + "], \"writeConcern\": {\"w\": 3}}", false,
            reply))
            << c.GetLastErrorMsg();
        ASSERT_FALSE(c.RunCommand(
            "shop", R"({"insert": "users", "documents": [{"_id": "ann", "age": 41}], "writeConcern": {"w": 3}})", false,
            reply));
    }

    // Only the standalone server started by StartStandalone is stopped here: SIGTERM, then
    // kill(pid, 0) is polled up to 100 times at 50 ms, about five seconds, until the process is
    // gone.
    void TearDown() override {
        if (m_standalonePid > 0) {
            ::kill(m_standalonePid, SIGTERM);
            for (int i = 0; i < 100 && ::kill(m_standalonePid, 0) == 0; ++i) ::usleep(50000);
        }
    }

    // Nests the MongoDB options inside the distributed-apps options inside the restore options,
    // with rs1 as destination instance; each destination shard is serialised into its own message
    // tree. The file path is fixed, so each call overwrites the previous plan, and a failed write
    // is only a non-fatal expectation, the path being returned anyway.
    std::string WriteOptions(const std::vector<App::MongoDBDestShard>& shards, bool restoreOnly, bool inPlace) {
        JobManager::JobOptions options;
        JobManager::RestoreOptions r;
        r.destinationInstanceName = "rs1";
        JobManager::DistributedAppsRestoreOptions d;
        JobManager::MongoDBRestoreOptions m;
        m.restoreOnly = restoreOnly;
        m.inPlace = inPlace;
        for (const auto& s : shards) {
            CNMessageBase tree;
            s.Serialize(tree);
            m.destShards.push_back(tree);
        }
        d.mongoDBRestoreOptions = m;
        r.distributedAppsRestoreOptions = d;
        options.restoreOptions = r;
        const std::string path = root.base + "/restore-options.xml";
        EXPECT_FALSE(FXFile::WriteAll(path, options.SerializeToXml()));
        return path;
    }

    // Runs the restore through kaxrun's generic "run" verb with the agent module and the option
    // file, bypassing the higher-level "restore" verb used by later tests.
    CommandResult Restore(const std::string& optionsFile) {
        return root.Kaxrun("run restore --app " + std::string(kApp) + " --module " +
                           Q(kBuildDir + "/libmongodbagent.so") + " --options " + Q(optionsFile));
    }

    // The log goes to a file beside the data directory, not inside it, so it never enters a
    // FilesBelow comparison of that directory.
    bool StartStandalone(const std::string& dbpath, const std::string& ip, int port) {
        CommandResult r = Sh(Q(kKitTools + "/mongod") + " --dbpath " + Q(dbpath) + " --port " + std::to_string(port) +
                             " --bind_ip " + ip + " --fork --logpath " + Q(dbpath + ".log"));
        const size_t at = r.out.find("forked process:");
        // "forked process:" is 15 characters, so atoi starts at the text after it and skips the
        // leading space: "forked process: 4242" gives 4242. Without that text the pid stays 0 and
        // TearDown stops nothing.
        m_standalonePid = at == std::string::npos ? 0 : std::atoi(r.out.c_str() + at + 15);
        return r.status == 0;
    }

    // Returns the first record of the backup job's shard view, or a default-constructed record
    // when the view is empty, which is why callers check fields such as secondaryDataPath before
    // relying on them.
    App::MongoDBShardInfo ShardRecord(int64_t job) {
        const auto items = root.Browse(job, App::kShardViewName);
        App::MongoDBShardInfo shard;
        if (!items.empty()) {
            EXPECT_FALSE(shard.Unserialize(items[0].record).IsError());
        }
        return shard;
    }

    KaxrunRoot root;
    KitDeployment kit;
    nlohmann::json set;
    Member primary;
    std::vector<Member> members;
    // Zero means no standalone server is running for TearDown to stop.
    pid_t m_standalonePid = 0;
};

TEST_F(EndToEndRestore, RestoreOnlyOutOfPlacePlacesTheSnapshotAndItServesEveryDocument) {
    CommandResult backup = root.Backup();
    const int64_t backupJob = root.LastJobId();
    ASSERT_EQ(backup.status, 0) << backup.out << Joined(root.EventTexts(backupJob));
    const App::MongoDBShardInfo shard = ShardRecord(backupJob);
    ASSERT_FALSE(shard.secondaryDataPath.empty());
    // The expected documents are read before the late insert below, so they describe what the
    // snapshot holds.
    const auto expectedOrders = DocumentsOf(primary.ip, primary.port, "shop", "orders");
    const auto expectedUsers = DocumentsOf(primary.ip, primary.port, "shop", "users");
    ASSERT_EQ(expectedOrders.size(), 200u);

    // Writes after the backup must not show in the restored data.
    {
        MongoDbConnection c;
        ASSERT_FALSE(c.Connect(primary.ip, primary.port, "", ""));
        std::string reply;
        ASSERT_FALSE(c.RunCommand(
            "shop", R"({"insert": "orders", "documents": [{"_id": "late"}], "writeConcern": {"w": 3}})", false, reply));
    }

    const std::string dest = root.base + "/restored/db";
    App::MongoDBDestShard e;
    e.shardName = "rs0";
    e.targetClient.emplace();
    e.targetClient->clientName = "dst";
    e.destMongoHost = "127.0.0.89";
    // The port is chosen free on the destination address, so nothing answers there unless the
    // restore itself starts a server.
    e.destPort = KitDeployment::FreePort("127.0.0.89");
    e.destDataDir = dest;
    // restoreOnly true and inPlace false: the files are placed in a new directory and no server is
    // started.
    CommandResult r = Restore(WriteOptions({e}, true, false));
    const int64_t restoreJob = root.LastJobId();
    ASSERT_EQ(r.status, 0) << r.out << Joined(root.EventTexts(restoreJob));
    EXPECT_EQ(root.Job(restoreJob).status, JobOutcome::Completed);

    // The files equal those of the snapshot the backup indexed.
    std::map<std::string, std::string> snap;
    for (const auto& item : root.Browse(backupJob, "default")) {
        if (item.isDirectory || item.sourcePath.empty()) continue;
        // The browsed path is "/<first component>" + secondaryDataPath + "/" + relative path; with
        // path "/X/data/db/a/b" and secondaryDataPath "/data/db", find('/', 1) is 2, and 2 + 8 + 1
        // = 11 leaves "a/b".
        const std::string rel = item.path.substr(item.path.find('/', 1) + shard.secondaryDataPath.size() + 1);
        FXFile::ReadAll(item.sourcePath, snap[rel]);
    }
    ASSERT_FALSE(snap.empty());
    const auto restored = FilesBelow(dest);
    // Equal counts together with the per-file check below mean no extra files were placed either.
    EXPECT_EQ(restored.size(), snap.size());
    for (const auto& [rel, bytes] : snap) {
        auto it = restored.find(rel);
        ASSERT_NE(it, restored.end()) << rel << " was not restored";
        EXPECT_EQ(it->second, bytes) << rel << " differs";
    }
    // Nothing was started on the destination (restore-only).
    MongoDbUtil util;
    // This runs before StartStandalone, whose server would occupy the same address and port and
    // make the check meaningless.
    EXPECT_NE(util.CheckMongoConnectivity(e.destMongoHost, unsigned(e.destPort), false), 0);

    // A server on the restored files serves exactly the backed-up documents.
    ASSERT_TRUE(StartStandalone(dest, e.destMongoHost, int(e.destPort)));
    // Equality with the earlier reading means the "late" document written after the backup is
    // absent.
    EXPECT_EQ(DocumentsOf(e.destMongoHost, int(e.destPort), "shop", "orders"), expectedOrders);
    EXPECT_EQ(DocumentsOf(e.destMongoHost, int(e.destPort), "shop", "users"), expectedUsers);
}

TEST_F(EndToEndRestore, BadRequestsFailBeforeAnyDataMoves) {
    {
        CommandResult b = root.Backup();
        ASSERT_EQ(b.status, 0) << b.out << Joined(root.EventTexts(root.LastJobId()));
    }
    const std::string dest = root.base + "/never";
    // Each case changes one field of an otherwise valid plan and names text the failure must
    // contain.
    struct Case {
        const char* name;
        std::function<void(App::MongoDBDestShard&)> change;
        const char* reason;
    } cases[] = {
        {"unknown client", [](App::MongoDBDestShard& e) { e.targetClient->clientName = "nosuch"; },
         "Failed to find target client details"},
        {"replica set absent from the backup", [](App::MongoDBDestShard& e) { e.shardName = "rs9"; },
         "is not in the backup"},
        {"no destination client", [](App::MongoDBDestShard& e) { e.targetClient.reset(); },
         "Failed to get target client"},
    };
    for (const Case& c : cases) {
        App::MongoDBDestShard e;
        e.shardName = "rs0";
        e.targetClient.emplace();
        e.targetClient->clientName = "dst";
        e.destMongoHost = "127.0.0.89";
        // Port 1 is never reached: every case must fail during planning, before any connection to
        // the destination matters.
        e.destPort = 1;
        e.destDataDir = dest;
        // Each case starts from a fresh plan, so resetting targetClient in one case cannot affect
        // the others.
        c.change(e);
        CommandResult r = Restore(WriteOptions({e}, true, false));
        const int64_t job = root.LastJobId();
        EXPECT_NE(r.status, 0) << c.name;
        const JobRecord record = root.Job(job);
        EXPECT_EQ(record.status, JobOutcome::Failed) << c.name;
        // The expected text may appear in the job's reason or in one of its events; either is
        // accepted.
        EXPECT_TRUE(record.reason.find(c.reason) != std::string::npos || Contains(root.EventTexts(job), c.reason))
            << c.name << ": " << record.reason << "\n"
            << Joined(root.EventTexts(job));
        // The destination directory never existing shows that no data was moved and nothing was
        // created for it.
        EXPECT_FALSE(FXFile::Exists(dest)) << c.name;
    }
}

TEST_F(EndToEndRestore, ADestinationMemberThatStillAnswersFailsTheRestoreBeforeDataMoves) {
    {
        CommandResult b = root.Backup();
        ASSERT_EQ(b.status, 0) << b.out << Joined(root.EventTexts(root.LastJobId()));
    }
    // Restore-only onto the backed-up member itself: it is running, so the
    // plan is refused and its files stay untouched.
    const App::MongoDBShardInfo shard = ShardRecord(root.LastJobId());
    Member source;
    // The source is the member whose address matches the host the backup read its data from; if
    // none matches, the default Member has an empty address and the assertion below stops the
    // test.
    for (const auto& m : members)
        if (m.ip == shard.secondaryHost) source = m;
    ASSERT_FALSE(source.ip.empty());
    const auto before = FilesBelow(source.dbpath);
    App::MongoDBDestShard e;
    e.shardName = "rs0";
    e.targetClient.emplace();
    e.targetClient->clientName = source.Client();
    e.destMongoHost = source.ip;
    e.destPort = source.port;
    e.destDataDir = source.dbpath;
    e.bkpHostName = shard.secondaryHost;
    e.bkpDataDir = shard.secondaryDataPath;
    // restoreOnly and inPlace both true, with the running backed-up member as destination.
    CommandResult r = Restore(WriteOptions({e}, true, true));
    const int64_t job = root.LastJobId();
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(root.Job(job).status, JobOutcome::Failed);
    const auto events = root.EventTexts(job);
    // The pending cause names a running member (host and port).
    bool named = false;
    // Events list members as table rows "| ip | port"; naming any member of the set is enough.
    for (const auto& m : members) named = named || (Contains(events, "| " + m.ip + " | " + std::to_string(m.port)));
    EXPECT_TRUE(named) << Joined(events);
    // Only the count of files is compared, not their bytes.
    EXPECT_EQ(FilesBelow(source.dbpath).size(), before.size());
    // No job results directory exists for this job under the member's client, so no restore work
    // was carried out there.
    EXPECT_FALSE(FXFile::Exists(root.root + "/clients/" + source.Client() + "/JobResults/TW_JobResults/2/0/" +
                                std::to_string(job)));
    EXPECT_NE(root.Job(job).reason.find("Found mongod/mongos process running"), std::string::npos)
        << root.Job(job).reason;
}

TEST_F(EndToEndRestore, OperatorRestoresALostReplicaSetInPlaceWithTheRestoreVerb) {
    {
        CommandResult b = root.Backup();
        ASSERT_EQ(b.status, 0) << b.out << Joined(root.EventTexts(root.LastJobId()));
    }
    const int64_t backupJob = root.LastJobId();
    const App::MongoDBShardInfo shard = ShardRecord(backupJob);
    const auto expectedOrders = DocumentsOf(primary.ip, primary.port, "shop", "orders");
    ASSERT_EQ(expectedOrders.size(), 200u);

    // Every member is lost: servers down, data directories gone.
    ASSERT_EQ(Sh(Q(kKitTools + "/mongo-cluster") + " down --dir " + Q(root.base + "/rs")).status, 0);
    // RemoveTree returns false on success; after this loop no member's data directory exists.
    for (const auto& m : members) ASSERT_FALSE(CZuDirectory::RemoveTree(m.dbpath));

    CommandResult r = root.Kaxrun("restore --app " + std::string(kApp) + " --in-place --restore-only --module " +
                                  Q(kBuildDir + "/libmongodbagent.so"));
    const int64_t job = root.LastJobId();
    ASSERT_EQ(r.status, 0) << r.out << Joined(root.EventTexts(job));
    // No --from-job is given, so the output must name the backup job the restore picked, which is
    // the only one in this test.
    EXPECT_NE(r.out.find("from backup job " + std::to_string(backupJob)), std::string::npos) << r.out;

    // Every data-bearing member got the snapshot's files in its own directory.
    std::map<std::string, std::string> snap;
    for (const auto& item : root.Browse(backupJob, "default")) {
        if (item.isDirectory || item.sourcePath.empty()) continue;
        const std::string rel = item.path.substr(item.path.find('/', 1) + shard.secondaryDataPath.size() + 1);
        FXFile::ReadAll(item.sourcePath, snap[rel]);
    }
    // Every member's directory must equal the snapshot map exactly, keys and bytes, because the
    // restore was only to place files.
    for (const auto& m : members) EXPECT_EQ(FilesBelow(m.dbpath), snap) << m.dbpath;

    // And a server on one of them serves the backed-up documents.
    const Member& m = members[0];
    // The original address and port are free: the cluster is down and restore-only started
    // nothing.
    ASSERT_TRUE(StartStandalone(m.dbpath, m.ip, m.port));
    EXPECT_EQ(DocumentsOf(m.ip, m.port, "shop", "orders"), expectedOrders);
}

TEST_F(EndToEndRestore, InPlaceAutomatedRestoreBringsTheReplicaSetBackServingTheSnapshot) {
    {
        CommandResult b = root.Backup();
        ASSERT_EQ(b.status, 0) << b.out;
    }
    const auto expectedOrders = DocumentsOf(primary.ip, primary.port, "shop", "orders");
    ASSERT_EQ(expectedOrders.size(), 200u);
    ASSERT_EQ(Sh(Q(kKitTools + "/mongo-cluster") + " down --dir " + Q(root.base + "/rs")).status, 0);
    for (const auto& m : members) ASSERT_FALSE(CZuDirectory::RemoveTree(m.dbpath));

    // Without --restore-only the restore also starts the members, so the test waits for them to
    // serve data rather than starting servers itself.
    CommandResult r = root.Kaxrun("restore --app " + std::string(kApp) + " --in-place --module " +
                                  Q(kBuildDir + "/libmongodbagent.so"));
    const int64_t job = root.LastJobId();
    ASSERT_EQ(r.status, 0) << r.out << Joined(root.EventTexts(job));
    EXPECT_EQ(root.Job(job).status, JobOutcome::Completed) << r.out << Joined(root.EventTexts(job));
    // Every member runs again and each one serves the snapshot's documents.
    for (const auto& m : members) {
        // Polls each member until it returns exactly the backed-up orders or WaitFor's limit of 30
        // runs out.
        EXPECT_TRUE(WaitFor(30, [&] { return DocumentsOf(m.ip, m.port, "shop", "orders") == expectedOrders; }))
            << m.ip << ":" << m.port;
    }
}

TEST_F(EndToEndRestore, RecoveryThatCannotStartAMemberEndsCompletedWithErrorsNamingIt) {
    {
        CommandResult b = root.Backup();
        ASSERT_EQ(b.status, 0) << b.out;
    }
    // Something that is not MongoDB holds the destination port: validation
    // passes (it does not answer a ping), the member cannot start.
    const int port = KitDeployment::FreePort("127.0.0.89");
    // A socket that is bound and listening but never accepts holds the port: a ping gets no
    // MongoDB answer, yet mongod cannot bind there.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, "127.0.0.89", &addr.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    // --member takes SET=CLIENT,HOST:PORT,DIR; the directory is absolute, as the restore verb
    // requires.
    CommandResult r =
        root.Kaxrun("restore --app " + std::string(kApp) + " --member rs0=dst,127.0.0.89:" + std::to_string(port) +
                    "," + root.base + "/dest/db --module " + Q(kBuildDir + "/libmongodbagent.so"));
    ::close(fd);
    const int64_t job = root.LastJobId();
    const auto events = root.EventTexts(job);
    // A member that cannot start does not fail the job: the files are placed and the job ends as
    // completed with errors.
    EXPECT_EQ(root.Job(job).status, JobOutcome::CompletedWithErrors) << r.out << Joined(events);
    EXPECT_TRUE(Contains(events, "Failed to recover replication set [rs0] (member 127.0.0.89:" + std::to_string(port)))
        << Joined(events);
    EXPECT_TRUE(Contains(events, "major")) << Joined(events);
    // The files were placed all the same.
    EXPECT_FALSE(FilesBelow(root.base + "/dest/db").empty());
}

// Every case is rejected by the restore verb itself, checked by the job id staying at the
// backup's.
TEST_F(EndToEndRestore, RestoreVerbRefusesBadRequestsBeforeRunningAJob) {
    {
        CommandResult b = root.Backup();
        ASSERT_EQ(b.status, 0) << b.out << Joined(root.EventTexts(root.LastJobId()));
    }
    const int64_t backupJob = root.LastJobId();
    struct Case {
        std::string args;
        std::string message;
        int status = 1; // 2: a command line that cannot be used
    } cases[] = {
        {"", "give the application"},
        {"--app 2:1", "give --member for each replica set, or --in-place"},
        {"--app 2:1 --member rs9=dst,127.0.0.89:5000,/tmp/x", "replica set rs9 is not in backup job"},
        {"--app 2:1 --member rs0=nosuch,127.0.0.89:5000,/tmp/x", "client nosuch is not registered"},
        {"--app 2:1 --member rs0=dst,127.0.0.89,/tmp/x", "invalid HOST:PORT"},
        {"--app 2:1 --member rs0=dst,127.0.0.89:5000,relative", "absolute DIR"},
        {"--app 2:1 --in-place --point-in-time 2001-01-01T00:00:00 --from-job " + std::to_string(backupJob),
         "the earliest point it restores is", 2},
        {"--app 2:1 --in-place --point-in-time yesterday", "invalid point in time", 2},
        // Now: after the snapshot, and no log backup has stored anything.
        {"--app 2:1 --in-place --point-in-time " + std::to_string(time(nullptr)) + " --from-job " +
             std::to_string(backupJob),
         "has oplog stored after snapshot job " + std::to_string(backupJob) + " only up to", 2},
        {"--app 2:1 --in-place --point-in-time 2001-01-01T00:00:00", "before the first snapshot backup's point", 2},
        {"--app 2:1 --in-place --point-in-time 1797145461:4 --from-job 999", "job 999 is not a snapshot backup", 2},
    };
    for (const Case& c : cases) {
        // Each case runs "restore" with its own arguments only; the status and message must both
        // match.
        CommandResult r = root.Kaxrun("restore " + c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << "\n" << r.out;
        // An unchanged last job id means no restore job was recorded for the refused request.
        EXPECT_EQ(root.LastJobId(), backupJob) << c.args << ": a job was started";
    }
}

} // namespace
