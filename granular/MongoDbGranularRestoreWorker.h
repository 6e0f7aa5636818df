#pragma once
// Restores one item of a granular restore on the destination's node: dumps it
// from the staging server, checks and (with overwrite) drops what exists in
// the destination, restores it under the destination names, and shards it
// again when both sides are sharded clusters.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "access/MongoDbUtil.h"
#include "granular/MongoDBDestGranularEntity.h"
#include "host/ZuError.h"

namespace MongoDbKax {

class MongoDbGranularRestoreWorker {
public:
    CZuError Initialize(App::MongoDBDestGranularEntity& entity, uint64_t& destInstanceId,
                        const std::string& dumpStoreDir, int taskId, int64_t jobId, bool unconditionalOverwrite);
    CZuError DoRestore();
    CZuError DoDbRestore();
    CZuError DoCollectionRestore();
    bool IsShardingApplicable();
    CZuError ShardRestoredItem();
    CZuError ShardCollection(const std::string& sourceCollection, const std::string& destCollection);
    CZuError ShardParentDatabaseForCollectionRestore(const std::string& destDb, bool& enabled);
    // Whether the staging instance holds the source item under exactly its
    // name: the dump tool dumps a missing database or collection as nothing
    // and succeeds, which would restore nothing and report it restored.
    CZuError IsItemInBackup(bool& found);
    // Overwrite that keeps the live item until its replacement is complete:
    // each collection (source name -> destination name) is restored under a
    // temporary name in destDb, and only when all of them are in, each is
    // renamed over its live collection. Any failure before that drops the
    // temporaries and leaves the destination as it was.
    CZuError ReplaceThroughTemporaries(const std::vector<std::pair<std::string, std::string>>& collections,
                                       const std::string& destDb);
    // True when the destination goes through a router and one of the named
    // collections of destDb is sharded there (renameCollection is refused).
    CZuError AnyDestinationCollectionSharded(const std::string& destDb, const std::vector<std::string>& names,
                                             bool& sharded);
    CZuError ParseGranularRestoreSourceItem(std::string& item, bool isDatabase, std::string& replicaSet,
                                            std::string& db, std::string& collection);
    // False only when the item failed because it exists and overwrite is off.
    bool IsFatalError() const { return m_fatal; }

    // For callers that run the worker on a utility of their own (tests).
    void SetUtil(std::shared_ptr<MongoDbUtil> util) { m_util = std::move(util); }
    const std::string& GetBackupDumpDir() const { return m_backupDumpDir; }

private:
    std::shared_ptr<MongoDbUtil> m_util;
    std::string m_stagingHost;
    uint32_t m_stagingPort = 0;
    App::MongoDBDestGranularEntity m_entity;
    std::string m_dumpStoreDir;
    uint64_t m_destInstanceId = 0;
    int m_taskId = 0;
    int64_t m_jobId = 0;
    bool m_unconditionalOverwrite = false;
    bool m_fatal = true;
    std::string m_backupDumpDir;
    std::string m_currentDumpDir;
    std::string m_destHost;
    uint32_t m_destPort = 0;
    std::string m_destRepSetName;
    std::string m_srcRepSetName;
    std::string m_srcDbName;
    std::string m_srcCollectionName;
    bool m_destDbExisted = false;
    bool m_isDatabase = false;
};

} // namespace MongoDbKax
