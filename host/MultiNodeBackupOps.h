#pragma once
// The framework's multi-node backup model (oplog backup and backup copy
// nodes). A coordinator makes one task per collect file; its payload is
// "<collect file number>|<restart offset>" ("%d|%lld", offset -1 = from the
// start). On the node, the controller runs one worker per stream; a worker
// owns an archive file of the job and an index connection, reads the task's
// collect file (its pieces, in order) from the restart offset and calls
// BackupFile once per item.
//
// Restart offsets count items of a collect file already stored. A task that
// fails part-way reports the offset reached in its completion pair
// "RestartOffset", and the files that failed in the pairs "FailedFile".
//
// Concurrency: workers run on their own threads, each with its own params
// copy, archive file and index connection; the controller's configuration is
// read-only once the workers run. A stop-tasks message makes every worker
// end its task after the current item with error 995.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/CollectFiles.h"
#include "host/DistributedKax.h"
#include "host/Indexing.h"
#include "host/MediaStore.h"
#include "host/ObjectOps.h"

namespace MultiNodeBackupOps {

// "%d|%lld"; false unless the text is exactly two whole decimals (the
// second may be negative) and the collect file number is positive.
std::string FormatTaskPayload(int collectFileNumber, int64_t restartOffset);
bool ParseTaskPayload(const std::string& payload, int& collectFileNumber, int64_t& restartOffset);

class MultiNodeBackupOpsControllerClientConfig : public DistributedKax::CClientConfig {
public:
    // The base's arguments, then "-t" (backup level, default 2) and
    // "-numstreams" (default 1) when present; a value that is not a whole
    // decimal is error 22.
    CZuError parseArguments(const CProgramArguments& args) override;

    int backupLevel = 2;
    int numberOfStreams = 1;
    // Where the collect files are; set by the controller before workers run.
    std::string collectDir;
};

class MultiNodeBackupOpsWorkerParams {
public:
    virtual ~MultiNodeBackupOpsWorkerParams() = default;
    int64_t jobId = 0;
    uint32_t marlexId = 0;
    uint32_t appId = 0;
    uint32_t appType = 0;
    int backupLevel = 2;
    std::string clientName;
    std::string attemptToken;
    std::string collectDir;
    // The collect file the worker is on (set before UpdateBackupParameter).
    int currentCollectFileNumber = 0;
};
using WorkerParamsPtr = std::shared_ptr<MultiNodeBackupOpsWorkerParams>;

struct StreamInfo {
    int streamNumber = 0;
    int workerNumber = 0;
};

class MultiNodeBackupOpsWorker {
public:
    explicit MultiNodeBackupOpsWorker(int streamNumber) : m_streamNumber(streamNumber) {}
    virtual ~MultiNodeBackupOpsWorker();

    // Keeps the params. The archive file and the index connection are opened
    // with the first item stored.
    virtual CZuError Initialize(WorkerParamsPtr params);
    // Called when the worker moves to the next collect file.
    virtual CZuError UpdateBackupParameter(WorkerParamsPtr params) {
        (void)params;
        return {};
    }
    // Stores the current item (GetCurrentItem).
    virtual CZuError BackupFile() = 0;

    // Runs one task: the items of collect file `n` from `restartOffset`.
    // Pairs "RestartOffset" and "FailedFile" go to `result`.
    CZuError RunCollectFile(int n, int64_t restartOffset, const std::atomic<bool>& stop,
                            DistributedKax::CTaskCompleteMessage& result);

    // Services for BackupFile.
    int GetStreamNumber() const { return m_streamNumber; }
    int GetCurrentCollectFileNumber() const { return m_params ? m_params->currentCollectFileNumber : 0; }
    const CollectItem& GetCurrentItem() const { return m_currentItem; }
    int64_t GetRestartOffset() const { return m_restartOffset; }
    void SetRestartOffset(int64_t offset) { m_restartOffset = offset; }
    // Appends the item's bytes to the stream's archive file (none for a
    // folder item); its index entry follows with the batch. An entry is
    // written only for bytes that are on media: the batch's archive file is
    // synced once, then the batch's entries are written together. A
    // batch ends with its collect file, before the archive file changes,
    // before a task ends early, and after kBatchBytes of items.
    CZuError BackupObject(const OBJECTOPSAPI::BackupFile& item);
    // Syncs the archive file and writes the index entries of the items
    // stored since the last flush, all in one index transaction (all or
    // none).
    CZuError FlushBatch();
    // Later items go to a new archive file of the job (the current batch is
    // flushed first).
    CZuError closeAndReopenArchiveFile();
    // Bytes stored after which a batch is flushed within a collect file: a
    // crash loses at most this much work for the rerun to store again.
    static constexpr int64_t kBatchBytes = int64_t(1) << 30;
    void ProcessFailedFile(const std::string& name, const CZuError& why);
    const std::vector<std::string>& GetFailedFiles() const { return m_failedFiles; }
    uint64_t GetArchiveFileId() const { return m_archiveFileId; }
    WorkerParamsPtr GetParams() const { return m_params; }

private:
    CZuError EnsureArchiveFile();

    int m_streamNumber;
    WorkerParamsPtr m_params;
    CollectItem m_currentItem;
    int64_t m_restartOffset = 0;
    uint64_t m_archiveFileId = 0;
    // The stream's archive file, open and locked while the worker stores
    // into it; items are gathered and written in large blocks.
    MediaAppender m_appender;
    std::unique_ptr<CIndexingConnection> m_index;
    std::vector<std::string> m_failedFiles;
    // Entries of items whose bytes are appended but not yet synced.
    std::vector<CIndexFileHeader> m_batch;
    int64_t m_batchBytes = 0;
    // Items of the current collect file whose entries are written.
    int64_t m_durableOffset = 0;
};
using WorkerPtr = std::shared_ptr<MultiNodeBackupOpsWorker>;

class MultiNodeBackupOpsController : public DistributedKax::CController {
public:
    // One worker per stream.
    int getNumberOfWorkers() override;
    // Reads the payload, makes the worker of `worker` on first use
    // (GetBackupWorkerParams, InitializeBackupWorkerParams, GetBackupWorker,
    // Initialize) and runs the collect file on it.
    CZuError OnTask(int worker, const DistributedKax::CTaskInfo& task,
                    DistributedKax::CTaskCompleteMessage& result) override;
    // A stop-tasks message stops the workers after their current item.
    CZuError OnMessage(const CNMessageBase& message) override;

    virtual CZuError GetBackupWorker(WorkerPtr& worker, const StreamInfo& stream) = 0;
    virtual CZuError GetBackupWorkerParams(WorkerParamsPtr& params) = 0;
    // Fills the params from the configuration; derived classes add theirs.
    virtual CZuError InitializeBackupWorkerParams(WorkerParamsPtr& params);
    // Called before each task runs, with the worker's params: variants take
    // their per-task values from the task's pairs.
    virtual CZuError ApplyTaskValues(const DistributedKax::CTaskInfo& task, WorkerParamsPtr params) {
        (void)task;
        (void)params;
        return {};
    }

protected:
    // The configuration as the base knows it; null when it is of another class.
    MultiNodeBackupOpsControllerClientConfig* GetBaseConfig();
    bool IsStopRequested() const { return m_stop; }

private:
    std::mutex m_mutex;
    std::map<int, WorkerPtr> m_workers;
    std::atomic<bool> m_stop{false};
};

// The backup-copy variant: the coordinator pushes each task's collect file
// into the node's subclient directory ("<subclient>/TW_JobResults/2/0/<job>")
// before handing the task out, and the task's pairs name where the data is.
class MultiNodeBackupCopyOpsWorkerParams : public MultiNodeBackupOpsWorkerParams {
public:
    std::string OrigMountPath;     // where the data lived on the backed-up machine
    std::string CurMountPath;      // where its snapshot is mounted now
    std::string PrefixForIndexing; // the first component of the items' index paths
    std::string CollectFilePrefix;
    uint64_t SnapReferenceTime = 0;
};
using CopyWorkerParamsPtr = std::shared_ptr<MultiNodeBackupCopyOpsWorkerParams>;

class MultiNodeBackupCopyOpsWorker : public MultiNodeBackupOpsWorker {
public:
    using MultiNodeBackupOpsWorker::MultiNodeBackupOpsWorker;
    // The params as the copy variant knows them; null for other params.
    CopyWorkerParamsPtr GetCopyParams() const {
        return std::dynamic_pointer_cast<MultiNodeBackupCopyOpsWorkerParams>(GetParams());
    }
};

class MultiNodeBackupCopyOpsController : public MultiNodeBackupOpsController {
public:
    CZuError GetBackupWorkerParams(WorkerParamsPtr& params) override;
    // The base's values; the collect directory is the node's pushed-pieces
    // directory of the job.
    CZuError InitializeBackupWorkerParams(WorkerParamsPtr& params) override;
    // "OrigMountPath", "CurMountPath", "PrefixForIndexing", "CollectFilePrefix"
    // and "SnapReferenceTime" of the task; error 22 when "CurMountPath" or
    // "PrefixForIndexing" is missing.
    CZuError ApplyTaskValues(const DistributedKax::CTaskInfo& task, WorkerParamsPtr params) override;
    // "<subclient directory of the client>/TW_JobResults/2/0/<job>".
    static CZuError PushedPiecesDirectory(const std::string& clientName, int64_t jobId, std::string& dir);
};

} // namespace MultiNodeBackupOps
