#include "cleanup/MongoDbPostOpCleanupController.h"

#include <map>
#include <set>

#include "host/CollectFiles.h"
#include "host/Files.h"
#include "host/LogWriter.h"
#include "host/Platform.h"
#include "logbackup/OplogStagingLock.h"
#include "logbackup/OplogStoreFile.h"
#include "logbackup/OplogStoreFormat.h"

namespace MongoDbKax {
namespace {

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

CZuError MongoDbPostOpCleanupController::CleanupStoredDumps(const std::string& appResultsDir, int& removed) {
    removed = 0;
    // What the log backup stored: the lines of its numbered collect files.
    std::vector<std::string> names;
    if (CZuError err = CZuDirectory::List(appResultsDir, names, "Collect*.twf")) return err.Push(FXLOC);
    std::set<std::string> stored;
    for (const std::string& name : names) {
        CFlatCollectFile file;
        if (CZuError err = file.Open(FXPath::Join(appResultsDir, name), "r")) return err.Push(FXLOC);
        for (;;) {
            CollectItem item;
            bool end = false;
            if (CZuError err = file.ReadNext(item, end)) return err.Push(FXLOC);
            if (end) break;
            stored.insert(OplogStoreFormat::CollectLine(item.name, item.size));
        }
    }
    const std::string osc = FXPath::Join(appResultsDir, "osc");
    OplogStagingLock lock(osc);
    if (lock.Status()) return CZuError(lock.Status()).Push(FXLOC);
    std::vector<std::string> lists;
    if (CZuError err = CZuDirectory::List(osc, lists))
        return err.Push(FXLOC, "Failed to open directory [%s]", osc.c_str());
    for (const std::string& name : lists) {
        if (!OplogStoreFormat::IsLogFilesName(name)) continue;
        const std::string path = FXPath::Join(osc, name);
        std::string text;
        if (CZuError err = FXFile::ReadAll(path, text)) return err.Push(FXLOC);
        std::string kept;
        for (const std::string& line : Lines(text)) {
            const std::string dump = OplogStoreFormat::CollectLinePath(line);
            CollectItem item;
            // Only a line the backup stored, for a dump that is still the
            // size it was stored at: a dump made again since holds more.
            bool remove = stored.count(line) && CollectFileNames::DecodeLine(line, item);
            uint64_t size = 0;
            if (remove && !FXFile::Size(dump, size) && int64_t(size) != item.size) remove = false;
            if (!remove) {
                kept += line;
                continue;
            }
            ZULOG(2, "Deleting the stored dump [%s]", dump.c_str());
            if (CZuError err = FXFile::Delete(dump)) {
                ZULOG_ERROR("Failed to cleanup the dump file [%s]: %s", dump.c_str(), err.AsString().c_str());
                kept += line;
                continue;
            }
            ++removed;
        }
        if (kept.empty()) {
            if (CZuError err = FXFile::Delete(path)) return err.Push(FXLOC);
        } else if (kept != text) {
            if (CZuError err = OplogStoreFile::Replace(path, kept)) return err.Push(FXLOC);
        }
    }
    return {};
}

void MongoDbPostOpCleanupController::CleanupCollectFiles(const std::string& appResultsDir) {
    if (CZuDirectory::DeleteByPattern(appResultsDir, "Collect*"))
        ZULOG_ERROR("Failed to cleanup collect files [%s*] under [%s]", "Collect", appResultsDir.c_str());
    const std::string map = FXPath::Join(appResultsDir, OplogStoreFormat::kRepsetMapFile);
    FXFile::Delete(map);
    ZULOG_NORMAL("Deleted collect file map [%s]", map.c_str());
}

CZuError MongoDbPostOpCleanupController::OnControllerStarted() {
    if (CZuError err = CController::OnControllerStarted()) return err.Push(FXLOC);
    if (!m_config) m_config = std::make_shared<DistributedKax::CClientConfig>();
    if (CProgramArgumentsPtr args = GetProgramArguments())
        if (CZuError err = m_config->parseArguments(*args)) return err.Push(FXLOC);
    std::string results;
    if (CZuError err = TWPI_CommClient::GetJobResultsDirectory(TWPI_Focus::getFocusClientName(), results))
        return err.Push(FXLOC);
    const std::string dir = FXPath::Join(FXPath::Join(results, FXString::Format("%u", m_config->marlexId)),
                                         FXString::Format("%u", m_config->applicationId));
    if (m_doCleanupDumps) {
        int removed = 0;
        if (CZuError err = CleanupStoredDumps(dir, removed))
            ZULOG_ERROR("Failed to cleanup dump files. Error: [%s]", err.AsString().c_str());
        else
            ZULOG_NORMAL("Removed %d stored oplog dumps", removed);
    }
    CleanupCollectFiles(dir);
    m_controllerDone = true;
    return {};
}

} // namespace MongoDbKax
