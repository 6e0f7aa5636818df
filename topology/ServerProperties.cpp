/*
 * String helpers for member options: masking passwords in configuration text, normalizing data
 * paths, and turning a bindIp value into addresses a client can own. TrimBindIp, SplitBindList and
 * IsWildcardAddress chain inside ConcreteBindAddresses, while AddBoundIp applies the empty,
 * loopback, wildcard and duplicate checks when collecting addresses.
 */
#include "topology/ServerProperties.h"

#include <algorithm>

namespace MongoDbKax::ServerProperties {
namespace {

// Returns "" when every character is in `chars`, so two blanks trimmed of blanks give an empty
// string.
std::string Trim(const std::string& text, const char* chars) {
    const size_t first = text.find_first_not_of(chars);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(chars) - first + 1);
}

bool IsLoopbackName(const std::string& address) { return address == "127.0.0.1" || address == "localhost"; }

} // namespace

std::string MaskKeyPasswords(const std::string& text) {
    static const std::string kKey = "Password:";
    std::string masked = text;
    size_t pos = 0;
    // The match is case-sensitive, and the search continues after the masked span:
    // "sslPEMKeyPassword: abc\n" becomes "sslPEMKeyPassword:xxxx\n", with the leading blank masked
    // too.
    while ((pos = masked.find(kKey, pos)) != std::string::npos) {
        pos += kKey.size();
        // Without a newline, the mask runs to the end of the text.
        const size_t end = std::min(masked.find('\n', pos), masked.size());
        std::fill(masked.begin() + pos, masked.begin() + end, 'x');
        pos = end;
    }
    return masked;
}

std::string NormalizeDbPath(const std::string& path) {
    std::string p = path;
    std::replace(p.begin(), p.end(), '\\', '/');
    if (!p.empty() && p.back() == '/') p.pop_back();
    return p;
}

std::string TrimBindIp(const std::string& bindIp) { return Trim(bindIp, " \""); }

std::vector<std::string> SplitBindList(const std::string& bindIp) {
    std::vector<std::string> out;
    size_t start = 0;
    // The <= lets the piece after a final comma be read: "a, b,,c," gives a, b and c.
    while (start <= bindIp.size()) {
        size_t end = bindIp.find(',', start);
        if (end == std::string::npos) end = bindIp.size();
        const std::string address = Trim(bindIp.substr(start, end - start), " \t");
        if (!address.empty()) out.push_back(address);
        start = end + 1;
    }
    return out;
}

bool IsWildcardAddress(const std::string& address) {
    std::string a = Trim(address, " \t\"'");
    // Brackets are removed, so "[::]" counts as a wildcard.
    if (a.size() >= 2 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
    return a == "0.0.0.0" || a == "*" || a == "::" || a == "::0" || a == "0:0:0:0:0:0:0:0";
}

std::vector<std::string> ConcreteBindAddresses(const std::string& bindIp) {
    std::vector<std::string> out;
    for (const std::string& address : SplitBindList(TrimBindIp(bindIp)))
        if (!IsWildcardAddress(address)) out.push_back(address);
    return out;
}

bool AddBoundIp(std::vector<std::string>& list, const std::string& address) {
    // Loopback names are compared as exact text; wildcards and empty text are refused as well.
    if (address.empty() || IsLoopbackName(address) || IsWildcardAddress(address)) return false;
    if (std::find(list.begin(), list.end(), address) != list.end()) return false;
    list.push_back(address);
    return true;
}

} // namespace MongoDbKax::ServerProperties
