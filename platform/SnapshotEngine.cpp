// The snapshot engine on one machine: a snapshot is a copy of the volume in
// "<state root>/snapstore/afile_<archive file id>".
//
// snapshots  one row per volume snapshot: job, attempt, source client and
//            path, where the copy is, its mount state and copy figures. On
//            this machine a volume has exactly one snapshot, so volume_id
//            equals snapshot_id.
#include "host/SnapshotEngine.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

#include "host/ArchiveManager.h"
#include "host/Files.h"
#include "host/LogWriter.h"
#include "host/Platform.h"
#include "platform/StateDb.h"
#include "platform/TreeCopy.h"

// volume_id is filled in by a second statement after the insert, once the autoincrement id is
// known. With AUTOINCREMENT, the id of a deleted snapshot is not handed out again.
KAX_STATE_SCHEMA("snapshots", "CREATE TABLE IF NOT EXISTS snapshots ("
                              " snapshot_id INTEGER PRIMARY KEY AUTOINCREMENT,"
                              " volume_id INTEGER NOT NULL DEFAULT 0,"
                              " job_id INTEGER NOT NULL,"
                              " attempt INTEGER NOT NULL DEFAULT 0,"
                              " marlex_id INTEGER NOT NULL DEFAULT 0,"
                              " afile_id INTEGER NOT NULL DEFAULT 0,"
                              " src_client_id INTEGER NOT NULL DEFAULT 0,"
                              " src_path TEXT NOT NULL,"
                              " store_path TEXT NOT NULL,"
                              " mount_path TEXT NOT NULL DEFAULT '',"
                              " mount_status INTEGER NOT NULL DEFAULT 39,"
                              " status INTEGER NOT NULL DEFAULT 1,"
                              " volume_status INTEGER NOT NULL DEFAULT 1,"
                              " create_time INTEGER NOT NULL DEFAULT 0,"
                              " files INTEGER NOT NULL DEFAULT 0,"
                              " bytes INTEGER NOT NULL DEFAULT 0,"
                              " copy_ms INTEGER NOT NULL DEFAULT 0)");

namespace {

using Row = StateDb::Row;

// Query and Exec parameters are strings, so numbers are formatted here before binding.
std::string Num(int64_t value) { return std::to_string(value); }

// The column order fixes the indices that FromRow reads; change the two together.
const char* kColumns =
    "snapshot_id, volume_id, job_id, attempt, marlex_id, afile_id, src_client_id, src_path, store_path,"
    " mount_path, mount_status, status, volume_status, create_time, files, bytes, copy_ms";

// CreateSnapshot writes unsigned fields as int64, so casting them back restores the original
// values.
VolumeSnapshot FromRow(const Row& r) {
    VolumeSnapshot s;
    s.snapshotId = StateDb::Int(r, 0);
    s.volumeId = StateDb::Int(r, 1);
    s.jobId = StateDb::Int(r, 2);
    s.attempt = int(StateDb::Int(r, 3));
    s.marlexId = uint32_t(StateDb::Int(r, 4));
    s.archiveFileId = uint64_t(StateDb::Int(r, 5));
    s.srcClientId = uint64_t(StateDb::Int(r, 6));
    s.srcPath = StateDb::Text(r, 7);
    s.storePath = StateDb::Text(r, 8);
    s.mountPath = StateDb::Text(r, 9);
    s.mountStatus = int(StateDb::Int(r, 10));
    s.status = int(StateDb::Int(r, 11));
    s.volumeStatus = int(StateDb::Int(r, 12));
    s.createTime = StateDb::Int(r, 13);
    s.files = uint64_t(StateDb::Int(r, 14));
    s.bytes = uint64_t(StateDb::Int(r, 15));
    s.copyMilliseconds = uint64_t(StateDb::Int(r, 16));
    return s;
}

// The copy's store, as a physical path: a volume that contains the state
// root must not copy the store into itself.
CZuError StoreRoot(std::string& root) {
    root = SnapshotEngine::GetStoreRoot();
    // The store is created with mode 0700 when it is absent.
    if (CZuError err = CZuDirectory::Create(root, 0700))
        return err.Push(FXLOC, "cannot create the snapshot store [%s]", root.c_str());
    char resolved[PATH_MAX];
    // If realpath fails, the unresolved path is kept. The resolved path is what CreateSnapshot
    // passes to TreeCopy::Copy and builds store paths from.
    if (::realpath(root.c_str(), resolved)) root = resolved;
    return {};
}

CZuError LoadSnapshot(int64_t snapshotId, VolumeSnapshot& out) {
    StateDb* db = nullptr;
    if (CZuError err = StateDb::Get(db)) return err.Push(FXLOC);
    std::vector<Row> rows;
    if (CZuError err = db->Query(std::string("SELECT ") + kColumns + " FROM snapshots WHERE snapshot_id = ?1",
                                 {Num(snapshotId)}, rows))
        return err.Push(FXLOC);
    // NotFound is the code that DeleteSnapshots checks to treat a missing row as already deleted.
    if (rows.empty())
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::NotFound, "no snapshot %lld", (long long)snapshotId);
    out = FromRow(rows[0]);
    return {};
}

CZuError SetMount(VolumeSnapshot& snapshot, const std::string& mountPath, int status) {
    StateDb* db = nullptr;
    if (CZuError err = StateDb::Get(db)) return err.Push(FXLOC);
    int64_t changes = 0;
    if (CZuError err = db->Exec("UPDATE snapshots SET mount_path = ?2, mount_status = ?3 WHERE snapshot_id = ?1",
                                {Num(snapshot.snapshotId), mountPath, Num(status)}, &changes))
        return err.Push(FXLOC);
    // The caller's snapshot is updated only after a row changed, so on any failure it keeps its
    // old mount fields.
    if (changes == 0)
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::NotFound, "no snapshot %lld", (long long)snapshot.snapshotId);
    snapshot.mountPath = mountPath;
    snapshot.mountStatus = status;
    return {};
}

// Removes a snapshot's copy, its record, its archive file and the index
// entries bound to that archive file.
CZuError RemoveMountLink(const std::string& mountPath);

// Removes the mount link first, then the copy, then the database rows. A failure in either of the
// first two steps leaves the record in place.
CZuError DeleteOne(const VolumeSnapshot& s) {
    if (CZuError err = RemoveMountLink(s.mountPath)) return err.Push(FXLOC);
    std::string store;
    if (CZuError err = StoreRoot(store)) return err.Push(FXLOC);
    // Only ever remove trees of the store: a damaged record must not point
    // the removal anywhere else.
    if (FXPath::IsAncestorOrSame(store, s.storePath) && FXPath::Normalize(s.storePath) != FXPath::Normalize(store)) {
        if (CZuError err = CZuDirectory::RemoveTree(s.storePath))
            return err.Push(FXLOC, "cannot remove the copy [%s] of snapshot %lld", s.storePath.c_str(),
                            (long long)s.snapshotId);
    } else {
        ZULOG_ERROR("Snapshot %lld names a copy [%s] outside the store [%s]; only its record is removed",
                    (long long)s.snapshotId, s.storePath.c_str(), store.c_str());
    }
    StateDb* db = nullptr;
    if (CZuError err = StateDb::Get(db)) return err.Push(FXLOC);
    // The three deletes share one transaction, so the record, its index entries and its archive
    // file row go together.
    CZuError err = db->Transaction([&]() -> CZuError {
        if (CZuError e = db->Exec("DELETE FROM snapshots WHERE snapshot_id = ?1", {Num(s.snapshotId)}))
            return e.Push(FXLOC);
        if (CZuError e = db->Exec("DELETE FROM index_entries WHERE job_id = ?1 AND afile_id = ?2",
                                  {Num(s.jobId), Num(int64_t(s.archiveFileId))}))
            return e.Push(FXLOC);
        CZuError e = db->Exec("DELETE FROM archive_files WHERE afile_id = ?1", {Num(int64_t(s.archiveFileId))});
        return e.Push(FXLOC);
    });
    if (err) return err.Push(FXLOC);
    ZULOG_NORMAL("Deleted snapshot %lld of [%s] (job %lld attempt %d, archive file %llu)", (long long)s.snapshotId,
                 s.srcPath.c_str(), (long long)s.jobId, s.attempt, (unsigned long long)s.archiveFileId);
    return {};
}

} // namespace

// Scans the store for scratch directories named "partial-<pid>-<n>", as CreateSnapshot names them.
// It removes those whose process is gone or is a zombie. A failed removal does not stop the scan;
// the first error is returned.
CZuError SnapshotEngine::RemoveAbandonedCopies(size_t& removed) {
    removed = 0;
    const std::string store = GetStoreRoot();
    if (!FXFile::IsDirectory(store)) return {};
    std::vector<std::string> names;
    if (CZuError err = CZuDirectory::List(store, names)) return err.Push(FXLOC);
    CZuError first;
    for (const std::string& name : names) {
        if (name.compare(0, 8, "partial-") != 0) continue;
        char* end = nullptr;
        // strtol stops at the first non-digit. For "partial-123-4" it gives 123 with end on '-'.
        // Names of any other shape are skipped.
        const long pid = std::strtol(name.c_str() + 8, &end, 10);
        if (pid <= 0 || *end != '-') continue;
        // A live process may still be copying; a reused pid only delays the
        // removal. A zombie (nobody reaped the killed copier) copies nothing.
        std::string stat;
        // ReadAll returns an error object, so ! means the read succeeded. The state field follows
        // the last ')', because the command name in parentheses may itself contain ')'. Example:
        // "123 (cp) Z ..." has 'Z' two characters after it.
        if (!FXFile::ReadAll("/proc/" + std::to_string(pid) + "/stat", stat) && !stat.empty()) {
            const size_t close = stat.rfind(')');
            if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z') continue;
        } else if (::kill(pid_t(pid), 0) == 0 || errno != ESRCH) {
            continue;
        }
        const std::string path = FXPath::Join(store, name);
        CZuError err = CZuDirectory::RemoveTree(path);
        // A path still present after RemoveTree is also deleted as a file.
        if (!err && FXFile::Exists(path)) err = FXFile::Delete(path);
        if (err) {
            if (!first) first = err.Push(FXLOC);
            continue;
        }
        ++removed;
        ZULOG_NORMAL("Removed [%s], the unfinished copy of a process that is gone", path.c_str());
    }
    return first;
}

std::string SnapshotEngine::GetStoreRoot() { return FXPath::Join(TWPI_PlatformBase::GetStateRoot(), "snapstore"); }

// Copies the volume into a scratch directory, creates the archive file, moves the scratch to
// afile_<id>, then inserts the record. A later failure calls DeleteOne to remove the moved copy
// and the archive file row.
CZuError SnapshotEngine::CreateSnapshot(VolumeSnapshot& request, const SnapshotStopCheck& stop) {
    if (request.jobId <= 0) return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument, "a snapshot needs a job id");
    if (request.srcPath.empty() || !FXFile::Exists(request.srcPath))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::NotFound, "the volume [%s] does not exist",
                                       request.srcPath.c_str());
    std::string store;
    if (CZuError err = StoreRoot(store)) return err.Push(FXLOC);
    // The pid and a process-wide counter keep scratch names distinct across concurrent calls and
    // processes. RemoveAbandonedCopies reads the pid back to tell live copies from abandoned ones.
    static std::atomic<unsigned> s_counter{0};
    const std::string scratch =
        FXPath::Join(store, "partial-" + std::to_string(::getpid()) + "-" + std::to_string(++s_counter));

    TreeCopyStats stats;
    const auto start = std::chrono::steady_clock::now();
    // The resolved store is passed along so that a volume containing the state root does not copy
    // the store into itself.
    CZuError err = TreeCopy::Copy(request.srcPath, scratch, store, stop, stats);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (err) {
        CZuDirectory::RemoveTree(scratch);
        FXFile::Delete(scratch);
        return err.Push(FXLOC, "Failed to snapshot the volume [%s]", request.srcPath.c_str());
    }

    ArchiveFileInfo afile;
    afile.jobId = request.jobId;
    afile.marlexId = request.marlexId;
    afile.clientId = request.srcClientId;
    afile.isSnapshotData = true;
    if ((err = ArMgrClientAPI::createArchiveFile(afile))) {
        CZuDirectory::RemoveTree(scratch);
        return err.Push(FXLOC);
    }
    // Works on a copy, so request is overwritten only after every step has succeeded.
    VolumeSnapshot s = request;
    s.archiveFileId = afile.archiveFileId;
    s.storePath = FXPath::Join(store, "afile_" + std::to_string(afile.archiveFileId));
    s.mountPath.clear();
    s.mountStatus = SnapMountStatus::Available;
    s.createTime = int64_t(::time(nullptr));
    s.files = stats.files;
    s.bytes = stats.bytes;
    s.copyMilliseconds = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    // The copy gets its final name only after the archive file exists, because that name carries
    // the archive file id.
    if ((err = FXFile::Move(scratch, s.storePath))) {
        CZuDirectory::RemoveTree(scratch);
        DeleteOne(s);
        return err.Push(FXLOC, "cannot move the copy of [%s] into place", request.srcPath.c_str());
    }

    StateDb* db = nullptr;
    if (!(err = StateDb::Get(db)))
        err = db->Transaction([&]() -> CZuError {
            int64_t id = 0;
            if (CZuError e =
                    db->Insert("INSERT INTO snapshots (job_id, attempt, marlex_id, afile_id, src_client_id, src_path,"
                               " store_path, mount_status, status, volume_status, create_time, files, bytes, copy_ms)"
                               " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)",
                               {Num(s.jobId), Num(s.attempt), Num(s.marlexId), Num(int64_t(s.archiveFileId)),
                                Num(int64_t(s.srcClientId)), s.srcPath, s.storePath, Num(s.mountStatus), Num(s.status),
                                Num(s.volumeStatus), Num(s.createTime), Num(int64_t(s.files)), Num(int64_t(s.bytes)),
                                Num(int64_t(s.copyMilliseconds))},
                               id))
                return e.Push(FXLOC);
            // volume_id can only be set after the insert has returned the id. Both statements
            // share the transaction, so no row keeps a volume_id of 0.
            s.snapshotId = s.volumeId = id;
            CZuError e = db->Exec("UPDATE snapshots SET volume_id = ?1 WHERE snapshot_id = ?1", {Num(id)});
            return e.Push(FXLOC);
        });
    if (err) {
        DeleteOne(s);
        return err.Push(FXLOC, "cannot record the snapshot of [%s]", request.srcPath.c_str());
    }
    request = s;
    ZULOG_NORMAL("Snapshot %lld of [%s]: %llu files, %llu bytes in %llu ms (archive file %llu)",
                 (long long)s.snapshotId, s.srcPath.c_str(), (unsigned long long)s.files, (unsigned long long)s.bytes,
                 (unsigned long long)s.copyMilliseconds, (unsigned long long)s.archiveFileId);
    return {};
}

CZuError SnapshotEngine::GetVolumeSnapshots(const VolumeSnapQuery& q, std::vector<VolumeSnapshot>& snapshots) {
    snapshots.clear();
    // A nonzero snapJobId takes precedence over jobId.
    const int64_t job = q.snapJobId ? q.snapJobId : q.jobId;
    if (job <= 0) return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument, "a snapshot query needs a job id");
    StateDb* db = nullptr;
    if (CZuError err = StateDb::Get(db)) return err.Push(FXLOC);
    std::vector<Row> rows;
    // Each optional filter is off when its parameter is 0, because CAST(?n AS INTEGER) = 0 then
    // matches every row. Example: marlexId 0 and attempt 2 return every attempt-2 snapshot of the
    // job, in creation order.
    if (CZuError err = db->Query(
            std::string("SELECT ") + kColumns +
                " FROM snapshots WHERE job_id = ?1 AND (CAST(?2 AS INTEGER) = 0 OR marlex_id = ?2) AND (CAST(?3 AS "
                "INTEGER) = 0 OR afile_id = ?3)"
                " AND (CAST(?4 AS INTEGER) = 0 OR attempt = ?4) AND (CAST(?5 AS INTEGER) = 0 OR src_client_id = ?5) "
                "ORDER BY snapshot_id",
            {Num(job), Num(q.marlexId), Num(int64_t(q.archiveFileId)), Num(q.attempt), Num(int64_t(q.srcClientId))},
            rows))
        return err.Push(FXLOC);
    for (const Row& r : rows) snapshots.push_back(FromRow(r));
    return {};
}

std::string SnapshotEngine::GetMountRoot() { return FXPath::Join(TWPI_PlatformBase::GetStateRoot(), "snapmounts"); }

namespace {

// A mounted snapshot is reached through its own path, never through the copy
// in the store: readers that keep the mount path lose access at the unmount,
// as they would with a real volume mount.
std::string MountPathFor(const VolumeSnapshot& s, uint64_t clientId) {
    // Example: client 7 and snapshot 12 give "<mount root>/c7/snap_12", so each client gets its
    // own directory.
    return FXPath::Join(SnapshotEngine::GetMountRoot(),
                        FXString::Format("c%llu/snap_%lld", (unsigned long long)clientId, (long long)s.snapshotId));
}

// Removes the mount link, but only a link below the mount root: a damaged
// record must not make the unmount remove anything else.
CZuError RemoveMountLink(const std::string& mountPath) {
    // An empty path means not mounted. A path that is not a symlink, including a missing one, is
    // left alone and counts as success.
    if (mountPath.empty()) return {};
    if (!FXPath::IsAncestorOrSame(SnapshotEngine::GetMountRoot(), mountPath)) {
        ZULOG_ERROR("Mount path [%s] is outside the mount root; left alone", mountPath.c_str());
        return {};
    }
    if (!FXFile::IsSymlink(mountPath)) return {};
    CZuError err = FXFile::Delete(mountPath);
    return err.Push(FXLOC);
}

} // namespace

// Works from the stored row rather than the caller's copy, which may be stale. A snapshot that is
// already mounted with an existing link is returned unchanged, so repeated mounts do nothing.
CZuError SnapshotEngine::MountVolume(VolumeSnapshot& snapshot, uint64_t clientId) {
    VolumeSnapshot current;
    if (CZuError err = LoadSnapshot(snapshot.snapshotId, current)) return err.Push(FXLOC);
    if (!FXFile::Exists(current.storePath))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::NotFound, "the copy [%s] of snapshot %lld is gone",
                                       current.storePath.c_str(), (long long)current.snapshotId);
    snapshot = current;
    if (current.mountStatus == SnapMountStatus::Mounted && !current.mountPath.empty() &&
        FXFile::Exists(current.mountPath))
        return {};
    // A clientId of 0 mounts the snapshot for its source client.
    const uint64_t client = clientId ? clientId : current.srcClientId;
    const std::string mountPath = MountPathFor(current, client);
    if (CZuError err = CZuDirectory::Create(FXPath::Parent(mountPath), 0700)) return err.Push(FXLOC);
    // Clears a link left at the same path by an earlier mount, since symlink fails on an existing
    // path.
    if (CZuError err = RemoveMountLink(mountPath)) return err.Push(FXLOC);
    if (::symlink(current.storePath.c_str(), mountPath.c_str()) != 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "cannot mount snapshot %lld at [%s]",
                                       (long long)current.snapshotId, mountPath.c_str());
    // If the row cannot be updated, the new link is removed, so the link and the row stay in
    // agreement.
    if (CZuError err = SetMount(snapshot, mountPath, SnapMountStatus::Mounted)) {
        FXFile::Delete(mountPath);
        return err.Push(FXLOC);
    }
    ZULOG(2, "Mounted snapshot %lld of [%s] at [%s] for client %llu", (long long)snapshot.snapshotId,
          snapshot.srcPath.c_str(), snapshot.mountPath.c_str(), (unsigned long long)client);
    return {};
}

// Removes the link named in the stored row. The row then becomes Available with an empty path,
// even when no link existed.
CZuError SnapshotEngine::UnmountVolume(VolumeSnapshot& snapshot) {
    VolumeSnapshot current;
    if (CZuError err = LoadSnapshot(snapshot.snapshotId, current)) return err.Push(FXLOC);
    if (CZuError err = RemoveMountLink(current.mountPath)) return err.Push(FXLOC);
    CZuError err = SetMount(snapshot, "", SnapMountStatus::Available);
    return err.Push(FXLOC);
}

// Each pair is (volume id, snapshot id). A missing snapshot is skipped as already gone, and one
// belonging to another volume or client is refused. Other errors do not stop the loop; the first
// is returned.
CZuError SnapshotEngine::DeleteSnapshots(uint64_t srcClientId, const std::vector<std::pair<int64_t, int64_t>>& ids) {
    CZuError first;
    for (const auto& [volumeId, snapshotId] : ids) {
        VolumeSnapshot s;
        CZuError err = LoadSnapshot(snapshotId, s);
        if (err && err.GetErrorCode() == ZuCode::NotFound) {
            ZULOG(2, "Snapshot %lld of volume %lld is already gone", (long long)snapshotId, (long long)volumeId);
            continue;
        }
        if (!err && (s.volumeId != volumeId || s.srcClientId != srcClientId)) {
            ZULOG_ERROR("Snapshot %lld is not of volume %lld of client %llu; not deleted", (long long)snapshotId,
                        (long long)volumeId, (unsigned long long)srcClientId);
            continue;
        }
        if (!err) err = DeleteOne(s);
        if (err && !first) first = err.Push(FXLOC);
    }
    return first;
}
