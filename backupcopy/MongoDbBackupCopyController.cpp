// The backup copy node: MongoDB's worker on the platform's backup-copy controller.
#include "backupcopy/MongoDbBackupCopyController.h"

#include <chrono>
#include <thread>

#include "host/Files.h"
#include "host/LogWriter.h"
#include "host/ObjectOps.h"

namespace MongoDbKax {

using namespace MultiNodeBackupOps;

namespace {
// Index paths and file paths are the same text in this module.
std::string GetIndexPathFromFilePath(const std::string& path) { return path; }
std::string GetFilePathFromIndexPath(const std::string& path) { return path; }

// Builds one backup item from the source path to read, the index header to store it under, its
// size and an optional extent, and tags it with the component GUID. With the default argument the
// extent is a default-constructed ExtentParams. The caller dereferences the returned temporary
// inside the BackupObject call, so it lives until that call returns.
std::unique_ptr<OBJECTOPSAPI::BackupFile> MakeItem(const std::string& source, const std::string& header, int64_t size,
                                                   const std::string& component,
                                                   OBJECTOPSAPI::ExtentParams extent = OBJECTOPSAPI::ExtentParams()) {
    auto item = std::make_unique<OBJECTOPSAPI::BackupFile>(
        std::make_unique<OBJECTOPSAPI::BackupUnixFilePrivate>(source, header, size, extent));
    item->SetComponentGuid(component);
    return item;
}
} // namespace

MongoDbBackupCopyWorker::MongoDbBackupCopyWorker(int streamNumber) : MultiNodeBackupCopyOpsWorker(streamNumber) {}
MongoDbBackupCopyWorker::~MongoDbBackupCopyWorker() = default;

// The prefix is the task's PrefixForIndexing, which the coordinator fills with the replica set
// name. The archive file is closed and reopened only when the old and new prefixes are both
// non-empty and differ. For example, "rs0" followed by "rs1" reopens, while the first task (""
// then "rs0") only records the prefix. An empty prefix keeps the previous one.
CZuError MongoDbBackupCopyWorker::UpdateBackupParameter(WorkerParamsPtr params) {
    auto copy = std::dynamic_pointer_cast<MultiNodeBackupCopyOpsWorkerParams>(params);
    const std::string next = copy ? copy->PrefixForIndexing : std::string();
    if (!m_lastPrefix.empty() && !next.empty() && m_lastPrefix != next) {
        ZULOG_NORMAL("Repset has changed From [%s] To[%s]. So close curent archive file and reopn a new one",
                     m_lastPrefix.c_str(), next.c_str());
        if (CZuError err = closeAndReopenArchiveFile()) {
            ZULOG_ERROR("closeAndReopenArchiveFile failed [%s]", err.AsString().c_str());
            return err.Push(FXLOC);
        }
        // Cleared only after the reopen succeeds, so the next BackupFile writes the new replica
        // set's root item into the new archive file before any of its files.
        m_repSetItemWritten = false;
    }
    if (!next.empty()) m_lastPrefix = next;
    m_componentGuid = "default";
    return {};
}

// Example: fileName "/data/db/a.wt", origMountPath "/data" and curMountPath "/mnt/s1" give rest
// "/db/a.wt" and source "/mnt/s1/db/a.wt". An empty origMountPath counts as "/". The second check
// runs on the normalized joined path, so a rest that climbs above curMountPath is refused.
CZuError MongoDbBackupCopyWorker::SourcePathFor(const std::string& fileName, const std::string& origMountPath,
                                                const std::string& curMountPath, std::string& sourcePath) {
    const std::string name = FXPath::Normalize(fileName);
    const std::string orig = FXPath::Normalize(origMountPath.empty() ? "/" : origMountPath);
    if (!FXPath::IsAncestorOrSame(orig, name))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument, "File [%s] is not below the volume [%s]",
                                       fileName.c_str(), origMountPath.c_str());
    // With a root volume the whole name is the part below it; cutting orig.size() characters would
    // only drop its leading slash.
    const std::string rest = orig == "/" ? name : name.substr(orig.size());
    sourcePath = FXPath::Normalize(FXPath::Join(curMountPath, rest));
    if (!FXPath::IsAncestorOrSame(FXPath::Normalize(curMountPath), sourcePath))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument, "File [%s] leaves the mount path [%s]",
                                       fileName.c_str(), curMountPath.c_str());
    return {};
}

// Handles the current collect item. The first call after construction or a reopen stores the
// replica set's root item, retrying once after two seconds, and only then stores the file itself.
CZuError MongoDbBackupCopyWorker::BackupFile() {
    CopyWorkerParamsPtr params = GetCopyParams();
    if (!params) return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::WrongType, "No backup copy worker params");
    if (!m_repSetItemWritten) {
        // The extra item must not move the restart point.
        const int64_t offset = GetRestartOffset();
        if (CZuError err = BackupRepSetItem()) {
            ZULOG_ERROR("Repset backup failed. %s. Retry Repset backup", err.AsString().c_str());
            std::this_thread::sleep_for(std::chrono::milliseconds(2000));
            if (CZuError again = BackupRepSetItem()) return again.Push(FXLOC);
        }
        // Whatever storing the root item did to the restart offset is undone here, so the offset
        // still names the current collect item.
        SetRestartOffset(offset);
    }
    const CollectItem& item = GetCurrentItem();
    // Roots the header under "/" plus the replica set prefix, so each replica set's files sit
    // below their own root item.
    const std::string header = FXPath::Join("/" + params->PrefixForIndexing, item.name);
    if (CZuError err = BackupItem(item.name, header, item.size)) {
        ZULOG_ERROR("Failed to backup[%s]. error[%s]", item.name.c_str(), err.AsString().c_str());
        return err.Push(FXLOC);
    }
    if (m_jobControl && m_jobControl->isQuitRequested()) {
        ZULOG_NORMAL("Quit flag set. Stopping backup now");
        // The file in hand is stored and its entry goes out with the batch
        // the base flushes on the way out: the restart point lies after it,
        // or the rerun would append its bytes to media a second time.
        SetRestartOffset(GetRestartOffset() + 1);
        // Returning an error here stops this worker before it takes the next file.
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::RemoteFailure, "Quit flag set");
    }
    return {};
}

// The header is the prefix with a leading slash ensured: "rs0" becomes "/rs0", and an empty prefix
// becomes "/". The flag is set only after BackupObject succeeds, so a failed attempt is made again
// on the next file.
CZuError MongoDbBackupCopyWorker::BackupRepSetItem() {
    CopyWorkerParamsPtr params = GetCopyParams();
    std::string header = params ? params->PrefixForIndexing : std::string();
    if (header.empty() || header[0] != '/') header = "/" + header;
    header = GetIndexPathFromFilePath(header);
    ZULOG(1, "Backing up RepSet Item. File Header: [%s]", header.c_str());
    if (CZuError err = BackupObject(*MakeItem("/", header, 0, m_componentGuid))) return err.Push(FXLOC);
    m_repSetItemWritten = true;
    return {};
}

// Every failure, whether from path mapping, the size read, the size check or storing, goes through
// ProcessFailedFile and is returned. The stored size is the size read from disk, not the listed
// one.
CZuError MongoDbBackupCopyWorker::BackupItem(const std::string& fileName, const std::string& fileHeader, int64_t size) {
    CopyWorkerParamsPtr params = GetCopyParams();
    if (!params) return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::WrongType, "No backup copy worker params");
    std::string source;
    CZuError err = SourcePathFor(fileName, params->OrigMountPath, params->CurMountPath, source);
    if (!err) {
        ZULOG(5, "Filename: %s fileHeader:%s", source.c_str(), fileHeader.c_str());
        const std::string translated = GetFilePathFromIndexPath(source);
        const std::string header = GetIndexPathFromFilePath(fileHeader);
        ZULOG(5, "Filename: [%s] Translated File Name: [%s] File Header: [%s]", source.c_str(), translated.c_str(),
              header.c_str());
        // A file whose size changed since the snapshot job listed it is not
        // the file that job saw; storing it would pass a different file off
        // as the snapshot's.
        uint64_t actual = 0;
        err = FXFile::Size(translated, actual);
        // A listed size of zero or less skips the comparison, so only a positive size from the
        // index is checked.
        if (!err && size > 0 && actual != uint64_t(size))
            err = FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidData, "File [%s] holds %llu bytes, the index says %lld",
                                          translated.c_str(), (unsigned long long)actual, (long long)size);
        // An extent line stores only its range of the file, as its own item.
        const CollectItem& line = GetCurrentItem();
        OBJECTOPSAPI::ExtentParams extent;
        // The range is used only when the current collect line is an extent line for this same
        // file; any other call keeps the default extent.
        if (line.IsExtent() && line.name == fileName) {
            extent.offset = line.extentOffset;
            extent.length = line.extentLength;
        }
        if (!err) err = BackupObject(*MakeItem(translated, header, int64_t(actual), m_componentGuid, extent));
    }
    if (err) {
        ZULOG_ERROR("Backing up file [%s] failed with error [%s]", fileName.c_str(), err.AsString().c_str());
        ProcessFailedFile(fileName, err);
        return err.Push(FXLOC);
    }
    return {};
}

MongoDbBackupCopyController::MongoDbBackupCopyController() = default;
MongoDbBackupCopyController::~MongoDbBackupCopyController() = default;

// One worker per stream. If the job control client fails to initialize, this is only logged: the
// worker gets no client and then never sees the quit flag.
CZuError MongoDbBackupCopyController::GetBackupWorker(WorkerPtr& worker, const StreamInfo& stream) {
    auto made = std::make_shared<MongoDbBackupCopyWorker>(stream.streamNumber);
    if (!made)
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::OutOfMemory,
                                       "Unable to get MongoDbBackupCopyWorker object. Memory allocation error.");
    auto control = std::make_shared<TWJobControlClient>();
    if (CZuError err = control->init(m_config.jobId))
        ZULOG_ERROR("No job control client for job %lld: %s", (long long)m_config.jobId, err.AsString().c_str());
    else
        made->SetJobControlClient(control);
    worker = made;
    return {};
}

} // namespace MongoDbKax
