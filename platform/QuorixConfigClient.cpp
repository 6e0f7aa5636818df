#include "host/QuorixConfigClient.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "host/Files.h"
#include "host/Indexing.h"
#include "host/LogWriter.h"
#include "host/Platform.h"
#include "host/RestoreFiles.h"

namespace {

std::string QuorixRoot() { return FXPath::Join(TWPI_PlatformBase::GetStateRoot(), "quorix"); }
std::string IdsRoot() { return FXPath::Join(QuorixRoot(), "ids"); }

bool IsPlainName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name)
        if (!(isalnum((unsigned char)c) || c == '_' || c == '-' || c == '.')) return false;
    return true;
}

// "/<rs>/~Incremental~/LogFiles/..." (an oplog dump a log backup stored).
bool IsOplogDump(const std::string& path) {
    std::vector<std::string> parts;
    std::stringstream in(path);
    for (std::string p; std::getline(in, p, '/');) parts.push_back(p);
    return parts.size() > 3 && parts[2] == "~Incremental~" && parts[3] == "LogFiles";
}

// Mount points (from /proc/self/mounts) that show the directory `dir`: a
// bind mount's mount point has the device and inode of what it binds.
bool IsMountedSomewhere(const std::string& dir) {
    struct stat target;
    if (stat(dir.c_str(), &target) != 0) return false;
    std::ifstream mounts("/proc/self/mounts");
    std::string line;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string source, point;
        fields >> source >> point;
        // Octal escapes of blanks in mount points.
        std::string decoded;
        for (size_t i = 0; i < point.size(); ++i) {
            if (point[i] == '\\' && i + 3 < point.size()) {
                decoded += char(std::stoi(point.substr(i + 1, 3), nullptr, 8));
                i += 3;
            } else {
                decoded += point[i];
            }
        }
        struct stat st;
        if (decoded != dir && stat(decoded.c_str(), &st) == 0 && st.st_dev == target.st_dev &&
            st.st_ino == target.st_ino)
            return true;
    }
    return false;
}

// Copies every item into `exportDir` under its index path.
CZuError Present(const std::vector<CIndexBrowseItem>& items, const std::string& exportDir, int& count) {
    for (const CIndexBrowseItem& item : items) {
        const std::string destination = FXPath::Join(exportDir, item.path);
        if (!FXPath::IsAncestorOrSame(exportDir, destination))
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidData, "Index path [%s] leaves the share",
                                           item.path.c_str());
        if (CZuError err = CRestoreFiles::RestoreItem(item, destination))
            return err.Push(FXLOC, FXString::Format("Failed to present [%s] in the share", item.path.c_str()).c_str());
        if (!item.isDirectory) ++count;
    }
    return {};
}

// The dumps a request names, each found in the index by job and path and
// given the name of its place in the list.
CZuError ChosenDumps(const App::SetQUORIXSharePropsReq& request, std::vector<CIndexBrowseItem>& dumps) {
    std::map<std::string, std::vector<CIndexBrowseItem>> byFolder;
    size_t position = 0;
    for (const auto& [job, path] : request.dumps) {
        const size_t cut = path.rfind('/');
        if (!IsOplogDump(path) || cut == std::string::npos)
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument, "[%s] is not an oplog dump", path.c_str());
        const std::string folder = path.substr(0, cut);
        auto known = byFolder.find(folder);
        if (known == byFolder.end()) {
            CIndexBrowseRequest browse;
            browse.marlexId = request.marlexId;
            browse.appId = request.appId;
            browse.path = folder;
            known = byFolder.emplace(folder, std::vector<CIndexBrowseItem>()).first;
            if (CZuError err = CIndexBrowseClient::BrowseAfter(browse, 0, known->second)) return err.Push(FXLOC);
        }
        auto it = std::find_if(known->second.begin(), known->second.end(), [&, job = job, path = path](const auto& i) {
            return !i.isDirectory && i.jobId == job && i.path == path;
        });
        if (it == known->second.end())
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::NotFound, "Oplog dump [%s] of job %lld is not in the index",
                                           path.c_str(), (long long)job);
        CIndexBrowseItem item = *it;
        const std::string rs = path.substr(1, path.find('/', 1) - 1);
        item.path = "/" + rs + "/~Incremental~/LogFiles/chain/" + rs + "/" +
                    FXString::Format("%06lu_", (unsigned long)position++) + path.substr(cut + 1);
        dumps.push_back(std::move(item));
    }
    return {};
}

// Files of the snapshot job whose snapshots are gone are taken from a backup
// copy of that job, which holds the same files under the same paths on media.
// A file that neither holds fails the share by name: a staging server on a
// data directory with a file missing would come up on damaged data.
CZuError TakeGoneSnapshotFilesFromCopies(const CIndexBrowseRequest& shardRequest, int64_t snapJob,
                                         std::vector<CIndexBrowseItem>& items) {
    auto gone = [](const CIndexBrowseItem& item) {
        return !item.isDirectory && item.archiveFileType == "SNAP" &&
               (item.sourcePath.empty() || !FXFile::Exists(item.sourcePath));
    };
    bool anyGone = items.empty();
    for (const CIndexBrowseItem& item : items) anyGone = anyGone || gone(item);
    if (!anyGone) return {};

    // The copies: later jobs holding the snapshot job's records, at any time.
    CIndexBrowseRequest copiesRequest = shardRequest;
    copiesRequest.toTime = 0;
    std::vector<std::pair<int64_t, int64_t>> later;
    if (CZuError err = CIndexBrowseClient::JobsAfter(copiesRequest, snapJob, later)) return err.Push(FXLOC);
    std::vector<std::vector<CIndexBrowseItem>> copies;
    for (const auto& entry : later) {
        int64_t origin = 0;
        if (CZuError err = CIndexBrowseClient::OriginJob(copiesRequest, entry.first, origin)) return err.Push(FXLOC);
        if (origin != snapJob) continue;
        CIndexBrowseRequest copyFiles;
        copyFiles.marlexId = shardRequest.marlexId;
        copyFiles.appId = shardRequest.appId;
        copyFiles.jobFilter = entry.first;
        std::vector<CIndexBrowseItem> copyItems;
        if (CZuError err = CIndexBrowseClient::Browse(copyFiles, copyItems)) return err.Push(FXLOC);
        ZULOG_NORMAL("Snapshot job [%lld] has backup copy job [%lld] with [%lu] entries", (long long)snapJob,
                     (long long)entry.first, (unsigned long)copyItems.size());
        copies.push_back(std::move(copyItems));
    }
    // No entry of the snapshot job left at all: the first copy stands for it.
    if (items.empty()) {
        if (!copies.empty()) items = copies.front();
        return {};
    }
    for (CIndexBrowseItem& item : items) {
        if (!gone(item)) continue;
        const CIndexBrowseItem* found = nullptr;
        for (const auto& copy : copies) {
            for (const CIndexBrowseItem& c : copy)
                if (c.path == item.path && !c.isDirectory) {
                    found = &c;
                    break;
                }
            if (found) break;
        }
        if (!found)
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::NotFound,
                                           "The snapshot of [%s] (job [%lld]) is gone and no backup copy holds it",
                                           item.path.c_str(), (long long)snapJob);
        item = *found;
    }
    return {};
}

} // namespace

namespace App {

std::string SetQUORIXSharePropsReq::Serialize() const {
    std::string clients;
    for (const std::string& c : shareInfo.nfsClients) clients += "<nfsClient name=\"" + c + "\"/>";
    return FXString::Format(
        "<SetQUORIXSharePropsReq requestType=\"%d\" marlexId=\"%u\" appId=\"%u\"><timeRange fromTime=\"%lld\" "
        "toTime=\"%lld\"/><shareInfo shareName=\"%s\" ferrantClientId=\"%llu\" ferrantClientName=\"%s\" "
        "backupSetId=\"%llu\" subclientId=\"%llu\">%s</shareInfo></SetQUORIXSharePropsReq>",
        requestType, marlexId, appId, (long long)fromTime, (long long)toTime, shareInfo.shareName.c_str(),
        (unsigned long long)shareInfo.ferrantClientId, shareInfo.ferrantClientName.c_str(),
        (unsigned long long)shareInfo.backupSetId, (unsigned long long)shareInfo.subclientId, clients.c_str());
}

} // namespace App

namespace Quorix {

QuorixConfigClient::QuorixConfigClient(const std::string& hostName, int64_t jobId, void*, int)
    : m_hostName(hostName), m_jobId(jobId) {}

std::string QuorixConfigClient::ExportRoot() { return FXPath::Join(QuorixRoot(), "exports"); }

CZuError QuorixConfigClient::StartQuorixServer() {
    if (m_hostName.empty())
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument, "No data mover host for the share server");
    if (CZuError err = CZuDirectory::Create(ExportRoot(), 0700)) return err.Push(FXLOC);
    if (CZuError err = CZuDirectory::Create(IdsRoot(), 0700)) return err.Push(FXLOC);
    m_started = true;
    return {};
}

CZuError QuorixConfigClient::CreateQuorixNetworkShare(const App::SetQUORIXSharePropsReq& request,
                                                      App::SetQUORIXSharePropsResp& reply) {
    reply = App::SetQUORIXSharePropsResp();
    if (!m_started)
        if (CZuError err = StartQuorixServer()) return err.Push(FXLOC);
    const std::string& name = request.shareInfo.shareName;
    if (!IsPlainName(name))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument, "Invalid share name [%s]", name.c_str());

    // Which snapshot backup: the latest one with replica set records at or
    // before the window's end. A backup copy holds its snapshot job's records
    // too (carried forward), so the latest such job may be a copy: the backup
    // is then the snapshot job the copy was made of, whose log backups
    // (also those between the snapshot and its copy) lead to the chosen time.
    CIndexBrowseRequest shardRequest;
    shardRequest.marlexId = request.marlexId;
    shardRequest.appId = request.appId;
    shardRequest.viewName = "SHARDView";
    shardRequest.toTime = request.toTime;
    shardRequest.jobFilter = request.snapshotJobId;
    std::vector<CIndexBrowseItem> shards;
    if (CZuError err = CIndexBrowseClient::Browse(shardRequest, shards)) return err.Push(FXLOC);
    if (shards.empty())
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::NotFound,
                                       "No snapshot backup of application [%u:%u] at or before [%lld]",
                                       request.marlexId, request.appId, (long long)request.toTime);
    int64_t snapJob = shards.front().jobId;
    if (CZuError err = CIndexBrowseClient::OriginJob(shardRequest, shards.front().jobId, snapJob))
        return err.Push(FXLOC);

    CIndexBrowseRequest files;
    files.marlexId = request.marlexId;
    files.appId = request.appId;
    files.jobFilter = snapJob;
    std::vector<CIndexBrowseItem> snapItems;
    if (CZuError err = CIndexBrowseClient::Browse(files, snapItems)) return err.Push(FXLOC);
    if (CZuError err = TakeGoneSnapshotFilesFromCopies(shardRequest, snapJob, snapItems)) return err.Push(FXLOC);

    // Oplog dumps of the log backups after the snapshot backup, up to the
    // first one that ends at or after the window's end: that one holds the
    // operations just before it. Other jobs in between (a backup copy) hold
    // no dumps and say nothing about how far the oplog reaches.
    std::vector<CIndexBrowseItem> later, dumps;
    if (request.chosenDumps) {
        if (CZuError err = ChosenDumps(request, dumps)) return err.Push(FXLOC);
    } else if (CZuError err = CIndexBrowseClient::BrowseAfter(files, snapJob, later)) {
        return err.Push(FXLOC);
    }
    std::set<int64_t> logJobs;
    for (const CIndexBrowseItem& item : later)
        if (IsOplogDump(item.path)) logJobs.insert(item.jobId);
    std::vector<std::pair<int64_t, int64_t>> jobs;
    if (CZuError err = CIndexBrowseClient::JobsAfter(files, snapJob, jobs)) return err.Push(FXLOC);
    int64_t lastJob = 0;
    for (const auto& [job, lastTime] : jobs) {
        if (request.chosenDumps) break;
        if (!logJobs.count(job)) continue;
        lastJob = job;
        if (request.toTime != 0 && lastTime >= request.toTime) break;
    }
    for (CIndexBrowseItem& item : later)
        if (item.jobId <= lastJob && IsOplogDump(item.path)) dumps.push_back(std::move(item));

    // A new id: the first free number, claimed by creating its record.
    uint32_t id = 0;
    for (uint32_t n = 1; n < 1000000 && id == 0; ++n) {
        const std::string record = FXPath::Join(IdsRoot(), std::to_string(n));
        int fd = open(record.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return FXErrorUtil::ErrorErrNo(FXLOC, errno, "Failed to record share [%s]", name.c_str());
        }
        close(fd);
        if (CZuError err = FXFile::WriteAll(record, name)) return err.Push(FXLOC);
        id = n;
    }
    const std::string exportDir = FXPath::Join(ExportRoot(), name);
    auto undo = [&]() {
        CZuDirectory::RemoveTree(exportDir);
        FXFile::Delete(FXPath::Join(IdsRoot(), std::to_string(id)));
    };
    if (FXFile::Exists(exportDir)) {
        FXFile::Delete(FXPath::Join(IdsRoot(), std::to_string(id)));
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument, "Share [%s] exists already", name.c_str());
    }
    if (CZuError err = CZuDirectory::Create(exportDir, 0700)) {
        undo();
        return err.Push(FXLOC);
    }
    int count = 0;
    CZuError err = Present(snapItems, exportDir, count);
    if (!err) err = Present(dumps, exportDir, count);
    if (err) {
        undo();
        return err.Push(FXLOC, FXString::Format("Failed to create share [%s]", name.c_str()).c_str());
    }
    reply.shareId = id;
    reply.exportPath = exportDir;
    reply.snapshotJobId = snapJob;
    reply.filesPresented = count;
    ZULOG_NORMAL("Share [%s] id [%u] presents [%d] files of job [%lld] and [%lu] oplog dumps", name.c_str(), id, count,
                 (long long)snapJob, (unsigned long)dumps.size());
    return {};
}

CZuError QuorixConfigClient::DeleteQuorixNetworkShare(uint32_t shareId) {
    const std::string record = FXPath::Join(IdsRoot(), std::to_string(shareId));
    std::string name;
    if (shareId == 0 || FXFile::ReadAll(record, name) || !IsPlainName(name))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::NotFound, "No share with id [%u]", shareId);
    const std::string exportDir = FXPath::Join(ExportRoot(), name);
    if (IsMountedSomewhere(exportDir))
        return FXErrorUtil::ErrorWin32(FXLOC, 16, "Share [%s] is still mounted", name.c_str());
    if (FXFile::Exists(exportDir))
        if (CZuError err = CZuDirectory::RemoveTree(exportDir)) return err.Push(FXLOC);
    if (CZuError err = FXFile::Delete(record)) return err.Push(FXLOC);
    return {};
}

} // namespace Quorix
