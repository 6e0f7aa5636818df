/*
 * Runs this node's share of a full restore. OnControllerStarted and processNodeInit record the
 * phase flag and the staging root before any task arrives. OnTask parses a task, empties a
 * per-node staging directory in the log phase, and hands the items to RestoreItems. RestoreItems
 * picks each item's destination paths (the staging path in the log phase, or the map file's
 * destinations or the plan's own path in the data phase) and restores the item to each. Item
 * failures are gathered rather than stopping the run, and the task is reported failed with the
 * combined error text.
 */
#include "restore/MongoDbRestoreController.h"

#include <algorithm>
#include <string>
#include <vector>

#include "host/Files.h"
#include "host/LogWriter.h"
#include "host/Platform.h"
#include "host/PlatformInfo.h"
#include "host/RestoreFiles.h"
#include "recovery/MongoDbConfFileContents.h"
#include "restore/MongoDbRestorePlan.h"

namespace MongoDbKax {

using namespace DistributedKax;

namespace {

// Every place the map sends `path` to. A client that receives several members
// of one set has a line per member, all with the same source (the backed-up
// member's directory), and each member needs its own copy of the files.
std::vector<std::string> MappedDestinations(const CRestoreMapFile& map, const std::string& path) {
    // Map yields one destination; here it only tells whether any line covers the path at all, and
    // an uncovered path gives no destination.
    std::string first;
    if (!map.Map(path, first)) return {};
    const std::string normal = FXPath::Normalize(path);
    // Of the lines whose source contains the path, the longest source is the most specific and is
    // the only one used.
    const std::string* source = nullptr;
    for (const auto& line : map.Lines())
        if (FXPath::IsAncestorOrSame(line.first, normal) && (!source || line.first.size() > source->size()))
            source = &line.first;
    std::vector<std::string> all;
    // Every line with exactly that source gives one destination, so a client holding several
    // members of one set writes a copy for each.
    for (const auto& line : map.Lines()) {
        if (line.first != *source) continue;
        // Example: source /data/db, path /data/db/a.wt and lines to /m1 and /m2 give /m1/a.wt and
        // /m2/a.wt. A root source joins the whole path instead of cutting its prefix.
        const std::string to = *source == "/" ? FXPath::Join(line.second, normal)
                                              : FXPath::Join(line.second, normal.substr(source->size()));
        // Identical destinations are dropped, so two equal lines write the file only once.
        if (std::find(all.begin(), all.end(), to) == all.end()) all.push_back(to);
    }
    return all;
}

} // namespace

CZuError MongoDbRestoreController::OnControllerStarted() {
    CProgramArgumentsPtr args = GetProgramArguments();
    // The -log flag the coordinator adds for log-phase nodes sets this; a task can also turn the
    // log phase on by itself.
    m_logPhase = args && args->IsFlagPresent("log");
    ZULOG_NORMAL("%s Restore", m_logPhase ? "Log" : "Data");
    return {};
}

CZuError MongoDbRestoreController::processNodeInit(const CNMessageBase& nodeInit) {
    if (CZuError err = CController::processNodeInit(nodeInit)) return err.Push(FXLOC);
    std::string value;
    // The coordinator sends this pair in its node-init message; if the pair is missing,
    // m_stagingPath keeps its previous value.
    if (FindValue(GetNodeInitValues(), "sMongoDbLogRestoreStagingPath", value)) {
        m_stagingPath = value;
        ZULOG_NORMAL("Received stagingPathForLogRestore as [%s]", value.c_str());
    }
    return {};
}

CZuError MongoDbRestoreController::RestoreItems(const MongoDbRestoreTask_t& task, size_t& restored, size_t& skipped) {
    restored = skipped = 0;
    CRestoreMapFile map;
    // The map file is loaded only for a data-phase task that asks for one. If it cannot be loaded,
    // the run ends before any item is restored.
    if (!task.logPhase && task.useMapFile)
        if (CZuError err = CRestoreMapFile::Load(task.mapFilePath, map)) return err.Push(FXLOC);
    std::vector<std::string> failed;
    CZuError first;
    for (const CIndexBrowseItem& item : task.items) {
        ZULOG(6, "Item to restore: [%s]", item.path.c_str());
        std::vector<std::string> paths;
        if (task.logPhase) {
            std::string path;
            // An item whose staging path cannot be derived aborts the whole run at once, unlike a
            // failed restore below, which only marks the item.
            if (CZuError err = MongoDbRestorePlan::LogPhaseRestorePath(task.stagingPath, item.path, path))
                return err.Push(FXLOC);
            paths.push_back(path);
        } else {
            const std::string path = MongoDbRestorePlan::DataPhaseRestorePath(item.path);
            if (task.useMapFile) {
                paths = MappedDestinations(map, path);
                // Files no line covers are not restored: the plan names every
                // place this node may write to.
                if (paths.empty()) {
                    ZULOG(3, "Skipping unmapped file [%s]", path.c_str());
                    ++skipped;
                    continue;
                }
            } else {
                paths.push_back(path);
            }
        }
        // Each destination is tried even after one fails; the item counts as restored only when
        // every copy succeeded.
        bool ok = true;
        for (const std::string& path : paths) {
            ZULOG(6, "Restoring the file = [%s]", path.c_str());
            if (CZuError err = CRestoreFiles::RestoreItem(item, path)) {
                ZULOG_ERROR("Restore of file=[%s] afile id [%d] offset [%lld] failed: %s", item.path.c_str(),
                            int(item.archiveFileId), 0LL, err.AsString().c_str());
                // Only the first error is kept, and its message closes the summary error.
                if (!first) first = err;
                ok = false;
            }
        }
        if (!ok) {
            failed.push_back(item.path);
            continue;
        }
        ++restored;
    }
    ZULOG_NORMAL("Restored [%lu] items, skipped [%lu] unmapped, failed [%lu]", (unsigned long)restored,
                 (unsigned long)skipped, (unsigned long)failed.size());
    if (!failed.empty()) {
        std::string names;
        // At most five names are listed. Example: 7 failures give five names, then ", ...", with 7
        // as the count.
        for (size_t i = 0; i < failed.size() && i < 5; ++i) names += (i ? ", " : "") + failed[i];
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::RemoteFailure, "Restore of %lu item(s) failed: %s%s (first: %s)",
                                       (unsigned long)failed.size(), names.c_str(), failed.size() > 5 ? ", ..." : "",
                                       first.GetMessage().c_str());
    }
    return {};
}

CZuError MongoDbRestoreController::OnTask(int, const CTaskInfo& info, CTaskCompleteMessage& result) {
    result.taskId = info.taskId;
    MongoDbRestoreTask_t task;
    if (CZuError err = MongoDbRestoreTask_t::FromXml(info.payload, task)) return err.Push(FXLOC);
    // Either the task's own flag or the controller's -log flag puts this task in the log phase.
    task.logPhase = task.logPhase || m_logPhase;
    if (task.logPhase) {
        const DistributedKax::CClientConfig* config = getClientConfigObject();
        // The staging directory is derived from the staging root plus this client's name, marlex
        // id and job id.
        if (CZuError err = MongoDbRestorePlan::NodeStagingDirectory(m_stagingPath, config->clientName, config->marlexId,
                                                                    config->jobId, task.stagingPath))
            return err.Push(FXLOC);
        // What an earlier attempt left must never be replayed as this one's.
        if (FXFile::Exists(task.stagingPath))
            if (CZuError err = DeleteContentsOfDir(task.stagingPath, false)) return err.Push(FXLOC);
        ZULOG_NORMAL("MongoDb Log Restore Path: [%s]", task.stagingPath.c_str());
    }
    size_t restored = 0, skipped = 0;
    // Item failures arrive as one error; the task is reported Failed with its text, and the error
    // is returned as well.
    if (CZuError err = RestoreItems(task, restored, skipped)) {
        result.status = TaskStatus::Failed;
        result.text = err.GetMessage();
        return err.Push(FXLOC);
    }
    result.status = TaskStatus::Completed;
    // Only the restored count goes back to the coordinator; skipped items appear in the log alone.
    result.pairs.emplace_back("RestoredItems", std::to_string(restored));
    return {};
}

} // namespace MongoDbKax
