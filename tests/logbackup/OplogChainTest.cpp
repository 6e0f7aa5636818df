// The oplog chain decides which points can be restored and with which dumps.
// Every row names the fault it keeps out: each would have restored wrong data
// or refused a good point had dumps been chosen by name, by the time their
// index rows were written, or by job order.
#include <gtest/gtest.h>

#include "logbackup/OplogChain.h"
#include "logbackup/OplogChainLoader.h"

namespace MongoDbKax::testing {
namespace {

OplogPoint P(uint32_t seconds, uint32_t increment = 0) { return {seconds, increment}; }

ChainSnapshot Snap(int64_t job, std::map<std::string, OplogPoint> points, int64_t origin = 0) {
    ChainSnapshot s;
    s.jobId = job;
    s.originJobId = origin ? origin : job;
    s.copy = origin != 0;
    s.time = job;
    for (const auto& [rs, p] : points) s.points[rs] = {p, true};
    return s;
}

ChainDump Dump(const std::string& rs, int64_t job, OplogPoint from, OplogPoint first, OplogPoint last) {
    ChainDump d;
    d.replicaSet = rs;
    d.jobId = job;
    d.path = "/" + rs + "/~Incremental~/LogFiles/" + from.ToString() + "-" + last.ToString();
    d.range = {from, first, last, 1, true};
    return d;
}
// A dump continuing from `from` whose entries run from the next second on.
ChainDump Dump(const std::string& rs, int64_t job, uint32_t from, uint32_t last) {
    return Dump(rs, job, P(from), P(from + 1, 1), P(last, 1));
}

struct PlanCase {
    const char* name;
    std::vector<ChainSnapshot> snapshots;
    std::vector<ChainDump> dumps;
    std::vector<int64_t> inPlaceRestores;
    int64_t fromJob;
    OplogPoint point;
    // Expected: the base job and per replica set the replayed dumps' jobs in
    // order; or, when `refusal` is set, an error holding it.
    int64_t base;
    std::map<std::string, std::vector<int64_t>> dumpJobs;
    const char* refusal;
};

class OplogChainPlanTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(OplogChainPlanTest, ChoosesByOplogRange) {
    const PlanCase& c = GetParam();
    OplogChain chain(c.snapshots, c.dumps, c.inPlaceRestores);
    ChainPlan plan;
    CZuError err = chain.Plan(c.fromJob, c.point, plan);
    if (c.refusal) {
        ASSERT_TRUE(err) << "accepted a point no chain reaches";
        EXPECT_NE(err.GetMessage().find(c.refusal), std::string::npos) << err.GetMessage();
        return;
    }
    ASSERT_FALSE(err) << err.AsString();
    EXPECT_EQ(plan.snapshot.jobId, c.base);
    std::map<std::string, std::vector<int64_t>> got;
    for (const ChainSetPlan& set : plan.sets) {
        auto& jobs = got[set.replicaSet];
        EXPECT_EQ(set.after, plan.snapshot.points.at(set.replicaSet).holds) << "replay must start at the snapshot";
        EXPECT_EQ(set.before, c.point);
        for (const ChainDump& d : set.dumps) jobs.push_back(d.jobId);
    }
    for (auto& [rs, jobs] : got)
        if (jobs.empty() && !c.dumpJobs.count(rs)) got.erase(rs);
    EXPECT_EQ(got, c.dumpJobs);
}

const PlanCase kPlanCases[] = {
    {"PointInsideAStoringWindowTakesTheDumpThatHoldsIt",
     // The later dump's rows were written first: the job that wrote them
     // last says nothing of where their oplog ends.
     {Snap(1, {{"rs0", P(100, 1)}})},
     {Dump("rs0", 3, 100, 200), Dump("rs0", 2, 200, 300)},
     {},
     0,
     P(250),
     1,
     {{"rs0", {3, 2}}},
     nullptr},
    {"DumpsWaitingAcrossANewSnapshotAreTrimmedToIt",
     {Snap(1, {{"rs0", P(100, 1)}}), Snap(4, {{"rs0", P(300, 1)}})},
     {Dump("rs0", 2, 100, 200), Dump("rs0", 5, 200, 400)},
     {},
     0,
     P(350),
     4,
     {{"rs0", {5}}},
     nullptr},
    {"TwoDumpsStartingInOneSecondAreBothConsidered",
     {Snap(1, {{"rs0", P(100, 1)}})},
     {Dump("rs0", 2, P(100), P(100, 2), P(100, 5)), Dump("rs0", 3, P(100), P(100, 2), P(100, 9))},
     {},
     0,
     P(100, 8),
     1,
     {{"rs0", {3}}},
     nullptr},
    {"AMissingDumpIsAGapNotASilentSkip",
     {Snap(1, {{"rs0", P(100, 1)}})},
     {Dump("rs0", 2, 100, 200), Dump("rs0", 4, 300, 400)},
     {},
     0,
     P(350),
     0,
     {},
     "no entries from 1970"},
    {"PointsBeforeAMissingDumpStillRestore",
     {Snap(1, {{"rs0", P(100, 1)}})},
     {Dump("rs0", 2, 100, 200), Dump("rs0", 4, 300, 400)},
     {},
     0,
     P(150),
     1,
     {{"rs0", {2}}},
     nullptr},
    {"ARolloverLeavesAGapAfterTheChainsEnd",
     // After the rollover the dump could only start where the oplog then began.
     {Snap(1, {{"rs0", P(100, 1)}})},
     {Dump("rs0", 2, 100, 200), Dump("rs0", 3, P(260, 4), P(260, 5), P(320, 1))},
     {},
     0,
     P(300),
     0,
     {},
     "replica set rs0 has a gap"},
    {"ASkippedNodeOrRoleReversalContinuesFromTheRecordedPoint",
     {Snap(1, {{"rs0", P(100, 1)}})},
     {Dump("rs0", 2, 100, 200), Dump("rs0", 5, 200, 500)},
     {},
     0,
     P(450),
     1,
     {{"rs0", {2, 5}}},
     nullptr},
    {"AnInPlaceRestoreStartsANewTimeline",
     // Dumps after the restore continue the live oplog, not snapshot 1's.
     {Snap(1, {{"rs0", P(100, 1)}})},
     {Dump("rs0", 2, 100, 200), Dump("rs0", 4, 150, 500)},
     {3},
     0,
     P(450),
     0,
     {},
     "only up to"},
    {"PointsBeforeAnInPlaceRestoreComeFromTheEarlierChain",
     {Snap(1, {{"rs0", P(100, 1)}})},
     {Dump("rs0", 2, 100, 200), Dump("rs0", 4, 150, 500)},
     {3},
     0,
     P(180),
     1,
     {{"rs0", {2}}},
     nullptr},
    {"ALaterSnapshotIsTheBaseForPointsAfterIt",
     {Snap(1, {{"rs0", P(100, 1)}}), Snap(3, {{"rs0", P(300, 1)}})},
     {Dump("rs0", 2, 100, 200), Dump("rs0", 4, 300, 400)},
     {},
     0,
     P(350),
     3,
     {{"rs0", {4}}},
     nullptr},
    {"AnEarlierSnapshotCannotReachPastTheLaterOnesHandOff",
     {Snap(1, {{"rs0", P(100, 1)}}), Snap(3, {{"rs0", P(300, 1)}})},
     {Dump("rs0", 2, 100, 200), Dump("rs0", 4, 300, 400)},
     {},
     1,
     P(350),
     0,
     {},
     "replica set rs0 has a gap"},
    {"APointBetweenTwoSnapshotsWithNoOplogIsRefused",
     {Snap(1, {{"rs0", P(100, 1)}}), Snap(3, {{"rs0", P(300, 1)}})},
     {Dump("rs0", 2, 100, 200), Dump("rs0", 4, 300, 400)},
     {},
     0,
     P(250),
     0,
     {},
     "gap"},
    {"ShardedClusterIsTheIntersectionOfItsSets",
     {Snap(1, {{"rs0", P(100, 1)}, {"rs1", P(106, 1)}})},
     {Dump("rs0", 2, 100, 200), Dump("rs1", 2, 106, 180)},
     {},
     0,
     P(190),
     0,
     {},
     "replica set rs1 has oplog stored after snapshot job 1 only up to"},
    {"ShardedPointBeforeTheLaterSetsSnapshotIsRefused",
     {Snap(1, {{"rs0", P(100, 1)}, {"rs1", P(106, 1)}})},
     {Dump("rs0", 2, 100, 200), Dump("rs1", 2, 106, 180)},
     {},
     0,
     P(103),
     0,
     {},
     "before the first snapshot"},
    {"ShardedPointInsideBothRanges",
     {Snap(1, {{"rs0", P(100, 1)}, {"rs1", P(106, 1)}})},
     {Dump("rs0", 2, 100, 200), Dump("rs1", 2, 106, 180)},
     {},
     0,
     P(150),
     1,
     {{"rs0", {2}}, {"rs1", {2}}},
     nullptr},
    {"ACopyServesItsSnapshotsPointsAndTheSnapshotIsPreferred",
     {Snap(1, {{"rs0", P(100, 1)}}), Snap(5, {{"rs0", P(100, 1)}}, 1)},
     {Dump("rs0", 2, 100, 200)},
     {},
     0,
     P(150),
     1,
     {{"rs0", {2}}},
     nullptr},
    {"ACopyAloneStillRestores",
     {Snap(5, {{"rs0", P(100, 1)}}, 1)},
     {Dump("rs0", 2, 100, 200)},
     {},
     0,
     P(150),
     5,
     {{"rs0", {2}}},
     nullptr},
    {"ADumpEndingBeforeTheSnapshotIsNeverReplayed",
     {Snap(3, {{"rs0", P(300, 1)}})},
     {Dump("rs0", 2, 100, 200), Dump("rs0", 4, 300, 400)},
     {},
     0,
     P(350),
     3,
     {{"rs0", {4}}},
     nullptr},
    {"APointAtTheSnapshotsOwnEntryIsBeforeIt",
     {Snap(1, {{"rs0", P(100, 4)}})},
     {Dump("rs0", 2, 100, 200)},
     {},
     0,
     P(100, 4),
     0,
     {},
     "before the first snapshot"},
    {"TheEntryJustAfterTheChainsEndIsTheLastPoint",
     {Snap(1, {{"rs0", P(100, 1)}})},
     {Dump("rs0", 2, 100, 200)},
     {},
     0,
     P(200, 2),
     1,
     {{"rs0", {2}}},
     nullptr},
    {"OnePastTheLastStoredEntryIsRefused",
     {Snap(1, {{"rs0", P(100, 1)}})},
     {Dump("rs0", 2, 100, 200)},
     {},
     0,
     P(200, 3),
     0,
     {},
     "only up to"},
    {"AnUnknownJobIsNamed",
     {Snap(1, {{"rs0", P(100, 1)}})},
     {},
     {},
     9,
     P(150),
     0,
     {},
     "job 9 is not a snapshot backup"},
};

INSTANTIATE_TEST_SUITE_P(Cases, OplogChainPlanTest, ::testing::ValuesIn(kPlanCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OplogChainReachTest, ShardedRangeNeverRunsBackwards) {
    // rs1's snapshot point lies after everything rs0 holds: no point is
    // restorable from it, and it says so instead of "106 to 100".
    OplogChain chain({Snap(1, {{"rs0", P(100, 1)}, {"rs1", P(106, 1)}})}, {});
    ASSERT_EQ(chain.Reaches().size(), 1u);
    EXPECT_TRUE(chain.Reaches()[0].empty);
}

TEST(OplogChainReachTest, GapsAreReportedOnceWithWhereTheOplogResumes) {
    OplogChain chain({Snap(1, {{"rs0", P(100, 1)}}), Snap(3, {{"rs0", P(100, 1)}}, 1)},
                     {Dump("rs0", 2, 100, 200), Dump("rs0", 4, 300, 400)});
    ASSERT_EQ(chain.Gaps().size(), 1u);
    EXPECT_EQ(chain.Gaps()[0].reached, P(200, 1));
    EXPECT_EQ(chain.Gaps()[0].resumes, P(300));
}

TEST(OplogChainLoaderTest, OlderRecordsGiveSafeBounds) {
    // A snapshot that recorded only seconds may hold any entry of that
    // second: no point inside it is offered.
    const ChainSnapshotPoint older = OplogChainLoader::PointOfRecord(0, 0, 100);
    EXPECT_FALSE(older.exact);
    EXPECT_EQ(older.FirstPoint(), P(101, 0));
    const ChainSnapshotPoint exact = OplogChainLoader::PointOfRecord(100, 7, 99);
    EXPECT_EQ(exact.FirstPoint(), P(100, 8));
    // An older dump name says where it continues from; with no recorded end it
    // says nothing usable.
    const OplogDumpRange named =
        OplogChainLoader::RangeOfEntry("rs0", "/rs0/~Incremental~/LogFiles/oplog_rs0_100.bson", "");
    EXPECT_FALSE(named.known);
    const OplogDumpRange recorded =
        OplogChainLoader::RangeOfEntry("rs0", "/rs0/~Incremental~/LogFiles/oplog_rs0_100.1_200.3.bson", "");
    ASSERT_TRUE(recorded.known);
    EXPECT_EQ(recorded.from, P(100, 1));
    EXPECT_EQ(recorded.last, P(200, 3));
}

} // namespace
} // namespace MongoDbKax::testing
