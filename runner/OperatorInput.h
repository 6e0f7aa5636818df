#pragma once
// Checks of what an operator types: plain numbers, ports and host names.
// Every check is strict (no blanks, no sign, no leading "-", nothing after
// the value) because the values end in command lines and in records other
// programs read; on failure `error` says what was wrong with the value in a
// way that can be shown as it is.
#include <cstdint>
#include <string>

namespace OperatorInput {

// A whole number of decimal digits only, from `min` to `max`.
bool ParseNumber(const std::string& text, uint64_t min, uint64_t max, uint64_t& value, std::string& error);
// A TCP port, 1 to 65535.
bool ParsePort(const std::string& text, int& port, std::string& error);
// A job id, 1 to 2^63-1.
bool ParseJobId(const std::string& text, int64_t& id, std::string& error);
// A host name (letters, digits and "-" in dot-separated labels, none
// starting or ending with "-"), an IPv4 address or an IPv6 address.
bool IsHost(const std::string& text, std::string& error);
// "HOST:PORT" with the checks above; an IPv6 host is written "[ADDRESS]:PORT".
bool ParseHostPort(const std::string& text, std::string& host, int& port, std::string& error);

} // namespace OperatorInput
