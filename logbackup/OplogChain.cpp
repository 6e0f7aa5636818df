/*
 * Builds the restore model once, at construction: snapshots, dumps and restore breaks are sorted,
 * then each snapshot's point in each replica set is walked forward through that set's dumps. This
 * gives the per-set chains, the holes that end them and the snapshot's restorable range. m_reaches
 * and m_chains are filled in step, so one index names the same snapshot in both, which Plan relies
 * on. Walk runs only from the constructor and is the only writer of m_gaps; Plan and
 * WhyUnreachable only read.
 */
#include "logbackup/OplogChain.h"

#include <algorithm>
#include <ctime>
#include <set>

namespace MongoDbKax {

OplogChain::OplogChain(std::vector<ChainSnapshot> snapshots, std::vector<ChainDump> dumps,
                       std::vector<int64_t> timelineBreaks)
    : m_snapshots(std::move(snapshots)), m_dumps(std::move(dumps)), m_breaks(std::move(timelineBreaks)) {
    // Oldest first, with jobId settling equal times; since gaps are deduplicated, a hole that
    // several snapshots share keeps the oldest one's job as its baseJobId.
    std::sort(m_snapshots.begin(), m_snapshots.end(), [](const ChainSnapshot& a, const ChainSnapshot& b) {
        return a.time != b.time ? a.time < b.time : a.jobId < b.jobId;
    });
    std::sort(m_breaks.begin(), m_breaks.end());
    // Oplog order; among dumps that start alike the one that reaches further
    // first, so the walk takes the fewest.
    std::sort(m_dumps.begin(), m_dumps.end(), [](const ChainDump& a, const ChainDump& b) {
        if (a.replicaSet != b.replicaSet) return a.replicaSet < b.replicaSet;
        if (a.range.from != b.range.from) return a.range.from < b.range.from;
        if (a.range.last != b.range.last) return a.range.last > b.range.last;
        return a.jobId < b.jobId;
    });
    for (const ChainSnapshot& s : m_snapshots) {
        ChainReach reach;
        reach.snapshot = s;
        std::map<std::string, SetChain> chains;
        bool any = false;
        for (const auto& [rs, point] : s.points) {
            // Every set must reach a point, so first is the latest of the sets' first points and
            // last is the earliest of their chain ends. For example, first points (100, 1) and
            // (100, 4) with chain ends (200, 0) and (150, 2) give [(100, 4), (150, 2)].
            SetChain chain = Walk(s, rs, true);
            const OplogPoint end = chain.reached.Next();
            if (!any || point.FirstPoint() > reach.first) reach.first = point.FirstPoint();
            if (!any || end < reach.last) reach.last = end;
            any = true;
            reach.reachedBySet[rs] = chain.reached;
            chains[rs] = std::move(chain);
        }
        // A snapshot without points, or whose sets' ranges do not meet, stays listed but is marked
        // empty, and Plan skips it.
        reach.empty = !any || reach.first > reach.last;
        m_reaches.push_back(std::move(reach));
        m_chains.push_back(std::move(chains));
    }
}

int OplogChain::Timeline(int64_t jobId) const {
    // Counts the breaks strictly below jobId: with breaks {50, 80}, jobs 40 and 50 are on timeline
    // 0, job 60 on 1 and job 90 on 2, so a restore job sits on the timeline before it.
    return int(std::lower_bound(m_breaks.begin(), m_breaks.end(), jobId) - m_breaks.begin());
}

OplogChain::SetChain OplogChain::Walk(const ChainSnapshot& snapshot, const std::string& replicaSet, bool recordGap) {
    SetChain chain;
    const ChainSnapshotPoint& point = snapshot.points.at(replicaSet);
    chain.base = chain.reached = point.holds;
    // A copy is placed by the job it was copied from, so it shares that job's dumps.
    const int timeline = Timeline(snapshot.originJobId ? snapshot.originJobId : snapshot.jobId);
    bool unknownSeen = false;
    for (const ChainDump& d : m_dumps) {
        if (d.replicaSet != replicaSet || Timeline(d.jobId) != timeline) continue;
        // A dump of unknown range neither extends nor ends the chain; it only changes the reason
        // given for a later hole.
        if (!d.range.known) {
            unknownSeen = true;
            continue;
        }
        if (d.range.last <= chain.reached) continue; // holds nothing the chain lacks
        // The dump holds only entries after from, so a from beyond reached leaves the entries in
        // between stored nowhere. Later dumps start no earlier, so none can fill them and the walk
        // ends. A from equal to reached continues the chain.
        if (d.range.from > chain.reached) {
            if (recordGap) {
                ChainGap gap{replicaSet, snapshot.jobId, chain.reached, d.range.from,
                             unknownSeen ? "a stored dump whose oplog range is unknown" : "no stored dump holds it"};
                const bool known = std::any_of(m_gaps.begin(), m_gaps.end(), [&](const ChainGap& g) {
                    return g.replicaSet == gap.replicaSet && g.reached == gap.reached && g.resumes == gap.resumes;
                });
                if (!known) m_gaps.push_back(gap);
            }
            break;
        }
        // reached moves to this dump's last entry, so dumps with the same from but a shorter reach
        // then fail the check above.
        chain.dumps.push_back(&d);
        chain.reached = d.range.last;
    }
    return chain;
}

std::string OplogChain::Describe(const OplogPoint& point) {
    const time_t seconds = time_t(point.seconds);
    struct tm utc {};
    gmtime_r(&seconds, &utc);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
    return std::string(text) + " (" + point.ToString() + ")";
}

std::string OplogChain::WhyUnreachable(const ChainReach& reach, const OplogPoint& point) const {
    const std::string job = "snapshot job " + std::to_string(reach.snapshot.jobId);
    if (point < reach.first) {
        for (const auto& [rs, p] : reach.snapshot.points)
            if (p.FirstPoint() == reach.first)
                return job + " holds replica set " + rs + " up to " + Describe(p.holds) +
                       ": the earliest point it restores is " + Describe(reach.first);
    }
    // Otherwise name the first set, in name order, whose chain ends before the point, together
    // with the hole recorded at that end if there is one.
    for (const auto& [rs, reached] : reach.reachedBySet) {
        if (point <= reached.Next()) continue;
        for (const ChainGap& g : m_gaps)
            if (g.replicaSet == rs && g.reached == reached)
                return "replica set " + rs + " has a gap in its stored oplog after " + job + ": no entries from " +
                       Describe(reached) + " to " + Describe(g.resumes) + " (" + g.reason + ")";
        return "replica set " + rs + " has oplog stored after " + job + " only up to " + Describe(reached);
    }
    return job + " cannot reach it";
}

CZuError OplogChain::Plan(int64_t fromJob, const OplogPoint& point, ChainPlan& plan) const {
    const ChainReach* chosen = nullptr;
    size_t chosenIndex = 0;
    bool jobSeen = false;
    for (size_t i = 0; i < m_reaches.size(); ++i) {
        const ChainReach& r = m_reaches[i];
        if (fromJob && r.snapshot.jobId != fromJob) continue;
        jobSeen = true;
        if (r.empty || point < r.first || r.last < point) continue;
        // The newest base by its oplog point; a copy only where its snapshot
        // is gone, since both hold the same data.
        if (!chosen || chosen->first < r.first ||
            (chosen->first == r.first && chosen->snapshot.copy && !r.snapshot.copy)) {
            chosen = &r;
            chosenIndex = i;
        }
    }
    const std::string at = "Point " + Describe(point) + " cannot be restored: ";
    if (!chosen) {
        if (fromJob && !jobSeen)
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument,
                                           "%sjob %lld is not a snapshot backup or copy "
                                           "of this application",
                                           at.c_str(), (long long)fromJob);
        if (m_reaches.empty())
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument, "%sthe application has no snapshot backup",
                                           at.c_str());
        // Explain with the snapshot that comes closest: the newest one at or
        // before the point, else the oldest.
        const ChainReach* closest = nullptr;
        for (const ChainReach& r : m_reaches) {
            if (fromJob && r.snapshot.jobId != fromJob) continue;
            // Starts with the oldest snapshot and moves only to one whose first point is later yet
            // not after the point, so without such a one the oldest is explained.
            if (!closest || (r.first <= point && closest->first < r.first)) closest = &r;
        }
        if (!fromJob && point < closest->first)
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument,
                                           "%sit is before the first snapshot backup's point (%s)", at.c_str(),
                                           Describe(closest->first).c_str());
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument, "%s%s", at.c_str(),
                                       WhyUnreachable(*closest, point).c_str());
    }
    ChainPlan result;
    result.snapshot = chosen->snapshot;
    for (const auto& [rs, chain] : m_chains[chosenIndex]) {
        ChainSetPlan set{rs, chain.base, point, {}};
        // Empty dumps are skipped, and the list stops at the first dump whose first entry is at or
        // after the point, as that dump has nothing to replay.
        for (const ChainDump* d : chain.dumps) {
            if (d->range.entries == 0) continue;
            if (d->range.first >= point) break;
            set.dumps.push_back(*d);
        }
        result.sets.push_back(std::move(set));
    }
    plan = std::move(result);
    return {};
}

} // namespace MongoDbKax
