#pragma once
// Points in time as the operator types and reads them. Every verb that takes
// a point parses it here, and every time kaxrun prints goes through
// FormatTime, so what one command prints can be pasted into another and
// means the same instant on any machine.
//
// A point is an oplog position: a restore to it applies the entries strictly
// before it (mongorestore's --oplogLimit), so the restored state is the state
// just before the point. A time of day is the position (that second, 0): the
// state just before that second began.
#include <cstdint>
#include <string>

#include "logbackup/OplogPoint.h"

namespace PointInTime {

// The forms Parse takes, for help texts and error lines.
extern const char* const kForms;

// Accepts, with nothing before or after:
//   "YYYY-MM-DD HH:MM:SS"            local time ("T" in place of the blank too)
//   "YYYY-MM-DD HH:MM:SS" + zone     "Z", "UTC", "+HH:MM", "+HHMM" or "+HH"
//                                    (or "-"), directly or after one blank
//   "SECONDS"                        seconds since the epoch
//   "SECONDS:INCREMENT"              an oplog timestamp
// Refused, with `error` one line naming the text and the cause: a time
// without seconds or with fractions of one, an impossible date or time, an
// unknown zone or offset, a local time that daylight saving makes ambiguous
// or skips, a point before 1970-01-01 00:00:01 UTC or after `now`.
bool Parse(const std::string& text, int64_t now, MongoDbKax::OplogPoint& point, std::string& error);
// The same against the current time.
bool Parse(const std::string& text, MongoDbKax::OplogPoint& point, std::string& error);

// Seconds since the epoch as local "YYYY-MM-DD HH:MM:SS +HHMM" (the offset in
// force then); "-" for 0 or less. Parse takes this form back.
std::string FormatTime(int64_t seconds);
// "SECONDS:INCREMENT (YYYY-MM-DD HH:MM:SS +HHMM)".
std::string FormatPoint(const MongoDbKax::OplogPoint& point);

} // namespace PointInTime
