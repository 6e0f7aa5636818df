// Backup copies of a test-kit replica set stopped half way, through kaxrun:
// a quit request and a node killed while it copies a piece. Each ends
// failed with its reason in the job's events, nothing half-written in the
// copy's index and every snapshot unmounted; its rerun copies exactly what is
// missing and ends with the index a copy never stopped would hold. Then the
// snapshots go and a full restore from the copy alone brings the documents
// back. The steps share one replica set and run in order: starting the
// servers takes the time.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>

#include "host/Entities.h"
#include "platform/JobStore.h"
#include "tests/backupcopy/CopyEndToEndSupport.h"
#include "tests/support/KitData.h"

using namespace MongoDbKax;
using namespace MongoDbKax::testing;

namespace {

class EndToEndCopyFaults : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(root.Kaxrun("init").status, 0);
        set = kit.StartSet(root.base + "/rs", "members=3, ip_base=74, set_name='rs0'");
        ASSERT_TRUE(set.is_object()) << kit.error;
        ASSERT_EQ(root.Kaxrun("client register cs").status, 0);
        ASSERT_EQ(root.RegisterMemberClients({&set}), "");
        for (const auto& m : set["members"]) {
            const std::string ip = m["ip"];
            if (m["host"] == set["primary"]) primaryIp = ip, primaryPort = m["port"];
            members.push_back({ip, m["port"].get<int>()});
            // An empty file sorted first in every member's data: in a
            // snapshot it becomes the pipe a copy stalls on.
            ASSERT_FALSE(FXFile::WriteAll(m["dbpath"].get<std::string>() + "/aa-stall", "").IsError());
            dbpaths.push_back(m["dbpath"]);
        }
        CommandResult r = root.Kaxrun("instance register rs1 --client cs --host " + primaryIp + " --port " +
                                      std::to_string(primaryPort) + " --bin-path " + Q(kKitTools) + " --app " + kApp);
        ASSERT_EQ(r.status, 0) << r.out;
        MongoDbConnection c;
        ASSERT_FALSE(c.Connect(primaryIp, primaryPort, "", "")) << c.GetLastErrorMsg();
        std::string reply, docs;
        for (int i = 0; i < 300; ++i)
            docs += (i ? "," : "") + std::string(R"({"_id": )") + std::to_string(i) + R"(, "pad": ")" +
                    std::string(400, char('a' + i % 26)) + "\"}";
        ASSERT_FALSE(c.RunCommand(
            "shop", R"({"insert": "orders", "documents": [)" + docs + R"(], "writeConcern": {"w": 3}})", false, reply))
            << c.GetLastErrorMsg();
    }

    int64_t SnapshotBackup() {
        CommandResult r = root.Backup();
        EXPECT_EQ(r.status, 0) << r.out;
        return root.LastJobId();
    }

    // Where the snapshot of `snapJob` holds the stall file, and the client
    // whose node copies it.
    std::string StallFileOf(int64_t snapJob, std::string& client) {
        for (const auto& item : root.Browse(snapJob, App::kShardViewName)) {
            App::MongoDBShardInfo shard;
            EXPECT_FALSE(shard.Unserialize(item.record).IsError());
            TWClient c;
            EXPECT_FALSE(TWClient::ById(uint64_t(shard.nodeClientId), c).IsError());
            client = c.name;
        }
        for (const auto& item : root.Browse(snapJob, "default"))
            if (!item.isDirectory && FXPath::LastComponent(item.path) == "aa-stall") return item.sourcePath;
        return {};
    }

    // The copy of `snapJob` stalled in its stall file; `act` runs then.
    CommandResult CopyStalled(int64_t snapJob, const std::string& options,
                              const std::function<void(StallingFile&, int64_t copyJob)>& act) {
        std::string client;
        const std::string path = StallFileOf(snapJob, client);
        EXPECT_FALSE(path.empty()) << "the snapshot holds no stall file";
        StallingFile stall(path);
        EXPECT_TRUE(stall.made) << path;
        const int64_t copyJob = root.LastJobId() + 1;
        auto run = std::async(std::launch::async,
                              [&] { return CopyWith(root, "--snapshot-job " + std::to_string(snapJob) + " " + options); });
        if (stall.WaitForReader(120))
            act(stall, copyJob);
        else
            ADD_FAILURE() << "the copy never reached the stall file";
        stall.Release();
        return run.get();
    }

    // The entries of a stopped copy are each a complete file of the snapshot.
    void ExpectOnlyWholeFiles(int64_t copyJob, const std::map<std::string, std::string>& expected) {
        for (const auto& [path, stored] : CopyIndex(root, copyJob)) {
            auto it = expected.find(path);
            ASSERT_NE(it, expected.end()) << path << " is not in the snapshot";
            EXPECT_EQ(stored, it->second) << path;
        }
    }

    KaxrunRoot root;
    KitDeployment kit;
    nlohmann::json set;
    std::string primaryIp;
    int primaryPort = 0;
    std::vector<std::pair<std::string, int>> members;
    std::vector<std::string> dbpaths;
};

TEST_F(EndToEndCopyFaults, StoppedCopiesEndFailedTheirRerunsCompleteExactlyAndTheCopyAloneRestores) {
    // --- a quit request: the piece stops after the file in hand --------------------------------
    int64_t firstSnap = 0, firstCopy = 0;
    {
        SCOPED_TRACE("quit request");
        const int64_t snapJob = firstSnap = SnapshotBackup();
        const auto expected = ExpectedCopyIndex(root, snapJob);
        int64_t copyJob = 0;
        std::string stallPath;
        CommandResult r = CopyStalled(snapJob, "--streams 1", [&](StallingFile& stall, int64_t job) {
            copyJob = job;
            root.Use();
            ASSERT_FALSE(JobStore::SetQuit(job, true).IsError());
            stall.Release();
        });
        ASSERT_NE(copyJob, 0);
        firstCopy = copyJob;
        EXPECT_NE(r.status, 0) << r.out;
        EXPECT_EQ(root.Job(copyJob).status, JobOutcome::Failed);
        EXPECT_TRUE(Contains(root.EventTexts(copyJob), "Quit flag set")) << Joined(root.EventTexts(copyJob));
        const auto stopped = CopyIndex(root, copyJob);
        ExpectOnlyWholeFiles(copyJob, expected);
        bool stallStored = false;
        for (const auto& [path, stored] : stopped) stallStored = stallStored || FXPath::LastComponent(path) == "aa-stall";
        EXPECT_TRUE(stallStored) << "the file in hand when the quit came was not finished";
        EXPECT_LT(stopped.size(), expected.size()) << "the copy did not stop";
        EXPECT_TRUE(root.Browse(copyJob, App::kShardViewName).empty());
        ExpectNothingMounted(root, snapJob);

        // The rerun copies what is missing and nothing twice.
        r = CopyWith(root, "--job " + std::to_string(copyJob));
        ASSERT_EQ(r.status, 0) << r.out << Joined(root.EventTexts(copyJob));
        EXPECT_EQ(CopyIndex(root, copyJob), expected);
        EXPECT_EQ(MediaBytesOfJob(root, copyJob), IndexedBytesOfJob(root, copyJob));
        EXPECT_EQ(root.Browse(copyJob, App::kShardViewName).size(), 1u);
        ExpectNothingMounted(root, snapJob);
    }

    // --- the node is killed while it copies a piece ---------------------------------------------
    int64_t copied = 0, copiedSnap = 0;
    const auto documents = DocumentsOf(primaryIp, primaryPort, "shop", "orders");
    ASSERT_EQ(documents.size(), 300u);
    {
        SCOPED_TRACE("node killed mid-piece");
        const int64_t snapJob = SnapshotBackup();
        const auto expected = ExpectedCopyIndex(root, snapJob);
        std::string client;
        StallFileOf(snapJob, client);
        int64_t copyJob = 0;
        CommandResult r = CopyStalled(snapJob, "--streams 2", [&](StallingFile&, int64_t job) {
            copyJob = job;
            const pid_t node = FindNodeProcess(root.root, client, job);
            ASSERT_NE(node, 0) << "no node process of " << client;
            ::kill(node, SIGKILL);
        });
        ASSERT_NE(copyJob, 0);
        EXPECT_NE(r.status, 0) << r.out;
        EXPECT_EQ(root.Job(copyJob).status, JobOutcome::Failed);
        EXPECT_TRUE(Contains(root.EventTexts(copyJob), "node [" + client + "] ended without completing"))
            << Joined(root.EventTexts(copyJob));
        ExpectOnlyWholeFiles(copyJob, expected);
        for (const auto& [path, stored] : CopyIndex(root, copyJob))
            EXPECT_NE(FXPath::LastComponent(path), "aa-stall") << "the file being read when the node died";
        EXPECT_TRUE(root.Browse(copyJob, App::kShardViewName).empty());
        ExpectNothingMounted(root, snapJob);

        r = CopyWith(root, "--job " + std::to_string(copyJob));
        ASSERT_EQ(r.status, 0) << r.out << Joined(root.EventTexts(copyJob));
        EXPECT_EQ(CopyIndex(root, copyJob), expected);
        EXPECT_EQ(root.Browse(copyJob, App::kShardViewName).size(), 1u);
        EXPECT_EQ(root.Browse(copyJob, App::kDBViewName).size(), root.Browse(snapJob, App::kDBViewName).size());
        ExpectNothingMounted(root, snapJob);
        copied = copyJob;
        copiedSnap = snapJob;
    }

    // --- requests refused before any job starts ---------------------------------------------------
    {
        SCOPED_TRACE("bad requests");
        struct Case {
            std::string options, message;
        };
        const Case cases[] = {
            {"--snapshot-job " + std::to_string(firstCopy), "is not a snapshot backup job"},
            {"--snapshot-job " + std::to_string(firstSnap), "was already copied by job " + std::to_string(firstCopy)},
            {"--snapshot-job 9999", "there is no job 9999"},
            {"--snapshot-job 12x", "invalid snapshot job"},
            {"--job " + std::to_string(firstSnap), "is not a backup copy job"},
            {"--streams 0", "--streams wants a number from 1 to 64"},
            {"", "no snapshot backup left to copy"},
        };
        const int64_t lastJob = root.LastJobId();
        for (const Case& c : cases) {
            CommandResult r = CopyWith(root, c.options);
            EXPECT_EQ(r.status, 1) << c.options;
            EXPECT_NE(r.out.find(c.message), std::string::npos) << c.options << "\n" << r.out;
        }
        EXPECT_EQ(root.LastJobId(), lastJob) << "a refused request made a job";
    }

    // --- without snapshots, a full restore from the copy brings the documents back ---------------
    {
        SCOPED_TRACE("restore from the copy alone");
        for (int64_t job : {firstSnap, copiedSnap}) DeleteSnapshots(root, job);
        ASSERT_EQ(Sh(Q(kKitTools + "/mongo-cluster") + " down --dir " + Q(root.base + "/rs")).status, 0);
        for (const auto& dir : dbpaths) ASSERT_FALSE(CZuDirectory::RemoveTree(dir).IsError());
        CommandResult r = root.Kaxrun("restore --app " + std::string(kApp) + " --in-place --from-job " +
                                      std::to_string(copied) + " --module " + Q(kBuildDir + "/libmongodbagent.so"));
        const int64_t job = root.LastJobId();
        ASSERT_EQ(r.status, 0) << r.out << Joined(root.EventTexts(job));
        EXPECT_EQ(root.Job(job).status, JobOutcome::Completed) << Joined(root.EventTexts(job));
        for (const auto& [ip, port] : members)
            EXPECT_TRUE(WaitFor(30, [&] { return DocumentsOf(ip, port, "shop", "orders") == documents; }))
                << ip << ":" << port;
    }
}

} // namespace
