/*
 * Turns the operator's point-in-time text into an oplog position, and formats instants back as
 * text. Parse sends purely numeric text to OplogPoint::Parse and everything else to ParseDateTime.
 * ParseDateTime reads the fields strictly left to right, checks their ranges and converts the date
 * with DaysFromCivil. A time with no zone is resolved against the machine's time zone by
 * LocalInstants, which may find no instant or two. Parse then applies the shared bounds to either
 * form: not second 0, and not after now.
 */
#include "runner/PointInTime.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <set>
#include <vector>

namespace PointInTime {

const char* const kForms = "\"YYYY-MM-DD HH:MM:SS\" (local time), the same with Z or an offset such as +01:00, "
                           "seconds since the epoch, or an oplog timestamp SECONDS:INCREMENT";

namespace {

using MongoDbKax::OplogPoint;

// Shown in place of the text when it would not read well (or be safe) on one line.
std::string Shown(const std::string& text) {
    // Each byte that std::isprint rejects becomes '?', so a tab in "a\tb" shows as [a?b].
    std::string shown;
    for (unsigned char c : text) shown += std::isprint(c) ? char(c) : '?';
    return "[" + shown + "]";
}

bool AllDigits(const std::string& text) {
    // Empty text is not all digits, so ":" and "5:" fall through to the date parser and get its
    // error.
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Reads exactly `count` digits at `at`.
bool Digits(const std::string& text, size_t& at, size_t count, int& value) {
    // On failure `at` is unchanged but `value` may hold a partial number, so every caller stops at
    // the first false.
    if (at + count > text.size()) return false;
    value = 0;
    for (size_t i = 0; i < count; ++i) {
        const unsigned char c = text[at + i];
        if (!std::isdigit(c)) return false;
        value = value * 10 + (c - '0');
    }
    at += count;
    return true;
}

bool Take(const std::string& text, size_t& at, char c) {
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
}

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be 1 to 12; ParseDateTime checks that before it calls this.
    return month == 2 && IsLeapYear(year) ? 29 : days[month - 1];
}

// Days from 1970-01-01 to the date in the proleptic Gregorian calendar.
int64_t DaysFromCivil(int year, int month, int day) {
    // Years are counted from March so that the leap day ends a year, and an era is 400 years of
    // 146097 days. Subtracting 719468 moves the origin to 1970-01-01. For 1970-01-01: year 1969,
    // era 4, yearOfEra 369, dayOfYear 306, dayOfEra 135080, and 4*146097 + 135080 - 719468 = 0.
    year -= month <= 2;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

struct LocalTime {
    int64_t seconds = 0;
    long offset = 0;
    std::string zone;
};

// The instants whose local wall-clock reading is `wall` (the fields read as
// if they were UTC): none when a clock change skips it, two when one repeats
// it. Offsets are sampled two days either side, which holds every change of
// a zone's offset near the date (no zone changes twice within days).
std::vector<LocalTime> LocalInstants(int64_t wall) {
    std::set<long> offsets;
    // Seventeen samples six hours apart cover 48 hours either side of `wall`; the set drops
    // repeated offsets.
    for (int step = -8; step <= 8; ++step) {
        const time_t t = time_t(wall + step * 6 * 3600);
        tm local{};
        if (localtime_r(&t, &local)) offsets.insert(local.tm_gmtoff);
    }
    std::vector<LocalTime> found;
    for (long offset : offsets) {
        // An offset is kept only if the instant it implies really has that offset. Take offsets
        // +01:00 and +02:00 with a change at 01:00 UTC: wall 02:30 gives 01:30 UTC (already
        // +02:00) and 00:30 UTC (still +01:00). Neither matches, so that time is skipped.
        const time_t t = time_t(wall - offset);
        tm local{};
        if (!localtime_r(&t, &local) || local.tm_gmtoff != offset) continue;
        found.push_back({int64_t(t), offset, local.tm_zone ? local.tm_zone : ""});
    }
    // Sorted so that [0] is the earlier instant, the one the ambiguity message suggests.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.seconds < b.seconds; });
    return found;
}

std::string OffsetText(long offset) {
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    char text[48];
    std::snprintf(text, sizeof text, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    return text;
}

// The zone after the seconds: "" (local), "Z", "UTC", "+HH:MM", "+HHMM" or
// "+HH", directly or after one blank. `utcOffset` in seconds east of UTC.
bool ParseZone(const std::string& zone, bool& local, long& utcOffset) {
    local = zone.empty();
    utcOffset = 0;
    if (local) return true;
    const std::string z = zone[0] == ' ' ? zone.substr(1) : zone;
    if (z == "Z" || z == "z" || z == "UTC") return true;
    if (z.empty() || (z[0] != '+' && z[0] != '-')) return false;
    size_t at = 1;
    int hours = 0, minutes = 0;
    if (!Digits(z, at, 2, hours)) return false;
    // Two digits alone (+05) mean whole hours. Otherwise an optional colon and exactly two digits
    // must end the text, so +0530 and +05:30 both give 19800 and +05:3 is refused.
    if (at < z.size()) {
        Take(z, at, ':');
        if (!Digits(z, at, 2, minutes) || at != z.size()) return false;
    }
    // The offsets in use run from -12:00 to +14:00.
    if (hours > 14 || minutes > 59 || hours * 60 + minutes > 14 * 60) return false;
    utcOffset = (z[0] == '-' ? -1L : 1L) * (hours * 3600L + minutes * 60L);
    return true;
}

const char* const kMonthNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

// "YYYY-MM-DD HH:MM:SS[zone]" to seconds since the epoch.
bool ParseDateTime(const std::string& text, int64_t& seconds, std::string& cause) {
    size_t at = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!Digits(text, at, 4, year) || !Take(text, at, '-') || !Digits(text, at, 2, month) || !Take(text, at, '-') ||
        !Digits(text, at, 2, day)) {
        cause = std::string("not a date; want ") + kForms;
        return false;
    }
    if (at == text.size()) {
        cause = "the time of day is missing (want YYYY-MM-DD HH:MM:SS)";
        return false;
    }
    if (!Take(text, at, ' ') && !Take(text, at, 'T') && !Take(text, at, 't')) {
        cause = std::string("not a date and time; want ") + kForms;
        return false;
    }
    if (!Digits(text, at, 2, hour) || !Take(text, at, ':') || !Digits(text, at, 2, minute)) {
        cause = "not a time of day (want HH:MM:SS)";
        return false;
    }
    if (!Take(text, at, ':')) {
        cause = "the seconds are missing (want HH:MM:SS)";
        return false;
    }
    if (!Digits(text, at, 2, second)) {
        cause = "the seconds are not two digits (want HH:MM:SS)";
        return false;
    }
    // Checked before the zone, so "12:00:00.5" gets this message rather than an unknown-zone one.
    if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
        cause = "an oplog position has no fractions of a second; give whole seconds";
        return false;
    }
    bool local = false;
    long utcOffset = 0;
    if (!ParseZone(text.substr(at), local, utcOffset)) {
        cause = "unknown time zone [" + text.substr(at) +
                "] (want nothing for local time, Z, UTC, or an offset such as +01:00 or -0500)";
        return false;
    }
    // Range checks run only once the whole text has parsed, so a syntax error is reported ahead of
    // an impossible value. Example: 2023-02-29 ends with "February 2023 has 28 days".
    if (year < 1970) {
        cause = "before 1970";
        return false;
    }
    if (month < 1 || month > 12) {
        cause = "there is no month " + std::to_string(month);
        return false;
    }
    if (day < 1 || day > DaysInMonth(year, month)) {
        cause = std::string(kMonthNames[month - 1]) + " " + std::to_string(year) + " has " +
                std::to_string(DaysInMonth(year, month)) + " days";
        return false;
    }
    if (hour > 23 || minute > 59 || second > 59) {
        cause = "not a time of day (hours 00 to 23, minutes and seconds 00 to 59)";
        return false;
    }
    // `wall` is the reading taken as UTC, and an explicit offset is subtracted from it, so
    // 12:00:00+02:00 becomes 10:00:00 UTC.
    const int64_t wall = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    if (!local) {
        seconds = wall - utcOffset;
        return true;
    }
    const std::vector<LocalTime> instants = LocalInstants(wall);
    if (instants.empty()) {
        // Probes a day either side to name the offsets before and after the change; if either
        // probe finds no instant, they are left out.
        const std::vector<LocalTime> before = LocalInstants(wall - 86400), after = LocalInstants(wall + 86400);
        cause = "this local time does not exist, daylight saving skips it";
        if (!before.empty() && !after.empty())
            cause +=
                " (the clocks go from " + OffsetText(before[0].offset) + " to " + OffsetText(after[0].offset) + ")";
        cause += "; give a time outside the skipped hour, or with an offset";
        return false;
    }
    if (instants.size() > 1) {
        // The suggestion appends the earlier instant's offset to the operator's own text, a form
        // ParseZone accepts.
        cause = "this local time occurs twice, daylight saving repeats it (" + instants[0].zone + " " +
                OffsetText(instants[0].offset) + " and " + instants[1].zone + " " + OffsetText(instants[1].offset) +
                "); give the offset meant, e.g. " + text + OffsetText(instants[0].offset);
        return false;
    }
    seconds = instants[0].seconds;
    return true;
}

} // namespace

bool Parse(const std::string& text, int64_t now, OplogPoint& point, std::string& error) {
    const std::string what = "invalid point in time " + Shown(text) + ": ";
    if (text.empty()) {
        error = std::string("a point in time is missing; want ") + kForms;
        return false;
    }
    OplogPoint p;
    const size_t colon = text.find(':');
    // Digits alone, or digits on both sides of one colon, are an oplog timestamp; "2024-01-01
    // 00:00:00" has dashes, so it goes to the date parser.
    if (AllDigits(text) ||
        (colon != std::string::npos && AllDigits(text.substr(0, colon)) && AllDigits(text.substr(colon + 1)))) {
        if (!OplogPoint::Parse(text, p)) {
            error = what + "out of range (seconds and increment are 0 to 4294967295)";
            return false;
        }
    } else {
        int64_t seconds = 0;
        std::string cause;
        if (!ParseDateTime(text, seconds, cause)) {
            error = what + cause;
            return false;
        }
        // 1970-01-01 00:00:00 UTC, or 00:30:00+01:00 on that day, lands at 0 or below.
        if (seconds <= 0) {
            error = what + "before 1970-01-01 00:00:01 UTC";
            return false;
        }
        // The future first: the operator's mistake, whatever the year.
        if (seconds > now) {
            error = what + "it is in the future (now is " + FormatTime(now) + "); nothing is backed up after now";
            return false;
        }
        // Reachable only when `now` itself lies beyond the 32-bit range, since seconds is at most
        // now here.
        if (seconds > int64_t(UINT32_MAX)) {
            error = what + "after the last second an oplog timestamp holds (2106-02-07 06:28:15 UTC)";
            return false;
        }
        p.seconds = uint32_t(seconds);
    }
    // Catches numeric forms such as "0" or "0:7"; a parsed date has already passed the check
    // above.
    if (p.seconds == 0) {
        error = what + "second 0 is before any oplog entry";
        return false;
    }
    // Repeats the future test for numeric input, where 4000000000 fits the range but may lie ahead
    // of now.
    if (int64_t(p.seconds) > now) {
        error = what + "it is in the future (now is " + FormatTime(now) + "); nothing is backed up after now";
        return false;
    }
    point = p;
    return true;
}

bool Parse(const std::string& text, OplogPoint& point, std::string& error) {
    return Parse(text, int64_t(std::time(nullptr)), point, error);
}

std::string FormatTime(int64_t seconds) {
    if (seconds <= 0) return "-";
    const time_t t = time_t(seconds);
    tm local{};
    if (!localtime_r(&t, &local)) return std::to_string(seconds);
    char text[48];
    // %z gives the offset in force at that instant, so a summer time printed in winter keeps its
    // summer offset.
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &local);
    return text;
}

std::string FormatPoint(const OplogPoint& point) { return point.ToString() + " (" + FormatTime(point.seconds) + ")"; }

} // namespace PointInTime
