/*
 * Runs on each node once its init message is in: if the coordinator's init message carries
 * "doCleanupDumps" as "1", it removes the dumps this job stored and their lines in the "LogFiles"
 * lists, then always clears the collect files and the replica-set map. A dump only counts as
 * stored when the job's index has an entry at its path with the same size, and that entry records
 * the range the file name gives. List files are read and rewritten while the staging lock on the
 * "osc" directory is held. Kept lines are written back exactly as read.
 */
#include "cleanup/MongoDbPostOpCleanupController.h"

#include <map>

#include "host/CollectFiles.h"
#include "host/Files.h"
#include "host/Indexing.h"
#include "host/LogWriter.h"
#include "host/Platform.h"
#include "logbackup/BackupMongoItem.h"
#include "logbackup/OplogStagingLock.h"
#include "logbackup/OplogStoreFile.h"
#include "logbackup/OplogStoreFormat.h"

namespace MongoDbKax {
namespace {

// Splits text into lines that each keep their trailing '\n', so joining them again gives the text
// back byte for byte; "a\nb" gives "a\n" and "b", and empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start + 1));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// Whether the job's index holds the listed dump as stored: an entry at its
// path, of its size, recording the range its name gives.
bool WasStored(const CollectItem& listed, const std::string& replicaSet,
               const std::map<std::string, const CIndexBrowseItem*>& stored) {
    // The index key is built from the replica set and the listed name, so a dump listed under
    // another replica set cannot match an entry.
    const auto found = stored.find(OplogStoreFormat::DumpIndexPath(replicaSet, listed.name));
    if (found == stored.end() || found->second->size != listed.size) return false;
    OplogPoint from, last;
    bool lastKnown = false;
    // A name that does not parse has no range to compare, so the dump is kept.
    if (!OplogStoreFormat::ParseDumpFileName(FXPath::LastComponent(listed.name), replicaSet, from, last, lastKnown))
        return false;
    OplogDumpRange range;
    int64_t baseJobId = 0;
    OBJECTOPSAPI::MongoDumpRecordOfEntry(found->second->metadataXml, range, baseJobId);
    // The end of the range is compared only when the file name gives one; a name without an end
    // matches on its start alone.
    if (!range.known || range.from != from || (lastKnown && range.last != last)) {
        ZULOG_NORMAL("Keeping dump [%s]: its index entry records another range", listed.name.c_str());
        return false;
    }
    return true;
}

} // namespace

MongoDbPostOpCleanupController::MongoDbPostOpCleanupController() = default;
MongoDbPostOpCleanupController::~MongoDbPostOpCleanupController() = default;

DistributedKax::CClientConfig* MongoDbPostOpCleanupController::getClientConfigObject() { return m_config.get(); }

CZuError MongoDbPostOpCleanupController::processNodeInit(const CNMessageBase& message) {
    if (CZuError err = CController::processNodeInit(message)) return err.Push(FXLOC);
    m_doCleanupDumps = message.GetString("doCleanupDumps") == "1";
    ZULOG_NORMAL("Got doCleanupDumps as [%d]", m_doCleanupDumps ? 1 : 0);
    return {};
}

// `removed` is reset first, so a caller reading it after an error sees only the lines dropped
// before the failure.
CZuError MongoDbPostOpCleanupController::CleanupStoredDumps(const std::string& appResultsDir, int64_t jobId,
                                                            int& removed) {
    removed = 0;
    // What the job stored is what its index says, never what it was asked
    // to store: a task marked done by mistake leaves no entry behind.
    CIndexBrowseRequest request;
    request.jobFilter = jobId;
    std::vector<CIndexBrowseItem> items;
    // With no positive job id the index is not asked, `stored` stays empty and every line is kept.
    if (jobId > 0)
        if (CZuError err = CIndexBrowseClient::Browse(request, items)) return err.Push(FXLOC);
    // The pointers refer into `items`, which is not changed after this point, so they stay valid
    // for the whole call.
    std::map<std::string, const CIndexBrowseItem*> stored;
    for (const CIndexBrowseItem& item : items)
        if (!item.isDirectory) stored[item.path] = &item;

    const std::string osc = FXPath::Join(appResultsDir, "osc");
    OplogStagingLock lock(osc);
    // Nothing is read or deleted unless the staging lock was taken.
    if (lock.Status()) return CZuError(lock.Status()).Push(FXLOC);
    std::vector<std::string> lists;
    if (CZuError err = CZuDirectory::List(osc, lists))
        return err.Push(FXLOC, "Failed to open directory [%s]", osc.c_str());
    for (const std::string& name : lists) {
        if (!OplogStoreFormat::IsLogFilesName(name)) continue;
        const std::string path = FXPath::Join(osc, name);
        const std::string replicaSet = OplogStoreFormat::ReplicaSetOfLogFiles(path);
        std::string text;
        if (CZuError err = FXFile::ReadAll(path, text)) return err.Push(FXLOC);
        std::string kept;
        // A line is kept if the list has no replica set, the line does not decode, or the index
        // does not show the dump as stored.
        for (const std::string& line : Lines(text)) {
            CollectItem item;
            if (replicaSet.empty() || !CollectFileNames::DecodeLine(line, item) ||
                !WasStored(item, replicaSet, stored)) {
                kept += line;
                continue;
            }
            uint64_t size = 0;
            // A dump whose size cannot be read is treated as already gone: its line is dropped and
            // still counted.
            if (FXFile::Size(item.name, size)) {
                ZULOG(2, "The stored dump [%s] is gone already", item.name.c_str());
            } else if (int64_t(size) != item.size) {
                // Not the bytes that were stored.
                kept += line;
                continue;
            } else if (CZuError err = FXFile::Delete(item.name)) {
                ZULOG_ERROR("Failed to cleanup the dump file [%s]: %s", item.name.c_str(), err.AsString().c_str());
                kept += line;
                continue;
            } else {
                ZULOG(2, "Deleted the stored dump [%s]", item.name.c_str());
            }
            // Counts dropped lines, so a dump that was already gone is counted the same as one
            // deleted here.
            ++removed;
        }
        // A list with nothing left is deleted, and that includes a list that was empty to begin
        // with; a list with no change is not rewritten.
        if (kept.empty()) {
            if (CZuError err = FXFile::Delete(path)) return err.Push(FXLOC);
        } else if (kept != text) {
            if (CZuError err = OplogStoreFile::Replace(path, kept)) return err.Push(FXLOC);
        }
    }
    return {};
}

// Deleting the collect files can fail without stopping the call: the failure is logged and the map
// is still deleted.
void MongoDbPostOpCleanupController::CleanupCollectFiles(const std::string& appResultsDir) {
    if (CZuDirectory::DeleteByPattern(appResultsDir, "Collect*"))
        ZULOG_ERROR("Failed to cleanup collect files [%s*] under [%s]", "Collect", appResultsDir.c_str());
    const std::string map = FXPath::Join(appResultsDir, OplogStoreFormat::kRepsetMapFile);
    FXFile::Delete(map);
    ZULOG_NORMAL("Deleted collect file map [%s]", map.c_str());
}

CZuError MongoDbPostOpCleanupController::OnControllerStarted() {
    if (CZuError err = CController::OnControllerStarted()) return err.Push(FXLOC);
    // Makes a config object when none exists, so the parsing and the path building below always
    // have one.
    if (!m_config) m_config = std::make_shared<DistributedKax::CClientConfig>();
    if (CProgramArgumentsPtr args = GetProgramArguments())
        if (CZuError err = m_config->parseArguments(*args)) return err.Push(FXLOC);
    std::string results;
    if (CZuError err = TWPI_CommClient::GetJobResultsDirectory(TWPI_Focus::getFocusClientName(), results))
        return err.Push(FXLOC);
    // Builds results/marlexId/applicationId; for example "/r", 7 and 12 give "/r/7/12".
    const std::string dir = FXPath::Join(FXPath::Join(results, FXString::Format("%u", m_config->marlexId)),
                                         FXString::Format("%u", m_config->applicationId));
    if (m_doCleanupDumps) {
        int removed = 0;
        // A cleanup error is only logged, so the collect files are still removed and the phase is
        // still marked done.
        if (CZuError err = CleanupStoredDumps(dir, m_config->jobId, removed))
            ZULOG_ERROR("Failed to cleanup dump files. Error: [%s]", err.AsString().c_str());
        else
            ZULOG_NORMAL("Removed %d stored oplog dumps", removed);
    }
    CleanupCollectFiles(dir);
    // isControllerDone reports this flag, so the phase ends once all the work above has been
    // tried.
    m_controllerDone = true;
    return {};
}

} // namespace MongoDbKax
