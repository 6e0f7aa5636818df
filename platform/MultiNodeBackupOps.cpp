// The multi-node backup controller and worker bases.
#include "host/MultiNodeBackupOps.h"

#include <cinttypes>
#include <cstdio>

#include "host/ArchiveManager.h"
#include "host/Files.h"
#include "host/LogWriter.h"
#include "host/MediaStore.h"
#include "host/Platform.h"
#include <cstdlib>

namespace MultiNodeBackupOps {
namespace {

// Accepts an optional leading '-' followed only by digits, with at most 19 characters. For
// example, "-1" gives -1, while "-", "+5", " 5" or "5a" give false.
bool ParseWholeInt(const std::string& text, int64_t& value) {
    if (text.empty() || text.size() > 19) return false;
    size_t i = text[0] == '-' ? 1 : 0;
    if (i == text.size() || text.find_first_not_of("0123456789", i) != std::string::npos) return false;
    value = std::stoll(text);
    return true;
}

CZuError ReadIntArgument(const CProgramArguments& args, const char* name, int& value) {
    std::string text;
    if (args.GetValue(name, text)) return {};
    int64_t parsed = 0;
    // Only 0 through 1000000 is accepted, so the narrowing to int below cannot overflow.
    if (!ParseWholeInt(text, parsed) || parsed < 0 || parsed > 1000000)
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument, "Invalid value [%s] of argument -%s",
                                       text.c_str(), name);
    value = int(parsed);
    return {};
}

} // namespace

// Encodes a task as "number|offset". For example, (3, -1) becomes "3|-1". The longest result is
// about 33 characters, so 48 bytes is enough.
std::string FormatTaskPayload(int collectFileNumber, int64_t restartOffset) {
    char text[48];
    std::snprintf(text, sizeof text, "%d|%lld", collectFileNumber, (long long)restartOffset);
    return text;
}

// Requires exactly one '|', a file number from 1 to INT32_MAX, and an offset of -1 or more. For
// example, "3|-1" is accepted, while "0|5", "3|4|5" or "3|-2" are not. The outputs are written
// only on success.
bool ParseTaskPayload(const std::string& payload, int& collectFileNumber, int64_t& restartOffset) {
    const size_t bar = payload.find('|');
    if (bar == std::string::npos || payload.find('|', bar + 1) != std::string::npos) return false;
    int64_t n = 0, offset = 0;
    if (!ParseWholeInt(payload.substr(0, bar), n) || n <= 0 || n > INT32_MAX) return false;
    if (!ParseWholeInt(payload.substr(bar + 1), offset) || offset < -1) return false;
    collectFileNumber = int(n);
    restartOffset = offset;
    return true;
}

CZuError MultiNodeBackupOpsControllerClientConfig::parseArguments(const CProgramArguments& args) {
    // The base client settings are parsed first, so a failure there stops before the
    // backup-specific arguments are read.
    if (CZuError err = CClientConfig::parseArguments(args)) return err.Push(FXLOC);
    if (CZuError err = ReadIntArgument(args, "t", backupLevel)) return err.Push(FXLOC);
    if (CZuError err = ReadIntArgument(args, "numstreams", numberOfStreams)) return err.Push(FXLOC);
    // Clamped so that at least one stream always runs, even when numstreams is 0.
    if (numberOfStreams < 1) numberOfStreams = 1;
    return {};
}

MultiNodeBackupOpsWorker::~MultiNodeBackupOpsWorker() = default;

CZuError MultiNodeBackupOpsWorker::Initialize(WorkerParamsPtr params) {
    if (!params) return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::WrongType, "No worker params");
    m_params = std::move(params);
    return {};
}

// Does nothing when an archive file and an index connection already exist. Otherwise it creates a
// new archive file, opens the index connection once and reuses it, and announces the file's id to
// the index before opening the appender on it. m_archiveFileId is set only after every step
// succeeds, so after a failure the next call starts over with a new archive file.
CZuError MultiNodeBackupOpsWorker::EnsureArchiveFile() {
    if (m_archiveFileId != 0 && m_index) return {};
    if (!m_params) return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed, "The worker is not initialized");
    ArchiveFileInfo afile;
    afile.jobId = m_params->jobId;
    afile.marlexId = m_params->marlexId;
    if (CZuError err = ArMgrClientAPI::createArchiveFile(afile)) return err.Push(FXLOC);
    if (!m_index) {
        auto index = std::make_unique<CIndexingConnection>();
        if (CZuError err = index->Open(m_params->marlexId, m_params->appId, m_params->appType, m_params->backupLevel,
                                       m_params->attemptToken, "", m_params->clientName))
            return err.Push(FXLOC, "Failed to initialize IndexingConnection");
        m_index = std::move(index);
    }
    // afile.archiveFileId is the id that createArchiveFile produced for this job and marlex id.
    if (CZuError err = m_index->SendArchiveFileInfo(afile.archiveFileId)) return err.Push(FXLOC);
    if (CZuError err = m_appender.Open(afile.archiveFileId)) return err.Push(FXLOC);
    m_archiveFileId = afile.archiveFileId;
    ZULOG(2, "Stream %d stores into archive file %" PRIu64, m_streamNumber, m_archiveFileId);
    return {};
}

// Pending headers refer to media in the current file, so they are flushed before it is closed. If
// the flush fails, the file stays open. Clearing the id makes EnsureArchiveFile create a new file.
CZuError MultiNodeBackupOpsWorker::closeAndReopenArchiveFile() {
    if (CZuError err = FlushBatch()) return err.Push(FXLOC);
    if (CZuError err = m_appender.Close()) return err.Push(FXLOC);
    m_archiveFileId = 0;
    CZuError err = EnsureArchiveFile();
    return err.Push(FXLOC);
}

// Appends an item's data to the archive file and queues its index header. Nothing reaches the
// index until FlushBatch runs.
CZuError MultiNodeBackupOpsWorker::BackupObject(const OBJECTOPSAPI::BackupFile& item) {
    if (CZuError err = EnsureArchiveFile()) return err.Push(FXLOC);
    std::vector<std::string> metadata;
    if (CZuError err = item.GetMetaDataList(metadata)) return err.Push(FXLOC);
    CIndexFileHeader header;
    header.name = item.GetIndexPath();
    header.itemMetadataXml = IndexMetaDataHelper::ItemMetadataXml(metadata);
    // Folders get a header only: no media is appended and the batch byte count does not grow.
    if (item.IsFolderItem()) {
        header.directoryAttribute = IndexAttribute::Directory;
    } else {
        MediaLocation location;
        const OBJECTOPSAPI::ExtentParams& extent = item.GetExtent();
        // A negative extent length means the whole file. Zero or more means only that range is
        // stored.
        if (extent.length >= 0) {
            // One extent of a larger file: its own media item, recorded as
            // the extent of the file that starts at its offset.
            if (CZuError err =
                    m_appender.AppendFileRange(item.GetSourceFileName(), extent.offset, extent.length, location))
                return err.Push(FXLOC);
            // For an extent, the header records the whole item's size and the extent's offset, not
            // the length of the range.
            header.size = item.GetSize();
            header.extentOffset = extent.offset;
        } else {
            if (CZuError err = m_appender.AppendFile(item.GetSourceFileName(), location)) return err.Push(FXLOC);
            header.size = location.length;
        }
        header.media = location;
        // This running total is what RunCollectFile compares with kBatchBytes to decide when to
        // flush.
        m_batchBytes += location.length;
    }
    m_batch.push_back(std::move(header));
    return {};
}

CZuError MultiNodeBackupOpsWorker::FlushBatch() {
    if (m_batch.empty()) return {};
    // The appended media is synced before the headers are sent, so an index entry never points at
    // data that is not yet on disk. A batch of only folders skips the sync.
    if (m_batchBytes > 0)
        if (CZuError err = m_appender.Sync()) return err.Push(FXLOC);
    // One transaction for the batch: either every entry is written or none
    // is, and the caller's restart offset then goes back to the batch's
    // first item, so a rerun stores the whole batch again.
    CZuError err = m_index->SendFileHeaders(m_batch);
    ZULOG(3, "Stream %d: %zu index entries %s after syncing %lld bytes", m_streamNumber, m_batch.size(),
          err ? "failed" : "written", (long long)m_batchBytes);
    // The batch is cleared even when sending fails. The caller's flush lambda then rolls the
    // restart offset back.
    m_batch.clear();
    m_batchBytes = 0;
    return err.Push(FXLOC);
}

// The name is reported as a FailedFile pair when RunCollectFile finishes. The list is cleared when
// each collect file starts.
void MultiNodeBackupOpsWorker::ProcessFailedFile(const std::string& name, const CZuError& why) {
    ZULOG_ERROR("File [%s] failed: %s", name.c_str(), why.AsString().c_str());
    m_failedFiles.push_back(name);
}

// Backs up the items of collect file n, starting at restartOffset. It always adds a RestartOffset
// pair and any FailedFile pairs to result, whether it finishes, stops or fails.
CZuError MultiNodeBackupOpsWorker::RunCollectFile(int n, int64_t restartOffset, const std::atomic<bool>& stop,
                                                  DistributedKax::CTaskCompleteMessage& result) {
    if (!m_params) return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed, "The worker is not initialized");
    m_failedFiles.clear();
    m_params->currentCollectFileNumber = n;
    // The collect-file number is put into the shared params and pushed through
    // UpdateBackupParameter before the items are read.
    if (CZuError err = UpdateBackupParameter(m_params)) return err.Push(FXLOC);
    CCollectFileNameFactory names(m_params->backupLevel, m_params->collectDir);
    std::vector<CollectItem> items;
    if (CZuError err = ReadCollectFileItems(names, n, items)) return err.Push(FXLOC);
    // A negative offset such as the -1 from a new task starts at item 0. An offset at or past the
    // item count skips the loop and only flushes and reports.
    m_restartOffset = restartOffset < 0 ? 0 : restartOffset;
    m_durableOffset = m_restartOffset;
    ZULOG_NORMAL("Stream %d: collect file %d holds %zu items, starting at %lld", m_streamNumber, n, items.size(),
                 (long long)m_restartOffset);
    // The restart offset reported never counts an item whose entry is not
    // written: a rerun stores such items again.
    auto flush = [&]() -> CZuError {
        // Example: the durable offset is 100, items 100 to 149 are queued, and m_restartOffset is
        // 150. If the flush fails, the offset goes back to 100; if it succeeds, 150 becomes
        // durable.
        CZuError err = FlushBatch();
        if (err)
            m_restartOffset = m_durableOffset;
        else
            m_durableOffset = m_restartOffset;
        return err.Push(FXLOC);
    };
    auto report = [&]() {
        result.pairs.emplace_back("RestartOffset", std::to_string(m_restartOffset));
        for (const std::string& failed : m_failedFiles) result.pairs.emplace_back("FailedFile", failed);
    };
    for (size_t i = size_t(m_restartOffset); i < items.size(); ++i) {
        // Stop is checked before each item. Queued work is flushed and reported first, and
        // QuitRequested is returned unless the flush itself failed.
        if (stop) {
            CZuError flushed = flush();
            report();
            if (flushed) return flushed.Push(FXLOC);
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::QuitRequested, "Stopped at item %zu of collect file %d", i,
                                           n);
        }
        m_currentItem = items[i];
        // On an item failure, the flush error is only logged and the item's own error is returned.
        // The failed item is not counted, because the offset still points at or before it.
        if (CZuError err = BackupFile()) {
            if (CZuError flushed = flush()) ZULOG_ERROR("%s", flushed.AsString().c_str());
            report();
            return err.Push(FXLOC, "Collect file %d stopped at item %zu", n, i);
        }
        // Advanced only after the item succeeds, so the offset always names the next item to back
        // up.
        m_restartOffset = int64_t(i) + 1;
        if (m_batchBytes >= kBatchBytes)
            if (CZuError err = flush()) {
                report();
                return err.Push(FXLOC);
            }
    }
    CZuError flushed = flush();
    report();
    return flushed.Push(FXLOC);
}

// Falls back to one worker when there is no config of the multi-node type, and never goes below
// one.
int MultiNodeBackupOpsController::getNumberOfWorkers() {
    MultiNodeBackupOpsControllerClientConfig* config = GetBaseConfig();
    return config ? std::max(1, config->numberOfStreams) : 1;
}

MultiNodeBackupOpsControllerClientConfig* MultiNodeBackupOpsController::GetBaseConfig() {
    // Returns null when the client config is missing or is not a
    // MultiNodeBackupOpsControllerClientConfig.
    return dynamic_cast<MultiNodeBackupOpsControllerClientConfig*>(getClientConfigObject());
}

CZuError MultiNodeBackupOpsController::InitializeBackupWorkerParams(WorkerParamsPtr& params) {
    MultiNodeBackupOpsControllerClientConfig* config = GetBaseConfig();
    if (!config || !params)
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::WrongType, "No multi-node backup configuration or params");
    // Copies the job identity and collect directory from the config into params. EnsureArchiveFile
    // and RunCollectFile read these fields later.
    params->jobId = config->jobId;
    params->marlexId = config->marlexId;
    params->appId = config->applicationId;
    params->appType = config->applicationType;
    params->backupLevel = config->backupLevel;
    params->clientName = config->clientName;
    params->attemptToken = config->attemptToken;
    params->collectDir = config->collectDir;
    return {};
}

// Only the two stop tags set the flag. RunCollectFile sees it through its atomic reference before
// its next item. Other tags are ignored.
CZuError MultiNodeBackupOpsController::OnMessage(const CNMessageBase& message) {
    if (message.GetTag() == DistributedKax::FrameworkMessage::StopActiveTasks ||
        message.GetTag() == DistributedKax::FrameworkMessage::NodeStop) {
        ZULOG_NORMAL("Stopping the backup workers on [%s]", message.GetTag().c_str());
        m_stop = true;
    }
    return {};
}

CZuError MultiNodeBackupOpsController::OnTask(int worker, const DistributedKax::CTaskInfo& task,
                                              DistributedKax::CTaskCompleteMessage& result) {
    int n = 0;
    int64_t restart = -1;
    // The payload is checked before any worker is created, so a bad task does not leave a worker
    // behind.
    if (!ParseTaskPayload(task.payload, n, restart))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument, "Invalid task payload [%s] of task %lld",
                                       task.payload.c_str(), (long long)task.taskId);
    WorkerPtr runner;
    {
        // Workers are created lazily, one per worker slot, under the lock. If creation fails, the
        // slot stays empty and the next task for that worker tries again.
        std::lock_guard<std::mutex> lock(m_mutex);
        WorkerPtr& slot = m_workers[worker];
        if (!slot) {
            WorkerParamsPtr params;
            if (CZuError err = GetBackupWorkerParams(params)) return err.Push(FXLOC);
            if (CZuError err = InitializeBackupWorkerParams(params)) return err.Push(FXLOC);
            StreamInfo stream;
            stream.workerNumber = worker;
            stream.streamNumber = worker;
            WorkerPtr made;
            if (CZuError err = GetBackupWorker(made, stream)) return err.Push(FXLOC);
            if (!made) return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::OutOfMemory, "No backup worker");
            if (CZuError err = made->Initialize(params)) return err.Push(FXLOC);
            slot = made;
        }
        // A shared copy is taken so the worker can run after the lock is released. Tasks for
        // different workers then run concurrently.
        runner = slot;
    }
    // Task-specific values are applied to the worker's shared params before each run, so they
    // follow the current task.
    if (CZuError err = ApplyTaskValues(task, runner->GetParams())) return err.Push(FXLOC);
    CZuError err = runner->RunCollectFile(n, restart, m_stop, result);
    return err.Push(FXLOC);
}

CZuError MultiNodeBackupCopyOpsController::GetBackupWorkerParams(WorkerParamsPtr& params) {
    // Copy-specific params are created here so that ApplyTaskValues can cast them back.
    params = std::make_shared<MultiNodeBackupCopyOpsWorkerParams>();
    return {};
}

CZuError MultiNodeBackupCopyOpsController::PushedPiecesDirectory(const std::string& clientName, int64_t jobId,
                                                                 std::string& dir) {
    std::string subclient;
    if (CZuError err = TWPI_CommClient::GetSubclientDirectory(clientName, subclient)) return err.Push(FXLOC);
    // Builds the path from the subclient directory plus "TW_JobResults/2/0/" and the job id. For
    // example, job 42 gives <subclient>/TW_JobResults/2/0/42.
    dir = FXPath::Join(subclient, "TW_JobResults/2/0/" + std::to_string(jobId));
    return {};
}

CZuError MultiNodeBackupCopyOpsController::InitializeBackupWorkerParams(WorkerParamsPtr& params) {
    if (CZuError err = MultiNodeBackupOpsController::InitializeBackupWorkerParams(params)) return err.Push(FXLOC);
    // Runs after the base setup so that the pushed-pieces directory replaces the collect directory
    // taken from the config.
    CZuError err = PushedPiecesDirectory(params->clientName, params->jobId, params->collectDir);
    return err.Push(FXLOC);
}

CZuError MultiNodeBackupCopyOpsController::ApplyTaskValues(const DistributedKax::CTaskInfo& task,
                                                           WorkerParamsPtr params) {
    auto copy = std::dynamic_pointer_cast<MultiNodeBackupCopyOpsWorkerParams>(params);
    if (!copy) return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::WrongType, "No backup copy worker params");
    std::string reference;
    // The optional values are cleared so a value from an earlier task on this worker cannot carry
    // over when this task lacks it.
    copy->OrigMountPath.clear();
    copy->CollectFilePrefix.clear();
    DistributedKax::FindValue(task.pairs, "OrigMountPath", copy->OrigMountPath);
    DistributedKax::FindValue(task.pairs, "CollectFilePrefix", copy->CollectFilePrefix);
    // CurMountPath and PrefixForIndexing must both be present and non-empty, or the task is
    // rejected.
    if (!DistributedKax::FindValue(task.pairs, "CurMountPath", copy->CurMountPath) || copy->CurMountPath.empty() ||
        !DistributedKax::FindValue(task.pairs, "PrefixForIndexing", copy->PrefixForIndexing) ||
        copy->PrefixForIndexing.empty())
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument, "Task %lld names no mount path or index prefix",
                                       (long long)task.taskId);
    // Absent means 0. strtoull also yields 0 for text with no leading digits: "123" gives 123 and
    // "abc" gives 0.
    copy->SnapReferenceTime = DistributedKax::FindValue(task.pairs, "SnapReferenceTime", reference)
                                  ? std::strtoull(reference.c_str(), nullptr, 10)
                                  : 0;
    return {};
}

} // namespace MultiNodeBackupOps
