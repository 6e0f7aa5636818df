// A snapshot backup of a test-kit sharded cluster through kaxrun: a config
// replica set and two shards of three members, a router. The two shards run
// their members on the same addresses (other ports), so the secondaries
// chosen for them share a host text: one node protects both.
#include <gtest/gtest.h>

#include "EndToEndSupport.h"
#include "host/Entities.h"
#include "host/JobManager.h"
#include "host/SnapshotEngine.h"

#include <fstream>
#include <functional>
#include <iterator>

using namespace MongoDbKax;
using namespace MongoDbKax::testing;

namespace {

// The member of a set by its _id.
const nlohmann::json& MemberOf(const nlohmann::json& set, int id) { return set["members"][size_t(id)]; }

std::string BalancerMode(const std::string& host, int port) {
    MongoDbConnection c;
    std::string reply;
    if (c.Connect(host, port, "", "") || c.RunAdminCommand(R"({"balancerStatus": 1})", false, reply)) return "?";
    const auto doc = nlohmann::json::parse(reply, nullptr, false);
    return doc.is_object() ? doc.value("mode", "?") : "?";
}

TEST(EndToEndSharded, OneSecondaryPerReplicaSetAndOneNodePerSecondaryHost) {
    // The kit ships its router: a missing one is a broken kit, not a reason to skip.
    ASSERT_TRUE(FXFile::Exists(kKitTools + "/mongos")) << "the test kit has no router";
    KaxrunRoot root;
    KitDeployment kit;
    ASSERT_EQ(root.Kaxrun("init").status, 0);
    const auto cfg =
        kit.StartSet(root.base + "/cfg", "members=3, ip_base=70, set_name='cfg', cluster_role='configsvr'");
    ASSERT_TRUE(cfg.is_object()) << kit.error;
    const auto sh1 = kit.StartSet(root.base + "/sh1", "members=3, ip_base=80, set_name='sh1', cluster_role='shardsvr'");
    ASSERT_TRUE(sh1.is_object()) << kit.error;
    const auto sh2 = kit.StartSet(root.base + "/sh2", "members=3, ip_base=80, set_name='sh2', cluster_role='shardsvr'");
    ASSERT_TRUE(sh2.is_object()) << kit.error;
    ASSERT_TRUE(kit.StartRouter(root.base, "127.0.0.98", KitDeployment::ConnectionString(cfg),
                                {KitDeployment::ConnectionString(sh1), KitDeployment::ConnectionString(sh2)}))
        << kit.error;

    ASSERT_EQ(root.Kaxrun("client register cs").status, 0);
    ASSERT_EQ(root.RegisterMemberClients({&cfg, &sh1}), "");
    // The user chose member 1 of each shard: both on 127.0.0.81.
    const auto& a = MemberOf(sh1, 1);
    const auto& b = MemberOf(sh2, 1);
    CommandResult r = root.Kaxrun("instance register cluster1 --client cs --host " + kit.routerHost + " --port " +
                                  std::to_string(kit.routerPort) + " --bin-path " + Q(kKitTools) + " --app " + kApp +
                                  " --data-access " + a["host"].get<std::string>() + " --data-access " +
                                  b["host"].get<std::string>());
    ASSERT_EQ(r.status, 0) << r.out;

    MongoDbConnection router;
    ASSERT_FALSE(router.Connect(kit.routerHost, kit.routerPort, "", "")) << router.GetLastErrorMsg();
    std::string reply;
    ASSERT_FALSE(
        router.RunCommand("shop", R"({"insert": "orders", "documents": [{"_id": 1, "item": "desk"}]})", false, reply))
        << router.GetLastErrorMsg();

    r = root.Backup();
    const int64_t job = root.LastJobId();
    ASSERT_EQ(r.status, 0) << r.out << Joined(root.EventTexts(job));

    // One task per secondary host: the two shards' secondaries share 127.0.0.81.
    size_t tasks = 0;
    for (size_t at = 0; (at = r.out.find(": handed to node ", at)) != std::string::npos; ++at) ++tasks;
    EXPECT_EQ(tasks, 2u) << r.out;
    EXPECT_NE(r.out.find("handed to node n81"), std::string::npos) << r.out;
    // Its one task listed both shards' secondaries: the node snapshotted both.
    const auto events = root.EventTexts(job);
    for (const auto& member : {a, b})
        EXPECT_TRUE(Contains(events, " | 127.0.0.81 | " + std::to_string(member["port"].get<int>()) + " | "))
            << Joined(events);

    root.Use();
    TWClient shardNode;
    ASSERT_FALSE(TWClient::ByName("n81", shardNode).IsError());
    std::map<std::string, App::MongoDBShardInfo> shards;
    for (const auto& item : root.Browse(job, App::kShardViewName)) {
        App::MongoDBShardInfo s;
        ASSERT_FALSE(s.Unserialize(item.record).IsError());
        EXPECT_EQ(item.path, "/" + s.replicaSetName);
        shards[s.replicaSetName] = s;
    }
    ASSERT_EQ(shards.size(), 3u);
    EXPECT_EQ(shards["cfg"].configServer, 1);
    EXPECT_NE(shards["cfg"].secondaryHost, MemberOf(cfg, 0)["ip"].get<std::string>());
    for (const auto& [set, member] : {std::pair{"sh1", &a}, std::pair{"sh2", &b}}) {
        const auto& s = shards[set];
        EXPECT_EQ(s.configServer, 0);
        EXPECT_EQ(s.secondaryHost, (*member)["ip"].get<std::string>());
        EXPECT_EQ(s.secondaryPort, (*member)["port"].get<int>());
        EXPECT_EQ(s.secondaryDataPath, (*member)["dbpath"].get<std::string>());
        EXPECT_EQ(s.nodeClientId, int64_t(shardNode.id));
        const std::string ts = root.OscFile("n81", std::string("oplog_") + set + ".ts");
        EXPECT_EQ(ts.rfind(std::string("1:") + set + ":" + std::to_string(s.secondaryPort) + ":", 0), 0u) << ts;
    }
    EXPECT_EQ(root.OscFile("n81", "LAST_FULL_JOB"), std::to_string(job));
    EXPECT_EQ(root.OscFile(MemberClient(shards["cfg"].secondaryHost), "LAST_FULL_JOB"), std::to_string(job));

    // The database created through the router is indexed once, under "#MONGOS#".
    std::vector<std::string> dbView;
    for (const auto& item : root.Browse(job, App::kDBViewName)) dbView.push_back(item.path);
    EXPECT_EQ(dbView, (std::vector<std::string>{"/#MONGOS#~shop", "/#MONGOS#~shop/orders"}));

    // The balancer was stopped for the job and runs again; no member stayed locked.
    std::string log;
    FXFile::ReadAll(root.root + "/logs/kaxrun.log", log);
    EXPECT_NE(log.find("Stopped the Balancer successfully"), std::string::npos);
    EXPECT_NE(log.find("Started the Balancer successfully"), std::string::npos);
    EXPECT_EQ(BalancerMode(kit.routerHost, kit.routerPort), "full");
    for (const auto* set : {&cfg, &sh1, &sh2})
        for (const auto& m : (*set)["members"]) EXPECT_FALSE(IsLocked(m["ip"], m["port"])) << m["host"];

    // A failed job also runs the balancer again and leaves nothing locked.
    const std::string store = root.root + "/snapstore";
    ASSERT_EQ(::rename(store.c_str(), (store + ".aside").c_str()), 0);
    ASSERT_FALSE(FXFile::WriteAll(store, "not a directory").IsError());
    EXPECT_NE(root.Backup().status, 0);
    EXPECT_EQ(root.Job(root.LastJobId()).status, JobOutcome::Failed);
    EXPECT_TRUE(Contains(root.EventTexts(root.LastJobId()), "failed on node"))
        << Joined(root.EventTexts(root.LastJobId()));
    EXPECT_EQ(BalancerMode(kit.routerHost, kit.routerPort), "full");
    for (const auto* set : {&cfg, &sh1, &sh2})
        for (const auto& m : (*set)["members"]) EXPECT_FALSE(IsLocked(m["ip"], m["port"])) << m["host"];

    // Config servers without a usable secondary (the user chose their
    // primary): planning fails before any node is added; the balancer, stopped
    // for the job, runs again.
    r = root.Kaxrun("instance register cluster1 --client cs --host " + kit.routerHost + " --port " +
                    std::to_string(kit.routerPort) + " --bin-path " + Q(kKitTools) + " --app " + kApp +
                    " --data-access " + MemberOf(cfg, 0)["host"].get<std::string>());
    ASSERT_EQ(r.status, 0) << r.out;
    r = root.Backup();
    EXPECT_NE(r.status, 0);
    EXPECT_NE(root.Job(root.LastJobId()).reason.find("No suitable secondary nodes found for replica set [cfg]"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("node n"), std::string::npos) << "a node was started: " << r.out;
    EXPECT_EQ(BalancerMode(kit.routerHost, kit.routerPort), "full");

    // A node whose utility never answers the hand-off of the oplog points:
    // the job fails once the (shortened) limit has passed, naming the node;
    // the balancer runs again and nothing stays locked.
    ::unlink(store.c_str());
    ASSERT_EQ(::rename((store + ".aside").c_str(), store.c_str()), 0) << "the store was set aside above";
    r = root.Kaxrun("instance register cluster1 --client cs --host " + kit.routerHost + " --port " +
                    std::to_string(kit.routerPort) + " --bin-path " + Q(kKitTools) + " --app " + kApp +
                    " --data-access " + a["host"].get<std::string>() + " --data-access " +
                    b["host"].get<std::string>());
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(root.Kaxrun("setting set Kestrix nOplogHandOffReplyTimeoutInSec 3").status, 0);
    const std::string programs = root.base + "/silent-utility";
    ASSERT_EQ(Sh("mkdir " + Q(programs) + " && for p in " + Q(kBuildDir) + "/*; do [ -f \"$p\" ] && ln -s \"$p\" " +
                 Q(programs) + "/; done; rm -f " + Q(programs + "/VADeverOREzuz") + " && ln -s " +
                 Q(SILENT_HANDOFF_UTILITY) + " " + Q(programs + "/VADeverOREzuz"))
                  .status,
              0);
    r = root.Backup(0, "KAX_BIN=" + Q(programs) + " ");
    EXPECT_NE(r.status, 0) << r.out;
    const JobRecord hung = root.Job(root.LastJobId());
    EXPECT_EQ(hung.status, JobOutcome::Failed);
    const std::string named = "No reply within [3] seconds from [VADeverOREzuz] on node [";
    EXPECT_TRUE(hung.reason.find(named) != std::string::npos || Contains(root.EventTexts(hung.id), named))
        << hung.reason << Joined(root.EventTexts(hung.id));
    EXPECT_EQ(BalancerMode(kit.routerHost, kit.routerPort), "full");
    for (const auto* set : {&cfg, &sh1, &sh2})
        for (const auto& m : (*set)["members"]) EXPECT_FALSE(IsLocked(m["ip"], m["port"])) << m["host"];
}

} // namespace

namespace {

// The "kaxrun run" process of a job under `root`, or 0.
pid_t FindRunProcess(const std::string& root) {
    DIR* proc = ::opendir("/proc");
    if (!proc) return 0;
    pid_t found = 0;
    while (dirent* e = ::readdir(proc)) {
        const pid_t pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::string cmdline;
        FXFile::ReadAll("/proc/" + std::string(e->d_name) + "/cmdline", cmdline);
        if (cmdline.find(std::string("--root") + '\0' + root + '\0' + "run" + '\0' + "backup") != std::string::npos &&
            cmdline.find("kaxrun") != std::string::npos)
            found = pid;
    }
    ::closedir(proc);
    return found;
}

bool RunOnRouter(const KitDeployment& kit, const std::string& command) {
    MongoDbConnection c;
    std::string reply;
    return !c.Connect(kit.routerHost, kit.routerPort, "", "") && !c.RunAdminCommand(command, false, reply);
}

std::vector<std::string> PartialCopies(const std::string& root) {
    std::vector<std::string> names;
    CZuDirectory::List(root + "/snapstore", names, "partial-*");
    return names;
}

} // namespace

namespace {

// The text the state root's log gained since byte `mark`.
std::string LogSince(const KaxrunRoot& root, size_t mark) {
    std::ifstream in(root.root + "/logs/kaxrun.log", std::ios::binary);
    in.seekg(std::streamoff(mark));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

size_t LogSize(const KaxrunRoot& root) {
    uint64_t size = 0;
    FXFile::Size(root.root + "/logs/kaxrun.log", size);
    return size_t(size);
}

} // namespace

// The balancer is the operator's: one they stopped stays stopped after a
// backup; one the backup stopped runs again even when the backup's
// coordinator is killed, and the killed job ends failed without snapshots.
TEST(EndToEndSharded, TheBalancerStaysTheOperatorsAndAKilledCoordinatorLeavesNothing) {
    if (!FXFile::Exists(kKitTools + "/mongos")) GTEST_SKIP() << "the test kit has no router";
    KaxrunRoot root;
    KitDeployment kit;
    ASSERT_EQ(root.Kaxrun("init").status, 0);
    const auto cfg =
        kit.StartSet(root.base + "/cfg", "members=3, ip_base=72, set_name='cfg', cluster_role='configsvr'");
    ASSERT_TRUE(cfg.is_object()) << kit.error;
    const auto sh1 = kit.StartSet(root.base + "/sh1", "members=3, ip_base=86, set_name='sh1', cluster_role='shardsvr'");
    ASSERT_TRUE(sh1.is_object()) << kit.error;
    ASSERT_TRUE(kit.StartRouter(root.base, "127.0.0.99", KitDeployment::ConnectionString(cfg),
                                {KitDeployment::ConnectionString(sh1)}))
        << kit.error;
    ASSERT_EQ(root.Kaxrun("client register cs").status, 0);
    ASSERT_EQ(root.RegisterMemberClients({&cfg, &sh1}), "");
    const auto& chosen = MemberOf(sh1, 1);
    CommandResult r = root.Kaxrun("instance register cluster2 --client cs --host " + kit.routerHost + " --port " +
                                  std::to_string(kit.routerPort) + " --bin-path " + Q(kKitTools) + " --app " + kApp +
                                  " --data-access " + chosen["host"].get<std::string>());
    ASSERT_EQ(r.status, 0) << r.out;
    auto anyLocked = [&] {
        for (const auto* set : {&cfg, &sh1})
            for (const auto& m : (*set)["members"])
                if (IsLocked(m["ip"], m["port"])) return true;
        return false;
    };

    // --- the operator stopped the balancer: the backup leaves it stopped ---------------------
    ASSERT_TRUE(RunOnRouter(kit, R"({"balancerStop": 1})"));
    r = root.Backup();
    ASSERT_EQ(r.status, 0) << r.out << Joined(root.EventTexts(root.LastJobId()));
    const int64_t completed = root.LastJobId();
    EXPECT_EQ(BalancerMode(kit.routerHost, kit.routerPort), "off");
    std::string log;
    FXFile::ReadAll(root.root + "/logs/kaxrun.log", log);
    EXPECT_NE(log.find("The balancer is stopped already; it stays stopped after the backup"), std::string::npos);
    ASSERT_TRUE(RunOnRouter(kit, R"({"balancerStart": 1})"));

    // --- the coordinator is killed at each step of a backup that stopped the balancer --------
    // A utility that never answers the hand-off of the oplog points holds the
    // completion at a known step: snapshots taken, index written, nodes asked.
    const std::string silent = root.base + "/silent-utility";
    ASSERT_EQ(Sh("mkdir " + Q(silent) + " && for p in " + Q(kBuildDir) + "/*; do [ -f \"$p\" ] && ln -s \"$p\" " +
                 Q(silent) + "/; done; rm -f " + Q(silent + "/VADeverOREzuz") + " && ln -s " +
                 Q(SILENT_HANDOFF_UTILITY) + " " + Q(silent + "/VADeverOREzuz"))
                  .status,
              0);
    // Many small files keep the copy, and so the lock, going long enough to act.
    const std::string bulk = chosen["dbpath"].get<std::string>() + "/zz-bulk";
    struct KillPoint {
        const char* name;
        // What the job has done when the coordinator is killed; `mark` is
        // where the log stood when the job started.
        std::function<bool(size_t mark)> reached;
        std::string env;
        bool bulkData;
    };
    const std::vector<KillPoint> points = {
        {"balancer stopped, no member locked yet",
         [&](size_t mark) { return LogSince(root, mark).find("Stopped the Balancer successfully") != std::string::npos; },
         "", false},
        {"completion: snapshots taken, waiting for the nodes to record the oplog points",
         [&](size_t mark) { return LogSince(root, mark).find("to update timestamp info") != std::string::npos; },
         "KAX_BIN=" + Q(silent) + " ", false},
        {"the chosen secondary locked", [&](size_t) { return IsLocked(chosen["ip"], chosen["port"]); }, "", true},
    };
    for (const KillPoint& point : points) {
        SCOPED_TRACE(point.name);
        if (point.bulkData) {
            CZuDirectory::Create(bulk);
            for (int i = 0; i < 20000; ++i) std::ofstream(bulk + "/f" + std::to_string(i)) << i;
        }
        ASSERT_EQ(BalancerMode(kit.routerHost, kit.routerPort), "full");
        const size_t mark = LogSize(root);
        const int64_t job = root.LastJobId() + 1;
        auto backup = std::async(std::launch::async, [&] { return root.Backup(0, point.env).status; });
        pid_t runner = 0;
        EXPECT_TRUE(WaitFor(60, [&] { return (runner = FindRunProcess(root.root)) != 0; }));
        const bool reached = WaitFor(120, [&] { return point.reached(mark); });
        // Held still while the state it is killed in is looked at.
        if (runner) ::kill(runner, SIGSTOP);
        const std::string balancerAtKill = BalancerMode(kit.routerHost, kit.routerPort);
        const bool lockedAtKill = anyLocked();
        if (runner) ::kill(runner, SIGKILL);
        EXPECT_NE(backup.get(), 0);
        ASSERT_TRUE(reached) << "the job never got there:\n" << LogSince(root, mark);
        EXPECT_EQ(root.Job(job).status, JobOutcome::Running) << "the job ended before its coordinator was killed";
        if (std::string(point.name).find("completion") == std::string::npos) {
            EXPECT_EQ(balancerAtKill, "off") << "the job had not stopped the balancer when it was killed";
        }
        if (std::string(point.name).find("no member locked") != std::string::npos) {
            EXPECT_FALSE(lockedAtKill) << "a member was locked already: the case shows another step";
        }
        if (point.bulkData) {
            EXPECT_TRUE(lockedAtKill);
        }

        // The watchdogs: the balancer runs again and nothing stays locked.
        EXPECT_TRUE(WaitFor(60, [&] { return BalancerMode(kit.routerHost, kit.routerPort) == "full"; }))
            << "the balancer stayed " << BalancerMode(kit.routerHost, kit.routerPort);
        EXPECT_TRUE(WaitFor(30, [&] { return !anyLocked(); })) << "a member stayed locked";
        // Nodes, watchdogs and utilities of the job end once their runner is gone.
        EXPECT_TRUE(WaitFor(60, [&] {
            return MatchingProcesses([&](pid_t pid) { return StartedForRoot(pid, kBuildDir, root.root); }).empty();
        })) << "processes of the killed job are still running";

        // The next operator command ends the job and removes what it left.
        EXPECT_EQ(root.Job(job).status, JobOutcome::Running);
        r = root.Kaxrun("jobs");
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("job " + std::to_string(job) + " was left running by a coordinator that died"),
                  std::string::npos)
            << r.out;
        const JobRecord ended = root.Job(job);
        EXPECT_EQ(ended.status, JobOutcome::Failed);
        EXPECT_EQ(ended.reason, "coordinator died");
        root.Use();
        VolumeSnapQuery query;
        query.jobId = job;
        std::vector<VolumeSnapshot> left;
        ASSERT_FALSE(SnapshotEngine::GetVolumeSnapshots(query, left).IsError());
        EXPECT_TRUE(left.empty()) << left.size() << " snapshot(s) of the killed job remain";
        EXPECT_TRUE(PartialCopies(root.root).empty()) << PartialCopies(root.root).front();
        // Nothing of it is offered for browsing or restores: the latest
        // backup of the application is still the completed one.
        EXPECT_TRUE(root.Browse(job, App::kShardViewName).empty());
        EXPECT_TRUE(root.Browse(job, App::kDBViewName).empty());
        const auto latest = root.Browse(0, App::kShardViewName);
        ASSERT_FALSE(latest.empty());
        EXPECT_EQ(latest.front().jobId, completed);
        StateDb::Close();
        if (point.bulkData) CZuDirectory::RemoveTree(bulk);
    }

    // The completed backup before them keeps its snapshots.
    root.Use();
    VolumeSnapQuery query;
    query.jobId = completed;
    std::vector<VolumeSnapshot> kept;
    ASSERT_FALSE(SnapshotEngine::GetVolumeSnapshots(query, kept).IsError());
    EXPECT_FALSE(kept.empty());
    StateDb::Close();
}
