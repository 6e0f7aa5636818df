/*
 * Restores one MongoDB database or one collection from a staging instance to a destination host,
 * then re-applies the source's sharding when both ends are routers. Initialize must run first: it
 * fills the host, port and name members, creates the dump directories and prepares the shared
 * m_util that every other method calls through. DoRestore then runs DoDbRestore or
 * DoCollectionRestore, which parse the source item, confirm it exists on staging, mongodump it
 * into the backup directory and restore it. An existing destination item is refused, replaced
 * through temporary collections, or dropped and restored when sharded. Source names and
 * m_destDbExisted, set during the restore step, are read later by the sharding methods.
 */
#include "granular/MongoDbGranularRestoreWorker.h"

#include <algorithm>

#include "access/MongoDbConnection.h"
#include "host/Files.h"
#include "host/JobClient.h"
#include "host/LogWriter.h"

namespace MongoDbKax {
namespace {

// Replica set name that marks a sharded-cluster target: sharding checks and re-sharding run only
// when the names compared here equal it.
constexpr const char* kMongos = "#MONGOS#";
// Event codes raised through EvEvent; each call passes in braces the strings that the event
// reports, such as the item name or the destination host and port.
constexpr uint32_t kDatabaseDumpFailed = 0x07000111;
constexpr uint32_t kCollectionDumpFailed = 0x07000110;
constexpr uint32_t kItemExists = 0x07000107;
constexpr uint32_t kDatabaseRestored = 0x0700010F;
constexpr uint32_t kCollectionRestored = 0x0700010E;
constexpr uint32_t kCollectionLeftUnsharded = 0x07000117;

} // namespace

// Records the staging and destination endpoints and the job, task and overwrite settings, then
// prepares the task's dump directories and, when it creates m_util itself, initializes it for the
// destination instance. It returns the first failure; destination host, port and replica set name
// are assigned only after every earlier step succeeded.
CZuError MongoDbGranularRestoreWorker::Initialize(App::MongoDBDestGranularEntity& entity, uint64_t& destInstanceId,
                                                  const std::string& dumpStoreDir, int taskId, int64_t jobId,
                                                  bool unconditionalOverwrite) {
    ZULOG_NORMAL("Initializing Granular Restore worker");
    // A util set before this call is reused as it stands and is not initialized here; only one
    // created now goes through InitializeForRestore.
    const bool ownUtil = !m_util;
    if (ownUtil) m_util = std::make_shared<MongoDbUtil>();
    m_stagingHost = entity.stagingHost;
    m_stagingPort = static_cast<uint32_t>(entity.stagingPort);
    ZULOG_NORMAL("Dump will be taken from: [%s:%u]", m_stagingHost.c_str(), m_stagingPort);
    m_entity = entity;
    m_dumpStoreDir = dumpStoreDir;
    m_destInstanceId = destInstanceId;
    m_taskId = taskId;
    m_jobId = jobId;
    m_unconditionalOverwrite = unconditionalOverwrite;
    m_isDatabase = entity.isDatabase != 0;
    ZULOG(3,
          "Using stagingHost [%s], stagingPort [%u], dumpStoreDir [%s], destination instance id "
          "[%lu], task [%s], taskId [%d]",
          m_stagingHost.c_str(), m_stagingPort, m_dumpStoreDir.c_str(), (unsigned long)m_destInstanceId,
          entity.SerializeToXml().c_str(), m_taskId);

    // Each task gets its own directories, e.g. dumpStoreDir D and taskId 7 give
    // D/DumpStore/Task7/BackupDbDump and D/DumpStore/Task7/CurrentDbDump.
    const std::string taskDir =
        FXPath::Join(FXPath::Join(m_dumpStoreDir, "DumpStore"), "Task" + std::to_string(m_taskId));
    m_backupDumpDir = FXPath::Join(taskDir, "BackupDbDump");
    m_currentDumpDir = FXPath::Join(taskDir, "CurrentDbDump");
    // A dump left by an earlier attempt of the same task must not be restored
    // along with this one.
    CZuDirectory::RemoveTree(m_backupDumpDir);
    // Only the backup directory is emptied above; the current-dump directory is created if needed
    // and its contents are left alone. A creation failure returns before m_util is initialized.
    for (const std::string& dir : {m_backupDumpDir, m_currentDumpDir}) {
        ZULOG_NORMAL("Creating directory: [%s]", dir.c_str());
        CZuError err = CZuDirectory::Create(dir);
        if (err) return err.Push(FXLOC, "Failed to create directory: [%s]", dir.c_str());
    }
    // The && keeps InitializeForRestore from running for a reused util; any non-zero result counts
    // as failure.
    if (ownUtil && m_util->InitializeForRestore(m_jobId, m_destInstanceId, false, "", "", false) != 0)
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::RemoteFailure,
                                       "Failed to initialize MongoDbUtil from instance [%lu] for job [%lld]",
                                       (unsigned long)m_destInstanceId, (long long)m_jobId);
    m_destPort = static_cast<uint32_t>(entity.destPort);
    m_destHost = entity.destHost;
    m_destRepSetName = entity.destRepSetName;
    ZULOG_NORMAL("Dumps will be restored to [%s:%u] on [%s]", m_destHost.c_str(), m_destPort, m_destRepSetName.c_str());
    return CZuError();
}

// Delegates parsing to m_util and copies the parsed replica set, database and collection into the
// m_src members that the restore and sharding steps use. Those members change only when parsing
// succeeds; on failure they keep what they held before.
CZuError MongoDbGranularRestoreWorker::ParseGranularRestoreSourceItem(std::string& item, bool isDatabase,
                                                                      std::string& replicaSet, std::string& db,
                                                                      std::string& collection) {
    CZuError err = m_util->ParseGranularRestoreSourceItem(item, isDatabase, replicaSet, db, collection);
    if (err) return err.Push(FXLOC, "Failed to parse granular entity item: [%s]", item.c_str());
    m_srcRepSetName = replicaSet;
    m_srcDbName = db;
    m_srcCollectionName = collection;
    return CZuError();
}

// Runs the database or collection restore chosen by m_isDatabase, then re-sharding when both ends
// are routers; any failure returns before the restored event is raised.
CZuError MongoDbGranularRestoreWorker::DoRestore() {
    CZuError err;
    if (m_isDatabase) {
        if ((err = DoDbRestore())) return err.Push(FXLOC, "Failed to restore db [%s]", m_entity.srcDbItem.c_str());
    } else if ((err = DoCollectionRestore())) {
        return err.Push(FXLOC, "Failed to restore collection [%s.%s]", m_entity.srcDbItem.c_str(),
                        m_entity.srcCollectionItem.c_str());
    }
    // IsShardingApplicable reads m_srcRepSetName, which the restore step's parse has just set.
    if (IsShardingApplicable() && (err = ShardRestoredItem()))
        return err.Push(FXLOC, "Failed to shard restored item [%s.%s]", m_entity.srcDbItem.c_str(),
                        m_entity.srcCollectionItem.c_str());
    // Only a whole item is reported restored: one whose re-sharding failed
    // holds the data but not the layout it had, and its task fails.
    if (m_isDatabase) {
        EvEvent::InfoEvent(kDatabaseRestored, {m_srcDbName});
        ZULOG_NORMAL("Restored database [%s]", m_srcDbName.c_str());
    } else {
        EvEvent::InfoEvent(kCollectionRestored, {m_srcDbName + "." + m_srcCollectionName});
        ZULOG_NORMAL("Restored Collection [%s.%s]", m_srcDbName.c_str(), m_srcCollectionName.c_str());
    }
    return CZuError();
}

// Sets found when the source item is listed on the staging instance: for a collection it lists the
// source database's collections, for a database it connects and lists all databases, both without
// authentication. The match is exact string equality; on any error found stays false.
CZuError MongoDbGranularRestoreWorker::IsItemInBackup(bool& found) {
    found = false;
    MongoDbUtil& util = *m_util;
    std::vector<std::string> names;
    CZuError err = util.RunMethodWithoutAuth([&]() -> CZuError {
        if (!m_isDatabase) return util.GetCollectionsInDatabase(m_srcDbName, names, m_stagingHost, m_stagingPort);
        // Connect signals failure with a non-zero result, while GetDatabasesList signals it by
        // returning false.
        if (util.GetConnection()->Connect(m_stagingHost, int(m_stagingPort), "", ""))
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed,
                                           "Failed to connect to mongodb on [%s] port: [%d]", m_stagingHost.c_str(),
                                           int(m_stagingPort));
        if (!util.GetConnection()->GetDatabasesList(names))
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed,
                                           "Failed to get databases in: [%s:%d]. Error: [%s]", m_stagingHost.c_str(),
                                           int(m_stagingPort), util.GetConnection()->GetLastErrorMsg());
        return CZuError();
    });
    if (err) return err.Push(FXLOC, "Failed to list the items of the %s", "staging instance");
    // The name looked up depends on the mode: the database name for a database restore, the bare
    // collection name for a collection restore.
    const std::string& wanted = m_isDatabase ? m_srcDbName : m_srcCollectionName;
    found = std::find(names.begin(), names.end(), wanted) != names.end();
    return CZuError();
}

// Restores the whole source database under destDb. Order matters: the dump is taken before the
// destination is touched, so a missing item or a failed dump returns with the destination
// unchanged. An existing destination is then refused, replaced through temporaries, or dropped and
// restored.
CZuError MongoDbGranularRestoreWorker::DoDbRestore() {
    std::string item = m_entity.srcDbItem;
    ZULOG_NORMAL("Doing Database restore for item: [%s]", item.c_str());
    std::string rs, db, coll;
    ParseGranularRestoreSourceItem(item, true, rs, db, coll);
    ZULOG(3, "Found source dbname: [%s]", m_srcDbName.c_str());
    const std::string& destDb = m_entity.destDbName;
    // Both names are required; an empty source name also results when the item could not be
    // parsed.
    if (m_srcDbName.empty() || destDb.empty()) {
        ZULOG_ERROR("Source db name or destination db name is not provided, source db name:[%s], "
                    "destination db name:[%s]",
                    m_srcDbName.c_str(), destDb.c_str());
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed,
                                       "Source db name or destination db name is not provided, "
                                       "source db name:[%s], destination db name:[%s]",
                                       m_srcDbName.c_str(), destDb.c_str());
    }
    bool inBackup = false;
    CZuError err = IsItemInBackup(inBackup);
    // Either failure, the item missing from the backup or a failed mongodump, leads to the same
    // dump-failed event below.
    if (!err && !inBackup)
        err = FXErrorUtil::ErrorWin32(FXLOC, ZuCode::NotFound, "Database [%s] is not in the backup at the chosen time",
                                      m_srcDbName.c_str());
    // An empty collection name dumps every collection of the source database into the backup
    // directory.
    if (!err) err = m_util->DoMongodump(m_stagingPort, m_srcDbName, m_backupDumpDir, "", m_stagingHost, true, true);
    if (err) {
        EvEvent::MajorEvent(kDatabaseDumpFailed, {m_srcDbName});
        ZULOG_ERROR("Failed to create dump of source database: [%s] from %s", m_srcDbName.c_str(), "staging instance");
        return err.Push(FXLOC);
    }
    bool exists = false;
    if ((err = m_util->DoesDatabaseExist(exists, destDb, m_destHost, m_destPort)))
        return err.Push(FXLOC, "Failed to check if database: [%s] exists on: [%s:%d]", destDb.c_str(),
                        m_destHost.c_str(), (int)m_destPort);
    // The same source pattern is passed as both the namespace to restore and the one to rename
    // from; the second pattern maps it onto the destination database name.
    const std::string from = MongoDbUtil::NamespacePattern(m_srcDbName, "");
    const std::string to = MongoDbUtil::NamespacePattern(destDb, "");
    if (exists) {
        if (!m_unconditionalOverwrite) {
            EvEvent::MajorEvent(kItemExists,
                                {m_srcDbName, m_destHost + ":" + std::to_string(m_destPort), "database", destDb});
            ZULOG_ERROR("A database with the same name [%s] already exists and overwrite flag is not checked",
                        destDb.c_str());
            // m_fatal is cleared just before this refusal, setting it apart from the other
            // failures returned here.
            m_fatal = false;
            return FXErrorUtil::ErrorWin32(
                FXLOC, ZuCode::FunctionFailed,
                "A database with the same name [%s] already exists and overwrite flag is not checked", destDb.c_str());
        }
        // The live database is replaced collection by collection through
        // temporaries, so that a restore that fails leaves it as it was.
        std::vector<std::string> backedUp, live;
        MongoDbUtil& util = *m_util;
        // Backed-up names come from staging without authentication, while live names come from the
        // destination through the util's normal path.
        if ((err = util.RunMethodWithoutAuth(
                 [&] { return util.GetCollectionsInDatabase(m_srcDbName, backedUp, m_stagingHost, m_stagingPort); })))
            return err.Push(FXLOC, "Failed to list the collections of [%s] on the %s", m_srcDbName.c_str(),
                            "staging instance");
        if ((err = m_util->GetCollectionsInDatabase(destDb, live, m_destHost, static_cast<int>(m_destPort))))
            return err.Push(FXLOC, "Failed to list the collections of [%s] on [%s:%u]", destDb.c_str(),
                            m_destHost.c_str(), m_destPort);
        bool sharded = false;
        // AnyDestinationCollectionSharded reports false unless the destination is a router, so a
        // plain replica set always takes the temporaries path.
        if ((err = AnyDestinationCollectionSharded(destDb, live, sharded))) return err.Push(FXLOC);
        if (!sharded) {
            std::vector<std::pair<std::string, std::string>> collections;
            // A database restore keeps every collection name, so each pair maps a name to itself.
            for (const std::string& name : backedUp) collections.emplace_back(name, name);
            if ((err = ReplaceThroughTemporaries(collections, destDb)))
                return err.Push(FXLOC, "Failed to restore database [%s] to the destination cluster", destDb.c_str());
            // What the backup does not hold goes, as a replaced database would lose it.
            for (const std::string& name : live) {
                // Live collections also present in the backup were just replaced by rename and
                // must stay.
                if (std::find(backedUp.begin(), backedUp.end(), name) != backedUp.end()) continue;
                // rfind at position 0 is a prefix test: any live name starting with "system." is
                // never dropped.
                if (name.rfind("system.", 0) == 0) continue;
                if ((err = m_util->DropCollection(m_destHost, static_cast<int>(m_destPort), destDb, name)))
                    return err.Push(FXLOC, "Failed to drop collection [%s.%s] from destination cluster",
                                    destDb.c_str(), name.c_str());
            }
            // Returns here because the renamed temporaries already hold the data; the full
            // mongorestore below is only for a new or dropped database.
            return CZuError();
        }
        // A sharded collection cannot be renamed: the database is dropped
        // and restored, and a failed restore then leaves it without data.
        const std::string text = FXString::Format(
            "Database [%s] on [%s:%u] holds sharded collections: it is dropped before it is restored, so a failed "
            "restore leaves it empty",
            destDb.c_str(), m_destHost.c_str(), m_destPort);
        ZULOG_NORMAL("%s", text.c_str());
        EvEvent::InfoEvent(text);
        const int port = static_cast<int>(m_destPort);
        // After the drop, control falls through to the full restore below.
        if ((err = m_util->DropDatabase(m_destHost, port, destDb)))
            return err.Push(FXLOC, "Failed to drop database [%s] from destination cluster", destDb.c_str());
    }
    // Reached when destDb did not exist or has just been dropped.
    if ((err = m_util->DoMongorestore(m_destPort, from, m_backupDumpDir, from, to, m_destHost, false, false)))
        return err.Push(FXLOC, "Failed to restore database [%s] to the destination cluster", destDb.c_str());
    return CZuError();
}

// Restores one source collection as destColl in destDb, following the same order as the database
// restore. It also records whether destDb existed before the restore, which later decides whether
// sharding may be enabled on it.
CZuError MongoDbGranularRestoreWorker::DoCollectionRestore() {
    std::string item = m_entity.srcCollectionItem;
    std::string rs, db, coll;
    // Parses in collection mode, filling the source database and collection names checked below.
    ParseGranularRestoreSourceItem(item, false, rs, db, coll);
    const std::string& destDb = m_entity.destDbName;
    const std::string& destColl = m_entity.destCollectionName;
    // All four names are required; a collection restore can rename both the database and the
    // collection.
    if (m_srcDbName.empty() || m_srcCollectionName.empty() || destDb.empty() || destColl.empty()) {
        ZULOG_ERROR("Source/destination db/collection names are empty, Source Db: [%s], Source "
                    "Collection: [%s], Destination Db: [%s], Destination Collection: [%s]",
                    m_srcDbName.c_str(), m_srcCollectionName.c_str(), destDb.c_str(), destColl.c_str());
        return FXErrorUtil::ErrorWin32(
            FXLOC, ZuCode::FunctionFailed,
            "Source/destination db/collection names are empty, Source Db: [%s], Source Collection: "
            "[%s], Destination Db: [%s], Destination Collection: [%s]",
            m_srcDbName.c_str(), m_srcCollectionName.c_str(), destDb.c_str(), destColl.c_str());
    }
    bool inBackup = false;
    CZuError err = IsItemInBackup(inBackup);
    if (!err && !inBackup)
        err = FXErrorUtil::ErrorWin32(FXLOC, ZuCode::NotFound,
                                      "Collection [%s.%s] is not in the backup at the chosen time", m_srcDbName.c_str(),
                                      m_srcCollectionName.c_str());
    // The collection name limits the dump to that single collection of the source database.
    if (!err)
        err = m_util->DoMongodump(m_stagingPort, m_srcDbName, m_backupDumpDir, m_srcCollectionName, m_stagingHost, true,
                                  true);
    if (err) {
        EvEvent::MajorEvent(kCollectionDumpFailed, {m_srcDbName + "." + m_srcCollectionName});
        ZULOG_ERROR("Failed to create dump of source collection: [%s.%s] from %s", m_srcDbName.c_str(),
                    m_srcCollectionName.c_str(), "staging instance");
        return err.Push(FXLOC);
    }
    bool exists = false;
    // m_destDbExisted is taken before anything is restored;
    // ShardParentDatabaseForCollectionRestore reads it. Either check's failure reports the same
    // database message.
    if ((err = m_util->DoesDatabaseExist(m_destDbExisted, destDb, m_destHost, m_destPort)) ||
        (err = m_util->DoesCollectionExist(exists, destColl, destDb, m_destHost, m_destPort)))
        return err.Push(FXLOC, "Failed to check if database: [%s] exists on: [%s:%d]", destDb.c_str(),
                        m_destHost.c_str(), (int)m_destPort);
    const std::string from = MongoDbUtil::NamespacePattern(m_srcDbName, m_srcCollectionName);
    const std::string to = MongoDbUtil::NamespacePattern(destDb, destColl);
    if (exists) {
        if (!m_unconditionalOverwrite) {
            EvEvent::MajorEvent(kItemExists, {m_srcCollectionName, m_destHost + ":" + std::to_string(m_destPort),
                                              "collection", destColl});
            ZULOG_ERROR("A Collection with the same name [%s] already exists in the database [%s] "
                        "and overwrite flag is not checked",
                        destColl.c_str(), destDb.c_str());
            // As in the database path, the refusal clears m_fatal before returning.
            m_fatal = false;
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed,
                                           "A Collection with the same name [%s] already exists in "
                                           "the database [%s] and overwrite flag is not checked",
                                           destColl.c_str(), destDb.c_str());
        }
        bool sharded = false;
        // Only the target collection itself is checked for sharding, and only on a router
        // destination.
        if ((err = AnyDestinationCollectionSharded(destDb, {destColl}, sharded))) return err.Push(FXLOC);
        if (!sharded) {
            // One pair: restored from the source collection's name, renamed onto destColl.
            if ((err = ReplaceThroughTemporaries({{m_srcCollectionName, destColl}}, destDb)))
                return err.Push(FXLOC, "Failed to restore collection [%s.%s] to the destination cluster",
                                m_srcDbName.c_str(), m_srcCollectionName.c_str());
            return CZuError();
        }
        const std::string text = FXString::Format(
            "Collection [%s.%s] on [%s:%u] is sharded: it is dropped before it is restored, so a failed restore "
            "leaves it without data",
            destDb.c_str(), destColl.c_str(), m_destHost.c_str(), m_destPort);
        ZULOG_NORMAL("%s", text.c_str());
        EvEvent::InfoEvent(text);
        const int port = static_cast<int>(m_destPort);
        // Only the sharded collection is dropped; the rest of destDb is left untouched before the
        // restore below.
        if ((err = m_util->DropCollection(m_destHost, port, destDb, destColl)))
            return err.Push(FXLOC, "Failed to drop collection [%s.%s] from destination cluster", destDb.c_str(),
                            destColl.c_str());
    }
    if ((err = m_util->DoMongorestore(m_destPort, from, m_backupDumpDir, from, to, m_destHost, false, false)))
        return err.Push(FXLOC, "Failed to restore collection [%s.%s] to the destination cluster", m_srcDbName.c_str(),
                        m_srcCollectionName.c_str());
    return CZuError();
}

// Sets sharded when any listed collection of destDb is sharded on the destination. On a non-router
// destination it returns false without querying. It stops at the first sharded collection; an
// empty list gives false.
CZuError MongoDbGranularRestoreWorker::AnyDestinationCollectionSharded(const std::string& destDb,
                                                                       const std::vector<std::string>& names,
                                                                       bool& sharded) {
    sharded = false;
    if (m_destRepSetName != kMongos) return CZuError();
    for (const std::string& name : names) {
        CZuError err = m_util->IsCollectionSharded(destDb, name, sharded, m_destHost, static_cast<int>(m_destPort));
        if (err)
            return err.Push(FXLOC, "Failed to check if collection [%s.%s] is sharded on [%s:%u]", destDb.c_str(),
                            name.c_str(), m_destHost.c_str(), m_destPort);
        if (sharded) return CZuError();
    }
    return CZuError();
}

// Restores each pair's source collection into a temporary collection of destDb, then renames each
// temporary onto its target, with true as the rename's last argument. If a restore fails, every
// temporary is dropped and no live collection has changed. If a rename fails at index i, the
// temporaries from i on are dropped; earlier targets are already replaced.
CZuError MongoDbGranularRestoreWorker::ReplaceThroughTemporaries(
    const std::vector<std::pair<std::string, std::string>>& collections, const std::string& destDb) {
    const int port = static_cast<int>(m_destPort);
    std::vector<std::string> existing;
    if (CZuError err = m_util->GetCollectionsInDatabase(destDb, existing, m_destHost, port))
        return err.Push(FXLOC, "Failed to list the collections of [%s] on [%s:%u]", destDb.c_str(),
                        m_destHost.c_str(), m_destPort);
    // Names of this job and task only: a temporary left by an earlier run of
    // the same task is dropped first, nothing else is ever touched.
    std::vector<std::string> temporaries;
    for (size_t i = 0; i < collections.size(); ++i)
        temporaries.push_back(FXString::Format("granular_restore_tmp_%lld_%d_%zu", (long long)m_jobId, m_taskId, i));
    size_t restored = 0;
    // Drops temporaries from index from onward that may exist: those counted in restored, or those
    // listed in existing. Drop failures are only logged, so the caller's original error is what
    // gets returned.
    auto dropTemporaries = [&](size_t from) {
        for (size_t i = from; i < temporaries.size(); ++i) {
            // E.g. three pairs and a restore failing at index 1: restored is 2, so temporaries 0
            // and 1 are dropped and 2 is skipped.
            bool present = i < restored;
            if (!present) present = std::find(existing.begin(), existing.end(), temporaries[i]) != existing.end();
            if (present && m_util->DropCollection(m_destHost, port, destDb, temporaries[i]))
                ZULOG_ERROR("Failed to drop temporary collection [%s.%s]", destDb.c_str(), temporaries[i].c_str());
        }
    };
    // Leftovers from an earlier run are removed before any restore; a failed drop aborts with the
    // live collections untouched.
    for (const std::string& name : temporaries)
        if (std::find(existing.begin(), existing.end(), name) != existing.end())
            if (CZuError err = m_util->DropCollection(m_destHost, port, destDb, name))
                return err.Push(FXLOC, "Failed to drop temporary collection [%s.%s]", destDb.c_str(), name.c_str());
    // Leftovers are gone now, so from here on dropTemporaries relies on restored alone.
    existing.clear();
    for (size_t i = 0; i < collections.size(); ++i) {
        const std::string from = MongoDbUtil::NamespacePattern(m_srcDbName, collections[i].first);
        const std::string to = MongoDbUtil::NamespacePattern(destDb, temporaries[i]);
        ZULOG_NORMAL("Restoring [%s.%s] as temporary collection [%s.%s]", m_srcDbName.c_str(),
                     collections[i].first.c_str(), destDb.c_str(), temporaries[i].c_str());
        // Counted before the run: a tool that fails half way may have
        // created the temporary all the same.
        restored = i + 1;
        if (CZuError err = m_util->DoMongorestore(m_destPort, from, m_backupDumpDir, from, to, m_destHost, false, false)) {
            dropTemporaries(0);
            ZULOG_ERROR("Restore of [%s.%s] failed; the live collections of [%s] are left as they were",
                        m_srcDbName.c_str(), collections[i].first.c_str(), destDb.c_str());
            return err.Push(FXLOC);
        }
    }
    // Every restore succeeded, so restored equals the count and all temporaries from a failing
    // index onward still exist to be dropped.
    for (size_t i = 0; i < collections.size(); ++i) {
        if (CZuError err = m_util->RenameCollection(m_destHost, port, destDb, temporaries[i], collections[i].second,
                                                    true)) {
            dropTemporaries(i);
            // Temporaries before i were renamed away, so those live collections already hold
            // backup data.
            if (i > 0)
                ZULOG_ERROR("[%zu] of [%zu] collections of [%s] were already replaced", i, collections.size(),
                            destDb.c_str());
            return err.Push(FXLOC, "Failed to replace collection [%s.%s]", destDb.c_str(),
                            collections[i].second.c_str());
        }
    }
    return CZuError();
}

// Re-sharding runs only when the parsed source replica set and the destination are both routers.
bool MongoDbGranularRestoreWorker::IsShardingApplicable() {
    ZULOG(6, "Source replica set name: [%s], destination replica set name: [%s]", m_srcRepSetName.c_str(),
          m_destRepSetName.c_str());
    if (m_srcRepSetName == kMongos && m_destRepSetName == kMongos) return true;
    ZULOG_NORMAL("Sharding is not applicable for this item");
    return false;
}

// Copies the source's sharding onto the restored item, reading the layout from staging without
// authentication. Nothing is done when the source database has no sharding enabled. A collection
// restore shards only its one collection. A database restore enables sharding on destDb, then
// shards each staging collection under the same name, stopping at the first failure.
CZuError MongoDbGranularRestoreWorker::ShardRestoredItem() {
    MongoDbUtil& util = *m_util;
    bool enabled = false;
    CZuError err = util.RunMethodWithoutAuth(
        [&] { return util.IsShardingEnabledOnDatabase(m_srcDbName, enabled, m_stagingHost, m_stagingPort); });
    if (err) return err.Push(FXLOC, "Failed to check if sharding is enabled on database: [%s]", m_srcDbName.c_str());
    if (!enabled) {
        ZULOG_NORMAL("Sharding is not enabled on source database [%s] on staging server [%s:%d]", m_srcDbName.c_str(),
                     m_stagingHost.c_str(), (int)m_stagingPort);
        return CZuError();
    }
    const std::string& destDb = m_entity.destDbName;
    if (!m_isDatabase) {
        // The source collection's shard key is applied to the destination collection, which may
        // have another name.
        if ((err = ShardCollection(m_srcCollectionName, m_entity.destCollectionName)))
            return err.Push(FXLOC, "Failed to check collection [%s.%s]", destDb.c_str(),
                            m_entity.destCollectionName.c_str());
        return CZuError();
    }
    // Enabled here for the whole database, so ShardCollection skips its parent-database check in
    // database mode.
    if ((err = util.EnableShardingOnDatabase(destDb, m_destHost, m_destPort)))
        return err.Push(FXLOC, "Failed to enable sharding on database [%s] on the destination host [%s:%d]",
                        destDb.c_str(), m_destHost.c_str(), (int)m_destPort);
    // A database whose collections cannot be listed would end sharding-enabled
    // with none of its collections sharded and still count as restored; it
    // fails instead.
    std::vector<std::string> names;
    err = util.RunMethodWithoutAuth(
        [&] { return util.GetCollectionsInDatabase(m_srcDbName, names, m_stagingHost, m_stagingPort); });
    if (err)
        return err.Push(FXLOC, "Failed to list the collections of [%s] on the staging router", m_srcDbName.c_str());
    // Unsharded collections are skipped inside ShardCollection, so every listed collection can be
    // passed in.
    for (const std::string& name : names)
        if ((err = ShardCollection(name, name)))
            return err.Push(FXLOC, "Failed to shard collection [%s.%s]", destDb.c_str(), name.c_str());
    return CZuError();
}

// Shards destCollection in destDb with the shard key that sourceCollection has on staging. A
// collection unsharded on staging is left alone. In collection mode the parent database must first
// allow sharding; when it does not, an event is raised and success is returned, leaving the
// collection restored but unsharded.
CZuError MongoDbGranularRestoreWorker::ShardCollection(const std::string& sourceCollection,
                                                       const std::string& destCollection) {
    MongoDbUtil& util = *m_util;
    const std::string& destDb = m_entity.destDbName;
    bool sharded = false;
    CZuError err = util.RunMethodWithoutAuth(
        [&] { return util.IsCollectionSharded(m_srcDbName, sourceCollection, sharded, m_stagingHost, m_stagingPort); });
    if (err)
        return err.Push(FXLOC, "Failed to check if collection [%s.%s] is sharded on [%s:%d]", m_srcDbName.c_str(),
                        sourceCollection.c_str(), m_stagingHost.c_str(), (int)m_stagingPort);
    if (!sharded) {
        ZULOG_NORMAL("Collection [%s.%s] is not sharded, skipping", m_srcDbName.c_str(), sourceCollection.c_str());
        return CZuError();
    }
    if (!m_isDatabase) {
        bool enabled = false;
        if ((err = ShardParentDatabaseForCollectionRestore(destDb, enabled)))
            return err.Push(FXLOC, "Failed to enable sharding on parent database [%s] for sharding collection: [%s.%s]",
                            destDb.c_str(), destDb.c_str(), destCollection.c_str());
        if (!enabled) {
            ZULOG_NORMAL("Collection [%s.%s] will not be sharded. Sharding could not be enabled on "
                         "the parent database [%s] as unconditionally overwrite checkbox was not "
                         "selected while submitting restore",
                         destDb.c_str(), destCollection.c_str(), destDb.c_str());
            EvEvent::MajorEvent(kCollectionLeftUnsharded, {destDb + "." + destCollection, destDb});
            return CZuError();
        }
    }
    // options receives the shard key read from staging and is passed unchanged to the
    // destination's ShardCollection.
    std::string options;
    err = util.RunMethodWithoutAuth([&] {
        return util.GetShardKeyForCollection(m_srcDbName, sourceCollection, options, m_stagingHost, m_stagingPort);
    });
    if (err)
        return err.Push(FXLOC, "Failed to get shard key for collection: [%s.%s] from [%s:%d]", m_srcDbName.c_str(),
                        sourceCollection.c_str(), m_stagingHost.c_str(), (int)m_stagingPort);
    ZULOG_NORMAL("Found shard key for [%s.%s] as [%s]", m_srcDbName.c_str(), sourceCollection.c_str(), options.c_str());
    if ((err = util.ShardCollection(destDb, destCollection, options, m_destHost, m_destPort)))
        return err.Push(FXLOC, "Failed to shard collection [%s.%s] with shard key [%s] on [%s:%d]", destDb.c_str(),
                        destCollection.c_str(), options.c_str(), m_destHost.c_str(), (int)m_destPort);
    ZULOG_NORMAL("Sharded collection [%s.%s] with shard key [%s] on [%s:%d]", destDb.c_str(), destCollection.c_str(),
                 options.c_str(), m_destHost.c_str(), (int)m_destPort);
    return CZuError();
}

// Sets enabled after enabling sharding on destDb for a collection restore. With overwrite it is
// always enabled. Without overwrite, a database that existed before the restore and lacked
// sharding is left as it was, with enabled false. One that was created by the restore, or already
// had sharding, goes on to enable.
CZuError MongoDbGranularRestoreWorker::ShardParentDatabaseForCollectionRestore(const std::string& destDb,
                                                                               bool& enabled) {
    enabled = false;
    CZuError err;
    if (!m_unconditionalOverwrite) {
        bool already = false;
        if ((err = m_util->IsShardingEnabledOnDatabase(destDb, already, m_destHost, m_destPort)))
            return err.Push(FXLOC, "Failed to check sharding status on destination database [%s] at [%s:%d]",
                            destDb.c_str(), m_destHost.c_str(), (int)m_destPort);
        // m_destDbExisted is set only by DoCollectionRestore, which is the path that reaches this
        // method.
        if (m_destDbExisted && !already) {
            ZULOG_NORMAL("Sharding will not be enabled on database [%s] as unconditionally overwrite "
                         "flag is not selected",
                         destDb.c_str());
            return CZuError();
        }
    }
    if ((err = m_util->EnableShardingOnDatabase(destDb, m_destHost, m_destPort)))
        return err.Push(FXLOC, "Failed to enable sharding on database [%s] on the destination host [%s:%d]",
                        destDb.c_str(), m_destHost.c_str(), (int)m_destPort);
    // Only reached after EnableShardingOnDatabase succeeded.
    enabled = true;
    return CZuError();
}

} // namespace MongoDbKax
