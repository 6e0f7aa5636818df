// The database snapshot driver: the order of the steps, the snapshots of the
// mount-path list and the "default" entries of the job's file index.
#include "host/DBSnapBackup.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <set>

#include "host/Entities.h"
#include "host/Files.h"
#include "host/Indexing.h"
#include "host/JobClient.h"
#include "host/LogWriter.h"
#include "host/Platform.h"
#include "host/ProgramArguments.h"
#include "platform/IndexStore.h"
#include "platform/StateDb.h"

namespace {

// How often a running copy asks whether the job should stop (each question
// reads the job's record).
constexpr auto kStopCheckInterval = std::chrono::milliseconds(250);

// Builds the generic FunctionFailed error that RunSnapBackup returns for a step reporting nonzero.
// Snap is the one exception: it returns m_snapError instead when that holds the cause.
CZuError StepFailed(const FXCodeLocation& where, const char* step) {
    return FXErrorUtil::ErrorWin32(where, ZuCode::FunctionFailed, "%s failed", step);
}

// "/a/b/c" -> {"/a", "/a/b"}: the folders above an index path.
std::vector<std::string> FoldersAbove(const std::string& path) {
    std::vector<std::string> folders;
    // The search starts at index 1 so the leading slash gives no empty folder. Only prefixes
    // ending before a later slash are kept, so the last component is never included. A path such
    // as "/a" yields nothing.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        folders.push_back(path.substr(0, slash));
    return folders;
}

} // namespace

DBSnapBackup::DBSnapBackup() = default;
DBSnapBackup::~DBSnapBackup() = default;

int DBSnapBackup::Initialize(int argc, const char* const* argv, std::shared_ptr<TWJobClient> backupJobClient,
                             std::shared_ptr<TWJobControlClient> jobControlClient) {
    m_backupJobClient = std::move(backupJobClient);
    m_jobControlClient = std::move(jobControlClient);
    CProgramArguments args(argc, argv);

    // An absent or non-numeric -j parses as 0, which sends the lookup on to the bound job client.
    m_jobId = std::strtoll(args.GetValueOrEmpty("j").c_str(), nullptr, 10);
    if (m_jobId <= 0 && m_backupJobClient) m_jobId = m_backupJobClient->GetJobId();
    if (m_jobId <= 0) {
        ZULOG_ERROR("No job id for the snapshot: neither -j nor a bound job client");
        return -1;
    }
    const std::string app = args.GetValueOrEmpty("a");
    const size_t colon = app.find(':');
    // -a is "<marlex>:<app>". Without a colon both ids keep their previous values, and a
    // non-numeric part parses as 0.
    if (colon != std::string::npos) {
        m_marlexId = uint32_t(std::strtoul(app.substr(0, colon).c_str(), nullptr, 10));
        m_appId = uint32_t(std::strtoul(app.substr(colon + 1).c_str(), nullptr, 10));
    }
    // The attempt is the third field of "<job>:<phase>:<attempt>".
    const std::string token = args.GetValueOrEmpty("token");
    // Example: "123:2:4" gives first = 3, second = 5 and atoi("4") = 4. A token with fewer than
    // two colons leaves the attempt at 0.
    const size_t first = token.find(':');
    const size_t second = first == std::string::npos ? first : token.find(':', first + 1);
    m_attempt = second == std::string::npos ? 0 : std::atoi(token.c_str() + second + 1);

    m_sourceClientName = args.GetValueOrEmpty("cn");
    if (m_sourceClientName.empty()) m_sourceClientName = TWPI_Focus::getFocusClientName();
    TWClient client;
    // The source client must already have a row in the clients table. Otherwise Initialize returns
    // -1 and the driver has no client id to stamp on its snapshots.
    if (CZuError err = TWClient::ByName(m_sourceClientName, client)) {
        ZULOG_ERROR("Unknown source client [%s] for the snapshot: %s", m_sourceClientName.c_str(),
                    err.AsString().c_str());
        return -1;
    }
    m_sourceClientId = client.id;
    ZULOG(2, "Snapshot driver for job %lld attempt %d, application [%u:%u], client [%s] (%llu)", (long long)m_jobId,
          m_attempt, m_marlexId, m_appId, m_sourceClientName.c_str(), (unsigned long long)m_sourceClientId);
    return 0;
}

bool DBSnapBackup::IsQuitRequested() {
    // Without a job control client, only the local m_stopRequested flag can stop the run.
    return m_stopRequested || (m_jobControlClient && m_jobControlClient->isQuitRequested());
}

void DBSnapBackup::RaisePendingCause(uint32_t messageId, const std::vector<std::string>& arguments) {
    if (!m_backupJobClient) {
        ZULOG_ERROR("No job client: pending cause 0x%08X is not recorded", messageId);
        return;
    }
    // The event arguments are attached before the pending cause is set. A failure to record the
    // cause is only logged, so callers never see it.
    for (const std::string& argument : arguments) m_backupJobClient->addEventArgument(argument);
    if (CZuError err = m_backupJobClient->setPendingCauseAndEvent(messageId))
        ZULOG_ERROR("Cannot record pending cause 0x%08X: %s", messageId, err.AsString().c_str());
}

bool DBSnapBackup::AddMountPath(const std::string& physicalPath) {
    // This is an exact string comparison, so "/data" and "/data/" are both kept. The list order is
    // the order in which CreateSnapShot takes the snapshots.
    for (const std::string& listed : m_mountPaths)
        if (listed == physicalPath) return false;
    m_mountPaths.push_back(physicalPath);
    return true;
}

CZuError DBSnapBackup::RunSnapBackup() {
    // All per-run state is reset first, so a driver can run again without carrying over paths,
    // snapshots, files or errors from an earlier run.
    m_mountPaths.clear();
    m_snapshots.clear();
    m_files.clear();
    m_snapPathMap.clear();
    m_haveSnapPathMap = false;
    m_snapMilliseconds = 0;
    m_skipFlag = false;
    m_snapError = CZuError();

    // The steps run inside a lambda so that every early return still reaches Cleanup,
    // DeleteOwnSnapshots and ExitHere below.
    CZuError result = [this]() -> CZuError {
        const std::pair<const char*, Step> before[] = {{"ParseArgs", &DBSnapBackup::ParseArgs},
                                                       {"FindDataPaths", &DBSnapBackup::FindDataPaths},
                                                       {"FetchDBList", &DBSnapBackup::FetchDBList},
                                                       {"CreateSnapEntityList", &DBSnapBackup::CreateSnapEntityList},
                                                       {"PrepareSnap", &DBSnapBackup::PrepareSnap}};
        for (const auto& [name, step] : before)
            if (RunStep(name, step)) return StepFailed(FXLOC, name);

        // Snap runs only if the quiesce returned 0. A failure of either step sets m_skipFlag.
        const int quiesced = RunStep("QuiesceDB", &DBSnapBackup::QuiesceDB);
        const int snapped = quiesced == 0 ? RunStep("Snap", &DBSnapBackup::Snap) : -1;
        if (quiesced != 0 || snapped != 0) m_skipFlag = true;
        // Whatever happened above, the database must not stay quiesced.
        const int unquiesced = RunStep("UnQuiesceDB", &DBSnapBackup::UnQuiesceDB);
        // When several steps fail, the quiesce failure is reported first, then the snap failure,
        // then the unquiesce failure.
        if (quiesced) return StepFailed(FXLOC, "QuiesceDB");
        if (snapped) {
            // m_snapError is set by CreateSnapShot, for example when there is no volume or the
            // engine fails. If it is still empty, the failure came from PostCreateSnapShot and
            // only the generic error is returned.
            if (m_snapError) return m_snapError.Push(FXLOC, "Snap failed");
            return StepFailed(FXLOC, "Snap");
        }
        if (unquiesced) return StepFailed(FXLOC, "UnQuiesceDB");

        // These steps run only after the database was quiesced, snapped and unquiesced without
        // error.
        const std::pair<const char*, Step> after[] = {
            {"PrepareIndex", &DBSnapBackup::PrepareIndex},
            {"CreateIndex", &DBSnapBackup::CreateIndex},
            {"SendIndexMetaData", &DBSnapBackup::SendIndexMetaData},
            {"RunVSAAppWareSnapsOperation", &DBSnapBackup::RunVSAAppWareSnapsOperation}};
        for (const auto& [name, step] : after)
            if (RunStep(name, step)) return StepFailed(FXLOC, name);
        return {};
    }();

    // Snapshots are unmounted after every run, and Cleanup's own result is ignored. On any
    // failure, the snapshots created in this run are then deleted; a successful run keeps them.
    Cleanup();
    if (result) DeleteOwnSnapshots();
    ExitHere();
    return result;
}

// An exception is a failed step: it must not skip the unquiesce.
int DBSnapBackup::RunStep(const char* name, Step step) {
    try {
        // The step's own return value is passed through unchanged. Only a thrown exception is
        // turned into -1 here.
        return (this->*step)();
    } catch (const std::exception& e) {
        ZULOG_ERROR("%s failed with an exception: %s", name, e.what());
    } catch (...) {
        ZULOG_ERROR("%s failed with an exception", name);
    }
    return -1;
}

int DBSnapBackup::Snap() {
    // PostCreateSnapShot runs only when a snapshot was taken of every listed volume.
    if (CreateSnapShot()) return -1;
    return PostCreateSnapShot();
}

int DBSnapBackup::CreateSnapShot() {
    // An empty mount-path list is an error here, so a run with no volumes never reaches the index
    // steps.
    if (m_mountPaths.empty()) {
        m_snapError = FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument, "no volume to snapshot");
        ZULOG_ERROR("%s", m_snapError.AsString().c_str());
        return -1;
    }
    auto nextCheck = std::chrono::steady_clock::now();
    bool stop = false;
    // The job's quit state is read at most once per kStopCheckInterval. The first call checks at
    // once, because nextCheck starts at now. Once a stop is seen it stays true without further
    // reads; a caller polling every 10 ms reads the job record about every 25th call.
    const SnapshotStopCheck shouldStop = [&]() {
        const auto now = std::chrono::steady_clock::now();
        if (!stop && now >= nextCheck) {
            stop = IsQuitRequested();
            nextCheck = now + kStopCheckInterval;
        }
        return stop;
    };
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& path : m_mountPaths) {
        VolumeSnapshot snapshot;
        snapshot.jobId = m_jobId;
        snapshot.attempt = m_attempt;
        snapshot.marlexId = m_marlexId;
        snapshot.srcClientId = m_sourceClientId;
        snapshot.srcPath = path;
        ZULOG_NORMAL("Creating snapshot of volume [%s]", path.c_str());
        // The first failure ends the loop. Snapshots already taken stay in m_snapshots so that
        // DeleteOwnSnapshots can remove them.
        if (CZuError err = SnapshotEngine::CreateSnapshot(snapshot, shouldStop)) {
            m_snapError = err.Push(FXLOC);
            ZULOG_ERROR("Snapshot of volume [%s] failed: %s", path.c_str(), m_snapError.AsString().c_str());
            return -1;
        }
        m_snapshots.push_back(snapshot);
    }
    // The time covers every volume, taken one after another, and is recorded only when all of them
    // succeed.
    m_snapMilliseconds = uint64_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    return 0;
}

CZuError DBSnapBackup::MountAllSnapshots(std::vector<std::pair<std::string, std::string>>& pairs) {
    pairs.clear();
    // Mounting stops at the first failure. Volumes mounted before it keep their mountPath, so
    // UnmountAllSnapshots still releases them.
    for (VolumeSnapshot& snapshot : m_snapshots) {
        if (CZuError err = SnapshotEngine::MountVolume(snapshot, m_sourceClientId)) return err.Push(FXLOC);
        pairs.emplace_back(snapshot.srcPath, snapshot.mountPath);
    }
    return {};
}

CZuError DBSnapBackup::UnmountAllSnapshots() {
    CZuError first;
    // Every mounted snapshot gets an unmount attempt, even after one fails. Only the first error
    // is returned, and snapshots with an empty mountPath are skipped.
    for (VolumeSnapshot& snapshot : m_snapshots)
        if (!snapshot.mountPath.empty())
            if (CZuError err = SnapshotEngine::UnmountVolume(snapshot); err && !first) first = err.Push(FXLOC);
    return first;
}

int DBSnapBackup::Cleanup() {
    if (CZuError err = UnmountAllSnapshots()) {
        ZULOG_ERROR("Failed to unmount the snapshots: %s", err.AsString().c_str());
        return -1;
    }
    return 0;
}

void DBSnapBackup::DeleteOwnSnapshots() {
    // All snapshot ids go to the engine in one call. The list is cleared even when the delete
    // fails, so a second call does nothing.
    if (m_snapshots.empty()) return;
    std::vector<std::pair<int64_t, int64_t>> ids;
    for (const VolumeSnapshot& snapshot : m_snapshots) ids.emplace_back(snapshot.volumeId, snapshot.snapshotId);
    ZULOG_NORMAL("Deleting the %zu snapshot(s) of the failed run", ids.size());
    if (CZuError err = SnapshotEngine::DeleteSnapshots(m_sourceClientId, ids))
        ZULOG_ERROR("Failed to delete the snapshots of the failed run: %s", err.AsString().c_str());
    m_snapshots.clear();
}

void DBSnapBackup::AddSourceToSnapPath(const std::string& sourcePath, const std::string& snapPath) {
    // A later mapping for the same source path replaces the earlier one.
    m_snapPathMap[sourcePath] = snapPath;
}

CZuError DBSnapBackup::AddFileToList(const std::string& sourcePath, const std::string& indexPath,
                                     const std::string& mountPoint) {
    if (sourcePath.empty() || indexPath.empty())
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument,
                                       "a listed file needs a source path and an index path");
    // Duplicates are not checked, and mountPoint may be empty.
    m_files.push_back({sourcePath, indexPath, mountPoint});
    return {};
}

const VolumeSnapshot* DBSnapBackup::VolumeHolding(const std::string& sourcePath) const {
    const VolumeSnapshot* best = nullptr;
    // The longest matching srcPath wins. For volumes "/data" and "/data/db", the file "/data/db/x"
    // maps to "/data/db". The returned pointer points into m_snapshots and stays valid only while
    // that vector is unchanged.
    for (const VolumeSnapshot& snapshot : m_snapshots)
        if (FXPath::IsAncestorOrSame(snapshot.srcPath, sourcePath) &&
            (!best || snapshot.srcPath.size() > best->srcPath.size()))
            best = &snapshot;
    return best;
}

int DBSnapBackup::CreateIndex() {
    StateDb* db = nullptr;
    if (CZuError err = StateDb::Get(db)) {
        ZULOG_ERROR("%s", err.AsString().c_str());
        return -1;
    }
    size_t written = 0;
    // All entries of the run are written inside one state-database transaction. The first error
    // returned by the lambda ends it and makes CreateIndex return -1.
    CZuError err = db->Transaction([&]() -> CZuError {
        // Folder entries already written in this run; each shared folder is written only once.
        std::set<std::string> folders;
        for (const ListedFile& file : m_files) {
            const VolumeSnapshot* volume = VolumeHolding(file.sourcePath);
            // A listed file that no snapshot holds aborts the whole index, not just that file.
            if (!volume)
                return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::NotFound, "no snapshot holds [%s]",
                                               file.sourcePath.c_str());
            // Where the file's data is: the mounted path when the files were
            // listed from the snapshots, else its place in the volume's copy.
            const std::string copyPath =
                FXPath::Join(volume->storePath, file.sourcePath.substr(FXPath::Normalize(volume->srcPath).size()));
            struct stat st;
            // lstat does not follow a final symbolic link, so a link is indexed with its own size.
            // A file missing from the copy is skipped, not treated as an error.
            if (::lstat(copyPath.c_str(), &st) != 0) {
                ZULOG(2, "[%s] was listed but is not in the snapshot; not indexed", file.sourcePath.c_str());
                continue;
            }
            auto mapped = m_snapPathMap.find(file.sourcePath);
            // A mount path is withdrawn at the unmount; the copy stays, so
            // a file listed through a mount is recorded at its copy.
            const bool throughMount = mapped != m_snapPathMap.end() &&
                                      FXPath::IsAncestorOrSame(SnapshotEngine::GetMountRoot(), mapped->second);
            // Three cases: an unmapped file uses copyPath; a file mapped outside the mount root
            // uses the mapped path; a file mapped under the mount root falls back to copyPath.
            const std::string dataPath = mapped != m_snapPathMap.end() && !throughMount ? mapped->second : copyPath;
            IndexEntry entry;
            entry.jobId = m_jobId;
            entry.marlexId = m_marlexId;
            entry.appId = m_appId;
            entry.archiveFileId = volume->archiveFileId;
            entry.archiveFileType = "SNAP";
            entry.view = "default";
            entry.path = file.indexPath;
            // The guid comes from the index path and parentGuid from its parent path, so the
            // entries link into a tree by path alone.
            entry.guid = PathGuid(file.indexPath);
            entry.parentGuid = PathGuid(FXPath::Parent(file.indexPath));
            entry.size = int64_t(st.st_size);
            entry.sourcePath = dataPath;
            if (CZuError e = IndexStore::AddEntry(entry)) return e.Push(FXLOC);
            // Only files are counted; folder entries are not.
            ++written;
            for (const std::string& folder : FoldersAbove(file.indexPath)) {
                if (!folders.insert(folder).second) continue;
                // A folder entry starts as a copy of the file's entry, keeping its job,
                // application and archive fields. It then drops its size and data path and is
                // marked as a directory.
                IndexEntry dir = entry;
                dir.path = folder;
                dir.guid = PathGuid(folder);
                dir.parentGuid = PathGuid(FXPath::Parent(folder));
                dir.isDirectory = true;
                dir.attribute1 = IndexAttribute::Directory;
                dir.size = 0;
                dir.sourcePath.clear();
                if (CZuError e = IndexStore::AddEntry(dir)) return e.Push(FXLOC);
            }
        }
        return {};
    });
    if (err) {
        ZULOG_ERROR("Failed to write the file index: %s", err.AsString().c_str());
        return -1;
    }
    ZULOG_NORMAL("Indexed %zu file(s) of job %lld", written, (long long)m_jobId);
    return 0;
}
