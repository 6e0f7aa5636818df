// Log backups of a test-kit replica set through kaxrun after a snapshot
// backup: the stored dumps hold every write after the snapshot's point
// exactly once, the cleanup removes only what was stored (also when a dump
// pass runs between the collect step and the cleanup), and the faults that
// fail a log backup leave every dump for the next one. The cases share one
// replica set and run in order: starting the servers is what takes time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "access/MongoDbUtil.h"
#include "host/JobManager.h"
#include "host/Platform.h"
#include "tests/logbackup/EndToEndLogSupport.h"

using namespace MongoDbKax;
using namespace MongoDbKax::testing;

namespace {

struct Member {
    std::string ip;
    int port = 0;
    std::string Client() const { return "n" + ip.substr(ip.rfind('.') + 1); }
};

class EndToEndLogBackup : public ::testing::Test {
protected:
    virtual std::string SetOptions() const { return "members=3, ip_base=46, set_name='rs0'"; }
    void SetUp() override {
        ASSERT_EQ(root.Kaxrun("init").status, 0);
        const auto set = kit.StartSet(root.base + "/rs", SetOptions());
        ASSERT_TRUE(set.is_object()) << kit.error;
        ASSERT_EQ(root.Kaxrun("client register cs").status, 0);
        for (const auto& m : set["members"]) {
            Member member{m["ip"], m["port"]};
            if (m["host"] == set["primary"]) primary = member;
            members.push_back(member);
            ASSERT_EQ(root.Kaxrun("client register " + member.Client() + " --host " + member.ip).status, 0);
        }
        CommandResult r = root.Kaxrun("instance register rs1 --client cs --host " + primary.ip + " --port " +
                                      std::to_string(primary.port) + " --bin-path " + Q(kKitTools) + " --app " + kApp);
        ASSERT_EQ(r.status, 0) << r.out;
        // No pause before the writes: a snapshot point in the second of the
        // secondaries' first oplog entry must not read as a rollover.
        InsertEvents(primary.ip, primary.port, 1, 5, 3);
    }

    CommandResult LogBackup() const {
        return root.Kaxrun("logbackup " + std::string(kApp) + " --module " + Q(kBuildDir + "/libmongodbagent.so"));
    }

    // Runs a log backup in the background; once its node has made its
    // collect files, stops kaxrun (so no cleanup can start), runs `between`,
    // and lets it go on. Returns the job's exit status.
    template <typename Between>
    int LogBackupWith(Between between) {
        const std::string collect = appResults + "/CollectInc1.twf";
        const auto started = std::chrono::system_clock::now();
        auto job = std::async(std::launch::async, [&] { return LogBackup().status; });
        // A failed log backup leaves its collect files: only one made by this run counts.
        auto madeByThisRun = [&] {
            struct stat st;
            return ::stat(collect.c_str(), &st) == 0 && std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec) +
                                                                std::chrono::nanoseconds(st.st_mtim.tv_nsec) >=
                                                            started;
        };
        const bool collected = WaitFor(60, madeByThisRun);
        EXPECT_TRUE(collected) << "no collect file appeared";
        const pid_t runner = FindKaxrun(root.root, "logbackup");
        EXPECT_NE(runner, 0);
        if (collected && runner) {
            ::kill(runner, SIGSTOP);
            between();
            ::kill(runner, SIGCONT);
        }
        return job.get();
    }

    // A dump pass on the protected node, as the node's own check would run it.
    void DumpPassOnNode() {
        root.Use();
        TWPI_PlatformBase::SetFocusClientName(chosen.Client());
        MongoDbUtil util(kAppId, kMarlex);
        ASSERT_EQ(util.Initialize(), 0);
        ASSERT_EQ(util.PerformOpLogDumps(false), 0);
    }

    void ExpectFailedWith(int64_t job, const std::string& part) {
        EXPECT_EQ(root.Job(job).status, JobOutcome::Failed);
        const auto events = root.EventTexts(job);
        EXPECT_TRUE(Contains(events, part) || root.Job(job).reason.find(part) != std::string::npos)
            << "reason: " << root.Job(job).reason << "\nevents:\n"
            << Joined(events);
        // The cleanup never ran, so every dump and its line stayed.
        EXPECT_EQ(Phases(root, job), std::vector<std::string>{"backup:" + std::string(JobOutcome::Failed)});
    }

    std::string LogFilesList() const { return root.OscFile(chosen.Client(), "LogFiles_rs0.twf"); }

    KaxrunRoot root;
    KitDeployment kit;
    Member primary, chosen;
    std::vector<Member> members;
    std::string staging, appResults;
};

TEST_F(EndToEndLogBackup, ChainOfLogBackupsHoldsEveryWriteOnceAndFaultsKeepTheDumps) {
    // --- snapshot backup: the base of the chain ------------------------------------------------
    CommandResult r = root.Backup();
    const int64_t snapshot = root.LastJobId();
    ASSERT_EQ(r.status, 0) << r.out << Joined(root.EventTexts(snapshot));
    const auto shards = root.Browse(snapshot, App::kShardViewName);
    ASSERT_EQ(shards.size(), 1u);
    App::MongoDBShardInfo shard;
    ASSERT_FALSE(shard.Unserialize(shards[0].record).IsError());
    for (const auto& m : members)
        if (m.ip == shard.secondaryHost && m.port == shard.secondaryPort) chosen = m;
    ASSERT_NE(chosen.port, 0);
    staging = shard.oplogDumpStagingDir;
    appResults = root.root + "/clients/" + chosen.Client() + "/JobResults/2/1";

    // Every inserted id stored over all log backups. Entries may come twice:
    // a dump starts at the whole second its predecessor ended in (and may
    // then take its name too), so the cleanup is checked on the staging
    // directory after each job instead.
    std::set<int64_t> storedIds;
    auto takeStored = [&](int64_t job) {
        const auto dumps = StoredDumps(root, job);
        for (const StoredDump& d : dumps) {
            EXPECT_EQ(d.replicaSet, "rs0");
            EXPECT_EQ(d.stagingPath.rfind(staging + "/local/oplog_rs0_", 0), 0u) << d.stagingPath;
            EXPECT_EQ(d.baseJobId, snapshot) << d.stagingPath;
            for (const OplogEntry& e : d.entries)
                EXPECT_GE(int64_t(e.seconds), shard.optimeSeconds) << "an entry before the snapshot's point";
        }
        const auto ids = InsertedIds(dumps);
        if (auto it = ids.find("rs0"); it != ids.end()) storedIds.insert(it->second.begin(), it->second.end());
        return dumps;
    };

    // --- writes, log backup, writes, log backup: the chain ------------------------------------
    {
        SCOPED_TRACE("first log backup");
        InsertEvents(primary.ip, primary.port, 100, 50, 3);
        r = LogBackup();
        const int64_t job = root.LastJobId();
        ASSERT_EQ(r.status, 0) << r.out << Joined(root.EventTexts(job));
        EXPECT_NE(r.out.find("from snapshot backup job " + std::to_string(snapshot)), std::string::npos) << r.out;
        EXPECT_EQ(Phases(root, job), (std::vector<std::string>{"backup:" + std::string(JobOutcome::Completed),
                                                               "postop:" + std::string(JobOutcome::Completed)}));
        EXPECT_FALSE(takeStored(job).empty());
        EXPECT_TRUE(DumpsIn(staging).empty()) << "the cleanup left stored dumps";
        EXPECT_EQ(LogFilesList(), "");
        EXPECT_FALSE(FXFile::Exists(appResults + "/CollectInc1.twf"));
    }
    std::string survivor;
    {
        SCOPED_TRACE("second log backup, with a dump pass between its collect step and its cleanup");
        InsertEvents(primary.ip, primary.port, 200, 50, 3);
        const int status = LogBackupWith([&] {
            InsertEvents(primary.ip, primary.port, 300, 10, 3);
            DumpPassOnNode();
        });
        const int64_t job = root.LastJobId();
        ASSERT_EQ(status, 0) << Joined(root.EventTexts(job));
        const auto ids = InsertedIds(takeStored(job))["rs0"];
        EXPECT_EQ(ids.count(300), 0u) << "the dump made after the collect step was stored by this job";
        // Left: only the dump made meanwhile, with its line.
        const auto left = DumpsIn(staging);
        ASSERT_EQ(left.size(), 1u) << Joined(left);
        survivor = left[0];
        std::set<int64_t> inSurvivor;
        for (const OplogEntry& e : ReadDump(survivor))
            if (e.ns == "shop.events") inSurvivor.insert(e.id);
        for (int64_t id : Range(300, 10)) EXPECT_EQ(inSurvivor.count(id), 1u) << id;
        EXPECT_NE(LogFilesList().find(survivor + "|"), std::string::npos) << LogFilesList();
    }
    {
        SCOPED_TRACE("third log backup stores the dump that survived");
        r = LogBackup();
        const int64_t job = root.LastJobId();
        ASSERT_EQ(r.status, 0) << r.out << Joined(root.EventTexts(job));
        bool found = false;
        for (const StoredDump& d : takeStored(job)) found = found || d.stagingPath == survivor;
        EXPECT_TRUE(found) << survivor << " is not in the next log backup";
        EXPECT_TRUE(DumpsIn(staging).empty());
    }
    std::set<int64_t> expected = Range(100, 50);
    for (int64_t id : Range(200, 50)) expected.insert(id);
    for (int64_t id : Range(300, 10)) expected.insert(id);
    for (int64_t id : expected) EXPECT_EQ(storedIds.count(id), 1u) << "the stored chain misses write " << id;

    // --- a node whose collect step fails ---------------------------------------------------------
    {
        SCOPED_TRACE("collect step fails");
        InsertEvents(primary.ip, primary.port, 400, 5, 3);
        const std::string map = appResults + "/MongoDbRepsetInfo.twf";
        ASSERT_EQ(::mkdir(map.c_str(), 0700), 0); // the map cannot be written
        r = LogBackup();
        ::rmdir(map.c_str());
        EXPECT_NE(r.status, 0) << r.out;
        ExpectFailedWith(root.LastJobId(), "Preparing the oplog dumps of this node for backup failed");
        EXPECT_FALSE(DumpsIn(staging).empty()) << "a failed log backup lost its dumps";
    }
    // --- a task that fails: the phase fails and nothing is cleaned -------------------------------
    {
        SCOPED_TRACE("task fails");
        const auto before = DumpsIn(staging);
        ASSERT_FALSE(before.empty()) << "the failed collect step left no dump";
        // A listed dump that can no longer be read as a file.
        const std::string victim = before.front();
        ASSERT_EQ(::rename(victim.c_str(), (victim + ".aside").c_str()), 0);
        ASSERT_EQ(::mkdir(victim.c_str(), 0700), 0);
        r = LogBackup();
        ::rmdir(victim.c_str());
        ASSERT_EQ(::rename((victim + ".aside").c_str(), victim.c_str()), 0);
        EXPECT_NE(r.status, 0) << r.out;
        ExpectFailedWith(root.LastJobId(), "failed on node [" + chosen.Client() + "]");
        for (const auto& dump : before) EXPECT_TRUE(FXFile::Exists(dump)) << dump;
        EXPECT_NE(LogFilesList().find(victim + "|"), std::string::npos) << LogFilesList();
    }
    // --- a quit request ---------------------------------------------------------------------------
    {
        SCOPED_TRACE("quit");
        const auto before = DumpsIn(staging);
        const int64_t next = root.LastJobId() + 1;
        const int status = LogBackupWith([&] {
            root.Use();
            ASSERT_FALSE(JobStore::SetQuit(next, true).IsError());
        });
        EXPECT_NE(status, 0);
        EXPECT_EQ(root.Job(next).status, JobOutcome::Failed);
        for (const auto& dump : before) EXPECT_TRUE(FXFile::Exists(dump)) << dump;
    }
    // --- the failed jobs' dumps go with the next log backup ---------------------------------------
    {
        SCOPED_TRACE("after the faults");
        r = LogBackup();
        const int64_t job = root.LastJobId();
        ASSERT_EQ(r.status, 0) << r.out << Joined(root.EventTexts(job));
        takeStored(job);
        EXPECT_EQ(storedIds.count(400), 1u);
        EXPECT_TRUE(DumpsIn(staging).empty());
    }
    // --- a listed dump gone from staging: a gap the job reports ----------------------------------
    {
        SCOPED_TRACE("missing dump");
        InsertEvents(primary.ip, primary.port, 450, 5, 3);
        DumpPassOnNode();
        const auto listed = DumpsIn(staging);
        ASSERT_EQ(listed.size(), 1u) << Joined(listed);
        const std::string missing = listed[0];
        ASSERT_EQ(::rename(missing.c_str(), (staging + "/aside").c_str()), 0);
        r = LogBackup();
        const int64_t job = root.LastJobId();
        ASSERT_EQ(::rename((staging + "/aside").c_str(), missing.c_str()), 0);
        EXPECT_EQ(root.Job(job).status, JobOutcome::CompletedWithErrors) << r.out << Joined(root.EventTexts(job));
        const auto events = root.EventTexts(job);
        bool named = false;
        for (const std::string& e : events)
            named = named || (e.find("[" + missing + "]") != std::string::npos &&
                              e.find("replica set [rs0]") != std::string::npos &&
                              e.find("node [" + chosen.Client() + "]") != std::string::npos);
        EXPECT_TRUE(named) << Joined(events);
        for (const StoredDump& d : takeStored(job)) EXPECT_NE(d.stagingPath, missing);
        // Nothing claims it was stored: its line stays for the next log backup.
        EXPECT_NE(LogFilesList().find(missing + "|"), std::string::npos) << LogFilesList();

        r = LogBackup();
        const int64_t next = root.LastJobId();
        ASSERT_EQ(r.status, 0) << r.out << Joined(root.EventTexts(next));
        bool stored = false;
        for (const StoredDump& d : takeStored(next)) stored = stored || d.stagingPath == missing;
        EXPECT_TRUE(stored);
        EXPECT_EQ(storedIds.count(450), 1u);
        EXPECT_TRUE(DumpsIn(staging).empty());
    }
    // --- a node that took no part in the last full backup reports 0 -------------------------------
    {
        SCOPED_TRACE("node not in the last full backup");
        const std::string lastFull = appResults + "/osc/LAST_FULL_JOB";
        std::string kept;
        ASSERT_FALSE(FXFile::ReadAll(lastFull, kept).IsError());
        ASSERT_FALSE(FXFile::WriteAll(lastFull, std::to_string(snapshot + 1000)).IsError());
        InsertEvents(primary.ip, primary.port, 500, 5, 3);
        r = LogBackup();
        const int64_t job = root.LastJobId();
        ASSERT_FALSE(FXFile::WriteAll(lastFull, kept).IsError());
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(StoredDumps(root, job).empty());
        EXPECT_EQ(root.Job(job).status, JobOutcome::Completed) << Joined(root.EventTexts(job));
    }

    // The chain has no gap.
    r = root.Kaxrun("status " + std::string(kApp));
    EXPECT_EQ(r.status, 0) << r.out;
}

// An oplog small enough to roll over between two log backups.
class EndToEndLogBackupRollover : public EndToEndLogBackup {
protected:
    std::string SetOptions() const override { return "members=3, ip_base=50, set_name='rs0', oplog_size_mb=0.02"; }
};

TEST_F(EndToEndLogBackupRollover, RolloverBetweenLogBackupsShowsAsAGapInTheStatus) {
    CommandResult r = root.Backup();
    ASSERT_EQ(r.status, 0) << r.out << Joined(root.EventTexts(root.LastJobId()));
    InsertEvents(primary.ip, primary.port, 100, 5, 3);
    r = LogBackup();
    ASSERT_EQ(r.status, 0) << r.out << Joined(root.EventTexts(root.LastJobId()));
    r = root.Kaxrun("status " + std::string(kApp));
    EXPECT_EQ(r.status, 0) << r.out;

    // Entries in later seconds push everything the chain has not stored out of the oplog.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    for (int batch = 0; batch < 10; ++batch) InsertEvents(primary.ip, primary.port, 1000 + batch * 50, 50, 3);
    r = LogBackup();
    const int64_t failed = root.LastJobId();
    EXPECT_NE(r.status, 0) << r.out;
    root.Use();
    std::vector<JobEventRecord> events;
    ASSERT_FALSE(JobStore::ListEvents(failed, events).IsError());
    bool rollover = false;
    for (const auto& e : events) rollover = rollover || e.messageId == 0x07000118u;
    EXPECT_TRUE(rollover) << "no rollover event:\n" << Joined(root.EventTexts(failed));

    // A new snapshot lets log backups go on; the stretch lost stays a gap.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    r = root.Backup();
    ASSERT_EQ(r.status, 0) << r.out << Joined(root.EventTexts(root.LastJobId()));
    InsertEvents(primary.ip, primary.port, 5000, 5, 3);
    r = LogBackup();
    ASSERT_EQ(r.status, 0) << r.out << Joined(root.EventTexts(root.LastJobId()));
    r = root.Kaxrun("status " + std::string(kApp));
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_NE(r.out.find("Gap in the stored oplog of replica set rs0"), std::string::npos) << r.out;
}

} // namespace
