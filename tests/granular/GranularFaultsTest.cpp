// Granular restores through kaxrun that meet a fault, all from one test-kit
// snapshot backup and two log backups: an item the backup does not hold, a
// failing item that must stop the ones after it, a share that cannot be
// mounted, a staging server that will not stop, and the operator's quit.
// Each ends the job as failed with its reason in the job's events, and
// leaves behind exactly what it should: nothing, unless a server could not
// be stopped or the operator asked to keep the staging instance.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <future>
#include <regex>
#include <thread>

#include "host/Files.h"
#include "tests/logbackup/EndToEndLogSupport.h"

using namespace MongoDbKax;
using namespace MongoDbKax::testing;

namespace {

struct Member {
    std::string ip;
    int port = 0;
    std::string Client() const { return "n" + ip.substr(ip.rfind('.') + 1); }
};

std::string Module() { return " --module " + Q(kBuildDir + "/libmongodbagent.so"); }

// Mount points under `prefix`, from /proc/mounts.
std::vector<std::string> MountsUnder(const std::string& prefix) {
    std::string mounts;
    FXFile::ReadAll("/proc/mounts", mounts);
    std::vector<std::string> found;
    for (const std::string& line : FXString::SplitArguments(mounts, "\n", 0)) {
        const std::vector<std::string> fields = FXString::SplitArguments(line, " ", 0);
        if (fields.size() > 1 && fields[1].rfind(prefix, 0) == 0) found.push_back(fields[1]);
    }
    return found;
}

// The staging servers kaxrun started under `root`: kit servers whose
// configuration file lies under the state root.
std::vector<pid_t> StagingServers(const std::string& root) {
    return MatchingProcesses([&](pid_t pid) {
        const std::string args = ProcText(pid, "cmdline");
        return (args.find("/mongod") != std::string::npos || args.find("/mongos") != std::string::npos) &&
               args.find(root + "/") != std::string::npos;
    });
}

// The port a staging server listens on, from the configuration file it was
// started with (or its --port argument, for the router).
int StagingPort(pid_t pid) {
    std::vector<std::string> args;
    const std::string text = ProcText(pid, "cmdline");
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\0', at);
        args.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--port") return std::atoi(args[i + 1].c_str());
        if (args[i] == "--config") {
            std::string conf;
            FXFile::ReadAll(args[i + 1], conf);
            std::smatch m;
            if (std::regex_search(conf, m, std::regex(R"(port:\s*([0-9]+))"))) return std::stoi(m[1]);
        }
    }
    return 0;
}

// Unmounts `dir`; a server's other threads may hold their files a moment
// after its main thread is gone.
bool Unmount(const std::string& dir) {
    return WaitFor(10, [&] { return umount2(dir.c_str(), 0) == 0 || errno != EBUSY; }) && MountsUnder(dir).empty();
}

void EndProcess(pid_t pid) {
    ::kill(pid, SIGKILL);
    WaitFor(10, [&] { return ProcessGone(pid); });
}

// One state root, deployment and backup chain for every case: starting
// servers and taking backups is the slow part.
struct Chain {
    KaxrunRoot root;
    KitDeployment kit;
    Member primary;
    int64_t point = 0; // between the two log backups: events 1..13 exist
    std::string error;

    bool Prepare() {
        if (root.Kaxrun("init").status != 0) return Failed("init failed");
        const auto set = kit.StartSet(root.base + "/rs", "members=3, ip_base=226, set_name='rs0'");
        if (!set.is_object()) return Failed(kit.error);
        if (root.Kaxrun("client register cs").status != 0) return Failed("client cs");
        for (const auto& m : set["members"]) {
            Member member{m["ip"], m["port"]};
            if (m["host"] == set["primary"]) primary = member;
            if (root.Kaxrun("client register " + member.Client() + " --host " + member.ip).status != 0)
                return Failed("client " + member.Client());
        }
        CommandResult r = RegisterInstance(kKitTools);
        if (r.status != 0) return Failed(r.out);
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        InsertEvents(primary.ip, primary.port, 1, 5, 3);
        if ((r = root.Backup()).status != 0) return Failed("backup: " + r.out);
        InsertEvents(primary.ip, primary.port, 6, 5, 3);
        if ((r = root.Kaxrun("logbackup " + std::string(kApp) + Module())).status != 0)
            return Failed("logbackup: " + r.out);
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        InsertEvents(primary.ip, primary.port, 11, 3, 3);
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        point = int64_t(::time(nullptr));
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        InsertEvents(primary.ip, primary.port, 14, 4, 3);
        if ((r = root.Kaxrun("logbackup " + std::string(kApp) + Module())).status != 0)
            return Failed("logbackup: " + r.out);
        return true;
    }

    CommandResult RegisterInstance(const std::string& toolDir) const {
        return root.Kaxrun("instance register rs1 --client cs --host " + primary.ip + " --port " +
                           std::to_string(primary.port) + " --bin-path " + Q(toolDir) + " --app " + kApp);
    }

    bool Failed(const std::string& why) {
        error = why;
        return false;
    }
};

class GranularFaults : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        chain = new Chain;
        if (!chain->Prepare()) ADD_FAILURE() << "backup chain not prepared: " << chain->error;
    }
    static void TearDownTestSuite() {
        delete chain;
        chain = nullptr;
    }

    void SetUp() override {
        if (!chain->error.empty()) GTEST_SKIP() << "no backup chain: " << chain->error;
    }

    // Whatever a failed case left: its staging servers, then its mounts
    // (removing the root through a mount would empty the share).
    void TearDown() override {
        for (pid_t pid : StagingServers(chain->root.root)) EndProcess(pid);
        for (const std::string& m : MountsUnder(chain->root.base)) umount2(m.c_str(), MNT_DETACH);
    }

    // A granular restore of `items` at the chain's point; returns its job id.
    int64_t Restore(const std::vector<std::string>& items, const std::string& options = "",
                    const std::string& env = "") {
        std::string args = "granular-restore --app " + std::string(kApp) + " --point-in-time " +
                           std::to_string(chain->point) + " " + options;
        for (const std::string& item : items) args += " --item " + Q(item);
        const int64_t before = chain->root.LastJobId();
        last = chain->root.Kaxrun(args + Module(), env);
        const int64_t job = chain->root.LastJobId();
        EXPECT_NE(job, before) << "no job was started: " << last.out;
        return job;
    }

    std::vector<std::string> Collections(const std::string& db = "shop") const {
        MongoDbConnection c;
        EXPECT_FALSE(c.Connect(chain->primary.ip, chain->primary.port, "", ""));
        std::vector<std::string> names;
        EXPECT_TRUE(c.GetCollectionsInDatabase(db, names)) << c.GetLastErrorMsg();
        return names;
    }
    static std::vector<std::string> Docs(const std::string& host, int port, const std::string& collection,
                                         const std::string& filter = "{}") {
        MongoDbConnection c;
        EXPECT_FALSE(c.Connect(host, port, "", ""));
        std::vector<std::string> docs;
        EXPECT_FALSE(c.getDocumentsFromCollection("shop", collection, docs, filter, R"({"sort": {"_id": 1}})"));
        return docs;
    }
    std::vector<std::string> LiveDocs(const std::string& collection, const std::string& filter = "{}") const {
        return Docs(chain->primary.ip, chain->primary.port, collection, filter);
    }

    std::string ShareName(int64_t job) const { return "share" + std::to_string(job); }
    std::string ExportDir(int64_t job) const { return chain->root.root + "/quorix/exports/" + ShareName(job); }
    // Whether the share server still records the job's share.
    bool ShareRecorded(int64_t job) const {
        std::vector<std::string> ids;
        CZuDirectory::List(chain->root.root + "/quorix/ids", ids);
        for (const std::string& id : ids) {
            std::string name;
            FXFile::ReadAll(chain->root.root + "/quorix/ids/" + id, name);
            if (name == ShareName(job)) return true;
        }
        return false;
    }
    // Drops the records of a share the case kept on purpose.
    void ForgetShare(int64_t job) const {
        std::vector<std::string> ids;
        CZuDirectory::List(chain->root.root + "/quorix/ids", ids);
        for (const std::string& id : ids) {
            std::string name;
            FXFile::ReadAll(chain->root.root + "/quorix/ids/" + id, name);
            if (name == ShareName(job)) FXFile::Delete(chain->root.root + "/quorix/ids/" + id);
        }
        CZuDirectory::RemoveTree(ExportDir(job));
    }

    void ExpectNothingLeft(int64_t job) const {
        EXPECT_TRUE(StagingServers(chain->root.root).empty()) << "a staging server is still running";
        EXPECT_TRUE(MountsUnder(chain->root.root).empty()) << "mount left: " << MountsUnder(chain->root.root).front();
        EXPECT_FALSE(FXFile::Exists(ExportDir(job))) << "share directory left: " << ExportDir(job);
        EXPECT_FALSE(ShareRecorded(job)) << "share record left for " << ShareName(job);
    }

    // Events that report an item restored (database or collection).
    int RestoredEvents(int64_t job) const {
        chain->root.Use();
        std::vector<JobEventRecord> events;
        EXPECT_FALSE(JobStore::ListEvents(job, events).IsError());
        int count = 0;
        for (const auto& e : events) count += e.messageId == 0x0700010E || e.messageId == 0x0700010F;
        return count;
    }

    void ExpectFailedWith(int64_t job, const std::string& reason) const {
        const JobRecord record = chain->root.Job(job);
        EXPECT_EQ(record.status, JobOutcome::Failed) << record.reason;
        EXPECT_NE(last.status, 0);
        const auto events = chain->root.EventTexts(job);
        EXPECT_TRUE(Contains(events, reason))
            << "no event says [" << reason << "]; reason: " << record.reason << "\nevents:\n"
            << Joined(events);
    }

    static Chain* chain;
    CommandResult last;
};

Chain* GranularFaults::chain = nullptr;

// A fatal item failure fails its task, stops every task after it and fails
// the job; nothing of the failing item or the later ones is reported or
// left as restored.
TEST_F(GranularFaults, FatalItemFailureStopsTheRestAndFailsTheJob) {
    struct Case {
        std::string what;
        std::vector<std::string> items;
        std::string reason;
        std::vector<std::string> absent; // collections of shop the job must not create
        std::string absentDb;
    };
    const std::vector<Case> cases = {
        {"a collection the backup does not hold",
         {"shop.nosuch=nosuch_copy", "shop.events=after_missing_collection"},
         "Collection [shop.nosuch] is not in the backup at the chosen time",
         {"nosuch_copy", "after_missing_collection"},
         ""},
        {"a database the backup does not hold",
         {"nosuchdb=nosuchdb_copy", "shop.events=after_missing_db"},
         "Database [nosuchdb] is not in the backup at the chosen time",
         {"after_missing_db"},
         "nosuchdb_copy"},
        // The destination refuses the new name after the dump succeeded.
        {"a restore the destination refuses",
         {"shop.events=bad$name", "shop.events=after_refused_restore"},
         "Invalid collection name: bad$name",
         {"bad$name", "after_refused_restore"},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int64_t job = Restore(c.items);
        ExpectFailedWith(job, c.reason);
        EXPECT_EQ(RestoredEvents(job), 0) << "an item was reported restored";
        const auto names = Collections();
        for (const std::string& a : c.absent)
            EXPECT_EQ(std::find(names.begin(), names.end(), a), names.end()) << a << " was restored";
        if (!c.absentDb.empty()) {
            EXPECT_TRUE(Collections(c.absentDb).empty()) << c.absentDb << " was restored";
        }
        ExpectNothingLeft(job);
    }
}

// A share that cannot be mounted stops the job before any server starts;
// the share is deleted again.
TEST_F(GranularFaults, MountFailureDeletesTheShareAndStartsNoServer) {
    // The platform's programs with a mount that the share's server refuses,
    // found first on the agent processes' search path as the real one is.
    const std::string programs = chain->root.base + "/refusing-mount";
    ASSERT_EQ(Sh("mkdir -p " + Q(programs + "/agentbin") + " && for p in " + Q(kBuildDir) +
                 "/*; do [ -f \"$p\" ] && ln -sf \"$p\" " + Q(programs) + "/; done; true")
                  .status,
              0);
    ASSERT_FALSE(FXFile::WriteAll(programs + "/agentbin/mount",
                                  "#!/bin/sh\n"
                                  "echo \"mount.nfs: access denied by server while mounting $3\" >&2\n"
                                  "exit 32\n",
                                  0755));
    const int64_t job = Restore({"shop.events=events_unmounted"}, "", "KAX_BIN=" + Q(programs) + " ");
    ExpectFailedWith(job, "Mount command failed");
    const auto names = Collections();
    EXPECT_EQ(std::find(names.begin(), names.end(), "events_unmounted"), names.end());
    ExpectNothingLeft(job);
    // No server was started: the job's coordinator never got as far.
    std::string log;
    FXFile::ReadAll(chain->root.root + "/logs/kaxrun.log", log);
    const size_t mine = log.rfind("Mount command return code: [32]");
    ASSERT_NE(mine, std::string::npos);
    EXPECT_EQ(log.find("Starting repset [", mine), std::string::npos) << "a staging server was started";
}

// A staging server that refuses to stop keeps its files: share and mount
// stay and the job says so. Whether the job's items still count depends on
// when the server refuses: in the stop and restart of its start the job
// fails, in the teardown the restored items stand.
TEST_F(GranularFaults, StagingServerThatWillNotStopKeepsItsShare) {
    struct Case {
        std::string what;
        std::string refuses; // Python condition on the server's node
        std::string outcome;
        std::string reason;
        size_t stagingDocs; // what the kept server holds: the snapshot, or the point
    };
    const std::vector<Case> cases = {
        {"refuses from its first start", "True", JobOutcome::Failed, "Shutdown command failed", 5},
        {"refuses once it runs as a replica set member", "inv.node.repl is not None", JobOutcome::Completed, "", 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A mongod that ignores SIGTERM and refuses the shutdown command when
        // `c.refuses` holds, in a tool directory that is otherwise the kit's.
        const std::string tools = chain->root.base + "/stubborn-tools";
        ASSERT_EQ(Sh("rm -rf " + Q(tools) + " && mkdir -p " + Q(tools) + " && for p in " + Q(kKitTools) +
                     "/*; do ln -sf \"$p\" " + Q(tools) + "/; done; rm -f " + Q(tools + "/mongod"))
                      .status,
                  0);
        ASSERT_FALSE(FXFile::WriteAll(tools + "/mongod",
                                      "#!/usr/bin/python3\n"
                                      "import signal, sys\n"
                                      "sys.path.insert(0, " +
                                          nlohmann::json(kKitSources).dump() +
                                          ")\n"
                                          "from mongokit import mongod_main\n"
                                          "from mongokit.commands import admin\n"
                                          "from mongokit.commands.registry import command\n"
                                          "from mongokit.errors import CommandError\n"
                                          "@command('shutdown', admin_only=True, locked=False)\n"
                                          "def refuse(inv):\n"
                                          "    if " +
                                          c.refuses +
                                          ":\n"
                                          "        raise CommandError(20, 'shutdown refused', 'IllegalOperation')\n"
                                          "    return admin.shutdown(inv)\n"
                                          "install = signal.signal\n"
                                          "signal.signal = lambda sig, handler: install(sig, signal.SIG_IGN if sig == "
                                          "signal.SIGTERM else handler)\n"
                                          "sys.exit(mongod_main.main(sys.argv))\n",
                                      0755));
        ASSERT_EQ(chain->RegisterInstance(tools).status, 0);
        // A stop is given 30 attempt intervals; keep the wait for one that
        // never comes short.
        ASSERT_EQ(chain->root.Kaxrun("setting set Kestrix nMongoDbRecoveryConnectionAttemptInterval 300").status, 0);
        const std::string restored = "events_beside_stubborn" + std::to_string(c.stagingDocs);
        const int64_t job = Restore({"shop.events=" + restored});
        EXPECT_EQ(chain->RegisterInstance(kKitTools).status, 0);
        EXPECT_EQ(chain->root.Kaxrun("setting unset Kestrix nMongoDbRecoveryConnectionAttemptInterval").status, 0);

        EXPECT_EQ(chain->root.Job(job).status, c.outcome) << chain->root.Job(job).reason;
        if (c.outcome == JobOutcome::Completed) {
            EXPECT_EQ(last.status, 0) << last.out;
            EXPECT_EQ(LiveDocs(restored), LiveDocs("events", R"({"_id": {"$lte": 13}})"));
        } else {
            ExpectFailedWith(job, c.reason);
            EXPECT_TRUE(LiveDocs(restored).empty());
        }
        const auto events = chain->root.EventTexts(job);
        EXPECT_TRUE(Contains(events, "could not be stopped")) << Joined(events);

        // The server still runs on its files, which are all still there.
        const std::vector<pid_t> servers = StagingServers(chain->root.root);
        ASSERT_EQ(servers.size(), 1u);
        const int port = StagingPort(servers.front());
        EXPECT_EQ(Docs("127.0.0.1", port, "events").size(), c.stagingDocs);
        EXPECT_TRUE(FXFile::Exists(ExportDir(job)));
        EXPECT_TRUE(ShareRecorded(job));
        EXPECT_EQ(MountsUnder(chain->root.root).size(), 1u);

        for (pid_t pid : servers) EndProcess(pid);
        for (const std::string& m : MountsUnder(chain->root.root)) EXPECT_TRUE(Unmount(m)) << m;
        ForgetShare(job);
    }
}

// The operator's quit (an interrupt of kaxrun) while the staging instance
// starts: no item is restored, the job fails, and nothing is left.
TEST_F(GranularFaults, QuitRequestStopsTheJobAndLeavesNothing) {
    auto run = std::async(std::launch::async, [&] { return Restore({"shop.events=events_after_quit"}); });
    const bool mounted = WaitFor(120, [&] { return !MountsUnder(chain->root.root).empty(); });
    EXPECT_TRUE(mounted) << "the share was never mounted";
    const pid_t runner = FindKaxrun(chain->root.root, "granular-restore");
    EXPECT_NE(runner, 0);
    if (runner) ::kill(runner, SIGINT);
    const int64_t job = run.get();
    ExpectFailedWith(job, "Interrupted by the operator");
    const auto names = Collections();
    EXPECT_EQ(std::find(names.begin(), names.end(), "events_after_quit"), names.end());
    ExpectNothingLeft(job);
}

// With --keep-staging the staging servers answer after the job, at the
// chosen point, on the share that stays mounted.
TEST_F(GranularFaults, KeepStagingLeavesTheServersAnswering) {
    const int64_t job = Restore({"shop.events=events_kept_staging"}, "--keep-staging");
    EXPECT_EQ(last.status, 0) << last.out;
    EXPECT_EQ(chain->root.Job(job).status, JobOutcome::Completed) << chain->root.Job(job).reason;
    EXPECT_EQ(LiveDocs("events_kept_staging").size(), 13u);

    const std::vector<pid_t> servers = StagingServers(chain->root.root);
    ASSERT_EQ(servers.size(), 1u);
    const int port = StagingPort(servers.front());
    ASSERT_GT(port, 0);
    EXPECT_EQ(Docs("127.0.0.1", port, "events"), LiveDocs("events", R"({"_id": {"$lte": 13}})"));
    EXPECT_TRUE(FXFile::Exists(ExportDir(job)));
    EXPECT_EQ(MountsUnder(chain->root.root).size(), 1u);

    MongoDbUtil util;
    EXPECT_EQ(util.ShutdownMongodServer("127.0.0.1", unsigned(port), true), 0);
    EXPECT_TRUE(WaitFor(10, [&] { return ProcessGone(servers.front()); }));
    for (const std::string& m : MountsUnder(chain->root.root)) EXPECT_TRUE(Unmount(m)) << m;
    ForgetShare(job);
}

} // namespace
