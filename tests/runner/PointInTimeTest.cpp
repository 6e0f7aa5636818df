// Points in time: every form an operator may type is read as the instant it
// names, whatever zone the machine is in, and every mistake is refused on one
// line that says what is wrong, before any job exists.
#include <gtest/gtest.h>

#include "RunnerSupport.h"
#include "runner/PointInTime.h"

namespace {

using MongoDbKax::OplogPoint;

// True when part occurs anywhere in text.
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// 2030-01-01 00:00:00 UTC: "now" for the table, so its dates stay in the past.
constexpr int64_t kNow = 1893456000;

// One table row: the zone the machine is set to, the typed text, and either the point it must give
// or a piece of the refusal. expected is compared only when error is empty.
struct ParseCase {
    const char* zone;
    const char* text;
    OplogPoint expected; // {0, 0}: refused
    const char* error;   // part of the refusal
};

// Worked offsets start from the UTC reading of 2026-12-13 07:04:21, which is 1797145461. Berlin in
// winter is +01:00, so 3600 less gives 1797141861. New York is -05:00, so 18000 more gives
// 1797163461. +01:30 takes off 5400, giving 1797140061. A text with Z, UTC or a numeric offset is
// read by that and not by the machine's zone. A bare number is seconds, with an optional
// ":increment".
TEST(PointInTime, EveryFormIsReadAsItsInstantAndEveryMistakeRefused) {
    // Seconds and increment must each stay below 4294967296. Second 0, anything up to 1970-01-01
    // 00:00:00 UTC, and anything after kNow are refused. In Berlin's fall-back hour, 02:30 needs
    // an offset: +02:00 gives 1792888200, one hour before the +01:00 reading 1792891800, while
    // 02:30 UTC is 1792895400. The spring-forward 02:30 does not exist, but 03:30 does.
    const ParseCase cases[] = {
        // Local time, in a zone without and one with an offset.
        {"UTC", "2026-12-13 07:04:21", {1797145461, 0}, ""},
        {"Europe/Berlin", "2026-12-13 07:04:21", {1797141861, 0}, ""},
        {"Europe/Berlin", "2026-12-13T07:04:21", {1797141861, 0}, ""},
        {"Europe/Berlin", "2026-07-01 12:00:00", {1782900000, 0}, ""},
        {"America/New_York", "2026-12-13 07:04:21", {1797163461, 0}, ""},
        // With a zone the machine's does not matter.
        {"Europe/Berlin", "2026-12-13T07:04:21Z", {1797145461, 0}, ""},
        {"Europe/Berlin", "2026-12-13 07:04:21Z", {1797145461, 0}, ""},
        {"Europe/Berlin", "2026-12-13 07:04:21 UTC", {1797145461, 0}, ""},
        {"America/New_York", "2026-12-13T07:04:21+01:00", {1797141861, 0}, ""},
        {"America/New_York", "2026-12-13 07:04:21 +0100", {1797141861, 0}, ""},
        {"UTC", "2026-12-13 07:04:21+01", {1797141861, 0}, ""},
        {"UTC", "2026-12-13T07:04:21-05:00", {1797163461, 0}, ""},
        {"UTC", "2026-12-13T07:04:21+01:30", {1797140061, 0}, ""},
        {"UTC", "2024-02-29 00:00:00Z", {1709164800, 0}, ""},
        // Seconds since the epoch and oplog timestamps.
        {"Europe/Berlin", "1797145461", {1797145461, 0}, ""},
        {"UTC", "1797145461:7", {1797145461, 7}, ""},
        {"UTC", "1893456000", {1893456000, 0}, ""},
        // Mistakes.
        {"UTC", "", {}, "a point in time is missing"},
        {"UTC", "yesterday", {}, "not a date"},
        {"UTC", "2026/12/13 07:04:21", {}, "not a date"},
        {"UTC", " 1797145461", {}, "not a date"},
        {"UTC", "-5", {}, "not a date"},
        {"UTC", "1797145461:", {}, "not a date"},
        {"UTC", "4294967296", {}, "out of range"},
        {"UTC", "1797145461:4294967296", {}, "out of range"},
        {"UTC", "0", {}, "second 0 is before any oplog entry"},
        {"UTC", "2026-12-13", {}, "the time of day is missing"},
        {"UTC", "2026-12-13 07:04", {}, "the seconds are missing"},
        {"UTC", "2026-12-13T07:04Z", {}, "the seconds are missing"},
        {"UTC", "2026-12-13 7:04:21", {}, "not a time of day"},
        {"UTC", "2026-12-13 07:04:21.250Z", {}, "no fractions of a second"},
        {"UTC", "2026-02-31 00:00:00", {}, "February 2026 has 28 days"},
        {"UTC", "2026-02-29 00:00:00", {}, "February 2026 has 28 days"},
        {"UTC", "2026-04-31 00:00:00", {}, "April 2026 has 30 days"},
        {"UTC", "2026-13-01 00:00:00", {}, "there is no month 13"},
        {"UTC", "2026-00-10 00:00:00", {}, "there is no month 0"},
        {"UTC", "2026-12-00 00:00:00", {}, "December 2026 has 31 days"},
        {"UTC", "2026-12-13 24:00:00", {}, "not a time of day"},
        {"UTC", "2026-12-13 07:60:00", {}, "not a time of day"},
        {"UTC", "2026-12-13 07:04:60", {}, "not a time of day"},
        {"UTC", "2026-12-13 07:04:21 CET", {}, "unknown time zone [ CET]"},
        {"UTC", "2026-12-13 07:04:21+25:00", {}, "unknown time zone"},
        {"UTC", "2026-12-13 07:04:21+01:60", {}, "unknown time zone"},
        {"UTC", "2026-12-13 07:04:21+1", {}, "unknown time zone"},
        {"UTC", "2026-12-13 07:04:21  Z", {}, "unknown time zone"},
        {"UTC", "2026-12-13 07:04:21Z ", {}, "unknown time zone"},
        {"UTC", "1969-12-31 23:59:59Z", {}, "before 1970"},
        {"UTC", "1970-01-01 00:00:00Z", {}, "before 1970-01-01 00:00:01 UTC"},
        {"UTC", "2030-01-01 00:00:01Z", {}, "in the future (now is 2030-01-01 00:00:00 +0000)"},
        {"UTC", "1893456001:1", {}, "in the future"},
        {"UTC", "2107-01-01 00:00:00Z", {}, "in the future"},
        // Daylight saving: the fall-back hour happens twice, the spring-forward hour never.
        {"Europe/Berlin", "2026-10-25 02:30:00", {}, "occurs twice"},
        {"Europe/Berlin", "2026-10-25 02:30:00+02:00", {1792888200, 0}, ""},
        {"Europe/Berlin", "2026-10-25 02:30:00+01:00", {1792891800, 0}, ""},
        {"Europe/Berlin", "2026-03-29 02:30:00", {}, "does not exist, daylight saving skips it"},
        {"Europe/Berlin", "2026-03-29 03:30:00", {1774747800, 0}, ""},
        {"UTC", "2026-10-25 02:30:00", {1792895400, 0}, ""},
    };
    // Each case sets its own zone for one pass; ZoneScope restores the previous TZ when the pass
    // ends.
    for (const ParseCase& c : cases) {
        ZoneScope zone(c.zone);
        // The point is preset to 1:1, which no case expects, so a refused parse that still wrote
        // the point is caught.
        OplogPoint point{1, 1};
        std::string error;
        const bool ok = PointInTime::Parse(c.text, kNow, point, error);
        const std::string shown = std::string("[") + c.text + "] in " + c.zone;
        // An empty error text marks a case that must be accepted.
        if (*c.error == '\0') {
            ASSERT_TRUE(ok) << shown << ": " << error;
            EXPECT_EQ(point.ToString(), c.expected.ToString()) << shown;
            continue;
        }
        EXPECT_FALSE(ok) << shown << " gave " << point.ToString();
        EXPECT_EQ(point.ToString(), "1:1") << shown << ": a refused text must leave the point alone";
        EXPECT_TRUE(Contains(error, c.error)) << shown << " -> " << error;
        // Each refusal must be a single line, as the command line prints it.
        EXPECT_EQ(error.find('\n'), std::string::npos) << shown << " -> " << error;
    }
    // Past 2106 an oplog timestamp ends, whatever the clock says.
    OplogPoint point;
    std::string error;
    // With now at INT64_MAX the future check cannot apply, so the refusal must come from the last
    // second an oplog timestamp holds.
    EXPECT_FALSE(PointInTime::Parse("2107-01-01 00:00:00Z", INT64_MAX, point, error));
    EXPECT_TRUE(Contains(error, "after the last second an oplog timestamp holds")) << error;
}

// For the repeated hour, the error names both readings and ends with "e.g. " and a text that picks
// one. That text is cut out and parsed back.
TEST(PointInTime, AnAmbiguousLocalTimeNamesBothOffsets) {
    ZoneScope zone("Europe/Berlin");
    OplogPoint point;
    std::string error;
    ASSERT_FALSE(PointInTime::Parse("2026-10-25 02:30:00", kNow, point, error));
    EXPECT_TRUE(Contains(error, "CEST +02:00 and CET +01:00")) << error;
    // The example given is accepted as it is.
    const std::string example = error.substr(error.rfind("e.g. ") + 5);
    EXPECT_TRUE(PointInTime::Parse(example, kNow, point, error)) << example << ": " << error;
    // The example is the +02:00 reading, the earlier of the two instants.
    EXPECT_EQ(point.seconds, 1792888200u);
}

// FormatTime prints local time with the offset in force at that instant, so each printed text
// parses back to the same seconds in any zone. The two Berlin readings of 02:30 differ only in the
// offset and are 3600 seconds apart.
TEST(PointInTime, PrintedTimesCarryTheirOffsetAndReadBackAsTheSameInstant) {
    const struct {
        const char* zone;
        int64_t seconds;
        const char* printed;
    } cases[] = {
        {"UTC", 1797145461, "2026-12-13 07:04:21 +0000"},
        {"Europe/Berlin", 1797145461, "2026-12-13 08:04:21 +0100"},
        {"Europe/Berlin", 1782900000, "2026-07-01 12:00:00 +0200"},
        // Both readings of the repeated hour print differently.
        {"Europe/Berlin", 1792888200, "2026-10-25 02:30:00 +0200"},
        {"Europe/Berlin", 1792891800, "2026-10-25 02:30:00 +0100"},
        {"America/New_York", 1797145461, "2026-12-13 02:04:21 -0500"},
    };
    for (const auto& c : cases) {
        ZoneScope zone(c.zone);
        const std::string printed = PointInTime::FormatTime(c.seconds);
        EXPECT_EQ(printed, c.printed) << c.zone;
        OplogPoint point;
        std::string error;
        ASSERT_TRUE(PointInTime::Parse(printed, kNow, point, error)) << printed << ": " << error;
        EXPECT_EQ(int64_t(point.seconds), c.seconds) << printed;
    }
    // Zero prints as a dash, not as a date.
    EXPECT_EQ(PointInTime::FormatTime(0), "-");
    ZoneScope zone("UTC");
    // FormatPoint gives seconds and increment, then the local time in brackets. The zone stays UTC
    // to the end of the test.
    EXPECT_EQ(PointInTime::FormatPoint({1797145461, 7}), "1797145461:7 (2026-12-13 07:04:21 +0000)");
}

// Through kaxrun: a refused point ends the command with status 2 and one
// line, before the application is even looked up, and no job is created.
TEST(PointInTime, RestoreVerbsRefuseABadPointWithStatusTwoAndStartNothing) {
    // Only client cs is registered, and no application 2:1 exists; the last run relies on that.
    TestStateRoot root({"cs"});
    const struct {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{"restore", "--app", "2:1", "--in-place", "--point-in-time", "2026-02-31 00:00:00"},
         "restore: invalid point in time [2026-02-31 00:00:00]: February 2026 has 28 days"},
        {{"restore", "--app", "2:1", "--in-place", "--point-in-time", "2099-01-01 00:00:00Z"}, "in the future"},
        {{"restore", "--app", "2:1", "--in-place", "--point-in-time", "4102444800:9"}, "in the future"},
        {{"granular-restore", "--app", "2:1", "--item", "shop", "--point-in-time", "2026-12-13 07:04"},
         "granular-restore: invalid point in time [2026-12-13 07:04]: the seconds are missing"},
        {{"granular-restore", "--app", "2:1", "--item", "shop", "--point-in-time", "soon"}, "not a date"},
        {{"oplog", "find", "2:1", "--ns", "shop", "--from", "2026-12-13 07:04:21 CET"}, "unknown time zone"},
        {{"oplog", "find", "2:1", "--ns", "shop", "--from", "1797145461:2", "--to", "1797145461:2"},
         "--to 1797145461:2 is not after --from 1797145461:2"},
    };
    // Each run must end with status 2 and one line holding its error, in the form "<verb>: invalid
    // point in time [text]: reason". An --to equal to --from is refused, because it must be
    // strictly after.
    for (const auto& c : cases) {
        const KaxrunResult r = root.Kaxrun(c.args);
        EXPECT_EQ(r.status, 2) << c.args[0] << " " << c.error << ": " << r.err;
        EXPECT_TRUE(Contains(r.err, c.error)) << r.err;
        EXPECT_EQ(LineCount(r.err), 1) << r.err;
    }
    // After all the refusals, no job exists.
    EXPECT_TRUE(Contains(root.Kaxrun({"jobs"}).out, "No jobs yet"));
    // An increment of 1 is the first entry of its second: the same limit as
    // the second itself, so it goes through to the application check.
    const KaxrunResult r = root.Kaxrun({"restore", "--app", "2:1", "--in-place", "--point-in-time", "1797145461:1"});
    // The status is 1, not 2: the point was accepted, and the failure is the unregistered
    // application.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(Contains(r.err, "application 2:1 is not registered")) << r.err;
}

} // namespace
