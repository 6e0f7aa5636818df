// kaxrun granular-restore: chosen databases and collections of a snapshot
// backup back into a running deployment, optionally renamed, replaced, and
// brought to a point in time; the job's options message is built here.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "granular/MongoDBDestGranularEntity.h"
#include "granular/MongoDbGranularRestoreCoordinator.h"
#include "host/Entities.h"
#include "host/Files.h"
#include "host/Indexing.h"
#include "host/JobOptions.h"
#include "host/MongoDBIndexRecords.h"
#include "host/Platform.h"
#include "host/Subclient.h"
#include "logbackup/OplogChainLoader.h"
#include "runner/Commands.h"
#include "runner/ErrorText.h"
#include "runner/Registry.h"

namespace Cli {

namespace {

// The operating system id recorded for a data mover that runs on this
// (Linux) machine when none was recorded: one of the platform's Linux ids.
constexpr int kThisMachineOsId = 58;

struct ItemText {
    std::string db, collection, newName;
};

// "DB[.COLLECTION][=NEW_NAME]". A database name holds no "."; the collection
// is everything after the first one (it may hold dots, blanks, quotes...).
// The new name follows the last "=", so a collection name with "=" is given
// with an explicit new name.
bool ParseItem(const std::string& text, ItemText& item, std::string& error) {
    std::string path = text;
    const size_t eq = text.rfind('=');
    if (eq != std::string::npos) {
        path = text.substr(0, eq);
        item.newName = text.substr(eq + 1);
        if (item.newName.empty()) {
            error = "empty new name in [" + text + "]";
            return false;
        }
    }
    const size_t dot = path.find('.');
    item.db = path.substr(0, dot);
    if (dot != std::string::npos) item.collection = path.substr(dot + 1);
    if (item.db.empty() || (dot != std::string::npos && item.collection.empty()) ||
        item.db.find_first_of("/\\ \"$*<>:|?") != std::string::npos) {
        error = "want DB[.COLLECTION][=NEW_NAME], got [" + text + "]";
        return false;
    }
    if (item.collection.empty() && item.newName.find_first_of("/\\. \"$*<>:|?") != std::string::npos) {
        error = "invalid new database name [" + item.newName + "]";
        return false;
    }
    return true;
}

} // namespace

int GranularRestore(const CommandLine& line) {
    // A point the operator mistyped is refused before anything else is looked at.
    MongoDbKax::OplogPoint point;
    std::string pointError;
    if (line.Has("point-in-time") && !ParsePointForRestore(line.Get("point-in-time"), point, pointError))
        return FailUsage("granular-restore: " + pointError);
    const std::string app = line.Get("app");
    if (app.empty()) return Fail("granular-restore: give the application whose backup is restored (--app MARLEX:APP)");
    if (!Registry::IsApplicationText(app))
        return Fail("granular-restore: invalid application [" + app + "] (want MARLEX:APP, e.g. 2:1)");
    const uint32_t marlex = uint32_t(std::strtoul(app.c_str(), nullptr, 10));
    const uint32_t appId = uint32_t(std::strtoul(app.c_str() + app.find(':') + 1, nullptr, 10));
    if (line.GetAll("item").empty())
        return Fail("granular-restore: give at least one --item DB[.COLLECTION][=NEW_NAME]");

    JobManager::RestoreOptions restore;
    JobManager::MongoDBRestoreOptions mongo;
    mongo.granularRecovery = 1;
    restore.unconditionalOverwrite = line.Has("overwrite");
    if (line.Has("keep-staging")) mongo.retainStagingInstance = 1;
    if (!point.IsZero()) {
        mongo.recoverToTime = point.seconds;
        mongo.recoverToIncrement = point.increment;
        restore.browseToTime = point.seconds;
    }

    ApplicationId application(marlex, appId);
    if (application.Resolve()) return Fail("granular-restore: application " + app + " is not registered");
    if (line.Has("to-instance")) {
        if (CZuError err = FindInstanceId(line.Get("to-instance"), restore.destinationInstanceId))
            return Fail(ErrorText(err));
        if (!restore.destinationInstanceId)
            return Fail("granular-restore: instance " + line.Get("to-instance") + " is not registered");
        restore.destinationInstanceName = line.Get("to-instance");
    } else {
        restore.destinationInstanceName = application.instanceName;
    }

    // The backup the items come from: the snapshot the oplog chain restores
    // the point from (the newest one, without a point), refused here when
    // no chain reaches it. Its replica sets say whether items are read
    // through the staging router (sharded) or the one replica set.
    std::unique_ptr<MongoDbKax::OplogChain> chain;
    if (CZuError err = MongoDbKax::OplogChainLoader::Load(marlex, appId, chain)) return Fail(ErrorText(err));
    int64_t sourceJob = chain->Reaches().empty() ? 0 : chain->Reaches().back().snapshot.jobId;
    if (!point.IsZero()) {
        MongoDbKax::ChainPlan plan;
        if (CZuError err = chain->Plan(0, point, plan)) return FailUsage("granular-restore: " + err.GetMessage());
        sourceJob = plan.snapshot.jobId;
    }
    CIndexBrowseRequest browse;
    browse.marlexId = marlex;
    browse.appId = appId;
    browse.viewName = App::kShardViewName;
    browse.jobFilter = sourceJob;
    std::vector<CIndexBrowseItem> records;
    if (sourceJob)
        if (CZuError err = CIndexBrowseClient::Browse(browse, records)) return Fail(ErrorText(err));
    if (records.empty()) return Fail("granular-restore: no snapshot backup of " + app + " to restore");
    std::string replicaSet;
    for (const auto& r : records) {
        App::MongoDBShardInfo s;
        if (s.Unserialize(r.record)) continue;
        if (s.configServer) replicaSet = App::kMongosReplicaSetName;
        if (replicaSet.empty()) replicaSet = s.replicaSetName;
    }
    if (replicaSet.empty()) return Fail("granular-restore: the backup of " + app + " records no replica set");

    for (const std::string& text : line.GetAll("item")) {
        ItemText item;
        std::string error;
        if (!ParseItem(text, item, error)) return Fail("granular-restore: --item " + error);
        App::MongoDBDestGranularEntity e;
        e.srcDbItem = "/" + replicaSet + "/" + item.db;
        if (item.collection.empty()) {
            e.isDatabase = 1;
            e.destDbName = item.newName.empty() ? item.db : item.newName;
        } else {
            e.srcCollectionItem = e.srcDbItem + "/" + item.collection;
            e.destDbName = item.db;
            e.destCollectionName = item.newName.empty() ? item.collection : item.newName;
        }
        CNMessageBase tree;
        e.Serialize(tree);
        mongo.granularEntities.push_back(tree);
    }

    // The share is served by the application's data mover; without one the
    // coordinating client, which runs the staging instance anyway, serves it.
    TWSubclient subclient;
    if (CZuError err = TWSubclient::Get(marlex, appId, subclient)) return Fail(ErrorText(err));
    if (subclient.ferrant.empty()) {
        std::string coordinator;
        if (CZuError err = Registry::CoordinatingClientOf(app, coordinator)) return Fail(ErrorText(err));
        subclient.ferrant = coordinator;
        if (CZuError err = subclient.Save()) return Fail(ErrorText(err));
        std::printf("Data mover of %s: %s\n", app.c_str(), coordinator.c_str());
    }
    TWClient mover;
    if (TWClient::ByName(subclient.ferrant, mover))
        return Fail("granular-restore: data mover " + subclient.ferrant + " is not registered");
    if (mover.osId != 0 && !MongoDbKax::IsSupportedDataMoverOs(mover.osId))
        return Fail("granular-restore: data mover " + subclient.ferrant + " runs an operating system (id " +
                    std::to_string(mover.osId) +
                    ") that cannot serve the staging share; a Linux or Windows "
                    "data mover is needed");
    if (mover.osId == 0) {
        mover.osId = kThisMachineOsId;
        if (CZuError err = TWClient::Save(mover)) return Fail(ErrorText(err));
    }

    JobManager::DistributedAppsRestoreOptions distributed;
    distributed.restoreType = 29;
    distributed.mongoDBRestoreOptions = mongo;
    restore.distributedAppsRestoreOptions = distributed;
    JobManager::JobOptions options;
    options.restoreOptions = restore;
    std::printf("Restoring %zu item(s) of %s from backup job %lld into %s%s%s\n", line.GetAll("item").size(),
                app.c_str(), (long long)sourceJob, restore.destinationInstanceName.c_str(),
                !point.IsZero() ? (" as just before " + PointInTime::FormatPoint(point)).c_str() : "",
                restore.unconditionalOverwrite ? ", replacing existing items" : "");
    std::fflush(stdout);
    return RunRestorePhase(line, app, options.SerializeToXml(), "granular-options", "granular-restore");
}

} // namespace Cli
