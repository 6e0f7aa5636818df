// The backup index in the state database.
//
// index_entries  one row per (job, view, path): the archive file it is
//                bound to, GUIDs, file header values, where the data is and
//                the record's metadata message.
// index_jobs     per job: the index's restart value and its completion.
// index_origins  per (job, record view): the job that wrote the records a
//                job holds only because they were carried forward to it.
#include "platform/IndexStore.h"

#include <cstdlib>
#include <ctime>

#include "platform/StateDb.h"

KAX_STATE_SCHEMA("index_entries", "CREATE TABLE IF NOT EXISTS index_entries ("
                                  " job_id INTEGER NOT NULL,"
                                  " marlex_id INTEGER NOT NULL DEFAULT 0,"
                                  " app_id INTEGER NOT NULL DEFAULT 0,"
                                  " afile_id INTEGER NOT NULL DEFAULT 0,"
                                  " afile_type TEXT NOT NULL DEFAULT 'SNAP',"
                                  " view TEXT NOT NULL,"
                                  " path TEXT NOT NULL,"
                                  " guid TEXT NOT NULL DEFAULT '',"
                                  " parent_guid TEXT NOT NULL DEFAULT '',"
                                  " version_guid TEXT NOT NULL DEFAULT '',"
                                  " is_dir INTEGER NOT NULL DEFAULT 0,"
                                  " size INTEGER NOT NULL DEFAULT 0,"
                                  " seq INTEGER NOT NULL DEFAULT 0,"
                                  " attr1 INTEGER NOT NULL DEFAULT 0,"
                                  " attr2 INTEGER NOT NULL DEFAULT 0,"
                                  " source_path TEXT NOT NULL DEFAULT '',"
                                  " metadata_xml TEXT NOT NULL DEFAULT '',"
                                  " time INTEGER NOT NULL DEFAULT 0,"
                                  " PRIMARY KEY (job_id, view, path))");
// Where the bytes of a "TAPE" entry are; one row per such entry, removed and
// written again with it.
KAX_STATE_SCHEMA("index_media", "CREATE TABLE IF NOT EXISTS index_media ("
                                " job_id INTEGER NOT NULL,"
                                " view TEXT NOT NULL,"
                                " path TEXT NOT NULL,"
                                " afile_id INTEGER NOT NULL,"
                                " archive_file TEXT NOT NULL,"
                                " offset INTEGER NOT NULL,"
                                " length INTEGER NOT NULL,"
                                " checksum TEXT NOT NULL,"
                                " PRIMARY KEY (job_id, view, path))");
// The extents of a "TAPE" entry stored in extents (large files spread over
// streams): one row per extent, keyed by where it lies in the file. Files
// stored whole have none, so stores written before extents read the same.
KAX_STATE_SCHEMA("index_extents", "CREATE TABLE IF NOT EXISTS index_extents ("
                                  " job_id INTEGER NOT NULL,"
                                  " view TEXT NOT NULL,"
                                  " path TEXT NOT NULL,"
                                  " extent_offset INTEGER NOT NULL,"
                                  " afile_id INTEGER NOT NULL,"
                                  " archive_file TEXT NOT NULL,"
                                  " offset INTEGER NOT NULL,"
                                  " length INTEGER NOT NULL,"
                                  " checksum TEXT NOT NULL,"
                                  " PRIMARY KEY (job_id, view, path, extent_offset))");
KAX_STATE_SCHEMA("index_jobs", "CREATE TABLE IF NOT EXISTS index_jobs ("
                               " job_id INTEGER PRIMARY KEY,"
                               " restart_info INTEGER NOT NULL DEFAULT 0,"
                               " backup_done INTEGER NOT NULL DEFAULT 0)");
// Written with the carried records, in one transaction. The origin cannot be
// told from the records alone once the origin job's own entries are gone
// (its snapshots deleted): the copy would then pass for a backup of its own
// and the log backups between the snapshot and the copy would be skipped.
KAX_STATE_SCHEMA("index_origins", "CREATE TABLE IF NOT EXISTS index_origins ("
                                  " job_id INTEGER NOT NULL,"
                                  " view TEXT NOT NULL,"
                                  " origin_job_id INTEGER NOT NULL,"
                                  " PRIMARY KEY (job_id, view))");

namespace {

using Row = StateDb::Row;

// Column readers of the state database.
constexpr auto Text = &StateDb::Text;
constexpr auto Int = &StateDb::Int;
std::string Num(int64_t value) { return std::to_string(value); }

// "/a/" -> "/a"; "/" stays.
std::string WithoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

CZuError SetJobColumn(int64_t jobId, const char* column, int64_t value) {
    StateDb* db = nullptr;
    if (CZuError err = StateDb::Get(db)) return err.Push(FXLOC);
    CZuError err =
        db->Exec(std::string("INSERT INTO index_jobs (job_id, ") + column +
                     ") VALUES (?1, ?2) ON CONFLICT(job_id) DO UPDATE SET " + column + " = excluded." + column,
                 {Num(jobId), Num(value)});
    return err.Push(FXLOC);
}

} // namespace

namespace {

// Refuses an entry that must never be written; nothing is written before
// every entry of a batch has passed.
CZuError CheckEntry(const IndexEntry& e) {
    const bool extent = e.extentOffset >= 0;
    if (!e.media.IsSet() && (extent || (e.archiveFileType == "TAPE" && !e.isDirectory && e.size > 0)))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument,
                                       "Media entry [%s] of job %lld has no media location", e.path.c_str(),
                                       (long long)e.jobId);
    if (extent && (e.isDirectory || e.media.length <= 0 || e.extentOffset + e.media.length > e.size))
        return FXErrorUtil::ErrorWin32(
            FXLOC, ZuCode::InvalidArgument, "Extent %lld+%lld of [%s] does not lie inside its %lld bytes",
            (long long)e.extentOffset, (long long)e.media.length, e.path.c_str(), (long long)e.size);
    return {};
}

// The entry's row; on a path written before, `archiveFileOnUpdate` says
// which archive file the row keeps.
std::string UpsertEntrySql(const char* archiveFileOnUpdate) {
    return std::string(
               "INSERT INTO index_entries (job_id, marlex_id, app_id, afile_id, afile_type, view,"
               " path, guid, parent_guid, version_guid, is_dir, size, seq, attr1, attr2, source_path,"
               " metadata_xml, time) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14,"
               " ?15, ?16, ?17, ?18) ON CONFLICT(job_id, view, path) DO UPDATE SET marlex_id = excluded.marlex_id,"
               " app_id = excluded.app_id, afile_id = ") +
           archiveFileOnUpdate +
           ", afile_type = excluded.afile_type, guid = excluded.guid, parent_guid = excluded.parent_guid,"
           " version_guid = excluded.version_guid, is_dir = excluded.is_dir, size = excluded.size,"
           " seq = excluded.seq, attr1 = excluded.attr1, attr2 = excluded.attr2,"
           " source_path = excluded.source_path, metadata_xml = excluded.metadata_xml, time = excluded.time";
}

// Writes a checked entry with three statements and no transaction of its
// own: the caller's transaction makes it (or its whole batch) all or nothing.
CZuError WriteEntry(StateDb& db, const IndexEntry& e) {
    static const std::string kUpsertEntry = UpsertEntrySql("excluded.afile_id");
    // The entry of a file in extents names the archive file of its first
    // extent, whichever stream stored that one and whenever.
    static const std::string kUpsertLaterExtentEntry = UpsertEntrySql("index_entries.afile_id");
    const bool extent = e.extentOffset >= 0;
    const bool media = e.media.IsSet();
    const int64_t time = e.time ? e.time : int64_t(::time(nullptr));
    CZuError err = db.Exec(extent && e.extentOffset != 0 ? kUpsertLaterExtentEntry : kUpsertEntry,
                           {Num(e.jobId), Num(e.marlexId), Num(e.appId),
                            Num(int64_t(media ? e.media.archiveFileId : e.archiveFileId)),
                            media ? std::string("TAPE") : e.archiveFileType, e.view, e.path, e.guid, e.parentGuid,
                            e.versionGuid, Num(e.isDirectory ? 1 : 0), Num(e.size), Num(e.sequence), Num(e.attribute1),
                            Num(e.attribute2), e.sourcePath, e.metadataXml, Num(time)});
    if (err) return err.Push(FXLOC);
    if (extent) {
        // An extent replaces the whole-file location and only the extent
        // stored at the same offset; the file's other extents stay.
        if ((err = db.Exec("DELETE FROM index_media WHERE job_id = ?1 AND view = ?2 AND path = ?3",
                           {Num(e.jobId), e.view, e.path})))
            return err.Push(FXLOC);
        err = db.Exec("INSERT OR REPLACE INTO index_extents (job_id, view, path, extent_offset, afile_id,"
                      " archive_file, offset, length, checksum) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                      {Num(e.jobId), e.view, e.path, Num(e.extentOffset), Num(int64_t(e.media.archiveFileId)),
                       e.media.archiveFile, Num(e.media.offset), Num(e.media.length), e.media.checksum});
        return err.Push(FXLOC);
    }
    if ((err = db.Exec("DELETE FROM index_extents WHERE job_id = ?1 AND view = ?2 AND path = ?3",
                       {Num(e.jobId), e.view, e.path})))
        return err.Push(FXLOC);
    if (!media) {
        err = db.Exec("DELETE FROM index_media WHERE job_id = ?1 AND view = ?2 AND path = ?3",
                      {Num(e.jobId), e.view, e.path});
        return err.Push(FXLOC);
    }
    // Replacing the row drops a location stored before in the same step.
    err = db.Exec("INSERT OR REPLACE INTO index_media (job_id, view, path, afile_id, archive_file, offset, length,"
                  " checksum) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                  {Num(e.jobId), e.view, e.path, Num(int64_t(e.media.archiveFileId)), e.media.archiveFile,
                   Num(e.media.offset), Num(e.media.length), e.media.checksum});
    return err.Push(FXLOC);
}

CZuError EntryFailed(CZuError err, const IndexEntry& e) {
    return err.Push(FXLOC, "Failed to add index entry [%s] of job %lld", e.path.c_str(), (long long)e.jobId);
}

} // namespace

CZuError IndexStore::AddEntry(const IndexEntry& entry) {
    if (CZuError err = CheckEntry(entry)) return EntryFailed(err, entry);
    StateDb* db = nullptr;
    if (CZuError err = StateDb::Get(db)) return err.Push(FXLOC);
    CZuError err = db->Transaction([&]() -> CZuError { return WriteEntry(*db, entry); });
    if (err) return EntryFailed(err, entry);
    return {};
}

CZuError IndexStore::AddEntries(const std::vector<IndexEntry>& entries) {
    for (const IndexEntry& e : entries)
        if (CZuError err = CheckEntry(e)) return EntryFailed(err, e);
    StateDb* db = nullptr;
    if (CZuError err = StateDb::Get(db)) return err.Push(FXLOC);
    // One transaction and no savepoint per entry: an entry that fails fails
    // the batch, and the batch's rollback takes the entries before it too.
    CZuError err = db->Transaction([&]() -> CZuError {
        for (const IndexEntry& e : entries)
            if (CZuError failed = WriteEntry(*db, e)) return EntryFailed(failed, e);
        return {};
    });
    return err.Push(FXLOC);
}

CZuError IndexStore::ListEntries(int64_t jobId, const std::string& view, const std::string& pathPrefix,
                                 std::vector<IndexEntry>& entries) {
    entries.clear();
    StateDb* db = nullptr;
    if (CZuError err = StateDb::Get(db)) return err.Push(FXLOC);
    const std::string prefix = WithoutTrailingSlash(pathPrefix.empty() ? "/" : pathPrefix);
    std::vector<Row> rows;
    // A prefix matches itself and what lies below it, not "/ab" for "/a".
    CZuError err = db->Query("SELECT e.job_id, e.marlex_id, e.app_id, e.afile_id, e.afile_type, e.view, e.path, e.guid,"
                             " e.parent_guid, e.version_guid, e.is_dir, e.size, e.seq, e.attr1, e.attr2, e.source_path,"
                             " e.metadata_xml, e.time, m.afile_id, m.archive_file, m.offset, m.length, m.checksum"
                             " FROM index_entries e LEFT JOIN index_media m"
                             " ON m.job_id = e.job_id AND m.view = e.view AND m.path = e.path"
                             " WHERE e.job_id = ?1 AND e.view = ?2"
                             " AND (?3 = '/' OR e.path = ?3 OR substr(e.path, 1, length(?3) + 1) = ?3 || '/')"
                             " ORDER BY e.path",
                             {Num(jobId), view, prefix}, rows);
    if (err) return err.Push(FXLOC);
    for (const Row& r : rows) {
        IndexEntry e;
        e.jobId = Int(r, 0);
        e.marlexId = uint32_t(Int(r, 1));
        e.appId = uint32_t(Int(r, 2));
        e.archiveFileId = uint64_t(Int(r, 3));
        e.archiveFileType = Text(r, 4);
        e.view = Text(r, 5);
        e.path = Text(r, 6);
        e.guid = Text(r, 7);
        e.parentGuid = Text(r, 8);
        e.versionGuid = Text(r, 9);
        e.isDirectory = Int(r, 10) != 0;
        e.size = Int(r, 11);
        e.sequence = Int(r, 12);
        e.attribute1 = uint32_t(Int(r, 13));
        e.attribute2 = uint32_t(Int(r, 14));
        e.sourcePath = Text(r, 15);
        e.metadataXml = Text(r, 16);
        e.time = Int(r, 17);
        if (r.size() > 19 && r[19]) {
            e.media.archiveFileId = uint64_t(Int(r, 18));
            e.media.archiveFile = Text(r, 19);
            e.media.offset = Int(r, 20);
            e.media.length = Int(r, 21);
            e.media.checksum = Text(r, 22);
        }
        entries.push_back(std::move(e));
    }
    std::vector<Row> extentRows;
    err = db->Query("SELECT path, extent_offset, afile_id, archive_file, offset, length, checksum FROM index_extents"
                    " WHERE job_id = ?1 AND view = ?2"
                    " AND (?3 = '/' OR path = ?3 OR substr(path, 1, length(?3) + 1) = ?3 || '/')"
                    " ORDER BY path, extent_offset",
                    {Num(jobId), view, prefix}, extentRows);
    if (err) return err.Push(FXLOC);
    size_t at = 0;
    for (const Row& r : extentRows) {
        const std::string path = Text(r, 0);
        // Both lists are in path order.
        while (at < entries.size() && entries[at].path < path) ++at;
        if (at == entries.size() || entries[at].path != path) continue;
        MediaExtent extent;
        extent.fileOffset = Int(r, 1);
        extent.media.archiveFileId = uint64_t(Int(r, 2));
        extent.media.archiveFile = Text(r, 3);
        extent.media.offset = Int(r, 4);
        extent.media.length = Int(r, 5);
        extent.media.checksum = Text(r, 6);
        entries[at].extents.push_back(std::move(extent));
    }
    return {};
}

CZuError IndexStore::LatestJobWithView(uint32_t marlexId, uint32_t appId, const std::string& view, int64_t toTime,
                                       int64_t& jobId) {
    jobId = 0;
    StateDb* db = nullptr;
    if (CZuError err = StateDb::Get(db)) return err.Push(FXLOC);
    std::vector<Row> rows;
    CZuError err = db->Query("SELECT job_id FROM index_entries WHERE marlex_id = ?1 AND app_id = ?2 AND view = ?3"
                             " GROUP BY job_id HAVING CAST(?4 AS INTEGER) = 0 OR min(time) <= CAST(?4 AS INTEGER) "
                             "ORDER BY job_id DESC LIMIT 1",
                             {Num(marlexId), Num(appId), view, Num(toTime)}, rows);
    if (err) return err.Push(FXLOC);
    if (!rows.empty()) jobId = Int(rows[0], 0);
    return {};
}

CZuError IndexStore::JobsWithViewAfter(uint32_t marlexId, uint32_t appId, const std::string& view, int64_t afterJobId,
                                       int64_t toTime, std::vector<std::pair<int64_t, int64_t>>& jobs) {
    jobs.clear();
    StateDb* db = nullptr;
    if (CZuError err = StateDb::Get(db)) return err.Push(FXLOC);
    std::vector<Row> rows;
    CZuError err =
        db->Query("SELECT job_id, max(time) FROM index_entries WHERE marlex_id = ?1 AND app_id = ?2 AND view = ?3"
                  " AND job_id > CAST(?4 AS INTEGER) GROUP BY job_id"
                  " HAVING CAST(?5 AS INTEGER) = 0 OR min(time) <= CAST(?5 AS INTEGER) ORDER BY job_id",
                  {Num(marlexId), Num(appId), view, Num(afterJobId), Num(toTime)}, rows);
    if (err) return err.Push(FXLOC);
    for (const Row& r : rows) jobs.emplace_back(Int(r, 0), Int(r, 1));
    return {};
}

CZuError IndexStore::CarryEntries(int64_t sourceJobId, int64_t jobId, const std::string& view,
                                  const std::vector<IndexEntry>& entries) {
    if (sourceJobId <= 0 || jobId <= 0 || sourceJobId == jobId || view.empty())
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument,
                                       "cannot carry [%s] records of job %lld to job %lld", view.c_str(),
                                       (long long)sourceJobId, (long long)jobId);
    for (const IndexEntry& e : entries)
        if (e.jobId != jobId || e.view != view)
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument,
                                           "entry [%s] of job %lld view [%s] is not one of job %lld view [%s]",
                                           e.path.c_str(), (long long)e.jobId, e.view.c_str(), (long long)jobId,
                                           view.c_str());
    // A copy of a copy names the job that wrote the records, not the copy.
    int64_t origin = sourceJobId;
    if (CZuError err = OriginJobOfView(sourceJobId, view, origin)) return err.Push(FXLOC);
    StateDb* db = nullptr;
    if (CZuError err = StateDb::Get(db)) return err.Push(FXLOC);
    CZuError err = db->Transaction([&]() -> CZuError {
        if (CZuError inner = AddEntries(entries)) return inner.Push(FXLOC);
        CZuError inner = db->Exec("INSERT OR REPLACE INTO index_origins (job_id, view, origin_job_id) VALUES (?1, ?2, ?3)",
                                  {Num(jobId), view, Num(origin)});
        return inner.Push(FXLOC);
    });
    return err.Push(FXLOC, "Failed to carry [%s] records of job %lld to job %lld", view.c_str(),
                    (long long)sourceJobId, (long long)jobId);
}

CZuError IndexStore::OriginJobOfView(int64_t jobId, const std::string& view, int64_t& originJobId) {
    originJobId = jobId;
    StateDb* db = nullptr;
    if (CZuError err = StateDb::Get(db)) return err.Push(FXLOC);
    std::vector<Row> recorded;
    if (CZuError err = db->Query("SELECT origin_job_id FROM index_origins WHERE job_id = ?1 AND view = ?2",
                                 {Num(jobId), view}, recorded))
        return err.Push(FXLOC);
    if (!recorded.empty()) {
        originJobId = Int(recorded[0], 0);
        return {};
    }
    // Records carried before their origin was written down: told by
    // matching them against an earlier job's, which works only while that
    // job still holds its own.
    // Records carried forward keep their path, record text and time, and a
    // record names its own job's archive files, so two jobs that wrote their
    // records themselves never hold the same set.
    std::vector<Row> rows;
    CZuError err = db->Query(
        "WITH mine AS (SELECT marlex_id, app_id, path, metadata_xml FROM index_entries"
        "   WHERE job_id = CAST(?1 AS INTEGER) AND view = ?2),"
        " candidates AS (SELECT DISTINCT e.job_id FROM index_entries e JOIN mine m"
        "   ON e.marlex_id = m.marlex_id AND e.app_id = m.app_id"
        "   WHERE e.view = ?2 AND e.job_id < CAST(?1 AS INTEGER))"
        " SELECT c.job_id FROM candidates c"
        " WHERE (SELECT count(*) FROM index_entries e WHERE e.job_id = c.job_id AND e.view = ?2) ="
        "       (SELECT count(*) FROM mine)"
        "   AND NOT EXISTS (SELECT 1 FROM mine m WHERE NOT EXISTS (SELECT 1 FROM index_entries e"
        "       WHERE e.job_id = c.job_id AND e.view = ?2 AND e.path = m.path AND e.metadata_xml = m.metadata_xml))"
        " ORDER BY c.job_id LIMIT 1",
        {Num(jobId), view}, rows);
    if (err) return err.Push(FXLOC);
    if (!rows.empty()) originJobId = Int(rows[0], 0);
    return {};
}

CZuError IndexStore::SetRestartInfo(int64_t jobId, int64_t value) {
    CZuError err = SetJobColumn(jobId, "restart_info", value);
    return err.Push(FXLOC);
}

CZuError IndexStore::SetBackupDone(int64_t jobId, int value) {
    CZuError err = SetJobColumn(jobId, "backup_done", value);
    return err.Push(FXLOC);
}

CZuError IndexStore::GetIndexState(int64_t jobId, int64_t& restartInfo, int& backupDone) {
    restartInfo = 0;
    backupDone = 0;
    StateDb* db = nullptr;
    if (CZuError err = StateDb::Get(db)) return err.Push(FXLOC);
    std::vector<Row> rows;
    if (CZuError err =
            db->Query("SELECT restart_info, backup_done FROM index_jobs WHERE job_id = ?1", {Num(jobId)}, rows))
        return err.Push(FXLOC);
    if (!rows.empty()) {
        restartInfo = Int(rows[0], 0);
        backupDone = int(Int(rows[0], 1));
    }
    return {};
}
