// The backup copy coordinator's collect files: written from the snapshot
// job's file index, split into pieces, found again after a restart and pushed
// to the node that copies a piece.
#include <algorithm>

#include "backupcopy/MongoDbBackupCopyCoordinator.h"
#include "host/Files.h"
#include "host/LogWriter.h"
#include "host/Platform.h"

namespace MongoDbKax {

namespace {
// This empty file is written only after every collect file has been written and split. Its
// presence makes scan reuse the job results cache instead of browsing the index again.
constexpr const char* kScanHookFileName = "ScanCompleteHookFile";
// Index paths and file paths are the same text in this module.
std::string GetFilePathFromIndexPath(const std::string& path) { return path; }
} // namespace

// If any step fails, no hook is written and the next run redoes the whole scan. Each replica-set
// directory is removed and recreated on its first file, so output left by a failed run is replaced
// rather than appended to.
CZuError MongoDbBackupCopyCoordinator::scan() {
    const std::string hook = FXPath::Join(m_config->jobResultsDir, kScanHookFileName);
    if (FXFile::Exists(hook)) {
        ZULOG_NORMAL("Collect files of job %lld exist already; reusing them", (long long)m_config->jobId);
        return {};
    }
    if (CZuError err = queryIndexingAndGenerateCollectFiles()) {
        ZULOG_ERROR("queryIndexingAndGenerateCollectFiles failed[%s]", err.AsString().c_str());
        return err.Push(FXLOC);
    }
    if (CZuError err = SplitAllCollectFiles()) return err.Push(FXLOC);
    // The hook is written last, after SplitAllCollectFiles has written every split configuration
    // file.
    if (CZuError err = FXFile::WriteAll(hook, "", 0600)) {
        ZULOG_ERROR("Create hook file[%s] failed[%s]", hook.c_str(), err.AsString().c_str());
        return err.Push(FXLOC);
    }
    return {};
}

CZuError MongoDbBackupCopyCoordinator::queryIndexingAndGenerateCollectFiles() {
    CIndexBrowseRequest request;
    populateBrowseRequest(request, "default");
    std::vector<CIndexBrowseItem> items;
    // The items are handed to ProcessBrowseRespForFileList in the order the browse returned them.
    if (CZuError err = CIndexBrowseClient::Browse(request, items)) return err.Push(FXLOC, "browse request failed");
    if (CZuError err = ProcessBrowseRespForFileList(items)) return err.Push(FXLOC);
    return {};
}

CZuError MongoDbBackupCopyCoordinator::ProcessBrowseRespForFileList(const std::vector<CIndexBrowseItem>& items) {
    // The response is checked as a whole before any collect file is created, so a rejected
    // response leaves the results cache untouched.
    if (CZuError err = CheckBrowseResponse(items)) return err.Push(FXLOC);
    for (const CIndexBrowseItem& item : items) {
        ZULOG(5, "[%s]", item.path.c_str());
        if (CZuError err = AddFileToAppropriateCollect(item)) return err.Push(FXLOC);
    }
    return {};
}

// Example: the path "/rs0/db/a.wt" gives second = 4, prefix "/rs0" and entry "/db/a.wt". With
// archive file 12 the key is "/rs0_12". Paths "/rs0" and "/rs0/" are skipped. One collect file is
// kept per replica set and archive file.
CZuError MongoDbBackupCopyCoordinator::AddFileToAppropriateCollect(const CIndexBrowseItem& item) {
    const std::string& path = item.path;
    const size_t second = path.size() > 1 ? path.find('/', 1) : std::string::npos;
    // A path without a component below the replica set names no file.
    if (path.size() <= 1 || second == std::string::npos || second + 1 >= path.size()) {
        ZULOG(2, "Index path [%s] names no file below a replica set; not copied", path.c_str());
        return {};
    }
    // Directories are recreated by the files below them.
    if (item.isDirectory) return {};
    const std::string prefix = path.substr(0, second);
    const std::string entry = GetFilePathFromIndexPath(path.substr(second));
    // A file without an archive file id aborts the whole scan rather than being skipped.
    if (item.archiveFileId == 0)
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::MissingElement, "advancedData not set in browse response");
    const std::string key = prefix + FXString::Format("_%d", int(item.archiveFileId));
    ZULOG(3, "RepSetName[%s] CollectEntry[%s] afileId [%d]", prefix.c_str(), entry.c_str(), int(item.archiveFileId));

    auto it = m_collects.find(key);
    if (it == m_collects.end()) {
        const std::string dir = FXPath::Join(m_config->jobResultsDir, key);
        // The directory is cleared only on the first file of a key in this run, since later files
        // find the key in m_collects.
        if (CZuError err = CZuDirectory::RemoveTree(dir)) return err.Push(FXLOC);
        if (CZuError err = CZuDirectory::Create(dir, 0700)) return err.Push(FXLOC);
        BackupCopyCollectFile file;
        if (CZuError err = file.Open(dir, m_config->tValue, m_nextCollectNumber)) return err.Push(FXLOC);
        // Numbers are reserved for the collect file n and its pieces n+1 ... n+split, so the next
        // key starts at n+split+1. With 4 streams and n = 0, the next key gets 5. This must stay
        // equal to the split count in SplitAllCollectFiles, or piece numbers of two keys could
        // overlap.
        const int split = m_config->streamsConfigured <= 1 ? 2 : m_config->streamsConfigured;
        m_nextCollectNumber += split + 1;
        it = m_collects.emplace(key, std::move(file)).first;
    }
    // A negative size is listed as 0.
    CZuError err = it->second.Add(entry, item.size > 0 ? item.size : 0);
    return err.Push(FXLOC, "Index path [%s] cannot be listed for copying", path.c_str());
}

CZuError MongoDbBackupCopyCoordinator::SplitAllCollectFiles() {
    // This must equal the reservation made in AddFileToAppropriateCollect. With one stream or
    // none, pieces are still cut in two.
    const int split = m_config->streamsConfigured <= 1 ? 2 : m_config->streamsConfigured;
    for (auto& [key, file] : m_collects) {
        // The collect file must be closed before extent processing and splitting reread it from
        // disk.
        if (CZuError err = file.Close()) return err.Push(FXLOC);
        // Extent processing rewrites the closed collect file before the split, which is why extent
        // lines of one large file can land in different pieces.
        if (m_config->extentsEnabled) {
            uint64_t extents = 0;
            const std::string path =
                CCollectFileNameFactory(file.BackupLevel(), file.Dir()).CollectFilePath(file.Number());
            if (CZuError err =
                    CExtentCollectFile::Process(path, m_config->extentSize, m_config->largestSinglePiece, extents))
                return err.Push(FXLOC);
        }
        int32_t pieces = 0;
        if (CZuError err = SplitCollectFile(file.Dir(), file.BackupLevel(), file.Number(), split, pieces))
            return err.Push(FXLOC);
        ZULOG_NORMAL("Created [%d] collect files", pieces);
    }
    return {};
}

// The result maps each piece number that is not yet Done to its restart offset. This comes from
// m_status as held in memory, so it reflects the last Initialize and Mark calls.
CZuError MongoDbBackupCopyCoordinator::GetCollectFileAndStartOffset(const std::string& key,
                                                                    std::map<int32_t, int64_t>& pieces) {
    pieces.clear();
    const std::string dir = FXPath::Join(m_config->jobResultsDir, key);
    // A volume of the snapshot that held no file of the index has nothing to copy.
    if (!FXFile::IsDirectory(dir)) {
        ZULOG(2, "No files listed for [%s]; nothing to copy", key.c_str());
        return {};
    }
    int32_t first = 0, last = 0;
    // A key directory without a split configuration file is an error, since that means the scan of
    // that key never finished.
    if (CZuError err = ReadSplitRange(dir, first, last)) return err.Push(FXLOC);
    for (int32_t n = first; n <= last; ++n) {
        bool toCopy = false;
        int64_t offset = 0;
        if (CZuError err = m_status.IsToCopy(n, toCopy, offset)) return err.Push(FXLOC);
        if (toCopy) pieces[n] = offset;
    }
    return {};
}

// Each file lands in TW_JobResults/2/0/<job id> under the node's subclient directory.
CZuError MongoDbBackupCopyCoordinator::PushFilesToTaskController(const std::string& localDir,
                                                                 const std::vector<std::string>& fileNames,
                                                                 const DistributedKax::CNode& node) {
    if (localDir.empty() || fileNames.empty() || node.clientName.empty())
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument, "Invalid input parameters passed");
    if (!FXFile::IsDirectory(localDir))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::RemoteFailure, "JobResults directory does not exist");
    std::string subclient;
    if (CZuError err = TWPI_CommClient::GetSubclientDirectory(node.clientName, subclient); err || subclient.empty())
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::RemoteFailure, "Subclient DirPath is empty for Task node[%s]",
                                       node.clientName.c_str());
    const std::string remote =
        FXPath::Join(subclient, FXString::Format("TW_JobResults/2/0/%lld", (long long)m_config->jobId));
    ZULOG(3, "Pushing [%ld] files from local directory [%s] to remote directory [%s] on node[%s]",
          (long)fileNames.size(), localDir.c_str(), remote.c_str(), node.clientName.c_str());
    // A failed Create is caught by the check at the top of the loop, so no file is copied.
    CZuError err = CZuDirectory::Create(remote, 0700);
    // The loop stops at the first failure. Files already pushed stay on the node.
    for (const std::string& name : fileNames) {
        if (err) break;
        ZULOG(3, "Adding SrcFile[%s] to be pushed to Node[%s]", name.c_str(), node.clientName.c_str());
        // Copied beside and renamed, so the node never reads half a piece.
        const std::string target = FXPath::Join(remote, name);
        err = FXFile::Copy(FXPath::Join(localDir, name), target + ".push");
        if (!err) err = FXFile::Move(target + ".push", target);
    }
    if (err)
        return err.Push(FXLOC, "PushFailuresFileToAllControllers to node[%s] failed, error=[%s]",
                        node.clientName.c_str(), err.AsString().c_str());
    return {};
}

} // namespace MongoDbKax
