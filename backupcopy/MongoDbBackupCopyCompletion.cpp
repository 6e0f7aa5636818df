// The backup copy coordinator's snapshot mounting, unmounting and completion.
#include "backupcopy/MongoDbBackupCopyCoordinator.h"
#include "entry/GranularRecovery.h"
#include "host/ArchiveManager.h"
#include "host/Files.h"
#include "host/JobClient.h"
#include "host/LogWriter.h"
#include "host/MongoDBIndexRecords.h"

namespace MongoDbKax {

using namespace DistributedKax;

// Only archive files holding snapshot data are kept, in the order the archive manager returned
// them.
CZuError MongoDbBackupCopyCoordinator::GetAfilesForSnapJob(std::vector<uint64_t>& archiveFiles) {
    archiveFiles.clear();
    std::vector<ArchiveFileInfo> files;
    // The archive manager's own error is replaced by a RemoteFailure that does not carry its
    // message.
    if (CZuError err = ArMgrClientAPI::getArchFileListForJob(m_config->marlexId, m_config->snapJobId, files))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::RemoteFailure, "Failed to get afiles for snap job [%llu]",
                                       (unsigned long long)m_config->snapJobId)
            .Push(FXLOC, "Failed to get afiles for snap job");
    for (const ArchiveFileInfo& f : files)
        if (f.isSnapshotData) {
            ZULOG(2, "Added afile [%d] to volume list", int(f.archiveFileId));
            archiveFiles.push_back(f.archiveFileId);
        }
    return {};
}

// Example: a node info with dataPath "/data/db" and a volume with srcPath "/data" match, because
// "/data" is an ancestor. The info then gets the volume's mount path, and its mountPath becomes
// "/data". Volumes are mounted in ascending snapshotId order, and an info already given a mount
// path is skipped. So when two volumes cover the same path, the lower snapshotId wins.
CZuError MongoDbBackupCopyCoordinator::MountAllSnaps() {
    std::vector<VolumeSnapshot> volumes;
    auto engineError = [&](const CZuError& err) {
        const std::string text = FXString::Format("Failed to get SnapShot info for snapshot JID [%lld]: %s\n",
                                                  (long long)m_config->snapJobId, err.GetMessage().c_str());
        ZULOG_ERROR("%s", text.c_str());
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::RemoteFailure, "%s", text.c_str());
    };
    if (m_regionBased) {
        std::vector<uint64_t> afiles;
        if (CZuError err = GetAfilesForSnapJob(afiles)) return err.Push(FXLOC);
        if (afiles.empty())
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::RemoteFailure, "Received empty afile list from snap manager");
        for (uint64_t afile : afiles) {
            VolumeSnapQuery q;
            q.jobId = m_config->jobId;
            q.snapJobId = m_config->snapJobId;
            q.archiveFileId = afile;
            // The flags are passed to the snapshot engine as they stand.
            q.retrievalFlags = 0x4000;
            std::vector<VolumeSnapshot> found;
            if (CZuError err = SnapshotEngine::GetVolumeSnapshots(q, found)) return engineError(err).Push(FXLOC);
            volumes.insert(volumes.end(), found.begin(), found.end());
        }
    } else {
        VolumeSnapQuery q;
        q.jobId = m_config->jobId;
        q.snapJobId = m_config->snapJobId;
        q.marlexId = m_config->marlexId;
        q.actionFlags = 2;
        q.retrievalFlags = 37;
        if (CZuError err = SnapshotEngine::GetVolumeSnapshots(q, volumes)) return engineError(err).Push(FXLOC);
    }
    // A snapshot job whose snapshots are gone cannot be copied; going on
    // would leave every piece unreadable.
    if (volumes.empty())
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::NotFound, "No snapshot of job [%lld] is left to mount",
                                       (long long)m_config->snapJobId);
    std::sort(volumes.begin(), volumes.end(),
              [](const VolumeSnapshot& a, const VolumeSnapshot& b) { return a.snapshotId < b.snapshotId; });
    for (VolumeSnapshot& volume : volumes) {
        ZULOG_NORMAL("aFileId=[%d] sourcePath=[%s] mountPath=[%s] sourceClientId=[%d] origClientId=[%d] ",
                     int(volume.archiveFileId), volume.srcPath.c_str(), volume.mountPath.c_str(),
                     int(volume.srcClientId), int(volume.srcClientId));
        // A proxy client id of 0 mounts the volume on its source client.
        const uint64_t target = m_config->proxyClientId ? m_config->proxyClientId : volume.srcClientId;
        if (CZuError err = SnapshotEngine::MountVolume(volume, target)) {
            ZULOG_ERROR("mountVolumes failed. error[%s]", err.AsString().c_str());
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::RemoteFailure, "mountVolumes failed. error[%s]",
                                           err.GetMessage().c_str());
        }
        // The volume is recorded before the client lookup below, so that even when the lookup
        // fails, UnMountAllSnaps still unmounts it.
        m_mounted.push_back(volume);
        auto [begin, end] = m_nodeInfos.equal_range(volume.srcClientId);
        if (begin == end) {
            ZULOG_ERROR("Could not find client id[%d] in ClientToShardMap", int(volume.srcClientId));
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::RemoteFailure, "unknown client id");
        }
        for (auto it = begin; it != end; ++it) {
            MongoDBBackupCopyNodeInfo& info = it->second;
            // The source volume recorded at backup is preferred. Only when it is empty is the
            // dbPath matched against the snapshot.
            const std::string& recorded = info.mountPath.empty() ? info.dataPath : info.mountPath;
            if (!info.currentMountPath.empty() || !FXPath::IsAncestorOrSame(volume.srcPath, recorded)) continue;
            info.currentMountPath = volume.mountPath;
            info.mountPath = volume.srcPath;
            info.clientId = volume.srcClientId;
        }
    }
    // Every replica set must be readable from some mounted snapshot.
    for (const auto& [client, info] : m_nodeInfos)
        if (info.currentMountPath.empty())
            return FXErrorUtil::ErrorWin32(
                FXLOC, ZuCode::RemoteFailure, "No mounted snapshot holds [%s] of replica set [%s]",
                (info.mountPath.empty() ? info.dataPath : info.mountPath).c_str(), info.replicaSetName.c_str());
    return {};
}

// Volumes are unmounted in mount order. Each is erased only after it unmounts, so on a failure the
// failed volume and all later ones stay in m_mounted for a later call.
CZuError MongoDbBackupCopyCoordinator::UnMountAllSnaps() {
    while (!m_mounted.empty()) {
        VolumeSnapshot& volume = m_mounted.front();
        if (CZuError err = SnapshotEngine::UnmountVolume(volume)) {
            ZULOG_ERROR("unmountVolumes failed. error[%s]", err.AsString().c_str());
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::RemoteFailure, "unmountVolumes failed. error[%s]",
                                           err.GetMessage().c_str());
        }
        m_mounted.erase(m_mounted.begin());
    }
    return {};
}

CZuError MongoDbBackupCopyCoordinator::OnComplete() {
    // The unmount result is ignored, so a volume left mounted does not change the phase status.
    UnMountAllSnaps();
    // Every path below returns an empty error. The outcome is reported only through setPhaseStatus
    // and the info event.
    if (IsQuitRequested() || !m_jobError.empty()) {
        if (!m_jobError.empty())
            ZULOG_ERROR("Phase will be marked Failed due to errors[%s]", m_jobError.c_str());
        else
            ZULOG_ERROR("Phase will be marked Failed since QuitFlag detected");
        EvEvent::InfoEvent(m_jobError.empty() ? std::string("Backup copy stopped: quit requested")
                                              : "Backup copy failed: " + m_jobError);
        setPhaseStatus(PhaseStatus::Failed, 1);
        return {};
    }
    // Every piece must be done: a piece never handed out (a node that
    // stopped asking) is as missing from the copy as a failed one.
    {
        // The task list lock is held for the whole scan, so the list cannot change while it is
        // checked.
        std::lock_guard<std::recursive_mutex> lock(GetTaskListLock());
        for (const CTask& t : GetTaskList())
            if (t.status != TaskStatus::Completed) {
                ZULOG_ERROR("Phase will be marked Failed due to errors[%s]",
                            FXString::Format("task %lld was not completed", (long long)t.id).c_str());
                EvEvent::InfoEvent(
                    FXString::Format("Backup copy failed: piece task %lld was not completed", (long long)t.id));
                setPhaseStatus(PhaseStatus::Failed, 1);
                return {};
            }
    }
    // The shard view is always carried forward. The database view is added only when granular
    // recovery is enabled.
    std::vector<std::string> views{App::kShardViewName};
    if (IsGranularRecoveryEnabled()) views.push_back(App::kDBViewName);
    for (const std::string& view : views) {
        // The views are carried forward in order, and the first failure marks the phase Failed
        // without trying the rest.
        if (CZuError err = carryForwardMongoDbMetadataInIndex(view)) {
            ZULOG_ERROR("Phase will be marked Failed as carryForwardMongoDbMetadataInIndex failed for [%s]. error[%s]",
                        view.c_str(), err.AsString().c_str());
            m_jobError = err.AsString();
            EvEvent::InfoEvent("Backup copy failed: " + m_jobError);
            setPhaseStatus(PhaseStatus::Failed, 1);
            return {};
        }
    }
    ZULOG_NORMAL("Phase will be marked JMSUCCESS ");
    setPhaseStatus(PhaseStatus::Success, 1);
    return {};
}

// The archive files listed here belong to this copy job, not to the snapshot job. The first
// archive file without snapshot data is the target. The view's metadata is carried from the
// snapshot job to this job.
CZuError MongoDbBackupCopyCoordinator::carryForwardMongoDbMetadataInIndex(const std::string& viewName) {
    std::vector<ArchiveFileInfo> files;
    CZuError listErr = ArMgrClientAPI::getArchFileListForJob(m_config->marlexId, m_config->jobId, files);
    // A failed listing is reported as RemoteFailure, and an empty listing as
    // NoSuitableArchiveFile.
    if (listErr || files.empty())
        return FXErrorUtil::ErrorWin32(
            FXLOC, listErr ? ZuCode::RemoteFailure : ZuCode::NoSuitableArchiveFile,
            "ArMgrClientAPI :: getArchFileListForJob returned no arch files, JobId=%llu, SnapJob=%llu, Error=%d",
            (unsigned long long)m_config->jobId, (unsigned long long)m_config->snapJobId, int(listErr.GetErrorCode()));
    const ArchiveFileInfo* chosen = nullptr;
    for (const ArchiveFileInfo& f : files) {
        ZULOG(2, "archFileId[%lu] createTime[%lu] isSnapData[%s]", (unsigned long)f.archiveFileId,
              (unsigned long)f.creationTime, f.isSnapshotData ? "TRUE" : "FALSE");
        if (!f.isSnapshotData) {
            chosen = &f;
            break;
        }
    }
    if (!chosen)
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::NoSuitableArchiveFile,
                                       "Could not find Non Snap data archive file");
    CIndexCarryForwardRequest request;
    request.marlexId = m_config->marlexId;
    request.appId = m_config->applicationId;
    request.sourceJobId = m_config->snapJobId;
    request.jobId = m_config->jobId;
    request.viewName = viewName;
    request.archiveFileId = chosen->archiveFileId;
    int carried = 0;
    if (CZuError err = CIndexCarryForwardClient::CarryForward(request, carried))
        return err.Push(FXLOC, "browse request failed");
    ZULOG_NORMAL("Carry forward of [%s] done.", viewName.c_str());
    return {};
}

} // namespace MongoDbKax
