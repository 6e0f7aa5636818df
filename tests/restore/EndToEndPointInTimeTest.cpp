// Full restores through kaxrun that replay stored oplog dumps, and the faults
// a restore meets on its way: from a real snapshot backup and real log
// backups of a test-kit replica set with writes running between them.
#include <gtest/gtest.h>
#include <signal.h>

#include <ctime>

#include "host/JobOptions.h"
#include "host/MediaStore.h"
#include "restore/MongoDBDestShard.h"
#include "tests/snapbackup/EndToEndSupport.h"
#include "tests/support/KitData.h"
#include "tests/backupcopy/CopyEndToEndSupport.h"

using namespace MongoDbKax;
using namespace MongoDbKax::testing;

namespace {

// Pids of the processes whose command line mentions `text`.
std::vector<pid_t> ProcessesMentioning(const std::string& text) {
    // Collects matching pids by scanning /proc; a test-wide sweep used by TearDown to find
    // restored members, whatever started them.
    std::vector<pid_t> pids;
    DIR* proc = ::opendir("/proc");
    if (!proc) return pids;
    while (dirent* e = ::readdir(proc)) {
        // Entries that are not processes ("self", ".", "..") convert to 0 and are skipped; the
        // test's own pid is skipped so it never signals itself.
        const pid_t pid = std::atoi(e->d_name);
        if (pid <= 0 || pid == ::getpid()) continue;
        std::string cmdline;
        FXFile::ReadAll("/proc/" + std::string(e->d_name) + "/cmdline", cmdline);
        // The kernel separates arguments with NUL bytes; turning them into spaces lets `text`
        // match inside any argument, and also across two adjacent ones.
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (cmdline.find(text) != std::string::npos) pids.push_back(pid);
    }
    ::closedir(proc);
    return pids;
}

// Fixture for restores from a real three-member set: SetUp leaves 100 orders on the source,
// SnapshotBackup records the job that LogBackup chains from, and TearDown ends every process
// running from DestBase.
class EndToEndPointInTime : public ::testing::Test {
protected:
    // Order matters: the clients and the instance must be registered before any backup, and the
    // orders are written last, so every test's snapshot holds exactly those 100 documents.
    void SetUp() override {
        ASSERT_EQ(root.Kaxrun("init").status, 0);
        set = kit.StartSet(root.base + "/rs", "members=3, ip_base=70, set_name='rs0'");
        ASSERT_TRUE(set.is_object()) << kit.error;
        // Only the member whose host equals the set's primary supplies primaryIp and primaryPort;
        // Write and the checks of the source go there.
        for (const auto& m : set["members"])
            if (m["host"] == set["primary"]) {
                primaryIp = m["ip"];
                primaryPort = m["port"];
            }
        ASSERT_EQ(root.Kaxrun("client register cs").status, 0);
        ASSERT_EQ(root.RegisterMemberClients({&set}), "");
        ASSERT_EQ(root.Kaxrun("client register dsta --host 127.0.0.76").status, 0);
        ASSERT_EQ(root.Kaxrun("client register dstb --host 127.0.0.77").status, 0);
        CommandResult r = root.Kaxrun("instance register rs1 --client cs --host " + primaryIp + " --port " +
                                      std::to_string(primaryPort) + " --bin-path " + Q(kKitTools) + " --app " + kApp);
        ASSERT_EQ(r.status, 0) << r.out;
        // Connect reports failure with a true result, so ASSERT_FALSE means the connection is up.
        ASSERT_FALSE(source.Connect(primaryIp, primaryPort, "", "")) << source.GetLastErrorMsg();
        std::string docs;
        // Documents _id 0..99 with qty i % 9. Tests count from these 100: for example 100 + a1 +
        // a2 - _id 4 + b1 = 102 in the first test.
        for (int i = 0; i < 100; ++i)
            docs += (i ? "," : "") + std::string("{\"_id\": ") + std::to_string(i) +
                    ", \"qty\": " + std::to_string(i % 9) + "}";
        Write("{\"insert\": \"orders\", \"documents\": [" + docs + "]}");
    }

    // Members are found by command line rather than by a stored list, since the restore job starts
    // them and the test never learns their pids.
    void TearDown() override {
        // Restored members run from directories below the destination base;
        // end them before the state root goes.
        for (pid_t pid : ProcessesMentioning(DestBase())) ::kill(pid, SIGTERM);
        // SIGTERM first, then up to 100 checks 50 ms apart (5 s) for a clean exit; whatever still
        // runs then gets SIGKILL.
        for (int i = 0; i < 100 && !ProcessesMentioning(DestBase()).empty(); ++i) ::usleep(50000);
        for (pid_t pid : ProcessesMentioning(DestBase())) ::kill(pid, SIGKILL);
    }

    std::string DestBase() const { return root.base + "/restored"; }

    // One majority write on the source's primary.
    void Write(const std::string& command) {
        std::string reply;
        std::string c = command;
        // Precondition: `command` is a JSON object ending in '}'; the write concern is spliced in
        // just before it. With w: 3 the reply waits for all three members of this set.
        c.insert(c.size() - 1, ", \"writeConcern\": {\"w\": 3}");
        // RunCommand also signals failure with a true result; the assertion aborts only the
        // calling Write, so later steps of a test still run after a failed write.
        ASSERT_FALSE(source.RunCommand("shop", c, false, reply)) << c << ": " << source.GetLastErrorMsg();
    }

    // A log backup from the last snapshot backup on. A failed one brings the
    // error lines of the root's logs: its node's reason (a rollover, a
    // member that is primary now, a failed dump) is logged there only.
    CommandResult LogBackup() {
        // -lfj ties the log backup to snapshotJob, so SnapshotBackup must have run first;
        // otherwise it is still 0.
        CommandResult r =
            root.Kaxrun("run backup --app " + std::string(kApp) + " --module " + Q(kBuildDir + "/libmongodbagent.so") +
                        " -- -log -t 2 -numstreams 1 -d media1 -lfj " + std::to_string(snapshotJob));
        // Only on failure are the logs read, to keep successful runs quiet.
        if (r.status != 0) r.out += "\nerror lines of the state root's logs:\n" + ErrorLines(root.root + "/logs");
        return r;
    }

    // The error lines (level -1) of every log under `logDir`, the last ones
    // when there are many.
    static std::string ErrorLines(const std::string& logDir) {
        // Every file matching *.log directly under logDir is scanned line by line.
        std::vector<std::string> names;
        CZuDirectory::List(logDir, names, "*.log");
        std::string found;
        for (const auto& name : names) {
            std::string text;
            FXFile::ReadAll(logDir + "/" + name, text);
            // find returns npos on the last line and min clamps it to the size; start = end + 1
            // then steps past the newline, and past the end after the last line, ending the loop.
            for (size_t start = 0, end; start < text.size(); start = end + 1) {
                end = std::min(text.find('\n', start), text.size());
                const std::string line = text.substr(start, end - start);
                // A line counts as an error line when it holds " -1 " anywhere, which is how level
                // -1 shows in these logs.
                if (line.find(" -1 ") != std::string::npos) found += name + ": " + line + "\n";
            }
        }
        // Keeps the last 8000 characters, so the newest errors survive when there are many.
        return found.size() > 8000 ? found.substr(found.size() - 8000) : found;
    }

    // The job id is read before the assertion, so a failed backup still reports its own events and
    // snapshotJob is set either way.
    void SnapshotBackup() {
        CommandResult backup = root.Backup();
        snapshotJob = root.LastJobId();
        ASSERT_EQ(backup.status, 0) << backup.out << Joined(root.EventTexts(snapshotJob));
    }

    // Waits until the wall clock has passed into a new second and returns it.
    static int64_t NextSecond() {
        // Polls every 20 ms. Writes made after the return fall in the returned second or later;
        // writes before it, in an earlier second.
        const time_t start = ::time(nullptr);
        while (::time(nullptr) == start) ::usleep(20000);
        return int64_t(::time(nullptr));
    }

    // Builds "--member rs0=client,ip:port,dir" without quoting, so `dir` must not contain spaces.
    std::string Member(const std::string& client, const std::string& ip, int port, const std::string& dir) {
        return " --member rs0=" + client + "," + ip + ":" + std::to_string(port) + "," + dir;
    }

    KaxrunRoot root;
    KitDeployment kit;
    nlohmann::json set;
    std::string primaryIp;
    int primaryPort = 0;
    MongoDbConnection source;
    int64_t snapshotJob = 0;
};

// Writes before the point must appear in the restored members and writes at or after it must not,
// across the boundary between two log backups.
TEST_F(EndToEndPointInTime, OutOfPlaceToAPointBetweenTwoLogBackupsHoldsEveryWriteBeforeItAndNoneAfter) {
    SnapshotBackup();

    // Writes of every kind after the snapshot, with log backups between them.
    Write(R"({"insert": "orders", "documents": [{"_id": "a1", "qty": 1}, {"_id": "a2", "qty": 2}]})");
    Write(R"({"update": "orders", "updates": [{"q": {"_id": 3}, "u": {"$set": {"qty": 300}}}]})");
    Write(R"({"delete": "orders", "deletes": [{"q": {"_id": 4}, "limit": 1}]})");
    CommandResult log1 = LogBackup();
    ASSERT_EQ(log1.status, 0) << log1.out << Joined(root.EventTexts(root.LastJobId()));
    // Starts the writes after the first log backup in a new second.
    NextSecond();
    Write(R"({"insert": "orders", "documents": [{"_id": "b1", "qty": 5}]})");
    Write(R"({"insert": "users", "documents": [{"_id": "ann", "age": 41}]})");
    Write(R"({"update": "orders", "updates": [{"q": {"_id": 5}, "u": {"$inc": {"qty": 50}}}]})");
    // The expected state is read from the live source just before the point, not derived from the
    // oplog.
    const auto expectedOrders = DocumentsOf(primaryIp, primaryPort, "shop", "orders");
    const auto expectedUsers = DocumentsOf(primaryIp, primaryPort, "shop", "users");
    // 100 from SetUp + a1, a2 - _id 4 + b1 = 102.
    ASSERT_EQ(expectedOrders.size(), 102u);
    // Every write so far lies before the point; every write from here on at
    // or after it.
    const int64_t point = NextSecond();
    Write(R"({"insert": "orders", "documents": [{"_id": "c1", "qty": 7}]})");
    Write(R"({"update": "orders", "updates": [{"q": {"_id": 3}, "u": {"$set": {"qty": -1}}}]})");
    Write(R"({"delete": "orders", "deletes": [{"q": {"_id": 6}, "limit": 1}]})");
    Write(R"({"delete": "users", "deletes": [{"q": {"_id": "ann"}, "limit": 1}]})");
    Write(R"({"insert": "late", "documents": [{"_id": 1}]})");
    // A new second before the second log backup so its stored oplog reaches past all writes after
    // the point.
    NextSecond();
    CommandResult log2 = LogBackup();
    ASSERT_EQ(log2.status, 0) << log2.out << Joined(root.EventTexts(root.LastJobId()));
    // Guards the test's meaning: the source has moved on, so matching expectedOrders can only come
    // from trimming the replay at the point.
    ASSERT_NE(DocumentsOf(primaryIp, primaryPort, "shop", "orders"), expectedOrders);

    // Two new members on other clients, ports and data directories.
    const int portA = KitDeployment::FreePort("127.0.0.76");
    const int portB = KitDeployment::FreePort("127.0.0.77");
    CommandResult r =
        root.Kaxrun("restore --app " + std::string(kApp) + Member("dsta", "127.0.0.76", portA, DestBase() + "/a/db") +
                    Member("dstb", "127.0.0.77", portB, DestBase() + "/b/db") + " --point-in-time " +
                    std::to_string(point) + " --module " + Q(kBuildDir + "/libmongodbagent.so"));
    const int64_t job = root.LastJobId();
    ASSERT_EQ(r.status, 0) << r.out << Joined(root.EventTexts(job));
    EXPECT_EQ(root.Job(job).status, JobOutcome::Completed) << r.out << Joined(root.EventTexts(job));

    // Each new member serves exactly the source's data at the point.
    for (const auto& [ip, port] : {std::pair<std::string, int>{"127.0.0.76", portA}, {"127.0.0.77", portB}}) {
        // Up to 30 for orders to match, as a member may still be syncing; users and "late" are
        // then checked once.
        EXPECT_TRUE(WaitFor(30, [&] { return DocumentsOf(ip, port, "shop", "orders") == expectedOrders; }))
            << ip << ":" << port << "\n"
            << Joined(DocumentsOf(ip, port, "shop", "orders"));
        EXPECT_EQ(DocumentsOf(ip, port, "shop", "users"), expectedUsers) << ip;
        EXPECT_TRUE(DocumentsOf(ip, port, "shop", "late").empty()) << ip;
    }
    // The source was not touched.
    EXPECT_EQ(DocumentsOf(primaryIp, primaryPort, "shop", "late").size(), 1u);
}

// The restore's node process for `client`, or 0.
pid_t RestoreNode(const std::string& stateRoot, const std::string& client) {
    DIR* proc = ::opendir("/proc");
    if (!proc) return 0;
    pid_t found = 0;
    while (dirent* e = ::readdir(proc)) {
        const pid_t pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::string cmdline, environ;
        FXFile::ReadAll("/proc/" + std::string(e->d_name) + "/cmdline", cmdline);
        if (cmdline.find(std::string("node") + '\0' + "--phase" + '\0' + "restore") == std::string::npos ||
            cmdline.find(std::string("-cn") + '\0' + client + '\0') == std::string::npos)
            continue;
        FXFile::ReadAll("/proc/" + std::string(e->d_name) + "/environ", environ);
        if (environ.find("KAX_ROOT=" + stateRoot) != std::string::npos) found = pid;
    }
    ::closedir(proc);
    return found;
}

// A node that cannot prepare its destination must fail the job and leave the destination
// untouched.
TEST_F(EndToEndPointInTime, ARemotePreparationThatDoesNotSucceedFailsTheJobBeforeDataMoves) {
    SnapshotBackup();
    // The destination "directory" is a file: the node cannot empty it and
    // answers with its reason instead of "SUCCESS".
    const std::string notADirectory = root.base + "/not-a-directory";
    // WriteAll also returns false on success.
    ASSERT_FALSE(FXFile::WriteAll(notADirectory, "keep me"));
    // No --point-in-time: this restore uses the snapshot alone.
    CommandResult r = root.Kaxrun("restore --app " + std::string(kApp) + " --shutdown --restore-only" +
                                  Member("dsta", "127.0.0.76", KitDeployment::FreePort("127.0.0.76"), notADirectory) +
                                  " --module " + Q(kBuildDir + "/libmongodbagent.so"));
    const int64_t job = root.LastJobId();
    const auto events = root.EventTexts(job);
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_EQ(root.Job(job).status, JobOutcome::Failed) << Joined(events);
    const std::string reason = root.Job(job).reason;
    EXPECT_NE(reason.find("Failed to prepare for restore job on client"), std::string::npos) << reason;
    EXPECT_NE(reason.find("Failed to remove existing data"), std::string::npos) << "the node's own answer: " << reason;
    // The events must name the instance rs1 alongside the failure.
    EXPECT_TRUE(Contains(events, "| rs1")) << "the pending cause names the instance\n" << Joined(events);
    std::string kept;
    FXFile::ReadAll(notADirectory, kept);
    // The file stood where the data directory should be and still holds its bytes, so nothing was
    // removed or written.
    EXPECT_EQ(kept, "keep me");
    // The source replica set still runs.
    EXPECT_EQ(DocumentsOf(primaryIp, primaryPort, "shop", "orders").size(), 100u);
}

// After the snapshots are deleted, the copy job's data plus the log backups taken before the copy
// must still rebuild the state at the point.
TEST_F(EndToEndPointInTime, FromABackupCopyOnceItsSnapshotsAreGoneReplaysTheLogBackupsTakenBeforeTheCopy) {
    SnapshotBackup();
    // Only the log backup before the copy holds these: each in a second of
    // its own, so that no later dump holds it again.
    NextSecond();
    Write(R"({"insert": "orders", "documents": [{"_id": "before-copy", "qty": 1}]})");
    NextSecond();
    Write(R"({"update": "orders", "updates": [{"q": {"_id": 3}, "u": {"$set": {"qty": 300}}}]})");
    CommandResult log1 = LogBackup();
    ASSERT_EQ(log1.status, 0) << log1.out << Joined(root.EventTexts(root.LastJobId()));
    NextSecond();
    CommandResult copy = CopyWith(root, "--snapshot-job " + std::to_string(snapshotJob));
    const int64_t copyJob = root.LastJobId();
    ASSERT_EQ(copy.status, 0) << copy.out << Joined(root.EventTexts(copyJob));
    NextSecond();
    Write(R"({"insert": "orders", "documents": [{"_id": "after-copy", "qty": 2}]})");
    const auto expected = DocumentsOf(primaryIp, primaryPort, "shop", "orders");
    // 100 + before-copy + after-copy = 102; the update of _id 3 changes no count.
    ASSERT_EQ(expected.size(), 102u);
    const int64_t point = NextSecond();
    Write(R"({"insert": "orders", "documents": [{"_id": "after-point", "qty": 3}]})");
    NextSecond();
    CommandResult log2 = LogBackup();
    ASSERT_EQ(log2.status, 0) << log2.out << Joined(root.EventTexts(root.LastJobId()));
    // From here the original snapshot files are gone, so the restore can only read the copy named
    // by --from-job.
    DeleteSnapshots(root, snapshotJob);

    const int port = KitDeployment::FreePort("127.0.0.76");
    CommandResult r =
        root.Kaxrun("restore --app " + std::string(kApp) + Member("dsta", "127.0.0.76", port, DestBase() + "/a/db") +
                    " --from-job " + std::to_string(copyJob) + " --point-in-time " + std::to_string(point) +
                    " --module " + Q(kBuildDir + "/libmongodbagent.so"));
    const int64_t job = root.LastJobId();
    ASSERT_EQ(r.status, 0) << r.out << Joined(root.EventTexts(job));
    EXPECT_EQ(root.Job(job).status, JobOutcome::Completed) << r.out << Joined(root.EventTexts(job));
    EXPECT_TRUE(WaitFor(30, [&] { return DocumentsOf("127.0.0.76", port, "shop", "orders") == expected; }))
        << Joined(DocumentsOf("127.0.0.76", port, "shop", "orders"));
}

// Killing the restore's node mid-run must fail the job, name the client and leave the member
// unstarted.
TEST_F(EndToEndPointInTime, ANodeThatDiesMidRestoreFailsTheJobNamingItAndStartsNothing) {
    SnapshotBackup();
    const int port = KitDeployment::FreePort("127.0.0.76");
    // The restore runs on another thread so the test can find and kill its node while it works.
    auto running = std::async(std::launch::async, [&] {
        return root.Kaxrun("restore --app " + std::string(kApp) +
                           Member("dsta", "127.0.0.76", port, DestBase() + "/a/db") + " --module " +
                           Q(kBuildDir + "/libmongodbagent.so"));
    });
    pid_t node = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Stops polling once the node is found, after 60 s, or when the restore has already ended
    // without one being seen.
    while (!node && std::chrono::steady_clock::now() < end &&
           running.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        node = RestoreNode(root.root, "dsta");
    ASSERT_NE(node, 0) << "the restore node never ran";
    ::kill(node, SIGKILL);
    CommandResult r = running.get();
    const int64_t job = root.LastJobId();
    const auto events = root.EventTexts(job);
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_EQ(root.Job(job).status, JobOutcome::Failed) << r.out << Joined(events);
    EXPECT_TRUE(Contains(events, "dsta")) << Joined(events);
    // A member whose files did not all land is never started.
    MongoDbUtil util;
    // A nonzero result means nothing answers at the member's port.
    EXPECT_NE(util.CheckMongoConnectivity("127.0.0.76", unsigned(port), false), 0);
}

// A member that cannot come up must stop the job before any dump is replayed, with a reason
// telling how to resume.
TEST_F(EndToEndPointInTime, AFailedRecoveryWithDumpsStopsTheReplayWhileAListedServerIsDown) {
    SnapshotBackup();
    Write(R"({"insert": "orders", "documents": [{"_id": "after"}]})");
    const int64_t point = NextSecond();
    // A later entry: the stored oplog reaches past the point, which is then
    // restorable.
    Write(R"({"insert": "marks", "documents": [{"_id": "past the point"}]})");
    CommandResult log = LogBackup();
    ASSERT_EQ(log.status, 0) << log.out << Joined(root.EventTexts(root.LastJobId()));
    // Something that is not MongoDB holds the destination port: the member
    // cannot start, and it still does not answer when the log phase begins.
    const int port = KitDeployment::FreePort("127.0.0.76");
    // A plain socket bound and listening on the member's address and port; it accepts connections
    // but is not MongoDB, so the member cannot bind there.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, "127.0.0.76", &addr.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    CommandResult r =
        root.Kaxrun("restore --app " + std::string(kApp) + Member("dsta", "127.0.0.76", port, DestBase() + "/a/db") +
                    " --staging " + Q(root.base + "/staging") + " --point-in-time " + std::to_string(point) +
                    " --module " + Q(kBuildDir + "/libmongodbagent.so"));
    ::close(fd);
    const int64_t job = root.LastJobId();
    const auto events = root.EventTexts(job);
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_EQ(root.Job(job).status, JobOutcome::Failed) << r.out << Joined(events);
    EXPECT_NE(root.Job(job).reason.find("Bring up the servers manually and resume the job to apply oplog dumps"),
              std::string::npos)
        << root.Job(job).reason << "\n"
        << Joined(events);
    EXPECT_TRUE(Contains(events, "127.0.0.76:" + std::to_string(port)) || Contains(events, "member 127.0.0.76"))
        << "the failed member is named\n"
        << Joined(events);
    // Nothing was replayed: no replay input was made in the node's staging area.
    const std::string area = root.base + "/staging/oplog_restore_" + std::to_string(job) + "_dsta";
    std::vector<std::string> staged;
    CZuDirectory::List(area, staged);
    // rfind with position 0 tests whether a name starts with the prefix.
    EXPECT_FALSE(std::any_of(staged.begin(), staged.end(), [](const std::string& n) {
        return n.rfind("oplog_replay_input", 0) == 0;
    })) << Joined(staged);
}

// A dump altered on media must fail the log phase on its checksum while the member still serves
// the snapshot's data.
TEST_F(EndToEndPointInTime, AnOplogDumpWhoseBytesWereAlteredOnMediaFailsTheLogPhaseAndIsNotReplayed) {
    SnapshotBackup();
    const auto snapshotOrders = DocumentsOf(primaryIp, primaryPort, "shop", "orders");
    Write(R"({"insert": "orders", "documents": [{"_id": "after"}]})");
    const int64_t point = NextSecond();
    // A later entry: the stored oplog reaches past the point, which is then
    // restorable.
    Write(R"({"insert": "marks", "documents": [{"_id": "past the point"}]})");
    CommandResult log = LogBackup();
    const int64_t logJob = root.LastJobId();
    ASSERT_EQ(log.status, 0) << log.out << Joined(root.EventTexts(logJob));

    // Flip one byte of every stored dump on media.
    root.Use();
    int altered = 0;
    std::vector<CIndexBrowseItem> items;
    CIndexBrowseRequest request;
    request.marlexId = kMarlex;
    request.appId = kAppId;
    // Passing logJob - 1 lists the items of the log job itself, including its dumps.
    ASSERT_FALSE(CIndexBrowseClient::BrowseAfter(request, logJob - 1, items).IsError());
    for (const auto& item : items) {
        // Only log dump items that have a media location are altered.
        if (item.path.find("/~Incremental~/LogFiles/") == std::string::npos || !item.media.IsSet()) continue;
        const std::string file = FXPath::Join(MediaStore::GetMediaRoot(), item.media.archiveFile);
        std::string bytes;
        ASSERT_FALSE(FXFile::ReadAll(file, bytes));
        ASSERT_LT(size_t(item.media.offset), bytes.size());
        // Flips the byte halfway through the item's range, e.g. offset 4096, length 1000 gives
        // byte 4596; XOR with 0x5a always changes it.
        bytes[size_t(item.media.offset + item.media.length / 2)] ^= 0x5a;
        ASSERT_FALSE(FXFile::WriteAll(file, bytes));
        ++altered;
    }
    // Without at least one altered dump the checksum check would have nothing to catch.
    ASSERT_GT(altered, 0) << "the log backup stored no dump on media";

    const int port = KitDeployment::FreePort("127.0.0.76");
    CommandResult r =
        root.Kaxrun("restore --app " + std::string(kApp) + Member("dsta", "127.0.0.76", port, DestBase() + "/a/db") +
                    " --staging " + Q(root.base + "/staging") + " --point-in-time " + std::to_string(point) +
                    " --module " + Q(kBuildDir + "/libmongodbagent.so"));
    const int64_t job = root.LastJobId();
    const auto events = root.EventTexts(job);
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_EQ(root.Job(job).status, JobOutcome::Failed) << r.out << Joined(events);
    // The mismatch may be reported in the events or in the job's reason; either passes.
    EXPECT_TRUE(Contains(events, "Checksum mismatch") ||
                root.Job(job).reason.find("Checksum mismatch") != std::string::npos)
        << root.Job(job).reason << "\n"
        << Joined(events);
    // The member came up from the snapshot, and no altered dump was replayed.
    EXPECT_EQ(DocumentsOf("127.0.0.76", port, "shop", "orders"), snapshotOrders);
}

// Index metadata whose replica set name has lost its '#' delimiter must fail the restore before
// anything is written.
TEST_F(EndToEndPointInTime, AMountPathRecordWithoutItsReplicaSetNameFailsBeforeAnyDataMoves) {
    SnapshotBackup();
    const std::string db = Q(root.root + "/state.db");
    // Counts the SHARDView rows whose metadata holds "rs0#"; the snapshot must have written one.
    CommandResult before = Sh("sqlite3 " + db +
                              " \"SELECT count(*) FROM index_entries WHERE view = 'SHARDView' AND "
                              "metadata_xml LIKE '%rs0#%'\"");
    ASSERT_EQ(before.out.substr(0, 1), "1") << before.out;
    // Drops the '#' after rs0 in every SHARDView row, so the mount paths info cannot be parsed.
    ASSERT_EQ(Sh("sqlite3 " + db +
                 " \"UPDATE index_entries SET metadata_xml = replace(metadata_xml, 'rs0#', 'rs0') "
                 "WHERE view = 'SHARDView'\"")
                  .status,
              0);
    CommandResult r =
        root.Kaxrun("restore --app " + std::string(kApp) + " --restore-only" +
                    Member("dsta", "127.0.0.76", KitDeployment::FreePort("127.0.0.76"), DestBase() + "/a/db") +
                    " --module " + Q(kBuildDir + "/libmongodbagent.so"));
    const int64_t job = root.LastJobId();
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_EQ(root.Job(job).status, JobOutcome::Failed);
    EXPECT_NE(root.Job(job).reason.find("failed to parse replica set mount paths info in index metadata"),
              std::string::npos)
        << root.Job(job).reason << "\n"
        << Joined(root.EventTexts(job));
    // The destination base was never created, so no data moved.
    EXPECT_FALSE(FXFile::Exists(DestBase()));
}

} // namespace
