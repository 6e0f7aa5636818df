/*
 * Builds and reads the text forms the oplog store keeps. Names are made with FXString::Format and
 * recognised by whole prefix and suffix. The parsers accept only whole, in-range tokens, so a
 * damaged file fails instead of yielding different values. TimestampFileText and
 * ParseTimestampFileText are each other's inverse. So are DumpFileName and ParseDumpFileName,
 * which also reads the older seconds-only dump name.
 */
#include "logbackup/OplogStoreFormat.h"

#include <cinttypes>
#include <limits>
#include <vector>

#include "host/Files.h"

namespace MongoDbKax {
namespace {

// Opens the second line of a timestamp file; the host is everything after it.
constexpr const char* kHostPrefix = "Hostname:";
// A leading field of exactly "1" is the reset mark, written as "1:" before the replica set name.
constexpr const char* kResetMark = "1";

// Every separator splits, so empty fields survive and the field count shows a missing or extra
// one: "a::b" gives "a", "", "b", and "" gives one empty part.
std::vector<std::string> SplitKeepingEmpty(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(separator, start);
        // With no separator left, at is npos and substr takes the rest of the text.
        parts.push_back(text.substr(start, at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

// Whole-token decimal numbers, so that a garbled or cut field is an error
// instead of a quietly different number.
bool ParseUnsignedToken(const std::string& token, uint64_t max, uint64_t& value) {
    // More than 20 digits cannot fit 64 bits; the loop's check catches the rest.
    if (token.empty() || token.size() > 20) return false;
    uint64_t result = 0;
    for (char c : token) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = uint64_t(c - '0');
        // Rejects before multiplying when result*10+digit would pass max: with max 4294967295,
        // result 429496729 takes digit 5 (limit 429496729) but not 6 (limit 429496728).
        if (result > (max - digit) / 10) return false;
        result = result * 10 + digit;
    }
    // value is written only on success.
    value = result;
    return true;
}

bool ParseSignedToken(const std::string& token, int64_t& value) {
    // A lone "-" leaves an empty magnitude and fails; a "+" fails as a non-digit.
    const bool negative = !token.empty() && token[0] == '-';
    uint64_t magnitude = 0;
    // A negative magnitude may reach 2^63, one more than the positive limit, so
    // "-9223372036854775808" parses.
    const uint64_t limit =
        negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1 : uint64_t(std::numeric_limits<int64_t>::max());
    if (!ParseUnsignedToken(negative ? token.substr(1) : token, limit, magnitude)) return false;
    // 0 - magnitude wraps in unsigned arithmetic, and converting back gives the negative value;
    // 2^63 becomes the int64 minimum.
    value = negative ? int64_t(0 - magnitude) : int64_t(magnitude);
    return true;
}

// Whole names rather than fragments, so that a copy an operator keeps beside
// a file ("oplog_rs0.ts.old") is not read as a second record of its set.
bool StartsWith(const std::string& text, const std::string& prefix) {
    // A text shorter than the prefix compares unequal, so it never matches.
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
    // The size check comes first so the start position cannot underflow.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string TrimLineBreaks(const std::string& text) {
    const size_t first = text.find_first_not_of("\r\n");
    if (first == std::string::npos) return "";
    // Only leading and trailing CR and LF go, inner ones stay: "\r\nA\nB\r\n" gives "A\nB".
    return text.substr(first, text.find_last_not_of("\r\n") - first + 1);
}

bool ParseRecordLine(const std::string& line, MongoDbOplogTimeStampInfo_t& record) {
    // "rs0:27017:5:-3" gives four fields; with the reset mark, "1:rs0:27017:5:-3" gives five.
    std::vector<std::string> tokens = SplitKeepingEmpty(line, ':');
    bool mark = false;
    if (tokens.size() == 5) {
        // A five-field line counts only with "1" first; dropping it lets both forms be read the
        // same way.
        if (tokens[0] != kResetMark) return false;
        mark = true;
        tokens.erase(tokens.begin());
    }
    // The name must not be empty; a name holding ":" changes the field count and fails.
    if (tokens.size() != 4 || tokens[0].empty()) return false;
    uint64_t port = 0, timestamp = 0;
    int64_t jobId = 0;
    // The port must fit 32 bits (4294967296 fails), the timestamp 64 bits unsigned, and the job id
    // 64 bits signed.
    if (!ParseUnsignedToken(tokens[1], std::numeric_limits<uint32_t>::max(), port) ||
        !ParseUnsignedToken(tokens[2], std::numeric_limits<uint64_t>::max(), timestamp) ||
        !ParseSignedToken(tokens[3], jobId))
        return false;
    record.replicaSetName = tokens[0];
    record.port = uint32_t(port);
    record.timestamp = timestamp;
    record.fullJobId = jobId;
    record.resetMark = mark;
    return true;
}

} // namespace

// "rs0" gives "oplog_rs0.ts".
std::string OplogStoreFormat::TimestampFileName(const std::string& replicaSetName) {
    return FXString::Format("%s%s.ts", kDumpPrefix, replicaSetName.c_str());
}

bool OplogStoreFormat::IsTimestampFileName(const std::string& name) {
    // Both ends must match, so "oplog_rs0.ts.old" fails.
    return StartsWith(name, kDumpPrefix) && EndsWith(name, ".ts");
}

// The mark goes before the set name; the host line ends the text without a line break.
std::string OplogStoreFormat::TimestampFileText(const MongoDbOplogTimeStampInfo_t& record, bool resetMark) {
    return FXString::Format("%s%s:%u:%" PRIu64 ":%" PRId64 "\n", resetMark ? "1:" : "", record.replicaSetName.c_str(),
                            record.port, record.timestamp, record.fullJobId) +
           kHostPrefix + record.host;
}

bool OplogStoreFormat::ParseTimestampFileText(const std::string& text, MongoDbOplogTimeStampInfo_t& record,
                                              std::string& badLine) {
    badLine.clear();
    // Leading and trailing breaks are dropped, so a file saved with a final newline still reads.
    const std::string body = TrimLineBreaks(text);
    if (body.empty()) return false;
    MongoDbOplogTimeStampInfo_t parsed;
    // The text holds no file name, and record = parsed replaces the whole record, so fileName is
    // carried over.
    parsed.fileName = record.fileName;
    bool haveRecord = false, haveHost = false;
    for (std::string line : SplitKeepingEmpty(body, '\n')) {
        // Each line loses a trailing CR, so CRLF text reads the same.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        bool ok;
        // rfind at position 0 is a prefix test; a second host line fails.
        if (line.rfind(kHostPrefix, 0) == 0) {
            // Everything after the prefix, so that a host text holding ":"
            // (an IPv6 address) survives.
            ok = !haveHost;
            parsed.host = line.substr(std::char_traits<char>::length(kHostPrefix));
            haveHost = true;
        } else {
            // Any other line must be the single record line; an empty middle line or a second
            // record line fails and is reported in badLine.
            ok = !haveRecord && ParseRecordLine(line, parsed);
            haveRecord = true;
        }
        if (!ok) {
            badLine = line;
            return false;
        }
    }
    // A text holding only a host line fails, with the whole body reported.
    if (!haveRecord) {
        badLine = body;
        return false;
    }
    // A missing host line is allowed and leaves host empty; OplogDumpPass then uses the utility's
    // Mongo host.
    record = parsed;
    return true;
}

std::string OplogStoreFormat::LastFullJobText(int64_t jobId) { return FXString::Format("%" PRId64, jobId); }

bool OplogStoreFormat::ParseLastFullJobText(const std::string& text, int64_t& jobId) {
    // Stops at the first non-digit, so trailing text is ignored: "42\n" gives 42, while "x42" and
    // "-" fail.
    size_t end = !text.empty() && text[0] == '-' ? 1 : 0;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    return ParseSignedToken(text.substr(0, end), jobId);
}

std::string OplogStoreFormat::LogFilesName(const std::string& replicaSetName) {
    return FXString::Format("%s_%s.twf", kLogFilesPrefix, replicaSetName.c_str());
}

bool OplogStoreFormat::IsLogFilesName(const std::string& name) {
    return StartsWith(name, kLogFilesPrefix) && EndsWith(name, ".twf");
}

std::string OplogStoreFormat::CollectLine(const std::string& dumpPath, int64_t size) {
    return FXString::Format("%s|%" PRId64 "\n", dumpPath.c_str(), size);
}

std::string OplogStoreFormat::CollectLinePath(const std::string& line) {
    // The last bar is used, so a path holding "|" survives: "a|b|120" gives "a|b".
    const size_t bar = line.rfind('|');
    return bar == std::string::npos ? "" : line.substr(0, bar);
}

std::string OplogStoreFormat::ReplicaSetOfLogFiles(const std::string& path) {
    const std::string name = FXPath::LastComponent(path);
    // The prefix may sit anywhere, and the +1 skips one separator: "LogFiles_rs0.twf" gives start
    // 9 and end 12, so "rs0"; "LogFiles.twf" gives "" since end 8 is not past 9.
    const size_t at = name.find(kLogFilesPrefix);
    const size_t end = name.rfind(".twf");
    if (at == std::string::npos || end == std::string::npos) return "";
    const size_t start = at + std::char_traits<char>::length(kLogFilesPrefix) + 1;
    return end > start ? name.substr(start, end - start) : "";
}

std::string OplogStoreFormat::CollectFileName(int backupLevel, int n) {
    // Level 1 with n 3 gives "CollectTot3.twf"; level 2 gives "CollectInc3.twf".
    return FXString::Format("%s%s%d.twf", "Collect", backupLevel == 1 ? "Tot" : "Inc", n);
}

std::string OplogStoreFormat::RepsetMapLine(int n, const std::string& replicaSetName) {
    // n 2 and "rs0" give "2|rs0|\n".
    return FXString::Format("%d|%s|%s\n", n, replicaSetName.c_str(), "");
}

std::string OplogStoreFormat::DumpFileName(const std::string& replicaSetName, const OplogPoint& from,
                                           const OplogPoint& last) {
    // from (100,1) and last (105,7) give "oplog_rs0_100.1_105.7.bson".
    return FXString::Format("%s%s_%u.%u_%u.%u.bson", kDumpPrefix, replicaSetName.c_str(), from.seconds, from.increment,
                            last.seconds, last.increment);
}

bool OplogStoreFormat::ParseDumpFileName(const std::string& name, const std::string& replicaSetName, OplogPoint& from,
                                         OplogPoint& last, bool& lastKnown) {
    const std::string prefix = std::string(kDumpPrefix) + replicaSetName + "_", suffix = ".bson";
    // An empty set name is rejected, as is a name with nothing between prefix and suffix.
    if (replicaSetName.empty() || !StartsWith(name, prefix) || !EndsWith(name, suffix) ||
        name.size() <= prefix.size() + suffix.size())
        return false;
    const std::string body = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    // "S.I" -> point; dots stand where the timestamp's colon would.
    auto point = [](const std::string& text, OplogPoint& p) {
        const size_t dot = text.find('.');
        return dot != std::string::npos && OplogPoint::Parse(text.substr(0, dot) + ":" + text.substr(dot + 1), p) &&
               text.find(':') == std::string::npos;
    };
    // The first underscore after the set's prefix divides from and last; a body without one is the
    // older form.
    const size_t bar = body.find('_');
    if (bar == std::string::npos) {
        OplogPoint seconds;
        // "oplog_rs0_100.bson" gives from (100,1), last zero and lastKnown false; "100:5" is
        // rejected though Parse would take it.
        if (body.find(':') != std::string::npos || !OplogPoint::Parse(body, seconds)) return false;
        from = {seconds.seconds, 1};
        last = {};
        lastKnown = false;
        return true;
    }
    OplogPoint f, l;
    // Both halves must be dotted: "100.1_105.7" gives (100,1) and (105,7).
    if (!point(body.substr(0, bar), f) || !point(body.substr(bar + 1), l)) return false;
    from = f;
    last = l;
    lastKnown = true;
    return true;
}

std::string OplogStoreFormat::DumpIndexPath(const std::string& replicaSetName, const std::string& dumpPath) {
    return FXPath::Join(FXPath::Join("/" + replicaSetName, "/~Incremental~/LogFiles"), dumpPath);
}

bool OplogStoreFormat::IsDumpFileName(const std::string& name) {
    // Entries a file system or filer adds are excluded first.
    if (name == "." || name == ".." || name == "lost+found" || name == ".snapshot") return false;
    // "oplog_" anywhere in the name counts; mongodump's fresh "oplog.rs.bson" has no underscore
    // and does not.
    return name.find(kDumpPrefix) != std::string::npos;
}

} // namespace MongoDbKax
