// MongoDbSnapBackup: the data files for the index, listed from the live data
// paths or (by default) from the mounted snapshots.
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>

#include "host/Files.h"
#include "host/LogWriter.h"
#include "snapbackup/MongoDbSnapBackup.h"

namespace MongoDbKax {
namespace {

// The test compares the last tail.size() characters, so it matches any suffix, not only a whole
// file name. Both "a/mongod.lock" and "a/xmongod.lock" match "mongod.lock".
bool EndsWith(const std::string& text, const std::string& tail, bool ignoreCase) {
    if (text.size() < tail.size()) return false;
    const char* start = text.c_str() + text.size() - tail.size();
    return ignoreCase ? strcasecmp(start, tail.c_str()) == 0 : tail == start;
}

// Example: "/data" gives "/data/", "/data/" is unchanged, and "" gives "/".
std::string WithSlash(const std::string& path) { return !path.empty() && path.back() == '/' ? path : path + "/"; }

// Slashes are counted after one trailing slash is ensured. "/data/db" and "/data/db/" both give 3,
// and "/" gives 1.
size_t Depth(const std::string& path) {
    const std::string p = WithSlash(path);
    return size_t(std::count(p.begin(), p.end(), '/'));
}

} // namespace

// mongod.lock is kept only when some record of this replica set has quiesceSkipped set. Every
// other name falls to the fixed suffix list.
bool MongoDbSnapBackup::SkipFileFromBackup(const std::string& path, const std::string& replicaSetName) const {
    if (EndsWith(path, "mongod.lock", false)) {
        // Without a lock the server's lock file is part of the picture a
        // restore needs to see how the files were left.
        for (const MongoRepSetInfo_t& record : m_records)
            if (record.replicaSetName == replicaSetName && record.quiesceSkipped) return false;
        return true;
    }
    return EndsWith(path, "WiredTiger.backup", true) || EndsWith(path, "metrics.interim", false) ||
           EndsWith(path, ".sock", true);
}

// This runs before the snapshot. With enumeration from the snapshot, the list is built later in
// PrepareIndex.
int MongoDbSnapBackup::CreateSnapEntityList() {
    if (QuitRequested()) return -1;
    if (m_enumerateFromSnapshot) {
        ZULOG_NORMAL("Not creating snap entity list now. This will be done post snapshot");
        return 0;
    }
    return BuildFileMap(false);
}

int MongoDbSnapBackup::PrepareIndex() {
    if (QuitRequested()) return -1;
    if (!m_enumerateFromSnapshot) return 0;
    // MountAllSnapshots fills m_snapMounts with (source mount, snapshot mount) pairs.
    if (CZuError err = MountAllSnapshots(m_snapMounts)) {
        ZULOG_ERROR("Failed to mount snapshots. Error [%s]", err.AsString().c_str());
        return -1;
    }
    // Deepest first lets ToSnapshotPath's first prefix match pick the most specific mount. For
    // example, "/data/db/x" matches "/data/db" before "/data". The stable sort keeps the
    // platform's order among mounts of equal depth.
    std::stable_sort(m_snapMounts.begin(), m_snapMounts.end(),
                     [](const auto& a, const auto& b) { return Depth(a.first) > Depth(b.first); });
    ZULOG_NORMAL("Mounted snapshots for preparing files list");
    // This must come before BuildFileMap(true), because ListFilesUnder refuses to record snapshot
    // paths until this map exists.
    CreateSourceToSnapIndexMap();
    if (BuildFileMap(true) != 0) {
        ZULOG_ERROR("Failed to create snap entity list post snapshot");
        return -1;
    }
    return 0;
}

int MongoDbSnapBackup::CreateIndex() {
    if (QuitRequested()) return -1;
    // The result is kept so the snapshots are unmounted whatever the index step returned. An
    // unmount failure is only logged and does not change the result.
    const int rc = DBSnapBackup::CreateIndex();
    if (m_enumerateFromSnapshot) {
        if (CZuError err = UnmountAllSnapshots())
            ZULOG_ERROR("Failed to unmount snapshot: %s", err.AsString().c_str());
        else
            ZULOG_NORMAL("Successfully Unmounted snapshots");
    }
    if (rc != 0) {
        ZULOG_ERROR("Create index operation failed");
        return -1;
    }
    return 0;
}

bool MongoDbSnapBackup::ToSnapshotPath(const std::string& sourcePath, std::string& snapPath) const {
    for (const auto& [sourceMount, snapMount] : m_snapMounts) {
        ZULOG(6, "srcPath [%s] srcMountPath [%s] mountPath [%s]", sourcePath.c_str(), sourceMount.c_str(),
              snapMount.c_str());
        const std::string mount = WithSlash(sourceMount);
        // Both sides end in "/", so "/data/db" does not match "/data/dbx", while a path equal to
        // the mount still matches.
        if (WithSlash(sourcePath).compare(0, mount.size(), mount) != 0) continue;
        // Example: source "/data/db/journal", mount "/data/db", snapshot "/mnt/s1". The text
        // "/data/db/" has 9 characters, so the cut at 8 leaves "/journal", which is joined onto
        // "/mnt/s1". A source equal to the mount leaves "".
        snapPath = FXPath::Join(snapMount, sourcePath.substr(std::min(sourcePath.size(), mount.size() - 1)));
        ZULOG(6, "pathToEnumerate [%s] srcMount [%s] enumeratedMount [%s]", snapPath.c_str(), sourceMount.c_str(),
              snapMount.c_str());
        return true;
    }
    return false;
}

// Only m_fileMap is cleared here; entries already passed to AddFileToList are not. Each directory
// is listed under its physical path as the source root.
int MongoDbSnapBackup::BuildFileMap(bool fromSnapshot) {
    m_fileMap.clear();
    for (const auto& [replicaSetName, paths] : m_mountPathMap) {
        for (const RepSetMountPathInfo& path : paths) {
            ZULOG_NORMAL("Listing files under mount path [%s] for repset [%s]", path.physicalPath.c_str(),
                         replicaSetName.c_str());
            std::string root = path.physicalPath;
            if (fromSnapshot && !ToSnapshotPath(path.physicalPath, root)) {
                ZULOG_ERROR("Failed to convert source path to mount path for [%s]", path.physicalPath.c_str());
                ZULOG_ERROR("Failed to convert source path to mount path");
                return -1;
            }
            if (ListFilesUnder(replicaSetName, path.physicalPath, root, fromSnapshot) != 0) return -1;
        }
    }
    ZULOG_NORMAL("Total number of database files=[%d]", int(GetFileCount()));
    ZULOG_NORMAL("Populated snap entity list");
    return 0;
}

// Walks `enumerateRoot` (the mount path itself, or its place in the mounted
// snapshot) without following links; every entry is named by its source path.
int MongoDbSnapBackup::ListFilesUnder(const std::string& replicaSetName, const std::string& mountPath,
                                      const std::string& enumerateRoot, bool fromSnapshot) {
    // This is a depth-first walk with an explicit stack of (directory to read, same directory as a
    // source path). In a live listing both halves are the same.
    std::vector<std::pair<std::string, std::string>> folders{{enumerateRoot, mountPath}};
    while (!folders.empty()) {
        const auto [dir, sourceDir] = folders.back();
        folders.pop_back();
        ZULOG(3, "Reading files from dir: [%s]", dir.c_str());
        std::vector<std::string> names;
        if (CZuError err = CZuDirectory::List(dir, names)) {
            ZULOG_ERROR("Failed to read directory [%s]: %s", dir.c_str(), err.AsString().c_str());
            return -1;
        }
        for (const std::string& name : names) {
            const std::string entry = FXPath::Join(dir, name);
            const std::string source = FXPath::Join(sourceDir, name);
            // The skip test uses the source path, so the same rules apply in both modes. A skipped
            // directory is not descended into either.
            if (SkipFileFromBackup(source, replicaSetName)) {
                ZULOG(2, "Skipping file from backup [%s]", source.c_str());
                continue;
            }
            std::string indexPath;
            GetSnapIndexPath(replicaSetName, source, indexPath);
            // The map entry is made before the type is known, so directories and links also get an
            // index path. A repeated source overwrites its earlier entry.
            m_fileMap[source] = indexPath;
            ZULOG(6, "path [%s] indexPath [%s]", source.c_str(), indexPath.c_str());
            if (fromSnapshot) {
                if (!HasSourceToSnapIndexMap()) {
                    ZULOG_ERROR("Source Path -> Snap Path index map is not initialized");
                    return -1;
                }
                AddSourceToSnapPath(source, entry);
            }
            struct stat st;
            // lstat is used rather than stat so links are not followed. Link targets inside a data
            // path are already mount paths of their own from GetMountPaths.
            if (::lstat(entry.c_str(), &st) != 0) continue; // gone meanwhile (live listing)
            // A link stays in the file map but is never added to the file list.
            if (S_ISLNK(st.st_mode)) continue;
            if (S_ISDIR(st.st_mode)) {
                folders.emplace_back(entry, source);
                continue;
            }
            // Only regular files and other non-directory entries reach the platform's file list,
            // each tagged with the mount path it was found under.
            if (CZuError err = AddFileToList(source, indexPath, mountPath)) {
                ZULOG_ERROR("Failed to add mount point for path [%s], mount point [%s]", source.c_str(),
                            mountPath.c_str());
                return -1;
            }
            ZULOG(3, "Added [%s] to file list, mount point [%s] ", source.c_str(), mountPath.c_str());
        }
    }
    return 0;
}

} // namespace MongoDbKax
