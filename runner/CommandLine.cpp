#include "runner/CommandLine.h"

#include <algorithm>

namespace {
// Linear search; the option lists are short, so no index is kept.
bool Contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}
} // namespace

bool CommandLine::Parse(const std::vector<std::string>& args, const OptionSpec& grammar, std::string& error) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A bare "--" ends option parsing: everything after it is copied verbatim and never
        // checked against the grammar.
        if (arg == "--") {
            if (!grammar.passThrough) {
                error = "unexpected \"--\"";
                return false;
            }
            m_passedThrough.assign(args.begin() + long(i) + 1, args.end());
            break;
        }
        // Help is accepted anywhere on the line and in any grammar, and it is stored as an
        // ordinary flag named "help".
        if (arg == "-h" || arg == "--help") {
            m_flags.push_back("help");
            continue;
        }
        // Only words longer than "--" are long options. The name is split at the first '=', so
        // "--port=27018" gives name "port" and value "27018", and "--x=a=b" gives value "a=b".
        if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
            std::string name = arg.substr(2), value;
            size_t eq = name.find('=');
            bool inlineValue = eq != std::string::npos;
            if (inlineValue) {
                value = name.substr(eq + 1);
                name = name.substr(0, eq);
            }
            // A flag written with "=" does not count as a flag. For example, "--in-place=1" is
            // then checked as a value option and is refused unless the grammar also lists it as
            // one.
            if (Contains(grammar.flags, name) && !inlineValue) {
                m_flags.push_back(name);
                continue;
            }
            if (!Contains(grammar.values, name)) {
                error = "unknown option --" + name;
                return false;
            }
            if (!inlineValue) {
                if (i + 1 >= args.size()) {
                    error = "option --" + name + " needs a value";
                    return false;
                }
                // The next word is taken as the value even if it starts with "-", so "--staging
                // --shutdown" sets staging to "--shutdown".
                value = args[++i];
            }
            m_values.emplace_back(name, value);
            continue;
        }
        // Any other word starting with "-" is refused, but a lone "-" is kept as a positional
        // word.
        if (arg.size() > 1 && arg[0] == '-') {
            error = "unknown option " + arg;
            return false;
        }
        m_positionals.push_back(arg);
    }
    // Asking for help skips the positional count check, so "cmd --help" succeeds even without the
    // required words.
    if (WantsHelp()) return true;
    int count = int(m_positionals.size());
    if (count < grammar.minPositionals) {
        error = "missing argument";
        return false;
    }
    if (count > grammar.maxPositionals) {
        // Names the first surplus word. For example, with maxPositionals 1 and words "a b c", it
        // reports "b".
        error = "unexpected argument \"" + m_positionals[size_t(grammar.maxPositionals)] + "\"";
        return false;
    }
    return true;
}

// True for a bare flag and for any value option given at least once, even with an empty value.
bool CommandLine::Has(const std::string& name) const {
    if (Contains(m_flags, name)) return true;
    for (const auto& [n, v] : m_values)
        if (n == name) return true;
    return false;
}

std::string CommandLine::Get(const std::string& name, const std::string& def) const {
    std::string value = def;
    for (const auto& [n, v] : m_values)
        if (n == name) value = v;
    return value;
}

// Values come back in command-line order. With "--ip a --ip b", GetAll gives {"a","b"}, while Get
// gives "b".
std::vector<std::string> CommandLine::GetAll(const std::string& name) const {
    std::vector<std::string> all;
    for (const auto& [n, v] : m_values)
        if (n == name) all.push_back(v);
    return all;
}
