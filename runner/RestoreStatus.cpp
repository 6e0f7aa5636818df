/*
 * Turns an oplog chain into the operator's restore report: a table of the snapshot reaches, the
 * restorable ranges, a note on what a restore to a point applies, and one line per gap. The ranges
 * come from merging usable reaches that overlap or touch. Every time is printed through the
 * caller's formatTime, followed by the raw oplog point.
 */
#include "runner/RestoreStatus.h"

#include <algorithm>
#include <vector>

#include "runner/Table.h"

namespace RestoreStatus {

using MongoDbKax::ChainGap;
using MongoDbKax::ChainReach;
using MongoDbKax::OplogPoint;

std::string FormatPoint(const OplogPoint& point, std::string (*formatTime)(int64_t)) {
    return formatTime(int64_t(point.seconds)) + " (" + point.ToString() + ")";
}

std::string Format(const MongoDbKax::OplogChain& chain, std::string (*formatTime)(int64_t)) {
    const std::vector<ChainReach>& reaches = chain.Reaches();
    if (reaches.empty()) return "No snapshot backup: nothing can be restored\n";
    TextTable table({"Snapshot job", "Time", "Size (bytes)", "Copy of", "Oplog point per replica set"});
    for (const ChainReach& r : reaches) {
        std::string points;
        // Each replica set's point is listed, and a point that is not exact gets a "(second only)"
        // suffix.
        for (const auto& [rs, p] : r.snapshot.points)
            points += (points.empty() ? "" : ", ") + rs + " " + p.holds.ToString() + (p.exact ? "" : " (second only)");
        table.AddRow({std::to_string(r.snapshot.jobId), formatTime(r.snapshot.time), std::to_string(r.snapshot.size),
                      r.snapshot.copy ? "job " + std::to_string(r.snapshot.originJobId) : "-", points});
    }
    std::string text = table.Render();

    // One line per stretch of restorable points, stretches that touch merged.
    struct Stretch {
        OplogPoint first, last;
        std::vector<int64_t> jobs;
    };
    // Reaches flagged empty continue no stored oplog past their snapshot, so they add nothing to
    // the ranges. Sorting the rest by first point lets a single pass merge them.
    std::vector<const ChainReach*> usable;
    for (const ChainReach& r : reaches)
        if (!r.empty) usable.push_back(&r);
    std::sort(usable.begin(), usable.end(),
              [](const ChainReach* a, const ChainReach* b) { return a->first < b->first; });
    std::vector<Stretch> stretches;
    for (const ChainReach* r : usable) {
        // A reach joins the current stretch when it starts no later than the point right after the
        // stretch's end, so overlapping and adjoining reaches form one range. For example, reaches
        // 10:1–20:3, 15:0–30:0 and 40:0–50:0 give the stretch 10:1–30:0 (two jobs) and then the
        // stretch 40:0–50:0.
        if (!stretches.empty() && r->first <= stretches.back().last.Next()) {
            // max keeps a reach that lies wholly inside the stretch from shrinking its end.
            stretches.back().last = std::max(stretches.back().last, r->last);
            stretches.back().jobs.push_back(r->snapshot.jobId);
        } else {
            stretches.push_back({r->first, r->last, {r->snapshot.jobId}});
        }
    }
    if (stretches.empty())
        text += "Restorable range: none in time (no stored oplog continues a snapshot); each snapshot restores as "
                "taken\n";
    for (const Stretch& s : stretches) {
        std::string jobs;
        for (int64_t j : s.jobs) jobs += (jobs.empty() ? "" : ", ") + std::to_string(j);
        text += "Restorable range: " + FormatPoint(s.first, formatTime) + " to " + FormatPoint(s.last, formatTime) +
                " (from snapshot job" + (s.jobs.size() > 1 ? "s " : " ") + jobs + ")\n";
    }
    text += "A restore to a point gives the state just before it: entries at or after the point are not applied.\n";
    for (const ChainGap& g : chain.Gaps())
        text += "Gap in the stored oplog of replica set " + g.replicaSet + " after snapshot job " +
                std::to_string(g.baseJobId) + ": no entries from " + FormatPoint(g.reached, formatTime) + " to " +
                FormatPoint(g.resumes, formatTime) + " (" + g.reason + ")\n";
    return text;
}

} // namespace RestoreStatus
