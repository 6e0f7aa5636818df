// MongoDbSnapBackup: locking the secondaries around the snapshot, and what
// is read from them meanwhile (their configuration file and, after the
// snapshot, where each replica set's oplog ends).
#include <sys/stat.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "access/MongoDbConnection.h"
#include "host/Files.h"
#include "host/JobClient.h"
#include "host/LogWriter.h"
#include "host/PlatformInfo.h"
#include "snapbackup/MongoDbSnapBackup.h"
#include "snapbackup/SnapNodeEventIds.h"

namespace MongoDbKax {
namespace {

// The copy of a secondary's own configuration file that a restore starts it with.
constexpr const char* kConfigCopyName = "tw_mongod_bkp.conf";

// Whole milliseconds elapsed since `start` on the monotonic clock, truncated by duration_cast.
// Changes to the wall clock during the snapshot therefore cannot skew the reported lock times.
uint64_t MillisecondsSince(std::chrono::steady_clock::time_point start) {
    return uint64_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

} // namespace

// Locks the secondary of record `index` and returns QuiesceDB's status (0 when locked). On
// failure, `failure` gets the connection's last error, or a generic text when that is empty. The
// guard hears WillLock before the attempt, then Locked when the member ends up locked. It hears
// Unlocked when the member is known to be unlocked or could not be asked at all. When a failed
// lock leaves the state unknown, the guard keeps the entry WillLock gave it.
int MongoDbSnapBackup::LockSecondary(size_t index, std::string& failure) {
    const MongoRepSetInfo_t& r = m_records[index];
    const int port = int(r.secondaryPort);
    // Whether someone else holds a lock already decides what the watchdog
    // may release should this process die mid-way.
    bool lockedBefore = false;
    // When the status cannot be read, lockedBefore stays false and the member is treated as not
    // already locked. The error is logged and is remembered through `before` for the else branch
    // below.
    const CZuError before = m_util.GetDBLockStatus(r.secondaryHost, port, lockedBefore);
    if (before.IsError())
        ZULOG(2, "Lock state of [%s:%d] unknown before locking: %s", r.secondaryHost.c_str(), port,
              before.AsString().c_str());
    if (lockedBefore)
        ZULOG_NORMAL("Secondary [%s:%d] is already locked by someone else; its lock nests with ours",
                     r.secondaryHost.c_str(), port);
    // The guard is told before QuiesceDB runs, so it already knows this member if the process dies
    // between sending the lock and recording it.
    m_lockGuard.WillLock(r.secondaryHost, port, lockedBefore);
    const int rc = m_util.QuiesceDB(r.secondaryHost, port);
    if (rc != 0) {
        failure = m_util.GetConnection()->GetLastErrorMsg();
        if (failure.empty())
            failure = FXString::Format("Failed to lock the secondary [%s:%d] of replica set [%s]",
                                       r.secondaryHost.c_str(), port, r.replicaSetName.c_str());
    }
    bool lockedNow = rc == 0;
    // A lock whose answer was lost may still have been taken.
    bool answeredAfter = false;
    // Asked again only when nobody held a lock before us: with a nested lock, a "locked" answer
    // could not tell our lock from the other holder's.
    if (rc != 0 && !lockedBefore) {
        answeredAfter = !m_util.GetDBLockStatus(r.secondaryHost, port, lockedNow).IsError();
        if (answeredAfter && lockedNow)
            ZULOG_ERROR("The lock of [%s:%d] failed but the secondary is locked; it will be unlocked",
                        r.secondaryHost.c_str(), port);
    }
    // A lock found by the re-check is recorded too, so UnQuiesceDB releases it. rc is still
    // returned, so the phase fails anyway. Example: rc=-1 and the second status reports locked, so
    // m_locks[index].locked becomes true and -1 is returned.
    if (lockedNow) {
        m_locks[index].locked = true;
        m_locks[index].lockedAt = std::chrono::steady_clock::now();
        m_lockGuard.Locked(r.secondaryHost, port);
    } else if (!lockedBefore && (answeredAfter || before.IsError())) {
        // Known not locked, or never reached at all: nothing for the watchdog
        // to release, and nothing to keep it retrying against a dead member.
        m_lockGuard.Unlocked(r.secondaryHost, port);
    }
    return rc;
}

// Locks secondaries in record order and stops at the first failure, returning -1 after raising
// kQuiesceFailed with the reason. Secondaries locked before that failure stay marked in m_locks,
// so UnQuiesceDB still unlocks them. A replica set is skipped only when skipping is on and it has
// journaling.
int MongoDbSnapBackup::QuiesceDB() {
    ZULOG_NORMAL("QuiesceDB Begin. dbUser=[%s]", m_util.GetDbUser().c_str());
    // Emptied here and filled by UnQuiesceDB, so durations from an earlier run do not mix in.
    m_lockTimes.clear();
    bool guarded = false;
    for (size_t i = 0; i < m_records.size(); ++i) {
        MongoRepSetInfo_t& record = m_records[i];
        // Reset on every call so a skip flag from an earlier run does not carry over.
        record.quiesceSkipped = false;
        if (m_skipQuiesce && record.journalEnabled) {
            record.quiesceSkipped = true;
            ZULOG_NORMAL("Skipping QUIESCE during snap for repset [%s]", record.replicaSetName.c_str());
            continue;
        }
        // The guard starts lazily, at the first secondary that really needs a lock, so no watchdog
        // runs when every set is skipped. If Start fails, locking still goes ahead without a
        // watchdog.
        if (!guarded) {
            guarded = true;
            if (CZuError err = m_lockGuard.Start(m_util))
                ZULOG_ERROR("No lock watchdog (a killed node would leave its secondaries locked): %s",
                            err.AsString().c_str());
        }
        std::string reason;
        if (LockSecondary(i, reason) != 0) {
            ZULOG_ERROR("m_mdbUtil::QuiesceDB returned failure");
            RaisePendingCause(SnapNodeEventIds::kQuiesceFailed, {reason});
            return -1;
        }
    }
    ZULOG_NORMAL("QuiesceDB done.");
    // Runs only after every lock succeeded and covers every record, skipped ones included. A copy
    // failure only logs and raises an info event; it never fails the quiesce.
    for (const MongoRepSetInfo_t& record : m_records) CopyMongodConfigFile(record);
    return 0;
}

void MongoDbSnapBackup::CopyMongodConfigFile(const MongoRepSetInfo_t& record) {
    const int port = int(record.secondaryPort);
    const std::string target = FXPath::Join(record.secondaryDataPath, kConfigCopyName);
    bool copied = false;
    std::string text;
    if (m_util._RunMongoAdminCmd(record.secondaryHost, port, "{\"getCmdLineOpts\" : 1}", true, text) == 0) {
        // With exceptions off, text that is not JSON parses to a discarded value, which is_object
        // rejects instead of throwing.
        const JsonObject reply = JsonObject::parse(text, nullptr, false);
        if (!reply.is_object() || MongoDbUtil::GetDoubleValue(reply, "ok") != 1.0) {
            ZULOG_ERROR("getCmdLineOpts returned failure, result:[%s]", text.c_str());
        } else {
            const std::string config =
                MongoDbUtil::GetStringValue(MongoDbUtil::GetObjectValue(reply, "parsed"), "config");
            // A reply with an empty or absent config counts as success: there is no file to copy
            // and no event is raised.
            copied = true;
            if (!config.empty()) {
                ZULOG_NORMAL("Copying [%s] to [%s]", config.c_str(), target.c_str());
                // The file may hold key passwords: the copy is the owner's only.
                std::string content;
                CZuError err = FXFile::ReadAll(config, content);
                if (!err) err = FXFile::WriteAll(target, content, 0600);
                // The explicit chmod sets 0600 whatever mode the file already had or the umask
                // left.
                if (!err && ::chmod(target.c_str(), 0600) != 0)
                    err = FXErrorUtil::ErrorErrNo(FXLOC, errno, "chmod [%s]", target.c_str());
                if (err) {
                    ZULOG_ERROR("Failed to copy file [%s] to [%s] error - [%s]", config.c_str(), target.c_str(),
                                err.AsString().c_str());
                    copied = false;
                }
            }
        }
    }
    // Reached when the command fails, the reply is not ok, or the read, write or chmod fails. Each
    // of these ends in the same log line and the kConfigCopyFailed info event.
    if (copied) return;
    ZULOG_ERROR("Failed to make a copy of mongod conf file [%s:%d] to [%s]", record.secondaryHost.c_str(), port,
                target.c_str());
    EvEvent::InfoEvent(SnapNodeEventIds::kConfigCopyFailed,
                       {FXString::Format("%s:%d", record.secondaryHost.c_str(), port)});
}

// Reads each replica set's last oplog position while the secondaries are still locked, then
// unlocks what this object locked. A failure in either part does not stop the remaining records.
// Once all records have been tried, a pending cause is raised for each kind of failure and -1 is
// returned. The oplog dump staging path is set only when nothing failed.
int MongoDbSnapBackup::UnQuiesceDB() {
    bool timestampFailed = false;
    bool unquiesceFailed = false;
    // Emptied so a repeated run does not append to the previous positions.
    m_ctrlDoneValues.clear();
    // While the secondaries still hold their writes, their oplog position is
    // exactly what the snapshot holds.
    if (!GetSkipFlag()) {
        bool oplogDumps = true;
        TWPlatformInfo::getBoolean(TWSettingSections::Agent, "bEnableMongoOpLogDumps", oplogDumps);
        if (!oplogDumps) {
            ZULOG_NORMAL("MongoDB Oplog dumps disabled. Skip querying for Oplog last entry timestamp");
        } else {
            for (const MongoRepSetInfo_t& r : m_records) {
                uint64_t timestamp = 0;
                uint32_t increment = 0;
                // A failed read marks the phase failed but continues, so the other replica sets
                // still get their entries.
                if (m_util.QueryOplogLastEntryTSFromDB(r.secondaryHost, r.secondaryPort, timestamp, &increment) != 0) {
                    ZULOG_ERROR("Failed to retrieve Oplog last entry timestamp for host [%s], port [%d]",
                                r.secondaryHost.c_str(), int(r.secondaryPort));
                    timestampFailed = true;
                    continue;
                }
                // One value per replica set: set, host, port, job id, timestamp and increment. For
                // example "rs0:host2:27018:42:1234:3".
                m_ctrlDoneValues.emplace_back(
                    "OplogLastEntryTSPerRepSet",
                    FXString::Format("%s:%s:%u:%lld:%lu:%u", r.replicaSetName.c_str(), r.secondaryHost.c_str(),
                                     r.secondaryPort, (long long)GetJobId(), (unsigned long)timestamp, increment));
            }
        }
    }

    bool anyLocked = false;
    for (size_t i = 0; i < m_records.size(); ++i) {
        // Only what this object locked: a member whose lock failed or never
        // came must not lose a lock someone else holds.
        if (!m_locks[i].locked) continue;
        anyLocked = true;
        const MongoRepSetInfo_t& r = m_records[i];
        // A failed unlock keeps locked true and leaves the guard's entry in place for the
        // watchdog.
        if (m_util.UnQuiesceDB(r.secondaryHost, int(r.secondaryPort)) != 0) {
            ZULOG_ERROR("UnQuiesceDB failed for secondary host [%s], port [%d] error [%s]", r.secondaryHost.c_str(),
                        int(r.secondaryPort), m_util.GetConnection()->GetLastErrorMsg());
            unquiesceFailed = true;
            continue;
        }
        m_locks[i].locked = false;
        m_lockGuard.Unlocked(r.secondaryHost, int(r.secondaryPort));
        // lockedAt was taken in LockSecondary once the lock was confirmed. Unlocking 1530 ms later
        // reports 1530.
        const uint64_t ms = MillisecondsSince(m_locks[i].lockedAt);
        m_lockTimes.push_back({r.replicaSetName, r.secondaryHost, r.secondaryPort, ms});
        ZULOG_NORMAL("Secondary [%s:%u] of replica set [%s] was locked for [%llu] ms", r.secondaryHost.c_str(),
                     r.secondaryPort, r.replicaSetName.c_str(), (unsigned long long)ms);
    }
    if (!anyLocked) ZULOG_NORMAL("Skipping UNQUIESCE during backup");
    // What could not be unlocked here, the watchdog keeps trying to unlock.
    m_lockGuard.Close();

    // Both causes can be raised together, because the unlocks run even after a timestamp failure.
    if (timestampFailed) RaisePendingCause(SnapNodeEventIds::kOplogTimestampMissing);
    if (unquiesceFailed) RaisePendingCause(SnapNodeEventIds::kUnquiesceFailed);
    if (timestampFailed || unquiesceFailed) return -1;

    // Reached only when every timestamp read and every unlock succeeded.
    m_oplogDumpStagingPath = m_util.GetStagingDir();
    ZULOG_NORMAL("Oplog dump staging location: [%s]", m_oplogDumpStagingPath.c_str());
    return 0;
}

} // namespace MongoDbKax
