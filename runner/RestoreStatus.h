#pragma once
// What an application can be restored to right now, from the backup index:
// its snapshot backups (time, size, copy on media), and per replica set the
// chain of stored oplog dumps that carries a snapshot forward in time, with
// every break in that chain.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "host/ZuError.h"

namespace RestoreStatus {

struct SnapshotBackup {
    int64_t jobId = 0;
    int64_t time = 0; // seconds since the epoch
    int64_t size = 0; // bytes of data over its replica sets
    bool copied = false;
    std::map<std::string, int64_t> points;               // replica set -> oplog point (seconds)
    std::map<std::string, std::string> protectedMembers; // replica set -> "host:port" of its secondary
};

// An oplog rollover a log backup met on a replica set's protected secondary:
// entries after the stored chain's end were gone before they were dumped.
struct Rollover {
    std::string replicaSet;
    int64_t time = 0; // when it was detected
};

// One stored oplog dump: entries after `from` up to `to` (0 = not recorded;
// the next dump's start stands in for it).
struct OplogDump {
    std::string replicaSet;
    int64_t from = 0;
    int64_t to = 0;
};

struct Gap {
    std::string replicaSet;
    int64_t from = 0; // the last point covered
    int64_t to = 0;   // where the stored oplog resumes
};

struct Report {
    std::vector<SnapshotBackup> snapshots;    // oldest first
    std::map<std::string, int64_t> lastPoint; // replica set -> last stored oplog point
    int64_t rangeStart = 0;                   // the oldest snapshot's latest oplog point (its time when
                                              // it recorded none); 0 = nothing restorable
    int64_t rangeEnd = 0;                     // the last point every replica set reaches
    std::vector<Gap> gaps;
};

// Walks each replica set's dumps in order from its oldest snapshot point; a
// dump that starts after the point reached so far leaves a gap. A later
// snapshot is a new base: the chain continues from its point. When a
// rollover was met on the replica set between two snapshots, the stretch
// from where its chain ended to the later snapshot's point is a gap: no dump
// can ever fill it, since the entries are gone.
Report Compute(std::vector<SnapshotBackup> snapshots, std::vector<OplogDump> dumps,
               const std::vector<Rollover>& rollovers = {});

// The snapshot backups (SHARDView records, TAPE entries = copy) and the
// oplog dumps (entries under /<rs>/~Incremental~/LogFiles named
// oplog_<rs>_<from>.bson; the "lastTimestamp" the log backup records in the
// entry's item metadata is the dump's end) of application marlexId:appId.
CZuError Load(uint32_t marlexId, uint32_t appId, std::vector<SnapshotBackup>& snapshots, std::vector<OplogDump>& dumps);

// The rollovers recorded in the events of the application's jobs (message
// 0x07000118 naming the secondary as "host:port"), each matched to its
// replica set through the snapshots' protected members.
CZuError LoadRollovers(uint32_t marlexId, uint32_t appId, const std::vector<SnapshotBackup>& snapshots,
                       std::vector<Rollover>& rollovers);

// The operator's text; times through `formatTime`.
std::string Format(const Report& report, std::string (*formatTime)(int64_t));

} // namespace RestoreStatus
