// MongoDbBackupCoordinator: what the nodes report at their end, the end of
// the phase, and the removal of snapshots that failed attempts left.
#include <cstdlib>
#include <map>

#include "host/Entities.h"
#include "host/Files.h"
#include "host/JobClient.h"
#include "host/LogWriter.h"
#include "host/PlatformInfo.h"
#include "host/SnapshotEngine.h"
#include "snapbackup/MongoDbBackupCoordinator.h"

namespace MongoDbKax {

using namespace DistributedKax;

namespace {

// Retrieval flags of the snapshot engine queries of the clean-up.
constexpr int kCleanupVolumeFlags = 29;
constexpr int kCleanupSnapshotFlags = 1053;
// Used as the copyType of both clean-up queries.
constexpr int kCopyType = 2;

// Always returns at least one part, and adjacent separators give empty parts. For example, "a::b"
// split on ':' gives "a", "" and "b", and "" gives one empty part.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

// Setting bEnableMongoOpLogDumps (section Kestrix, default true): every
// snapshot backup records each replica set's oplog point on its node, which
// starts the oplog cycle the log backups continue. false spares the nodes
// that step, but no oplog backup can then follow the snapshot.
bool OplogDumpsEnabled() {
    // enabled starts true, and whatever getBoolean leaves in it is returned; the call's own result
    // is ignored.
    bool enabled = true;
    TWPlatformInfo::getBoolean(TWSettingSections::Agent, "bEnableMongoOpLogDumps", enabled);
    return enabled;
}

} // namespace

// A null message or an empty value list still returns no error. Status 3 marks the job failed, but
// any values present are still read. Names not matched below are ignored.
CZuError MongoDbBackupCoordinator::ControllerDone(CNode& node, const CControllerDoneMessage* done) {
    ZULOG(3, "Processing Controller Done message for [%s]", node.clientName.c_str());
    if (!done) {
        ZULOG_NORMAL("Did not receive any ControllerDone message from [%s]", node.clientName.c_str());
        return {};
    }
    // A node that completed with a failure sent no values worth indexing.
    if (done->status == 3) m_jobFailed = true;
    if (done->pairs.empty()) {
        ZULOG_NORMAL("Did not receive any options from ControllerDone message for [%s]", node.clientName.c_str());
        return {};
    }
    for (const auto& [name, value] : done->pairs) {
        if (name == "MountPathsPerRepSet") {
            ZULOG_NORMAL("option [%s] value [%s]", name.c_str(), value.c_str());
            // Example: "rs0#/p1|/l1,/p2|/l2" gives "rs0" and "/p1|/l1,/p2|/l2", so the first plan
            // record named rs0 gets two mount path entries. A value with no '#' or with more than
            // one is skipped.
            const std::vector<std::string> parts = Split(value, '#');
            if (parts.size() != 2) continue;
            for (MongoRepSetInfo_t& record : m_plan) {
                ZULOG(3, "[%s] [%s] [%s]", record.replicaSetName.c_str(), parts[0].c_str(), parts[1].c_str());
                if (record.replicaSetName != parts[0]) continue;
                record.mountPaths = Split(parts[1], ',');
                break;
            }
        } else if (name == "OplogLastEntryTSPerRepSet") {
            // Kept as raw text, in arrival order, for OnComplete's hand-off steps.
            m_timestampPairs.push_back(value);
        } else if (name == "OplogDumpStagingLocation") {
            // Keyed by client id, so a second report from the same client replaces the first.
            m_stagingByClient[node.clientId] = value;
            ZULOG_NORMAL("For client [%lu] [%s], oplog dump staging location is [%s]", (unsigned long)node.clientId,
                         node.clientName.c_str(), value.c_str());
        } else if (name == "SecondaryLockWindowMs") {
            ReadLockWindow(value);
        }
    }
    return {};
}

// "<replica set>:<host>:<port>:<milliseconds>"; the replica set name may
// itself hold ":", so the fields are taken from the right.
void MongoDbBackupCoordinator::ReadLockWindow(const std::string& value) {
    // Example: "rs:x:h1:27017:1500" splits into five parts, giving 1500 ms, port 27017, host h1
    // and replica set "rs:x". strtoll and strtoul return 0 for non-numeric text without any error.
    std::vector<std::string> parts = Split(value, ':');
    if (parts.size() < 4) {
        ZULOG_ERROR("Ignoring malformed lock window [%s]", value.c_str());
        return;
    }
    SecondaryLockWindow_t window;
    window.milliseconds = std::strtoll(parts.back().c_str(), nullptr, 10);
    window.port = uint32_t(std::strtoul(parts[parts.size() - 2].c_str(), nullptr, 10));
    window.host = parts[parts.size() - 3];
    parts.resize(parts.size() - 3);
    for (size_t i = 0; i < parts.size(); ++i) window.replicaSetName += (i ? ":" : "") + parts[i];
    m_lockWindows.push_back(window);
    const std::string text =
        FXString::Format("Secondary [%s:%u] of replica set [%s] was locked for [%lld] ms", window.host.c_str(),
                         window.port, window.replicaSetName.c_str(), (long long)window.milliseconds);
    ZULOG_NORMAL("%s", text.c_str());
    // A failed event is only logged; the window is already stored.
    if (CZuError err = EvEvent::InfoEvent(text)) ZULOG_ERROR("%s", err.AsString().c_str());
}

// The balancer is restarted before anything else, whether the job failed or not. Order matters
// after that: the oplog steps run first, then the index metadata, then the timestamp update on the
// nodes. Each failing step ends the phase before the later ones run.
CZuError MongoDbBackupCoordinator::OnComplete() {
    RestartBalancer();
    if (m_jobFailed) {
        // A failed attempt's snapshots must not outlive it, first attempt or not.
        CleanupSnapshots(true);
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::RemoteFailure, "Failed to complete the snap backup");
    }
    // The nodes' oplog points are read before anything is written, so that a
    // malformed report fails the job without index records of a failed backup.
    const bool handOff = OplogDumpsEnabled();
    if (handOff) {
        if (CZuError err = HandOffStep(&MongoDbBackupCoordinator::CreateOplogLastTimestampEntryInfo,
                                       "Failed to construct oplog timestamp info with error [%s]"))
            return err.Push(FXLOC);
        if (CZuError err = HandOffStep(&MongoDbBackupCoordinator::UpdateOplogLastTimestampEntryForRepsets,
                                       "Failed to update oplog timestamp entry for repsets with error [%s]"))
            return err.Push(FXLOC);
    }
    // This failure marks the job failed but, unlike the failed-job branch above, removes no
    // snapshots here.
    if (CZuError err = createMongoDbMetadataInIndex()) {
        m_jobFailed = true;
        const std::string text = FXString::Format("Failed to create  MongoDB index metadata [%s].. Failing the backup",
                                                  err.GetMessage().c_str());
        ZULOG_ERROR("%s", text.c_str());
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::RemoteFailure, "%s", text.c_str());
    }
    if (!handOff) {
        ZULOG_NORMAL("MongoDB Oplog dumps disabled. Skip oplog timetamp updates");
        return {};
    }
    CZuError err = HandOffStep(&MongoDbBackupCoordinator::UpdateTimestampInfoOnNodes,
                               "Failed to update timestamp info on nodes with error [%s]");
    return err.Push(FXLOC);
}

// Calls the given member step. On error it marks the job failed, logs the full error and formats a
// new error whose message is the step's message put through failure, which must hold exactly one
// %s.
CZuError MongoDbBackupCoordinator::HandOffStep(CZuError (MongoDbBackupCoordinator::*step)(), const char* failure) {
    CZuError err = (this->*step)();
    if (!err) return {};
    m_jobFailed = true;
    ZULOG_ERROR("%s", err.AsString().c_str());
    return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::RemoteFailure, failure, err.GetMessage().c_str());
}

// Traced on the token split on ':': "x:5:1" returns true, "x:5:2" returns false, and a token with
// fewer than three fields returns false.
bool MongoDbBackupCoordinator::IsFirstAttemptOfBackupPhase(const std::string& attemptToken) {
    const std::vector<std::string> parts = Split(attemptToken, ':');
    if (parts.size() < 3 || parts[1] != "5" || parts[2] != "1") return false;
    ZULOG_NORMAL("Skip snapshot cleanup APIs, this is first attempt of backup phase");
    return true;
}

// With thisAttemptToo false, the first attempt of the phase and a job id of 0 or less do nothing.
// Both queries share every field but the retrieval flags. Each snapshot is paired with a volume of
// the same id, and the pairs are grouped by the volume's source client, so there is one
// DeleteSnapshots call per client.
CZuError MongoDbBackupCoordinator::CleanupSnapshots(bool thisAttemptToo) {
    const MongoDbClientConfig& cfg = *m_config;
    if (!thisAttemptToo && IsFirstAttemptOfBackupPhase(cfg.attemptToken)) return {};
    if (cfg.jobId <= 0) return {};
    ZULOG_NORMAL(thisAttemptToo ? "Cleanup snapshots of this failed job ..."
                                : "Cleanup snapshots created from failed attempts ...");
    VolumeSnapQuery query;
    query.jobId = cfg.jobId;
    query.snapJobId = cfg.jobId;
    query.marlexId = cfg.marlexId;
    query.copyPrecedence = 0;
    query.copyType = kCopyType;
    query.retrievalFlags = kCleanupVolumeFlags;
    std::vector<VolumeSnapshot> volumes, snapshots;
    CZuError err = SnapshotEngine::GetVolumeSnapshots(query, volumes);
    if (!err) {
        query.retrievalFlags = kCleanupSnapshotFlags;
        err = SnapshotEngine::GetVolumeSnapshots(query, snapshots);
    }
    // Fetch and delete failures are only logged. The method always returns no error, so clean-up
    // never changes a job's outcome.
    if (err) {
        ZULOG_ERROR("Unable to fetch the snapshot information [%s]", err.AsString().c_str());
        return {};
    }
    std::map<uint64_t, std::vector<std::pair<int64_t, int64_t>>> bySourceClient;
    for (const VolumeSnapshot& volume : volumes)
        for (const VolumeSnapshot& snap : snapshots)
            if (snap.volumeId == volume.volumeId)
                bySourceClient[volume.srcClientId].emplace_back(volume.volumeId, snap.snapshotId);
    for (const auto& [client, ids] : bySourceClient)
        if (CZuError del = SnapshotEngine::DeleteSnapshots(client, ids))
            ZULOG_ERROR("Unable to delete snapshots created from failed attempts  [%s]", del.AsString().c_str());
    return {};
}

} // namespace MongoDbKax
