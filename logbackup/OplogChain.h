#pragma once
// The oplog chain: which points in time an application can be restored to,
// and from which snapshot with which stored dumps. One model answers
// `status`, both restore verbs and both restore coordinators, so that a point
// is accepted by all of them or refused by all of them.
//
// Per replica set a chain starts at a snapshot's point (the last oplog entry
// the snapshot holds) and runs through the stored dumps ordered by their
// oplog ranges: a dump continues the chain when it holds every entry after
// some point the chain has already reached; overlaps are fine, and any hole
// ends the chain there (a rollover, a missing or failed dump, a node that was
// skipped, a later snapshot whose log backups no longer continue this one all
// show up as a hole). An in-place restore starts a new timeline: snapshots
// and dumps on either side of it never share a chain. A cluster's restorable
// range from a snapshot is the intersection of its replica sets' ranges.
//
// Points are exclusive: restoring to P gives the state just before P (every
// entry before P applied, none at or after it), as mongorestore's
// --oplogLimit does.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "host/ZuError.h"
#include "logbackup/OplogPoint.h"

namespace MongoDbKax {

// Where a snapshot stands in one replica set's oplog.
struct ChainSnapshotPoint {
    // The last entry the snapshot holds.
    OplogPoint holds;
    // False when only its seconds are known (older backups): the snapshot may
    // then hold any entry of that second, so points inside it are refused.
    bool exact = false;
    // The earliest point a restore from this snapshot can reach.
    OplogPoint FirstPoint() const { return exact ? holds.Next() : OplogPoint{holds.seconds + 1, 0}; }
};

// A snapshot backup, or a backup copy of one (same points, other job).
struct ChainSnapshot {
    int64_t jobId = 0;
    int64_t originJobId = 0; // the snapshot job a copy was made from; its own id otherwise
    int64_t time = 0;        // seconds since the epoch
    int64_t size = 0;        // bytes over its replica sets
    bool copy = false;
    std::map<std::string, ChainSnapshotPoint> points; // replica set -> point
};

// One stored dump.
struct ChainDump {
    std::string replicaSet;
    int64_t jobId = 0;    // the log backup that stored it
    std::string path;     // its index path
    OplogDumpRange range; // range.known false: nothing can be said of it
};

// A stretch of one replica set's oplog no stored dump holds.
struct ChainGap {
    std::string replicaSet;
    int64_t baseJobId = 0; // the snapshot whose chain ends here
    OplogPoint reached;    // the last entry the chain holds
    OplogPoint resumes;    // the next stored dump holds entries after this point only
    std::string reason;
};

// What one replica set replays for a restore: the entries after `after` and
// before `before`, from `dumps` in oplog order.
struct ChainSetPlan {
    std::string replicaSet;
    OplogPoint after;
    OplogPoint before;
    std::vector<ChainDump> dumps;
};

struct ChainPlan {
    ChainSnapshot snapshot;
    std::vector<ChainSetPlan> sets; // in replica-set name order
};

// The points a restore from one snapshot reaches: [first, last] (both
// acceptable points); empty when its replica sets' ranges do not meet.
struct ChainReach {
    ChainSnapshot snapshot;
    OplogPoint first;
    OplogPoint last;
    bool empty = true;
    std::map<std::string, OplogPoint> reachedBySet; // replica set -> last entry its chain holds
};

class OplogChain {
public:
    // `timelineBreaks`: job ids of in-place restores of the application.
    OplogChain(std::vector<ChainSnapshot> snapshots, std::vector<ChainDump> dumps,
               std::vector<int64_t> timelineBreaks = {});

    // The reach of every snapshot, oldest snapshot first.
    const std::vector<ChainReach>& Reaches() const { return m_reaches; }
    // Every hole that ends a chain, in replica set and oplog order.
    const std::vector<ChainGap>& Gaps() const { return m_gaps; }

    // The snapshot and dumps that restore `point`. `fromJob` 0 takes the
    // newest snapshot (by its oplog point, copies included) whose chain
    // reaches the point; otherwise that job (a snapshot or a copy) must reach
    // it. Error 22 naming the replica set and the hole, or saying why no
    // snapshot serves the point; nothing is changed on error.
    CZuError Plan(int64_t fromJob, const OplogPoint& point, ChainPlan& plan) const;

    // "2026-12-13 07:04:21 UTC (1797139461:3)": how the model names points
    // in its messages.
    static std::string Describe(const OplogPoint& point);

private:
    struct SetChain {
        OplogPoint base;
        OplogPoint reached;
        std::vector<const ChainDump*> dumps;
    };
    SetChain Walk(const ChainSnapshot& snapshot, const std::string& replicaSet, bool recordGap);
    int Timeline(int64_t jobId) const;
    std::string WhyUnreachable(const ChainReach& reach, const OplogPoint& point) const;

    std::vector<ChainSnapshot> m_snapshots;
    std::vector<ChainDump> m_dumps;
    std::vector<int64_t> m_breaks;
    std::vector<ChainReach> m_reaches;
    std::vector<std::map<std::string, SetChain>> m_chains; // per reach, per replica set
    std::vector<ChainGap> m_gaps;
};

} // namespace MongoDbKax
