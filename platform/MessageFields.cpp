/*
 * Reads optional integer fields from a message strictly. An absent field leaves the output
 * untouched and counts as success, while a present field that is not entirely a base-10 number is
 * an InvalidData error naming the field, the message tag and the text.
 */
#include "host/MessageFields.h"

#include <cerrno>
#include <cstdlib>
#include <string>

namespace MessageFields {
namespace {

CZuError Malformed(const CNMessageBase& m, const char* name, const std::string& text) {
    return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidData, "Field [%s] of [%s] is not an integer: [%s]", name,
                                   m.GetTag().c_str(), text.c_str());
}

} // namespace

// strtoll skips leading blanks and accepts a sign, but trailing characters or overflow (errno set
// to ERANGE) are rejected. For example, " 12" gives 12, while "12 " or "9223372036854775808" give
// an error.
CZuError ReadInt(const CNMessageBase& m, const char* name, int64_t& out) {
    std::string text;
    if (!m.Get(name, text)) return {};
    // errno is cleared first because strtoll sets it only on failure, and a stale value would
    // reject good input.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || errno != 0 || *end != '\0') return Malformed(m, name, text);
    out = v;
    return {};
}

CZuError ReadUInt(const CNMessageBase& m, const char* name, uint64_t& out) {
    std::string text;
    if (!m.Get(name, text)) return {};
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    // The leading '-' check is needed because strtoull would accept "-1" and wrap it to the
    // largest unsigned value.
    if (text.empty() || text[0] == '-' || errno != 0 || *end != '\0') return Malformed(m, name, text);
    out = v;
    return {};
}

} // namespace MessageFields
