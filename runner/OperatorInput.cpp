/*
 * Checks operator-typed numbers, ports, job ids, host names and HOST:PORT strings, each returning
 * false with a message in `error` rather than throwing. ParseNumber underlies ParsePort and
 * ParseJobId, which prefix its message with what was being parsed. ParseHostPort splits the text,
 * checks the host through an IPv6 parse or IsHost, then the port through ParsePort. Rejected
 * values are quoted through Shown.
 */
#include "runner/OperatorInput.h"

#include <arpa/inet.h>

#include <cctype>
#include <limits>

namespace OperatorInput {

namespace {

// Shown in place of the value when it would not read well (or be safe) on
// one line.
std::string Shown(const std::string& text) {
    // Each non-printable byte becomes '?', so "a\tb" shows as "[a?b]"; the brackets make leading
    // or trailing blanks visible.
    std::string shown;
    for (unsigned char c : text) shown += std::isprint(c) ? char(c) : '?';
    return "[" + shown + "]";
}

bool IsLabel(const std::string& label) {
    // The 63-character limit is per label; IsHost applies the 253-character limit to the whole
    // name.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (unsigned char c : label)
        if (!std::isalnum(c) && c != '-') return false;
    return true;
}

} // namespace

bool ParseNumber(const std::string& text, uint64_t min, uint64_t max, uint64_t& value, std::string& error) {
    if (text.empty()) {
        error = "a number is missing";
        return false;
    }
    uint64_t result = 0;
    bool tooBig = false;
    for (unsigned char c : text) {
        if (!std::isdigit(c)) {
            error = Shown(text) + " is not a plain number (digits only)";
            return false;
        }
        const uint64_t digit = uint64_t(c - '0');
        // result*10+digit fits in 64 bits only while result <= (max - digit) / 10. Past that the
        // value stops growing but the scan goes on, so a later non-digit is still reported as "not
        // a plain number" rather than as out of range; "18446744073709551616" (2^64) sets tooBig
        // at its last digit.
        if (result > (std::numeric_limits<uint64_t>::max() - digit) / 10)
            tooBig = true;
        else
            result = result * 10 + digit;
    }
    // min and max are inclusive, and an overflowed value is out of range whatever max is.
    if (tooBig || result < min || result > max) {
        error = Shown(text) + " is out of range (" + std::to_string(min) + " to " + std::to_string(max) + ")";
        return false;
    }
    value = result;
    return true;
}

bool ParsePort(const std::string& text, int& port, std::string& error) {
    uint64_t value = 0;
    if (!ParseNumber(text, 1, 65535, value, error)) {
        error = "invalid port: " + error;
        return false;
    }
    port = int(value);
    return true;
}

bool ParseJobId(const std::string& text, int64_t& id, std::string& error) {
    uint64_t value = 0;
    // The bound is the largest int64_t, so the cast below keeps the value; 0 is refused.
    if (!ParseNumber(text, 1, uint64_t(std::numeric_limits<int64_t>::max()), value, error)) {
        error = "invalid job id: " + error;
        return false;
    }
    id = int64_t(value);
    return true;
}

bool IsHost(const std::string& text, std::string& error) {
    unsigned char address[16];
    // An IPv6 address is accepted before any host-name rule, since its colons would fail the label
    // check.
    if (inet_pton(AF_INET6, text.c_str(), address) == 1) return true;
    if (text.empty() || text.size() > 253) {
        error = "invalid host " + Shown(text) + ": " + (text.empty() ? "empty" : "longer than 253 characters");
        return false;
    }
    if (text.front() == '-') {
        error = "invalid host " + Shown(text) + ": a host name cannot start with \"-\"";
        return false;
    }
    size_t start = 0;
    bool numeric = true;
    for (;;) {
        const size_t dot = text.find('.', start);
        // Each pass takes the text between start and the next dot, so an empty label at the front
        // or in the middle (".a", "a..b") fails IsLabel.
        const std::string label = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        // A trailing dot (a fully qualified name) is allowed.
        if (!(label.empty() && dot == std::string::npos && start > 0)) {
            if (!IsLabel(label)) {
                error = "invalid host " + Shown(text) +
                        ": not a host name (letters, digits and inner \"-\" between dots) or an address";
                return false;
            }
            for (unsigned char c : label) numeric &= bool(std::isdigit(c));
        }
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    // All digits and dots must be a real IPv4 address, not 999.1 or 10.
    if (numeric && inet_pton(AF_INET, text.c_str(), address) != 1) {
        error = "invalid host " + Shown(text) + ": not an IPv4 address";
        return false;
    }
    return true;
}

bool ParseHostPort(const std::string& text, std::string& host, int& port, std::string& error) {
    std::string hostPart, portPart;
    // A leading '[' selects the bracketed form: for "[::1]:8080" close is 4, the host is "::1" and
    // the port "8080".
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find("]:");
        if (close == std::string::npos) {
            error = "invalid HOST:PORT " + Shown(text) + ": an IPv6 address is written [ADDRESS]:PORT";
            return false;
        }
        hostPart = text.substr(1, close - 1);
        portPart = text.substr(close + 2);
        unsigned char address[16];
        if (inet_pton(AF_INET6, hostPart.c_str(), address) != 1) {
            error = "invalid HOST:PORT " + Shown(text) + ": [" + hostPart + "] is not an IPv6 address";
            return false;
        }
    } else {
        // The last colon splits host from port, so "db1:27017" gives "db1" and "27017"; a host
        // still holding a colon is a bare IPv6 address and is refused.
        const size_t colon = text.rfind(':');
        if (colon == std::string::npos) {
            error = "invalid HOST:PORT " + Shown(text) + ": the port is missing";
            return false;
        }
        hostPart = text.substr(0, colon);
        portPart = text.substr(colon + 1);
        if (hostPart.find(':') != std::string::npos) {
            error = "invalid HOST:PORT " + Shown(text) + ": an IPv6 address is written [ADDRESS]:PORT";
            return false;
        }
        if (!IsHost(hostPart, error)) return false;
    }
    if (!ParsePort(portPart, port, error)) {
        // ParsePort's message says what was wrong; this adds the whole input it came from.
        error += " in " + Shown(text);
        return false;
    }
    // host is written only here, after every check has passed.
    host = hostPart;
    return true;
}

} // namespace OperatorInput
