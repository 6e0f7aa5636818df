// MongoDbSnapBackup: initialisation and the volumes to snapshot.
#include "snapbackup/MongoDbSnapBackup.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "host/Files.h"
#include "host/LogWriter.h"
#include "host/PlatformInfo.h"
#include "host/Subclient.h"
#include "snapbackup/SnapNodeEventIds.h"

namespace MongoDbKax {

// Initialize prepares the platform base, the MongoDB utility, the subclient check and two agent
// settings, and it fills m_records and m_locks. FindDataPaths then turns each record's secondary
// data path into the directories that must be snapshotted. GetMountPaths supplies those
// directories, and FindDataPaths keeps them per replica set in m_mountPathMap and registers each
// one with the platform. Initialize has to run before FindDataPaths, because FindDataPaths walks
// the records Initialize stored. Every step first checks the platform's quit flag through
// QuitRequested, which logs the exit.
MongoDbSnapBackup::MongoDbSnapBackup() = default;
MongoDbSnapBackup::~MongoDbSnapBackup() = default;

int MongoDbSnapBackup::Initialize(const std::vector<std::string>& dataPaths,
                                  const std::vector<MongoRepSetInfo_t>& records, int argc, const char* const* argv,
                                  std::shared_ptr<TWJobClient> backupJobClient,
                                  std::shared_ptr<TWJobControlClient> jobControlClient, const MongoDbUtil& util) {
    // The base is set up first. Its failure returns -1 without raising the pending cause, unlike
    // the failures below.
    if (DBSnapBackup::Initialize(argc, argv, backupJobClient, jobControlClient) != 0) {
        ZULOG_ERROR("DBSnapBackup::Initialize() failed");
        return -1;
    }
    ZULOG_NORMAL("instanceId = [%lu] dbUser=[%s]", (unsigned long)util.GetInstanceId(), util.GetDbUser().c_str());
    // The utility reads the same argc/argv that the base was given.
    auto args = std::make_shared<CProgramArguments>(argc, argv);
    m_util = util;
    if (m_util.Initialize(args) != 0) {
        ZULOG_ERROR("Failed to initialize MongoDB util object");
        RaisePendingCause(SnapNodeEventIds::kSnapInitFailed);
        return -1;
    }
    TWSubclient subclient;
    if (CZuError err = TWSubclient::Get(GetMarlexId(), GetAppId(), subclient)) {
        ZULOG_ERROR("getSubclient failed [%d - %s]", int(err.GetErrorCode()), err.AsString().c_str());
        RaisePendingCause(SnapNodeEventIds::kSnapInitFailed);
        return -1;
    }
    ZULOG_NORMAL(subclient.blockLevel ? "BlockLevel has been setup" : "BlockLevel has not been setup.");

    m_dataPaths = dataPaths;
    for (const std::string& path : m_dataPaths) ZULOG_NORMAL("Data Path = [%s]", path.c_str());
    m_records = records;
    // There is one lock state per record, all unlocked. It is indexed in step with m_records.
    m_locks.assign(m_records.size(), LockState());

    // The default is set before the read, so it holds whenever the setting does not change it.
    m_skipQuiesce = false;
    TWPlatformInfo::getBoolean(TWSettingSections::Agent, "bSkipMongoDBQuiesce", m_skipQuiesce);
    if (m_skipQuiesce)
        ZULOG_NORMAL("Additional setting [%s] is set to skip Quiesce/UnQuiesce during snap", "bSkipMongoDBQuiesce");
    // True postpones the file listing until after the snapshot (PrepareIndex). False lists the
    // live files in CreateSnapEntityList.
    m_enumerateFromSnapshot = true;
    TWPlatformInfo::getBoolean(TWSettingSections::Agent, "bMongoDbEnumerateFilesFromSnapshot", m_enumerateFromSnapshot);
    if (m_enumerateFromSnapshot) ZULOG_NORMAL("Files will be enumerated from snapshot");
    return 0;
}

bool MongoDbSnapBackup::QuitRequested() {
    if (!IsQuitRequested()) return false;
    ZULOG_ERROR("Quit Flag set. Exiting...");
    return true;
}

// Example: replica set "rs0" and path "/data/db/a.wt" give "/rs0/data/db/a.wt".
void MongoDbSnapBackup::GetSnapIndexPath(const std::string& replicaSetName, const std::string& path, std::string& out) {
    out = "/" + replicaSetName + path;
}

// This appends to `paths` and never clears it. The first entry is always the data path itself, or
// its resolved target when it is a link.
int MongoDbSnapBackup::GetMountPaths(const std::string& dataPath, std::vector<RepSetMountPathInfo>& paths) {
    char resolved[PATH_MAX];
    if (FXFile::IsSymlink(dataPath)) {
        // realpath resolves the whole chain of links into the PATH_MAX buffer. A failure here is
        // fatal for the data path.
        if (!::realpath(dataPath.c_str(), resolved)) {
            ZULOG_ERROR("Failed to find physical path for link [%s]", dataPath.c_str());
            return -1;
        }
        ZULOG_NORMAL("Found dbPath symbolic link [%s] --- > [%s]", dataPath.c_str(), resolved);
        if (!FXFile::IsDirectory(resolved)) {
            ZULOG_ERROR("The data path [%s] leads to [%s], which is not a directory", dataPath.c_str(), resolved);
            return -1;
        }
        // A link is stored as (target, link). A plain directory is stored with an empty link path.
        paths.push_back({resolved, dataPath});
        ZULOG_NORMAL("Add dbPath physical path [%s] to mount paths list", resolved);
    } else {
        paths.push_back({dataPath, ""});
        ZULOG_NORMAL("Add dbPath [%s] to mount paths list", dataPath.c_str());
    }

    // Per-database or journal directories placed on other volumes are links here.
    std::vector<std::string> names;
    // Only the direct entries of the data path are examined. Links nested deeper are not followed
    // here.
    if (CZuError err = CZuDirectory::List(dataPath, names)) {
        ZULOG_ERROR("CZuDirectory::GetEntry failed with error [%d:%s] .\n", int(err.GetErrorCode()),
                    err.AsString().c_str());
        return -1;
    }
    for (const std::string& name : names) {
        const std::string entry = FXPath::Join(dataPath, name);
        if (!FXFile::IsSymlink(entry)) continue;
        // An unresolvable link inside the data path is logged and skipped. It does not fail the
        // call.
        if (!::realpath(entry.c_str(), resolved)) {
            ZULOG_ERROR("Failed to find physical path for link [%s]", entry.c_str());
            continue;
        }
        ZULOG_NORMAL("Found symbolic link [%s] --- > [%s]", entry.c_str(), resolved);
        paths.push_back({resolved, entry});
        ZULOG_NORMAL("Add [%s] to mount paths list", resolved);
    }
    return 0;
}

// When two records share a replica set name, the later one's paths replace the earlier ones. Any
// failure returns -1 and leaves the map partly filled.
int MongoDbSnapBackup::FindDataPaths() {
    if (QuitRequested()) return -1;
    m_mountPathMap.clear();
    for (const MongoRepSetInfo_t& record : m_records) {
        ZULOG_NORMAL("Found dbPath=[%s] for ReplicaSet [%s]", record.secondaryDataPath.c_str(),
                     record.replicaSetName.c_str());
        std::vector<RepSetMountPathInfo> paths;
        if (GetMountPaths(record.secondaryDataPath, paths) != 0) return -1;
        m_mountPathMap[record.replicaSetName] = std::move(paths);
    }
    for (const auto& [replicaSetName, paths] : m_mountPathMap)
        for (const RepSetMountPathInfo& path : paths)
            if (AddMountPath(path.physicalPath))
                ZULOG_NORMAL("Add mount path [%s] for ReplicaSet [%s]", path.physicalPath.c_str(),
                             replicaSetName.c_str());
    // This is empty, for example, when there are no records or the platform accepted none of the
    // paths.
    if (GetMountPathList().empty()) {
        ZULOG_ERROR("Failed to populate database mount paths list");
        return -1;
    }
    return 0;
}

// No database list is needed; this step only honours the quit flag.
int MongoDbSnapBackup::FetchDBList() { return QuitRequested() ? -1 : 0; }

} // namespace MongoDbKax
