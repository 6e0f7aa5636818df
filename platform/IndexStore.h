#pragma once
// The backup index in the state database: one row per entry (job, view,
// path). The indexing connection writes record entries; the snapshot driver
// writes the "default" entries of the files it snapshotted; the browse
// client reads both.
#include <cstdint>
#include <string>
#include <vector>

#include "host/Indexing.h"
#include "host/MediaStore.h"
#include "host/ZuError.h"

struct IndexEntry {
    int64_t jobId = 0;
    uint32_t marlexId = 0;
    uint32_t appId = 0;
    uint64_t archiveFileId = 0;
    std::string archiveFileType = "SNAP"; // "SNAP" or "TAPE"
    std::string view = "default";
    std::string path;
    std::string guid;
    std::string parentGuid;
    std::string versionGuid;
    bool isDirectory = false;
    int64_t size = 0;
    int64_t sequence = 0;
    uint32_t attribute1 = 0;
    uint32_t attribute2 = 0;
    // Where the entry's data is: a path under the snapshot store for "SNAP"
    // entries, "" for records and media entries.
    std::string sourcePath;
    // Where a "TAPE" entry's bytes are on media. An entry with a location is
    // stored as "TAPE" whatever archiveFileType says.
    MediaLocation media;
    // AddEntry: -1 = `media` holds the whole file; otherwise `media` is the
    // extent of the file starting here, added to the entry's extents (the
    // entry's other extents stay), and `size` is the whole file's.
    int64_t extentOffset = -1;
    // ListEntries: the extents of a file stored in extents, in file order
    // (`media` is then unset).
    std::vector<MediaExtent> extents;
    std::string metadataXml; // the metadata message, "" for plain files
    int64_t time = 0;        // 0 = now
};

class IndexStore {
public:
    // Adds the entry, replacing the job's entry of the same view and path
    // (and its media location, in one transaction). A "TAPE" entry with data
    // (not a directory, size > 0) and no media location is refused (22): an
    // entry must never name bytes nobody can find. A whole-file entry drops
    // the path's extents; an extent entry drops its whole-file location.
    static CZuError AddEntry(const IndexEntry& entry);
    // Adds all of them or none.
    static CZuError AddEntries(const std::vector<IndexEntry>& entries);
    // The job's entries of `view` under `pathPrefix` ("/" = all), in path order.
    static CZuError ListEntries(int64_t jobId, const std::string& view, const std::string& pathPrefix,
                                std::vector<IndexEntry>& entries);
    // The latest job of the application with entries of `view` written no
    // later than `toTime` (0 = any time); 0 when there is none.
    static CZuError LatestJobWithView(uint32_t marlexId, uint32_t appId, const std::string& view, int64_t toTime,
                                      int64_t& jobId);
    // The jobs of the application after `afterJobId` with entries of `view`
    // written no later than `toTime` (0 = any time), in job order, each with
    // the time of its last entry of the view.
    static CZuError JobsWithViewAfter(uint32_t marlexId, uint32_t appId, const std::string& view, int64_t afterJobId,
                                      int64_t toTime, std::vector<std::pair<int64_t, int64_t>>& jobs);
    // Adds `entries` (all of job `jobId`, view `view`) as carried forward
    // from `sourceJobId`, and records the job that wrote them (the source's
    // own origin when the source holds them carried too), all or nothing.
    static CZuError CarryEntries(int64_t sourceJobId, int64_t jobId, const std::string& view,
                                 const std::vector<IndexEntry>& entries);
    // The job that wrote the entries of `view` that `jobId` holds: the origin
    // recorded when they were carried forward to it (a backup copy holds its
    // snapshot job's records), also after the origin job's own entries are
    // gone. Without such a record (carried by an older version), the earliest
    // job of the same application whose entries of `view` are exactly those
    // of `jobId`. `jobId` itself when it wrote them or holds no entry of the
    // view.
    static CZuError OriginJobOfView(int64_t jobId, const std::string& view, int64_t& originJobId);
    // Restart value and completion of a job's index.
    static CZuError SetRestartInfo(int64_t jobId, int64_t value);
    static CZuError SetBackupDone(int64_t jobId, int value);
    // -1 / 0 when never set.
    static CZuError GetIndexState(int64_t jobId, int64_t& restartInfo, int& backupDone);
};
