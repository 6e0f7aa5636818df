// CMongoDbLogBackupController and CMongoDbLogBackupWorker.
#include "logbackup/CMongoDbLogBackupController.h"

#include <cstdio>

#include "access/MongoDbHelpers.h"
#include "access/MongoDbUtil.h"
#include "host/Files.h"
#include "host/Indexing.h"
#include "host/JobClient.h"
#include "host/LogWriter.h"
#include "logbackup/BackupMongoItem.h"
#include "logbackup/OplogDumpFile.h"
#include "logbackup/OplogStoreFormat.h"

namespace MongoDbKax {
namespace {

// Accepts only an optional leading "-" followed by at least one digit, with 19 characters at most:
// "-42" gives -42, while "", "-", "+5", " 5" and "4a" return false and leave value untouched.
bool ParseSigned(const std::string& text, int64_t& value) {
    if (text.empty() || text.size() > 19) return false;
    const size_t first = text[0] == '-' ? 1 : 0;
    if (first == text.size() || text.find_first_not_of("0123456789", first) != std::string::npos) return false;
    value = std::stoll(text);
    return true;
}

// Always returns at least one part and keeps empty fields, because the piece after the last bar is
// taken when find returns npos: "3|rs0|/a" gives three parts, "a||" gives {"a","",""}, and ""
// gives {""}.
std::vector<std::string> SplitBars(const std::string& line) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = line.find('|', start);
        parts.push_back(line.substr(start, at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

} // namespace

// The base arguments are parsed first and their error is returned unchanged. After that -lfj is
// required and must pass ParseSigned, so a negative job id is accepted but "12x" is an
// InvalidArgument error.
CZuError CMongoDbLogBackupControllerConfig::parseArguments(const CProgramArguments& args) {
    if (CZuError err = MultiNodeBackupOpsControllerClientConfig::parseArguments(args)) return err.Push(FXLOC);
    std::string text;
    if (CZuError err = args.GetValue("lfj", text)) return err.Push(FXLOC, "Missing argument -lfj");
    if (!ParseSigned(text, lastFullJobId))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument, "Invalid -lfj [%s]", text.c_str());
    ZULOG(2, "Last full backup job [%lld]", (long long)lastFullJobId);
    return {};
}

CMongoDbLogBackupController::CMongoDbLogBackupController()
    : m_config(std::make_shared<CMongoDbLogBackupControllerConfig>()) {}
CMongoDbLogBackupController::~CMongoDbLogBackupController() = default;

// Recreates the config if it has been released, so the framework always gets a non-null object to
// fill.
DistributedKax::CClientConfig* CMongoDbLogBackupController::getClientConfigObject() {
    if (!m_config) m_config = std::make_shared<CMongoDbLogBackupControllerConfig>();
    return m_config.get();
}

// Parse errors are only logged and success is returned anyway. The controller then runs with
// whatever values the config already held, and a null config is also treated as success.
CZuError CMongoDbLogBackupController::OnAgentStarted() {
    if (!m_config) {
        ZULOG_ERROR("NULL MongoDB controller client config object");
        return {};
    }
    if (CProgramArgumentsPtr args = GetProgramArguments())
        if (m_config->parseArguments(*args)) ZULOG_ERROR("Errors while parsing controller arguments");
    return {};
}

// The collect files must exist before the counts can be reported. The startup message carries
// "CollectFileCount" plus one kCollectFileReplicaSet value per mapped collect number in the form
// "n|name", for example "2|rs0" for collect file 2 of rs0.
CZuError CMongoDbLogBackupController::SetAdditionalStartupValues(DistributedKax::NameValueList& values) {
    if (CZuError err = CreateCollectFiles()) {
        EvEvent::InfoEvent(
            FXString::Format("Preparing the oplog dumps of this node for backup failed: %s", err.GetMessage().c_str()));
        return err.Push(FXLOC);
    }
    values.emplace_back("CollectFileCount", FXString::Format("%d", m_config->collectFileCount));
    for (const auto& [n, info] : m_config->repsetByCollectId)
        values.emplace_back(kCollectFileReplicaSet, FXString::Format("%d|%s", n, info.replicaSetName.c_str()));
    ZULOG_NORMAL("Setting MongoDb Log Backup collect file details on startup message");
    return {};
}

CZuError CMongoDbLogBackupController::CreateCollectFiles() {
    ZULOG_NORMAL("Creating collect files for backup [%u] [%u]", m_config->applicationId, m_config->marlexId);
    MongoDbUtil util(m_config->applicationId, m_config->marlexId);
    if (util.Initialize() != 0)
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed, "Failed to initialize the MongoDBUtil object");
    // A node outside the last full backup sends a count of 0 and reports success, so it gets no
    // work and does not fail the job.
    if (!util.IsFullBackupParticipatingNode(m_config->lastFullJobId)) {
        ZULOG_NORMAL("Skipping this node for logs backup as it is not a participating node in FULL backup [%lld]",
                     (long long)m_config->lastFullJobId);
        m_config->collectFileCount = 0;
        return {};
    }
    if (util.CreateCollectFilesForLogBackup(m_config->backupLevel) != 0)
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed, "Failed to create collect files for backup");
    CZuError err = ProcessCollectFiles(util.GetAppResultsDir());
    return err.Push(FXLOC);
}

// Each call starts from a cleared count and map, so values from an earlier call never leak into
// this one. Level 1 lists "CollectTot*.twf" and every other level lists "CollectInc*.twf".
CZuError CMongoDbLogBackupController::ProcessCollectFiles(const std::string& appResultsDir) {
    m_config->collectDir = appResultsDir;
    m_config->collectFileCount = 0;
    m_config->repsetByCollectId.clear();
    const std::string pattern = FXString::Format("Collect%s*.twf", m_config->backupLevel == 1 ? "Tot" : "Inc");
    std::vector<std::string> names;
    if (CZuError err = CZuDirectory::List(appResultsDir, names, pattern))
        return err.Push(FXLOC, "Failed to get list of collect files");
    m_config->collectFileCount = int(names.size());
    // An empty listing is not an error: the count stays 0 and the replica set map file is not read
    // at all.
    if (names.empty()) {
        ZULOG_NORMAL("There are no collectfiles to backup at this moment..");
        return {};
    }
    const std::string mapPath = FXPath::Join(appResultsDir, OplogStoreFormat::kRepsetMapFile);
    std::string text;
    if (CZuError err = FXFile::ReadAll(mapPath, text)) return err.Push(FXLOC, "Failed to open %s", mapPath.c_str());
    // Reads the map line by line. Blank lines are skipped, and a last line with no trailing
    // newline is still read because end is npos.
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        if (line.empty()) continue;
        const std::vector<std::string> fields = SplitBars(line);
        int64_t number = 0;
        // A line needs at least three bar-separated fields, a positive number and a non-empty
        // replica set. For example, "3|rs0|/data/x" is accepted, but "0|rs0|x" and "3|rs0" are
        // rejected.
        if (fields.size() <= 2 || !ParseSigned(fields[0], number) || number <= 0 || fields[1].empty())
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument, "Invalid Format. Entry '%s", line.c_str());
        // Field 2 supplies both the stored path and the component GUID derived from it. A repeated
        // collect number overwrites its earlier entry, and the count check below then catches the
        // mismatch.
        m_config->repsetByCollectId[int(number)] = {fields[1], fields[2], PathGuid(fields[2], '/'),
                                                    BaseJobOf(appResultsDir, fields[1])};
    }
    // Equal counts catch both extra map lines and duplicate numbers. However, they cannot show
    // that the numbers match the listed files, which is why the loop below is needed.
    if (m_config->collectFileCount != int(m_config->repsetByCollectId.size()))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument,
                                       "Mismatch in repset info. Num collectfiles %d, mapping info %d",
                                       m_config->collectFileCount, int(m_config->repsetByCollectId.size()));
    // Every collect file must have its replica set, or its dumps would be
    // stored under no replica set at all.
    CCollectFileNameFactory factory(m_config->backupLevel, appResultsDir);
    // Each listed file's number must decode and appear in the map. Files 1 and 2 with map entries
    // 1 and 3 pass the count check but fail here on file 2.
    for (const std::string& name : names) {
        int n = 0;
        if (!factory.DecodeNumber(name, n) || !m_config->repsetByCollectId.count(n))
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument,
                                           "Mismatch in repset info. Collect file [%s] has no replica set",
                                           name.c_str());
    }
    // Splitting runs only after every listed file has proven to have a replica set, which is why
    // SplitCollectFiles can ignore the result of DecodeNumber.
    CZuError err = SplitCollectFiles(appResultsDir, names);
    return err.Push(FXLOC);
}

int64_t CMongoDbLogBackupController::BaseJobOf(const std::string& appResultsDir,
                                               const std::string& replicaSetName) const {
    // The dump pass carries the full job of the set's record from point to
    // point; a set without a readable record falls back to the node's cycle,
    // then to the job this log backup was started after.
    const std::string osc = FXPath::Join(appResultsDir, "osc");
    // A failed read yields an error value, so the negated ReadAll means the file was read. Each
    // source is used only if it parses and gives a job id above 0.
    std::string text, badLine;
    MongoDbOplogTimeStampInfo_t record;
    if (!FXFile::ReadAll(FXPath::Join(osc, OplogStoreFormat::TimestampFileName(replicaSetName)), text) &&
        OplogStoreFormat::ParseTimestampFileText(text, record, badLine) && record.fullJobId > 0)
        return record.fullJobId;
    int64_t jobId = 0;
    if (!FXFile::ReadAll(FXPath::Join(osc, OplogStoreFormat::kLastFullJobFile), text) &&
        OplogStoreFormat::ParseLastFullJobText(text, jobId) && jobId > 0)
        return jobId;
    ZULOG(2, "No full job recorded for replica set [%s]; using [%lld]", replicaSetName.c_str(),
          (long long)m_config->lastFullJobId);
    return m_config->lastFullJobId;
}

// Every collect file is opened read-only, and its line count becomes its processed item count
// before all of them go to the splitter together.
CZuError CMongoDbLogBackupController::SplitCollectFiles(const std::string& appResultsDir,
                                                        const std::vector<std::string>& names) {
    auto factory = std::make_shared<CCollectFileNameFactory>(m_config->backupLevel, appResultsDir);
    std::vector<CCollectFileSplitter::Resource> resources;
    for (const std::string& name : names) {
        int n = 0;
        // The result is unchecked because ProcessCollectFiles has already checked that every name
        // decodes.
        factory->DecodeNumber(name, n);
        auto file = std::make_shared<CFlatCollectFile>();
        const std::string path = FXPath::Join(appResultsDir, name);
        if (CZuError err = file->Open(path, "r")) return err.Push(FXLOC);
        file->SetProcessedItemCount(CountLines(path));
        ZULOG(2, "Found [%llu] entries in collectfile [%s]", (unsigned long long)file->GetProcessedItemCount(),
              name.c_str());
        resources.push_back({n, file});
    }
    auto options = std::make_shared<MongoCustomPostProcessingOptions>();
    // A split count of 1 keeps each collect file as one unit.
    options->SetCollectFileSplitCount(1);
    CCollectFileSplitter splitter(resources, options, factory);
    if (CZuError err = splitter.Run()) return err.Push(FXLOC);
    // Logs the number of input files handed to the splitter, not a count returned by it.
    ZULOG_NORMAL("Created [%d] collect files", int(resources.size()));
    return {};
}

CZuError CMongoDbLogBackupController::GetBackupWorkerParams(MultiNodeBackupOps::WorkerParamsPtr& params) {
    params = std::make_shared<CMongoDbLogBackupWorkerParams>();
    return {};
}

// The base initialization runs first. Only this class's params type can receive the
// collect-number-to-replica-set map, so any other type is a WrongType error.
CZuError CMongoDbLogBackupController::InitializeBackupWorkerParams(MultiNodeBackupOps::WorkerParamsPtr& params) {
    if (CZuError err = MultiNodeBackupOpsController::InitializeBackupWorkerParams(params)) return err.Push(FXLOC);
    auto mine = std::dynamic_pointer_cast<CMongoDbLogBackupWorkerParams>(params);
    if (!mine) return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::WrongType, "Worker params of another class");
    mine->SetCollectIdRespsetMap(m_config->repsetByCollectId);
    return {};
}

// Clears missingDumps so a reused params object does not report the dumps of an earlier task. The
// params are then filed under the task id, under the mutex, for OnTask to collect; a repeated task
// id replaces the earlier entry.
CZuError CMongoDbLogBackupController::ApplyTaskValues(const DistributedKax::CTaskInfo& task,
                                                      MultiNodeBackupOps::WorkerParamsPtr params) {
    auto mine = std::dynamic_pointer_cast<CMongoDbLogBackupWorkerParams>(params);
    if (!mine) return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::WrongType, "Worker params of another class");
    mine->missingDumps.clear();
    std::lock_guard<std::mutex> lock(m_taskParamsMutex);
    m_taskParams[task.taskId] = mine;
    return {};
}

// The base task runs first, and its error is returned only after the missing dumps have been
// attached to the result.
CZuError CMongoDbLogBackupController::OnTask(int worker, const DistributedKax::CTaskInfo& task,
                                             DistributedKax::CTaskCompleteMessage& result) {
    CZuError err = MultiNodeBackupOpsController::OnTask(worker, task, result);
    std::shared_ptr<CMongoDbLogBackupWorkerParams> params;
    {
        std::lock_guard<std::mutex> lock(m_taskParamsMutex);
        // The entry is removed as well as read, so the map holds only tasks that are still
        // running.
        auto found = m_taskParams.find(task.taskId);
        if (found != m_taskParams.end()) {
            params = found->second;
            m_taskParams.erase(found);
        }
    }
    // Reported whether or not the task went on to fail: a gap is a gap.
    if (params)
        for (const std::string& dump : params->missingDumps) result.pairs.emplace_back(kMissingDump, dump);
    return err.Push(FXLOC);
}

CZuError CMongoDbLogBackupController::GetBackupWorker(MultiNodeBackupOps::WorkerPtr& worker,
                                                      const MultiNodeBackupOps::StreamInfo& stream) {
    // Each stream gets its own worker, keyed by stream number.
    worker = std::make_shared<CMongoDbLogBackupWorker>(stream.streamNumber);
    return {};
}

// ---- worker ---------------------------------------------------------------------

CMongoDbLogBackupWorker::CMongoDbLogBackupWorker(int streamNumber)
    : MultiNodeBackupOpsWorker(streamNumber), m_folderPath(FXPath::Join("/~Incremental~", "LogFiles")) {}
CMongoDbLogBackupWorker::~CMongoDbLogBackupWorker() = default;

// Later methods use m_params without checking it, so this must succeed before any of them run.
CZuError CMongoDbLogBackupWorker::Initialize(MultiNodeBackupOps::WorkerParamsPtr params) {
    if (CZuError err = MultiNodeBackupOpsWorker::Initialize(params)) return err.Push(FXLOC);
    m_params = std::dynamic_pointer_cast<CMongoDbLogBackupWorkerParams>(params);
    if (!m_params) return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::WrongType, "Worker params of another class");
    return {};
}

// When the current collect file belongs to a different replica set than the one before it, the
// archive is closed and reopened, and the set's header item becomes due again. For example, with
// files 1 and 2 of rs0 and file 3 of rs1, the switch happens only at file 3.
CZuError CMongoDbLogBackupWorker::UpdateBackupParameter(MultiNodeBackupOps::WorkerParamsPtr params) {
    if (CZuError err = MultiNodeBackupOpsWorker::UpdateBackupParameter(params)) return err.Push(FXLOC);
    auto found = m_params->repsetByCollectId.find(GetCurrentCollectFileNumber());
    if (found == m_params->repsetByCollectId.end())
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::NotFound, "Collect file %d has no replica set",
                                       GetCurrentCollectFileNumber());
    const RepsetInfo& info = found->second;
    if (info.replicaSetName != m_params->currentRepset.replicaSetName) {
        ZULOG_NORMAL("Repset has changed From [%s] To [%s]. So close curent archive file and reopn a new one",
                     m_params->currentRepset.replicaSetName.c_str(), info.replicaSetName.c_str());
        // Before the first replica set the current name is empty, so there is no archive to close
        // yet.
        if (!m_params->currentRepset.replicaSetName.empty())
            if (CZuError err = closeAndReopenArchiveFile()) {
                ZULOG_ERROR("closeAndReopenArchiveFile failed [%s]", err.AsString().c_str());
                return err.Push(FXLOC);
            }
        m_params->currentRepset = info;
        m_repsetItemDone = false;
    }
    return {};
}

// The replica set's header item is stored once, ahead of that set's first dump. The restart offset
// is saved before it and put back afterwards, so storing the header does not move where a restart
// resumes.
CZuError CMongoDbLogBackupWorker::BackupFile() {
    if (!m_repsetItemDone) {
        const int64_t restart = GetRestartOffset();
        if (CZuError err = BackupRepSetItem()) return err.Push(FXLOC);
        SetRestartOffset(restart);
    }
    const CollectItem& item = GetCurrentItem();
    // A missing dump returns success so the task goes on to the remaining dumps. Its name travels
    // back through OnTask as a kMissingDump pair.
    if (!FXFile::Exists(item.name)) {
        // Nothing can be stored for it and nothing may claim it was: the
        // line stays in its list, and the coordinator tells the operator.
        ZULOG_ERROR("Oplog dump [%s] of replica set [%s] is missing from the staging location", item.name.c_str(),
                    m_params->currentRepset.replicaSetName.c_str());
        m_params->missingDumps.push_back(item.name);
        return {};
    }
    // The index path is built from the replica set name and the dump's name, so dumps of different
    // sets are stored apart.
    const std::string indexPath = OplogStoreFormat::DumpIndexPath(m_params->currentRepset.replicaSetName, item.name);
    CZuError err = BackupItem(item.name, indexPath, item.size);
    return err.Push(FXLOC);
}

// The header item uses "/" as its source, size 0 and the set's component GUID, under the set name
// joined with the worker's folder path. It is marked done only after BackupObject succeeds, so a
// failure means it is tried again with the next dump.
CZuError CMongoDbLogBackupWorker::BackupRepSetItem() {
    const std::string indexPath = FXPath::Join("/" + m_params->currentRepset.replicaSetName, m_folderPath);
    ZULOG_NORMAL("Backing up RepSet Item. File Header: [%s]", indexPath.c_str());
    OBJECTOPSAPI::BackupMongoItem item("/", indexPath, 0);
    item.SetComponentGuid(m_params->currentRepset.componentGuid);
    if (CZuError err = BackupObject(item)) return err.Push(FXLOC);
    m_repsetItemDone = true;
    return {};
}

// Sets the component GUID and base job of the current replica set on the item. Whether a last
// timestamp and a range are also recorded depends on which of the three cases below applies.
CZuError CMongoDbLogBackupWorker::BackupItem(const std::string& fileName, const std::string& indexPath, int64_t size) {
    ZULOG(2, "Filename: [%s] fileHeader: [%s]", fileName.c_str(), indexPath.c_str());
    OBJECTOPSAPI::BackupMongoItem item(fileName, indexPath, size);
    item.SetComponentGuid(m_params->currentRepset.componentGuid);
    item.SetBaseJobId(m_params->currentRepset.baseJobId);
    // What the dump holds, so that chains are built from the index alone:
    // where it starts comes from its name (the dump pass named it so), what
    // it holds from its entries. A dump that cannot be read back is still
    // stored, without a range: its bytes are all there is of that stretch.
    OplogDumpFile::Summary summary;
    OplogPoint from, last;
    bool lastKnown = false;
    const bool named = OplogStoreFormat::ParseDumpFileName(
        FXPath::LastComponent(fileName), m_params->currentRepset.replicaSetName, from, last, lastKnown);
    // If the summary cannot be read, the item is stored with neither a last timestamp nor a range.
    if (CZuError err = OplogDumpFile::Summarize(fileName, summary)) {
        ZULOG_ERROR("Cannot read what oplog dump [%s] holds: %s", fileName.c_str(), err.AsString().c_str());
    } else if (!named) {
        if (summary.entries > 0) item.SetLastTimestamp(summary.lastSeconds);
        ZULOG_ERROR("Oplog dump [%s] is not named for replica set [%s]; its range is not recorded", fileName.c_str(),
                    m_params->currentRepset.replicaSetName.c_str());
    } else {
        if (summary.entries > 0) item.SetLastTimestamp(summary.lastSeconds);
        // The range starts at the point parsed from the name and is carried through the summary's
        // entries. A different end from the one in the name is only logged, and the computed range
        // is still recorded.
        const OplogDumpRange range = OplogDumpFile::RangeAfter(from, summary);
        // Its entries are what a replay applies; the name only helps people.
        if (lastKnown && range.last != last)
            ZULOG_ERROR("Oplog dump [%s] ends at [%s], not where its name says", fileName.c_str(),
                        range.last.ToString().c_str());
        item.SetDumpRange(range);
    }
    // A failed store is passed to ProcessFailedFile before the error is returned, so the failure
    // is recorded even though the task stops.
    if (CZuError err = BackupObject(item)) {
        ZULOG_ERROR("Backing up file [%s] failed with error [%s]", fileName.c_str(), err.AsString().c_str());
        ProcessFailedFile(fileName, err);
        return err.Push(FXLOC);
    }
    return {};
}

} // namespace MongoDbKax
