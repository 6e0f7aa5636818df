// A job whose coordinating process died is ended by the next operator
// command: recorded failed ("coordinator died"), its snapshots deleted, the
// unfinished copies of dead processes removed; live and finished jobs are
// left alone.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "RunnerSupport.h"
#include "host/Entities.h"
#include "host/Files.h"
#include "host/SnapshotEngine.h"
#include "platform/JobStore.h"
#include "platform/StateDb.h"
#include "runner/JobSweep.h"

namespace {

namespace fs = std::filesystem;

// The pid of a process that has ended (and was reaped).
pid_t DeadPid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

int64_t NewJob(const std::string& status) {
    JobRecord job;
    job.type = "backup";
    job.client = "cs";
    EXPECT_FALSE(JobStore::CreateJob(job).IsError());
    int seq = 0;
    EXPECT_FALSE(JobStore::BeginPhase(job.id, "backup", "-j " + std::to_string(job.id), seq).IsError());
    if (status != JobOutcome::Running) {
        EXPECT_FALSE(JobStore::FinishJob(job.id, status, "").IsError());
    }
    return job.id;
}

VolumeSnapshot Snapshot(int64_t job, uint64_t client, const std::string& volume) {
    VolumeSnapshot s;
    s.jobId = job;
    s.attempt = 1;
    s.marlexId = 2;
    s.srcClientId = client;
    s.srcPath = volume;
    CZuError err = SnapshotEngine::CreateSnapshot(s);
    EXPECT_FALSE(err.IsError()) << err.AsString();
    return s;
}

size_t SnapshotsOf(int64_t job) {
    VolumeSnapQuery q;
    q.jobId = job;
    std::vector<VolumeSnapshot> found;
    EXPECT_FALSE(SnapshotEngine::GetVolumeSnapshots(q, found).IsError());
    return found.size();
}

TEST(DeadJobSweep, EndsJobsOfDeadCoordinatorsAndRemovesWhatTheyLeft) {
    TestStateRoot root({"cs"});
    root.Use();
    TWClient cs;
    ASSERT_FALSE(TWClient::ByName("cs", cs).IsError());
    const std::string volume = fs::path(root.Path()).parent_path().string() + "/volume";
    ASSERT_FALSE(CZuDirectory::Create(volume).IsError());
    ASSERT_FALSE(FXFile::WriteAll(volume + "/data.wt", std::string(4096, 'd')).IsError());

    // A job whose coordinator died, with two snapshots of two attempts.
    const int64_t dead = NewJob(JobOutcome::Running);
    ASSERT_FALSE(JobStore::SetCoordinator(dead, DeadPid(), "12345").IsError());
    const VolumeSnapshot first = Snapshot(dead, cs.id, volume);
    VolumeSnapshot second = Snapshot(dead, cs.id, volume);
    // A pid that lives again under another process: its start time differs.
    const int64_t reused = NewJob(JobOutcome::Running);
    ASSERT_FALSE(JobStore::SetCoordinator(reused, int(::getpid()), "1").IsError());
    // A job whose coordinator (this test) lives, and a completed job.
    const int64_t live = NewJob(JobOutcome::Running);
    ASSERT_FALSE(JobSweep::ClaimJob(live).IsError());
    Snapshot(live, cs.id, volume);
    const int64_t done = NewJob(JobOutcome::Completed);
    Snapshot(done, cs.id, volume);

    const std::string store = SnapshotEngine::GetStoreRoot();
    const std::string abandoned = store + "/partial-" + std::to_string(DeadPid()) + "-3";
    const std::string copying = store + "/partial-" + std::to_string(::getpid()) + "-1";
    // A copier killed with nobody to reap it stays a zombie: it copies nothing.
    const pid_t zombie = ::fork();
    if (zombie == 0) ::_exit(0);
    ASSERT_GT(zombie, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string ofZombie = store + "/partial-" + std::to_string(zombie) + "-2";
    ASSERT_FALSE(CZuDirectory::Create(ofZombie).IsError());
    ASSERT_FALSE(CZuDirectory::Create(abandoned + "/sub").IsError());
    ASSERT_FALSE(CZuDirectory::Create(copying).IsError());
    StateDb::Close();

    KaxrunResult r = root.Kaxrun({"jobs"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("job " + std::to_string(dead) + " was left running by a coordinator that died"),
              std::string::npos)
        << r.err;

    root.Use();
    for (int64_t id : {dead, reused}) {
        JobRecord job;
        ASSERT_FALSE(JobStore::GetJob(id, job).IsError());
        EXPECT_EQ(job.status, JobOutcome::Failed) << id;
        EXPECT_EQ(job.reason, "coordinator died") << id;
        EXPECT_GT(job.endTime, 0) << id;
        std::vector<JobPhaseRecord> phases;
        ASSERT_FALSE(JobStore::ListPhases(id, phases).IsError());
        ASSERT_EQ(phases.size(), 1u);
        EXPECT_EQ(phases[0].outcome, JobOutcome::Failed);
    }
    EXPECT_EQ(SnapshotsOf(dead), 0u);
    EXPECT_FALSE(FXFile::Exists(first.storePath));
    EXPECT_FALSE(FXFile::Exists(second.storePath));
    EXPECT_FALSE(FXFile::Exists(abandoned));
    EXPECT_FALSE(FXFile::Exists(ofZombie));
    int status = 0;
    ::waitpid(zombie, &status, 0);
    EXPECT_TRUE(FXFile::Exists(copying));

    JobRecord liveJob, doneJob;
    ASSERT_FALSE(JobStore::GetJob(live, liveJob).IsError());
    ASSERT_FALSE(JobStore::GetJob(done, doneJob).IsError());
    EXPECT_EQ(liveJob.status, JobOutcome::Running);
    EXPECT_EQ(doneJob.status, JobOutcome::Completed);
    EXPECT_EQ(SnapshotsOf(live), 1u);
    EXPECT_EQ(SnapshotsOf(done), 1u);

    // The job list shows the reason; a second command finds nothing more to do.
    KaxrunResult again = root.Kaxrun({"job", "show", std::to_string(dead)});
    EXPECT_EQ(again.status, 0);
    EXPECT_NE(again.out.find("coordinator died"), std::string::npos) << again.out;
    EXPECT_EQ(again.err, "");
    StateDb::Close();
}

TEST(DeadJobSweep, ARunRecordsItsOwnProcessAsTheCoordinator) {
    TestStateRoot root({"cs"});
    KaxrunResult r = root.RunTestPhase("backup", {});
    root.Use();
    std::vector<JobRecord> jobs;
    ASSERT_FALSE(JobStore::ListJobs(jobs).IsError());
    ASSERT_FALSE(jobs.empty()) << r.err;
    int pid = 0;
    std::string start;
    ASSERT_FALSE(JobStore::GetCoordinator(jobs.front().id, pid, start).IsError());
    EXPECT_GT(pid, 0);
    EXPECT_NE(pid, int(::getpid()));
    EXPECT_FALSE(start.empty());
    // The run has ended: its finished job is not judged by the sweep.
    EXPECT_NE(jobs.front().status, JobOutcome::Running);
    StateDb::Close();
}

} // namespace
