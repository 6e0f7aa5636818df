/*
 * Parses "SECONDS:INCREMENT" or "SECONDS" into an OplogPoint, where each part must be a plain
 * decimal that fits 32 bits.
 */
#include "logbackup/OplogPoint.h"

#include <cerrno>
#include <cstdlib>

namespace MongoDbKax {
namespace {

bool ParseUnsigned32(const std::string& text, uint32_t& value) {
    // At most 10 digits, with no sign or space, so strtoull cannot overflow; "4294967296" passes
    // this check and fails the next one.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (v > UINT32_MAX) return false;
    value = uint32_t(v);
    return true;
}

} // namespace

bool OplogPoint::Parse(const std::string& text, OplogPoint& point) {
    const size_t colon = text.find(':');
    OplogPoint p;
    if (!ParseUnsigned32(text.substr(0, colon), p.seconds)) return false;
    if (colon != std::string::npos && !ParseUnsigned32(text.substr(colon + 1), p.increment)) return false;
    point = p;
    return true;
}

} // namespace MongoDbKax
