/*
 * Formats printf-style text into std::string and splits and quotes argument strings; the escapes
 * QuoteArgument adds are the ones SplitArguments undoes inside a quoted run.
 */
#include "host/Files.h"

#include <cstdio>
#include <string>
#include <vector>

std::string FXString::FormatV(const char* format, va_list args) {
    va_list copy;
    // vsnprintf consumes a va_list, so the first pass works on a copy and the second pass, for
    // long results, uses the caller's list.
    va_copy(copy, args);
    char small[512];
    int needed = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (needed < 0) return format; // an encoding error: keep the raw format visible
    if (static_cast<size_t>(needed) < sizeof small) return std::string(small, needed);
    std::string text(static_cast<size_t>(needed), '\0');
    // text.size() + 1 lets vsnprintf put its terminator on the string's own trailing null; a
    // 600-character result fills the 600 chars exactly.
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    return text;
}

std::string FXString::Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = FXString::FormatV(format, args);
    va_end(args);
    return text;
}

// With separator " " and quotes on, `a "b c" ""` splits into a, b c and an empty piece. Runs of
// separators give no empty piece, and a quoted run next to other text joins it, so a"b"c gives
// abc.
std::vector<std::string> FXString::SplitArguments(const std::string& text, const std::string& separators,
                                                  int quoteAware) {
    std::vector<std::string> pieces;
    std::string current;
    bool inPiece = false; // true once a quoted run was seen, so "" counts
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quoteAware && c == '"') {
            inPiece = true;
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) ++i;
                current += text[i];
            }
            continue; // an unterminated run ends with the text
        }
        if (separators.find(c) != std::string::npos) {
            if (inPiece || !current.empty()) pieces.push_back(current);
            current.clear();
            inPiece = false;
            continue;
        }
        current += c;
    }
    if (inPiece || !current.empty()) pieces.push_back(current);
    return pieces;
}

std::string FXString::ShellQuote(const std::string& value) {
    std::string quoted = "'";
    for (char c : value) {
        // Inside single quotes nothing is special, so a quote closes the run, adds an escaped
        // quote and reopens it: it's becomes 'it'\''s'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

std::string FXString::QuoteArgument(const std::string& value) {
    if (!value.empty() && value.find_first_of(" \t\"") == std::string::npos) return value;
    std::string quoted = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}
