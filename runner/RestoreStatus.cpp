#include "runner/RestoreStatus.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "host/MongoDBIndexRecords.h"
#include "logbackup/BackupMongoItem.h"
#include "platform/JobStore.h"
#include "logbackup/OplogStoreFormat.h"
#include "platform/StateDb.h"
#include "runner/Table.h"

namespace RestoreStatus {
namespace {

constexpr const char* kLogFilesPart = "/~Incremental~/LogFiles/";

// The second a dump's stretch starts in, from its name (either form);
// false for any other name.
bool DumpStart(const std::string& path, const std::string& replicaSet, int64_t& from) {
    MongoDbKax::OplogPoint start, last;
    bool lastKnown = false;
    if (!MongoDbKax::OplogStoreFormat::ParseDumpFileName(path.substr(path.rfind('/') + 1), replicaSet, start, last,
                                                        lastKnown))
        return false;
    from = start.seconds;
    return true;
}

} // namespace

Report Compute(std::vector<SnapshotBackup> snapshots, std::vector<OplogDump> dumps,
               const std::vector<Rollover>& rollovers) {
    Report report;
    std::sort(snapshots.begin(), snapshots.end(), [](const auto& a, const auto& b) { return a.time < b.time; });
    std::sort(dumps.begin(), dumps.end(), [](const auto& a, const auto& b) {
        return a.replicaSet != b.replicaSet ? a.replicaSet < b.replicaSet : a.from < b.from;
    });
    report.snapshots = snapshots;
    if (snapshots.empty()) return report;
    // The oldest snapshot holds each replica set up to its own oplog point;
    // the cluster as a whole is consistent from the latest of them on.
    for (const auto& [rs, point] : snapshots.front().points) report.rangeStart = std::max(report.rangeStart, point);
    if (report.rangeStart == 0) report.rangeStart = snapshots.front().time;

    std::set<std::string> sets;
    for (const auto& s : snapshots)
        for (const auto& [rs, point] : s.points) sets.insert(rs);
    for (const std::string& rs : sets) {
        // Snapshots of this set, oldest first: (oplog point, time); each is a base to go on from.
        std::vector<std::pair<int64_t, int64_t>> bases;
        for (const auto& s : snapshots)
            if (auto it = s.points.find(rs); it != s.points.end()) bases.emplace_back(it->second, s.time);
        std::sort(bases.begin(), bases.end());
        std::vector<OplogDump> mine;
        for (const auto& d : dumps)
            if (d.replicaSet == rs) mine.push_back(d);
        int64_t reached = bases.front().first;
        size_t nextBase = 1;
        auto rolledOverBefore = [&](size_t base) {
            for (const Rollover& r : rollovers)
                if (r.replicaSet == rs && r.time >= bases[base - 1].second && r.time <= bases[base].second) return true;
            return false;
        };
        auto advance = [&]() {
            const int64_t point = bases[nextBase].first;
            if (point > reached && rolledOverBefore(nextBase)) report.gaps.push_back({rs, reached, point});
            reached = std::max(reached, point);
            ++nextBase;
        };
        for (size_t i = 0; i < mine.size(); ++i) {
            const OplogDump& d = mine[i];
            while (nextBase < bases.size() && bases[nextBase].first <= d.from) advance();
            if (d.from > reached) report.gaps.push_back({rs, reached, d.from});
            const int64_t end = d.to ? d.to : (i + 1 < mine.size() ? mine[i + 1].from : d.from);
            reached = std::max(reached, end);
        }
        while (nextBase < bases.size()) advance();
        report.lastPoint[rs] = reached;
    }
    report.rangeEnd = INT64_MAX;
    for (const auto& [rs, point] : report.lastPoint) report.rangeEnd = std::min(report.rangeEnd, point);
    // Snapshots whose records name no replica set still restore to their own time.
    if (report.lastPoint.empty()) report.rangeEnd = report.rangeStart;
    return report;
}

CZuError Load(uint32_t marlexId, uint32_t appId, std::vector<SnapshotBackup>& snapshots,
              std::vector<OplogDump>& dumps) {
    StateDb* db = nullptr;
    if (CZuError err = StateDb::Get(db)) return err.Push(FXLOC);
    std::vector<StateDb::Row> rows;
    const StateDb::Params app = {std::to_string(marlexId), std::to_string(appId)};
    if (CZuError err = db->Query("SELECT e.job_id, e.metadata_xml, e.time,"
                                 " EXISTS (SELECT 1 FROM index_entries t WHERE t.job_id = e.job_id"
                                 " AND t.afile_type = 'TAPE')"
                                 " FROM index_entries e WHERE e.marlex_id = ?1 AND e.app_id = ?2"
                                 " AND e.view = 'SHARDView' ORDER BY e.job_id, e.path",
                                 app, rows))
        return err.Push(FXLOC);
    snapshots.clear();
    for (const auto& row : rows) {
        const int64_t job = StateDb::Int(row, 0);
        if (snapshots.empty() || snapshots.back().jobId != job) {
            snapshots.emplace_back();
            snapshots.back().jobId = job;
            snapshots.back().time = StateDb::Int(row, 2);
            snapshots.back().copied = StateDb::Int(row, 3) != 0;
        }
        // The entry's metadata wraps the record as its first child, as the
        // index browse client hands it out.
        CNMessageBase tree;
        App::MongoDBShardInfo shard;
        if (CNMessageBase::FromXml(StateDb::Text(row, 1), tree) || tree.GetAllChildren().empty() ||
            shard.Unserialize(tree.GetAllChildren().front()))
            continue;
        snapshots.back().size += shard.shardSize;
        snapshots.back().points[shard.replicaSetName] = shard.optimeSeconds;
        snapshots.back().protectedMembers[shard.replicaSetName] =
            shard.secondaryHost + ":" + std::to_string(shard.secondaryPort);
    }
    if (CZuError err = db->Query("SELECT path, metadata_xml FROM index_entries WHERE marlex_id = ?1"
                                 " AND app_id = ?2 AND instr(path, '/~Incremental~/LogFiles/') > 0",
                                 app, rows))
        return err.Push(FXLOC);
    dumps.clear();
    for (const auto& row : rows) {
        const std::string path = StateDb::Text(row, 0);
        const size_t at = path.find(kLogFilesPart);
        if (path.empty() || path[0] != '/' || at == std::string::npos) continue;
        OplogDump dump;
        dump.replicaSet = path.substr(1, at - 1);
        if (!DumpStart(path, dump.replicaSet, dump.from)) continue;
        dump.to = OBJECTOPSAPI::MongoLastTimestampOfEntry(StateDb::Text(row, 1));
        dumps.push_back(dump);
    }
    return {};
}

CZuError LoadRollovers(uint32_t marlexId, uint32_t appId, const std::vector<SnapshotBackup>& snapshots,
                       std::vector<Rollover>& rollovers) {
    // The event a dump pass raises when the oplog rolled over past its point.
    constexpr uint32_t kOplogRolloverEvent = 0x07000118;
    rollovers.clear();
    std::map<std::string, std::set<std::string>> setsOfMember;
    for (const auto& s : snapshots)
        for (const auto& [rs, member] : s.protectedMembers) setsOfMember[member].insert(rs);
    std::vector<JobRecord> jobs;
    if (CZuError err = JobStore::ListJobs(jobs)) return err.Push(FXLOC);
    const std::string app = std::to_string(marlexId) + ":" + std::to_string(appId);
    for (const JobRecord& job : jobs) {
        if (job.app != app) continue;
        std::vector<JobEventRecord> events;
        if (CZuError err = JobStore::ListEvents(job.id, events)) return err.Push(FXLOC);
        for (const auto& e : events) {
            if (e.messageId != kOplogRolloverEvent || e.arguments.empty()) continue;
            for (const std::string& rs : setsOfMember[e.arguments[0]]) rollovers.push_back({rs, e.time});
        }
    }
    return {};
}

std::string Format(const Report& report, std::string (*formatTime)(int64_t)) {
    std::string text;
    if (report.snapshots.empty()) return "No snapshot backup: nothing can be restored\n";
    TextTable table({"Snapshot job", "Time", "Size (bytes)", "Copy", "Replica sets"});
    for (const auto& s : report.snapshots) {
        std::string sets;
        for (const auto& [rs, point] : s.points) sets += (sets.empty() ? "" : ", ") + rs;
        table.AddRow(
            {std::to_string(s.jobId), formatTime(s.time), std::to_string(s.size), s.copied ? "yes" : "no", sets});
    }
    text += table.Render();
    text += "Restorable range: " + formatTime(report.rangeStart) + " to " + formatTime(report.rangeEnd) + "\n";
    for (const auto& [rs, point] : report.lastPoint)
        text += "  " + rs + ": oplog stored up to " + formatTime(point) + "\n";
    for (const Gap& g : report.gaps)
        text += "Gap in the stored oplog of replica set " + g.replicaSet + ": from " + formatTime(g.from) + " to " +
                formatTime(g.to) + "\n";
    return text;
}

} // namespace RestoreStatus
