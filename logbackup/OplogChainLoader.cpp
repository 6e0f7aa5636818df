/*
 * Assembles an OplogChain from three reads. The shard-view records of each snapshot job give its
 * per-replica-set points. The LogFiles folders of the replica sets seen in those records give the
 * stored dumps and their ranges. The application's job list gives the in-place restores that split
 * timelines. Dumps are looked up only for replica sets named in some snapshot record, and a failed
 * read returns its error with chain left unassigned.
 */
#include "logbackup/OplogChainLoader.h"

#include <map>
#include <set>

#include "host/Files.h"
#include "host/Indexing.h"
#include "host/JobManager.h"
#include "host/JobOptions.h"
#include "host/MongoDBIndexRecords.h"
#include "logbackup/BackupMongoItem.h"
#include "logbackup/OplogStoreFormat.h"

namespace MongoDbKax {
namespace {

constexpr const char* kLogFilesFolder = "/~Incremental~/LogFiles";

// An in-place full restore that ran replaces the live data and, with it, the
// oplog that later log backups read: whatever it ended as, it may have
// touched the members.
bool IsInPlaceRestore(const TWJobSummary& job) {
    // A restore still running is not yet a break, and any failure to read or parse its options
    // also counts as no break.
    if (job.type != "restore" || job.status == "Running") return false;
    std::string xml;
    if (TWJobTask::GetJobOptionsXml(job.jobId, xml)) return false;
    CNMessageBase tree;
    JobManager::JobOptions options;
    if (CNMessageBase::FromXml(xml, tree) || options.Unserialize(tree) || !options.restoreOptions ||
        !options.restoreOptions->distributedAppsRestoreOptions ||
        !options.restoreOptions->distributedAppsRestoreOptions->mongoDBRestoreOptions)
        return false;
    const auto& mongo = *options.restoreOptions->distributedAppsRestoreOptions->mongoDBRestoreOptions;
    // granularRecovery is optional; when it is unset the restore counts as full.
    return mongo.inPlace && !(mongo.granularRecovery && *mongo.granularRecovery);
}

} // namespace

ChainSnapshotPoint OplogChainLoader::PointOfRecord(int64_t oplogPointSeconds, int64_t oplogPointIncrement,
                                                   int64_t optimeSeconds) {
    // A recorded entry is exact only with a nonzero increment: (1700, 5) gives holds (1700, 5) and
    // a first point just after it, while (1700, 0) is inexact and restores start at (1701, 0).
    if (oplogPointSeconds > 0)
        return {{uint32_t(oplogPointSeconds), uint32_t(oplogPointIncrement)}, oplogPointIncrement > 0};
    // Only the second is known: the snapshot holds at least that second's
    // first entry.
    return {{uint32_t(optimeSeconds), 1}, false};
}

OplogDumpRange OplogChainLoader::RangeOfEntry(const std::string& replicaSet, const std::string& indexPath,
                                              const std::string& itemMetadataXml) {
    OplogDumpRange range;
    int64_t baseJob = 0;
    OBJECTOPSAPI::MongoDumpRecordOfEntry(itemMetadataXml, range, baseJob);
    // A range recorded in the metadata takes precedence over anything the file name tells.
    if (range.known) return range;
    OplogPoint from, last;
    bool lastKnown = false;
    if (!OplogStoreFormat::ParseDumpFileName(FXPath::LastComponent(indexPath), replicaSet, from, last, lastKnown))
        return range;
    const int64_t lastSeconds = OBJECTOPSAPI::MongoLastTimestampOfEntry(itemMetadataXml);
    // Without a last point from the name or a positive lastTimestamp the range stays unknown, and
    // Walk passes over it.
    if (!lastKnown && lastSeconds <= 0) return range;
    range.from = from;
    // An older entry records only the seconds of its last entry; that
    // second's first entry is all it surely holds.
    range.last = lastKnown ? last : OplogPoint{uint32_t(lastSeconds), 1};
    range.first = from.Next();
    // entries is only a marker here, 1 when the dump holds anything after from, so Plan does not
    // skip it; a last before from leaves the range unknown.
    range.entries = range.last > range.from ? 1 : 0;
    range.known = range.last >= range.from;
    return range;
}

CZuError OplogChainLoader::Load(uint32_t marlexId, uint32_t appId, std::unique_ptr<OplogChain>& chain) {
    CIndexBrowseRequest request;
    request.marlexId = marlexId;
    request.appId = appId;
    request.viewName = App::kShardViewName;
    std::vector<std::pair<int64_t, int64_t>> jobTimes;
    std::vector<CIndexBrowseItem> records;
    if (CZuError err = CIndexBrowseClient::JobsAfter(request, 0, jobTimes)) return err.Push(FXLOC);
    if (CZuError err = CIndexBrowseClient::BrowseAfter(request, 0, records)) return err.Push(FXLOC);
    // Maps each job id to its time; a snapshot job missing here gets time 0.
    const std::map<int64_t, int64_t> timeOfJob(jobTimes.begin(), jobTimes.end());

    std::map<int64_t, ChainSnapshot> snapshots;
    std::set<std::string> replicaSets;
    for (const CIndexBrowseItem& item : records) {
        App::MongoDBShardInfo shard;
        if (item.record.GetTag() != App::MongoDBShardInfo::kTag || shard.Unserialize(item.record)) continue;
        ChainSnapshot& s = snapshots[item.jobId];
        // The first record of a job fills in its identity once; later records of the same job only
        // add size and points.
        if (!s.jobId) {
            s.jobId = item.jobId;
            auto t = timeOfJob.find(item.jobId);
            s.time = t == timeOfJob.end() ? 0 : t->second;
            if (CZuError err = CIndexBrowseClient::OriginJob(request, item.jobId, s.originJobId))
                return err.Push(FXLOC);
            s.copy = s.originJobId != s.jobId;
        }
        s.size += shard.shardSize;
        s.points[shard.replicaSetName] =
            PointOfRecord(shard.oplogPointSeconds, shard.oplogPointIncrement, shard.optimeSeconds);
        replicaSets.insert(shard.replicaSetName);
    }

    std::vector<ChainDump> dumps;
    request.viewName = "default";
    for (const std::string& rs : replicaSets) {
        request.path = "/" + rs + kLogFilesFolder;
        std::vector<CIndexBrowseItem> items;
        if (CZuError err = CIndexBrowseClient::BrowseAfter(request, 0, items)) return err.Push(FXLOC);
        for (const CIndexBrowseItem& item : items) {
            // Only files under the LogFiles folder count: rfind at position 0 is a prefix test,
            // and the trailing slash keeps out a sibling folder that shares the prefix.
            if (item.isDirectory || item.path.rfind(request.path + "/", 0) != 0) continue;
            dumps.push_back({rs, item.jobId, item.path, RangeOfEntry(rs, item.path, item.metadataXml)});
        }
    }

    std::vector<TWJobSummary> jobs;
    if (CZuError err = JobInfoIndexReader::ListJobs(std::to_string(marlexId) + ":" + std::to_string(appId), jobs))
        return err.Push(FXLOC);
    std::vector<int64_t> breaks;
    for (const TWJobSummary& job : jobs)
        if (IsInPlaceRestore(job)) breaks.push_back(job.jobId);

    std::vector<ChainSnapshot> list;
    // The map hands snapshots over in job id order; OplogChain sorts them again by time.
    for (auto& [job, s] : snapshots) list.push_back(std::move(s));
    chain = std::make_unique<OplogChain>(std::move(list), std::move(dumps), std::move(breaks));
    return {};
}

} // namespace MongoDbKax
