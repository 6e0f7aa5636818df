// Whatever fails on the node, no secondary stays locked, the task fails with
// its reason, and the completion carries no values.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "snapbackup/SnapNodeEventIds.h"
#include "tests/snapbackup/SnapNodeKit.h"

namespace MongoDbKax::testing {
namespace {

// Each test drives RunNode into a different failure and hands the resulting NodeRun to
// ExpectFailedAndUnlocked, so every failure is held to the same cleanup rules.
class NodeFailureTest : public NodeKitTest {
protected:
    // The task failed with code 774 naming `reason`, nothing is locked and
    // the node reports no values.
    void ExpectFailedAndUnlocked(const NodeRun& run, const std::string& reason) {
        // ASSERT stops the check here if the task succeeded, because every later line reads the
        // error text or assumes a failed run.
        ASSERT_TRUE(run.taskError.IsError());
        EXPECT_EQ(run.taskError.GetErrorCode(), ZuCode::RemoteFailure);
        // The reason is matched as a substring, so a caller may pass a short prefix and check
        // further text itself; the full message is streamed on failure.
        EXPECT_NE(run.taskError.AsString().find(reason), std::string::npos) << run.taskError.AsString();
        EXPECT_TRUE(run.doneError.IsError());
        // A failed run still sends a completion, but as an error with no pairs, so the coordinator
        // gets no oplog position or mount paths from it.
        EXPECT_TRUE(run.done.pairs.empty());
        // Every member of the kit's set is checked, not just the one the payload named; the index
        // is streamed to show which member stayed locked.
        for (int i = 0; i < s_set->Size(); ++i) EXPECT_FALSE(Locked(s_set->Ip(i), s_set->Port(i))) << i;
        EXPECT_TRUE(JobSnapshots().empty()) << "a failed run keeps no snapshot";
        // Nothing left to unlock: the watchdog ends with the run instead of
        // retrying against a member for minutes.
        const auto left = EndLeftovers(LockWatchdogOfThisProcess, 20);
        // left.front() sits in the streamed message, which gtest evaluates only when the
        // expectation fails, that is only when left is not empty.
        EXPECT_TRUE(left.empty()) << left.front();
    }
};

// A plain file at the store root makes snapshot creation fail after the secondary is already
// locked, so this drives the unlock path of a failure in the middle of the copy.
TEST_F(NodeFailureTest, ASnapshotEngineFailureUnlocksAndFails) {
    // The store cannot be created: a file is in its place.
    WriteFile(SnapshotEngine::GetStoreRoot(), "not a directory");
    auto snap = std::make_shared<WatchedSnapBackup>();
    bool lockedDuringCopy = false;
    // Recording SecondaryLocked inside whileLocked proves the failure came after the lock was
    // taken, not before it.
    snap->whileLocked = [&] { lockedDuringCopy = SecondaryLocked(); };
    NodeRun run;
    RunNode(Payload({Server(secondary)}), snap, run);
    EXPECT_TRUE(lockedDuringCopy);
    ExpectFailedAndUnlocked(run, "Failed to Run Ostrel for the subclient [2:15]");
    EXPECT_NE(run.taskError.AsString().find("cannot create the snapshot store"), std::string::npos)
        << run.taskError.AsString();
    // The failure is in the copy, so the unlock that follows must still succeed and raise no
    // unquiesce-failed event.
    EXPECT_FALSE(HasPendingCause(SnapNodeEventIds::kUnquiesceFailed));
}

// The second member points at a loopback port nothing listens on, so locking it fails once the run
// reaches the quiesce step.
TEST_F(NodeFailureTest, ASecondaryDeadBeforeItsLockLeavesTheOthersUnlocked) {
    App::MongoDBServer dead = Server(secondary, "rs1");
    dead.hostName = "127.0.0.1";
    dead.port = FreePort("127.0.0.1");
    dead.dbPath = root.File("dead-member");
    // The data path is created so the payload passes the configuration checks and the run gets as
    // far as QuiesceDB.
    ASSERT_FALSE(CZuDirectory::Create(dead.dbPath).IsError());
    NodeRun run;
    RunNode(Payload({Server(secondary), dead}), std::make_shared<MongoDbSnapBackup>(), run);
    ExpectFailedAndUnlocked(run, "Failed to Run Ostrel");
    EXPECT_NE(run.taskError.AsString().find("QuiesceDB failed"), std::string::npos) << run.taskError.AsString();
    // Exactly one pending event, kQuiesceFailed, is expected, carrying one non-empty argument.
    const auto pending = Events(JobEventKind::Pending);
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].messageId, SnapNodeEventIds::kQuiesceFailed);
    ASSERT_EQ(pending[0].arguments.size(), 1u);
    EXPECT_FALSE(pending[0].arguments[0].empty());
    EXPECT_NE(ReadLog().find("m_mdbUtil::QuiesceDB returned failure"), std::string::npos);
    // The oplog position is read only after a snapshot, so its absence in the log shows the run
    // stopped at the quiesce failure.
    EXPECT_EQ(ReadLog().find("Failed to retrieve Oplog last entry timestamp"), std::string::npos)
        << "no oplog position is read for a snapshot that was not taken";
}

// Both quit paths are tried, the job's quit flag in the job store and RequestStop on the snapshot
// object, each triggered while the secondary is locked.
TEST_F(NodeFailureTest, AQuitRequestDuringTheSnapshotUnlocksAndFails) {
    const std::vector<std::string> ways = {"job quit flag", "stop request"};
    for (const std::string& way : ways) {
        auto snap = std::make_shared<WatchedSnapBackup>();
        // The raw pointer lets the lambda call RequestStop on the same object RunNode drives.
        MongoDbSnapBackup* raw = snap.get();
        snap->whileLocked = [&, raw] {
            // The case label doubles as the switch: the first entry of ways selects the quit flag,
            // the other the stop request.
            if (way == ways[0])
                ASSERT_FALSE(JobStore::SetQuit(jobId, true).IsError());
            else
                raw->RequestStop();
        };
        NodeRun run;
        RunNode(Payload({Server(secondary)}), snap, run);
        ExpectFailedAndUnlocked(run, "Failed to Run Ostrel");
        EXPECT_NE(run.taskError.AsString().find("error 995"), std::string::npos) << way << run.taskError.AsString();
        // The quit flag is cleared after each pass; left set, it would end the next pass before
        // its lock is ever taken.
        ASSERT_FALSE(JobStore::SetQuit(jobId, false).IsError());
    }
}

// StopActiveTasks goes to a controller built around the same snapshot object before the run, so
// the stop is already pending when RunNode starts.
TEST_F(NodeFailureTest, TheStopTasksMessageReachesTheSnapshot) {
    auto snap = std::make_shared<MongoDbSnapBackup>();
    MongoDbBackupController controller(snap);
    ASSERT_FALSE(controller.OnMessage(CNMessageBase(DistributedKax::FrameworkMessage::StopActiveTasks)).IsError());
    NodeRun run;
    RunNode(Payload({Server(secondary)}), snap, run);
    ExpectFailedAndUnlocked(run, "Failed to Run Ostrel");
    // This log line shows the run ended through its quit check rather than through some other
    // failure.
    EXPECT_NE(ReadLog().find("Quit Flag set. Exiting..."), std::string::npos);
}

// Each of the three servers loses one required field; with the malformed payloads they form a
// table of inputs that must all fail before any member is locked.
TEST_F(NodeFailureTest, APayloadThatIsNotAUsableClusterConfigurationFailsBeforeAnyLock) {
    App::MongoDBServer noPath = Server(secondary), noSet = Server(secondary), noHost = Server(secondary);
    noPath.dbPath.clear();
    noSet.replicaSetName.clear();
    noHost.hostName.clear();
    struct Case {
        std::string payload;
        const char* reason;
    };
    // A password given in clear cannot be decrypted, so this case fails naming the database user.
    App::MongoDBConfig clearPassword;
    clearPassword.serverList = {Server(secondary)};
    clearPassword.credentials = App::MongoDBCredentials{"backup", "a password in clear"};
    // An empty server list shares its message with text that is not XML and with a message of
    // another type; each missing field gets its own message.
    const std::vector<Case> cases = {
        {"not xml at all", "Failed to get the task payload for the subclient [2:15]"},
        {clearPassword.SerializeToXml(), "Failed to decrypt the password of database user [backup]"},
        {CNMessageBase("SomethingElse").ToXml(), "Failed to get the task payload for the subclient [2:15]"},
        {Payload({}), "Failed to get the task payload for the subclient [2:15]"},
        {Payload({noPath}), "Failed to get the DataPath for the subclient [2:15]"},
        {Payload({noSet}), "Failed to get the repset for the subclient [2:15]"},
        {Payload({noHost}), "Failed to get the hostname for the subclient [2:15]"},
    };
    for (const Case& c : cases) {
        NodeRun run;
        RunNode(c.payload, std::make_shared<MongoDbSnapBackup>(), run);
        ExpectFailedAndUnlocked(run, c.reason);
    }
    // The log is searched once after all cases, so a QuiesceDB Begin from any single case fails
    // the test.
    EXPECT_EQ(ReadLog().find("QuiesceDB Begin"), std::string::npos) << "nothing was locked";
}

// A recording host is attached and node init processed first, so messages the controller sends
// back can be inspected.
TEST_F(NodeFailureTest, TheConfigurationMessageGivesOneRecordPerReplicaSet) {
    MongoDbBackupController controller;
    RecordingControllerHost host;
    controller.AttachHost(&host, NodeArgs());
    ASSERT_FALSE(controller.processNodeInit(CNMessageBase(DistributedKax::FrameworkMessage::NodeInit)).IsError());
    App::MongoDBConfig config;
    // Secondary and primary of one replica set are both listed: records keep one entry per set,
    // taken from its first server, while data paths keep both.
    config.serverList = {Server(secondary), Server(primary)};
    CNMessageBase message;
    config.Serialize(message);
    ASSERT_FALSE(controller.OnMessage(message).IsError());
    ASSERT_EQ(controller.GetRecords().size(), 1u) << "the first server of a replica set counts";
    EXPECT_EQ(controller.GetRecords()[0].secondaryPort, uint32_t(secPort));
    EXPECT_EQ(controller.GetDataPaths().size(), 2u);

    // A message without servers is sent back as a failed completion.
    config.serverList.clear();
    config.Serialize(message);
    // With no servers OnMessage fails and the controller sends exactly one completion through the
    // host, expected with status 3 and text naming the missing server list.
    EXPECT_TRUE(controller.OnMessage(message).IsError());
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(host.sent[0].status, 3);
    EXPECT_NE(host.sent[0].text.find("Failed to get the secondary server list"), std::string::npos);
}

// The node process dies while its secondary is locked: the watchdog it
// started unlocks the secondary.
TEST_F(NodeFailureTest, AKilledNodeProcessLeavesNothingLocked) {
    // The pipe tells the parent when the child has its secondary locked: the child writes one byte
    // from whileLocked.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const std::string payload = Payload({Server(secondary)});
    // A separate process is needed so SIGKILL ends the node without ending the test itself.
    const pid_t node = ::fork();
    ASSERT_GE(node, 0);
    if (node == 0) {
        ::close(ready[0]);
        StateDb::Close(); // the child opens its own connection
        auto snap = std::make_shared<WatchedSnapBackup>();
        snap->whileLocked = [&] {
            // If the byte cannot be written the child exits with 2; otherwise it pauses forever so
            // the secondary stays locked until the parent kills it.
            if (::write(ready[1], "L", 1) != 1) ::_exit(2);
            for (;;) ::pause();
        };
        NodeRun run;
        RunNode(payload, snap, run);
        ::_exit(1); // never reached: the parent kills this process first
    }
    ::close(ready[1]);
    char locked = 0;
    pollfd p{ready[0], POLLIN, 0};
    // Waits up to 60000 ms for the byte, so a node that never locks fails the test instead of
    // hanging it.
    ASSERT_EQ(::poll(&p, 1, 60000), 1) << "the node never locked its secondary";
    ASSERT_EQ(::read(ready[0], &locked, 1), 1);
    ::close(ready[0]);
    // The secondary must be locked before the kill, so a later unlock can only come from the
    // watchdog.
    EXPECT_TRUE(SecondaryLocked());
    ::kill(node, SIGKILL);
    int status = 0;
    ::waitpid(node, &status, 0);

    // Polls every 100 ms for at most 300 tries, about 30 seconds, for the watchdog to release the
    // lock.
    bool unlocked = false;
    for (int i = 0; i < 300 && !unlocked; ++i) {
        unlocked = !SecondaryLocked();
        if (!unlocked) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(unlocked);
    // The log must name the secondary as secIp:secPort, which ties the unlock to the watchdog
    // rather than to anything else.
    EXPECT_NE(ReadLog().find("Unlocked secondary [" + secIp + ":" + std::to_string(secPort) +
                             "] that the backup process left locked"),
              std::string::npos);
}

} // namespace
} // namespace MongoDbKax::testing
