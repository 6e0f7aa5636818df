// kaxrun restore: a full restore of a MongoDB application's snapshot backup,
// asked for with named options; the job's options message is built here.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>

#include "host/Entities.h"
#include "host/Files.h"
#include "host/Indexing.h"
#include "host/JobOptions.h"
#include "host/MongoDBIndexRecords.h"
#include "host/Platform.h"
#include "restore/MongoDBDestShard.h"
#include "logbackup/OplogChainLoader.h"
#include "runner/Commands.h"
#include "runner/ErrorText.h"
#include "runner/Registry.h"

namespace Cli {

// `id` is zeroed first and stays 0 when no instance has that exact name; the returned error stays
// empty in that case, so callers must test `id`. When names repeat, the last match wins.
CZuError FindInstanceId(const std::string& name, uint64_t& id) {
    id = 0;
    std::vector<Registry::InstanceView> instances;
    if (CZuError err = Registry::ListInstances(instances)) return err.Push(FXLOC);
    for (const auto& v : instances)
        if (v.instance.instanceName == name) id = v.instance.instanceId;
    return {};
}

bool ParsePointForRestore(const std::string& text, MongoDbKax::OplogPoint& point, std::string& error) {
    return PointInTime::Parse(text, point, error);
}

namespace {

// "RS=CLIENT,HOST:PORT,DIR[,NEW_RS_NAME]"
bool ParseMember(const std::string& text, App::MongoDBDestShard& e, std::string& error) {
    // Example: "rs0=nodeA,db1:27017,/data/db,rs1" gives replica set "rs0", client "nodeA", host
    // "db1", port 27017, dir "/data/db" and new name "rs1". A leading '=' means an empty
    // replica-set name and is refused.
    const size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0) {
        error = "want RS=CLIENT,HOST:PORT,DIR[,NEW_NAME], got [" + text + "]";
        return false;
    }
    e.shardName = text.substr(0, eq);
    std::vector<std::string> parts;
    size_t start = eq + 1;
    // Splits the rest at every comma, keeping empty pieces, so "a,,b" gives three parts, the
    // middle one empty.
    for (;;) {
        const size_t comma = text.find(',', start);
        parts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // The part count must be 3 or 4, the client must be non-empty, and DIR must start with '/'.
    if (parts.size() < 3 || parts.size() > 4 || parts[0].empty() || parts[2].empty() || parts[2][0] != '/') {
        error = "want RS=CLIENT,HOST:PORT,DIR[,NEW_NAME] with an absolute DIR, got [" + text + "]";
        return false;
    }
    // Splits at the last colon, so only the text after it is read as the port.
    const size_t colon = parts[1].rfind(':');
    char* end = nullptr;
    // strtol runs only when a colon exists. The short-circuit in the next test keeps `end` from
    // being read otherwise.
    const long port = colon == std::string::npos ? 0 : std::strtol(parts[1].c_str() + colon + 1, &end, 10);
    // "*end" rejects trailing text such as "27017x". "db1:" parses nothing and gives 0, which the
    // range test refuses.
    if (colon == std::string::npos || colon == 0 || *end != '\0' || port <= 0 || port > 65535) {
        error = "invalid HOST:PORT [" + parts[1] + "] in [" + text + "]";
        return false;
    }
    TWClient client;
    // A non-empty error from ByName is reported as an unregistered client.
    if (TWClient::ByName(parts[0], client)) {
        error = "client " + parts[0] + " is not registered";
        return false;
    }
    // The target client's id, name and host come from the registry record, not from the typed
    // text.
    e.targetClient.emplace();
    e.targetClient->clientId = int64_t(client.id);
    e.targetClient->clientName = client.name;
    e.targetClient->hostName = client.networkHostName;
    e.destMongoHost = parts[1].substr(0, colon);
    e.destPort = port;
    e.destDataDir = FXPath::Normalize(parts[2]);
    // The optional fourth part sets the replica set's new name; without it destShardName is left
    // as it was.
    if (parts.size() == 4) e.destShardName = parts[3];
    return true;
}

} // namespace

// Order of checks: the point in time, the application, the option flags, the registry lookups, the
// chain plan (only with a point), the backup's shard records, then the destinations. Only after
// all of these pass is an options file written and the "run" command invoked.
int Restore(const CommandLine& line) {
    // A point the operator mistyped is refused before anything else is looked at.
    MongoDbKax::OplogPoint point;
    std::string pointError;
    if (line.Has("point-in-time") && !ParsePointForRestore(line.Get("point-in-time"), point, pointError))
        return FailUsage("restore: " + pointError);
    const std::string app = line.Get("app");
    if (app.empty()) return Fail("restore: give the application whose backup is restored (--app MARLEX:APP)");
    if (!Registry::IsApplicationText(app))
        return Fail("restore: invalid application [" + app + "] (want MARLEX:APP, e.g. 2:1)");
    // The application text has already been validated, so strtoul stops at the colon. For example,
    // "2:1" gives marlex 2 and appId 1.
    const uint32_t marlex = uint32_t(std::strtoul(app.c_str(), nullptr, 10));
    const uint32_t appId = uint32_t(std::strtoul(app.c_str() + app.find(':') + 1, nullptr, 10));

    JobManager::RestoreOptions restore;
    JobManager::MongoDBRestoreOptions mongo;
    mongo.inPlace = line.Has("in-place");
    mongo.restoreOnly = line.Has("restore-only");
    // Recovery runs unless --restore-only is given.
    mongo.automatedRecovery = !mongo.restoreOnly;
    mongo.shutdownAndRemoveData = line.Has("shutdown");
    mongo.oplogStagingPath = line.Get("staging");
    if (line.Has("from-job")) {
        char* end = nullptr;
        // The whole text must be a positive integer: "12a" stops at 'a' and "abc" stops at once,
        // so both are refused, as are 0 and negative ids.
        restore.sourceJobId = std::strtoll(line.Get("from-job").c_str(), &end, 10);
        if (*end != '\0' || restore.sourceJobId <= 0)
            return Fail("restore: invalid job id [" + line.Get("from-job") + "]");
    }
    if (!point.IsZero() && mongo.restoreOnly)
        return FailUsage("restore: a point in time needs automated recovery (drop --restore-only)");

    ApplicationId application(marlex, appId);
    if (CZuError err = application.Resolve()) return Fail("restore: application " + app + " is not registered");
    // Without --to-instance, the destination is the instance the application is registered under.
    if (line.Has("to-instance")) {
        if (CZuError err = FindInstanceId(line.Get("to-instance"), restore.destinationInstanceId))
            return Fail(ErrorText(err));
        if (!restore.destinationInstanceId)
            return Fail("restore: instance " + line.Get("to-instance") + " is not registered");
        restore.destinationInstanceName = line.Get("to-instance");
    } else {
        restore.destinationInstanceName = application.instanceName;
    }

    if (!point.IsZero()) {
        // The same question the restore itself asks: which snapshot and
        // which dumps reach the point; a point no chain reaches is refused
        // here, naming the replica set and the gap, before anything starts.
        std::unique_ptr<MongoDbKax::OplogChain> chain;
        if (CZuError err = MongoDbKax::OplogChainLoader::Load(marlex, appId, chain)) return Fail(ErrorText(err));
        MongoDbKax::ChainPlan plan;
        // Plan gets the --from-job id (or 0) and may replace it with the snapshot that reaches the
        // point. Its message is shown as a usage error.
        if (CZuError err = chain->Plan(restore.sourceJobId, point, plan)) {
            return FailUsage("restore: " + err.GetMessage());
        }
        restore.sourceJobId = plan.snapshot.jobId;
        // The point's seconds and increment become the upper limit of oplog replay.
        mongo.recoveryOplogLimitTime = point.seconds;
        mongo.recoveryOplogLimitIncrement = point.increment;
    }

    // The backup's replica sets: what can be restored, and where it was taken.
    CIndexBrowseRequest browse;
    browse.marlexId = marlex;
    browse.appId = appId;
    browse.viewName = App::kShardViewName;
    // The filter is the job chosen so far. When it is still 0, the loop below takes the job id
    // from the first returned record.
    browse.jobFilter = restore.sourceJobId;
    std::vector<CIndexBrowseItem> records;
    if (CZuError err = CIndexBrowseClient::Browse(browse, records)) return Fail(ErrorText(err));
    if (records.empty())
        return Fail(restore.sourceJobId
                        ? "restore: job " + std::to_string(restore.sourceJobId) + " is not a snapshot backup of " + app
                        : "restore: no snapshot backup of " + app + " to restore");
    std::vector<App::MongoDBShardInfo> shards;
    for (const auto& r : records) {
        App::MongoDBShardInfo s;
        // A record is kept only when Unserialize returns false; other records are skipped without
        // a message.
        if (!s.Unserialize(r.record)) shards.push_back(s);
        // Only the first record can set the job id, because afterwards it is non-zero.
        if (!restore.sourceJobId) restore.sourceJobId = r.jobId;
    }

    // Every --member must name a replica set found in the backup's records. Each destination is
    // serialized into a message tree and appended in command-line order.
    for (const std::string& text : line.GetAll("member")) {
        App::MongoDBDestShard e;
        std::string error;
        if (!ParseMember(text, e, error)) return Fail("restore: --member " + error);
        bool known = false;
        for (const auto& s : shards) known = known || s.replicaSetName == e.shardName;
        if (!known)
            return Fail("restore: replica set " + e.shardName + " is not in backup job " +
                        std::to_string(restore.sourceJobId));
        CNMessageBase tree;
        e.Serialize(tree);
        mongo.destShards.push_back(tree);
    }
    // The in-place mapping is used only when no --member was given at all; with any --member,
    // --in-place adds nothing.
    if (mongo.destShards.empty()) {
        if (!mongo.inPlace) return Fail("restore: give --member for each replica set, or --in-place");
        // In place: each replica set back onto the member it was taken from
        // (the others of the set are added by the plan).
        for (const auto& s : shards) {
            TWClient client;
            // A non-empty error from ById means the client recorded at backup time cannot be
            // found.
            if (TWClient::ById(uint64_t(s.nodeClientId), client))
                return Fail("restore: the client that backed up " + s.replicaSetName + " is no longer registered");
            App::MongoDBDestShard e;
            e.shardName = s.replicaSetName;
            e.targetClient.emplace();
            e.targetClient->clientId = int64_t(client.id);
            e.targetClient->clientName = client.name;
            // The in-place target is the secondary host, port and data path recorded with the
            // backup.
            e.destMongoHost = s.secondaryHost;
            e.destPort = s.secondaryPort;
            e.destDataDir = s.secondaryDataPath;
            CNMessageBase tree;
            e.Serialize(tree);
            mongo.destShards.push_back(tree);
        }
    }

    JobManager::DistributedAppsRestoreOptions distributed;
    distributed.restoreType = 29;
    distributed.mongoDBRestoreOptions = mongo;
    restore.distributedAppsRestoreOptions = distributed;
    JobManager::JobOptions options;
    options.restoreOptions = restore;
    // The summary is flushed before the run starts, so it appears ahead of the run's own output.
    std::printf("Restoring %s from backup job %lld (%s%s%s)\n", app.c_str(), (long long)restore.sourceJobId,
                mongo.inPlace ? "in place" : "out of place", mongo.restoreOnly ? ", restore only" : ", with recovery",
                !point.IsZero() ? (", to just before " + PointInTime::FormatPoint(point)).c_str() : "");
    std::fflush(stdout);
    return RunRestorePhase(line, app, options.SerializeToXml(), "restore-options", "restore");
}

// Writes the options XML to "<prefix>.<pid>.xml" in the state root with mode 0600 (for example
// "restore-options.4242.xml"). It then re-enters the "run" command with "restore --app APP
// --options FILE" and returns that command's status.
int RunRestorePhase(const CommandLine& line, const std::string& app, const std::string& optionsXml,
                    const std::string& filePrefix, const std::string& verb) {
    const std::string optionsFile =
        FXPath::Join(TWPI_PlatformBase::GetStateRoot(), filePrefix + "." + std::to_string(::getpid()) + ".xml");
    if (CZuError err = FXFile::WriteAll(optionsFile, optionsXml, 0600)) return Fail(ErrorText(err));
    std::vector<std::string> args = {"restore", "--app", app, "--options", optionsFile};
    // --module is passed through only when the operator gave it.
    if (line.Has("module")) args.insert(args.end(), {"--module", line.Get("module")});
    const Command* run = nullptr;
    // The "run" command is found by name among all commands; if several share the name, the last
    // one is used.
    for (const Command& c : AllCommands())
        if (std::string(c.name) == "run") run = &c;
    CommandLine runLine;
    std::string error;
    if (!run || !runLine.Parse(args, run->options, error)) {
        // The options file is deleted on a parse failure as well as after the run, so no file is
        // left behind on either path.
        FXFile::Delete(optionsFile);
        return Fail(verb + ": " + error);
    }
    const int status = Run(runLine);
    FXFile::Delete(optionsFile);
    return status;
}

} // namespace Cli
