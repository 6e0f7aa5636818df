// MongoDbUtil: running the MongoDB command-line tools.
#include <stdlib.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <boost/algorithm/string.hpp>

#include "access/MongoDbConnection.h"
#include "access/MongoDbUtil.h"
#include "access/ShellQuoting.h"
#include "host/Files.h"
#include "host/LogWriter.h"
#include "host/Process.h"

namespace MongoDbKax {

namespace {

// Printed by the tools when they read the password from standard input (AppendCredentials passes
// -p ""); CleanToolOutput cuts the output up to and including it.
constexpr const char* kPasswordPrompt = "Enter password:";

// Tools that talk to a server as a client and so take credentials and TLS options.
bool IsClientTool(const std::string& word) { return word == "mongo" || word == "mongodump" || word == "mongorestore"; }

void TrimOutput(std::string& text) {
    // First strips spaces, line feeds and carriage returns from both ends, then any other
    // whitespace the first pass stopped at. For example, " \t\nx" becomes "\t\nx" after the first
    // pass and "x" after the second.
    boost::algorithm::trim_if(text, boost::algorithm::is_any_of(" \n\r"));
    boost::algorithm::trim(text);
}

// "EOF" unless the password holds a line "EOF"; such a line would end the
// here-document early and hand the rest of the password to the shell.
std::string HereDocumentDelimiter(const std::string& password) {
    std::vector<std::string> lines;
    boost::algorithm::split(lines, password, boost::algorithm::is_any_of("\n"));
    std::string delimiter = "EOF";
    // Each candidate is tried in turn until no line of the password equals it. For example,
    // password lines "abc", "EOF" and "EOF1" give "EOF2".
    for (int n = 1; std::find(lines.begin(), lines.end(), delimiter) != lines.end(); ++n)
        delimiter = "EOF" + std::to_string(n);
    return delimiter;
}

// The database tools read a key password from a YAML file given with
// --config, which keeps it out of the process table.
bool TakesConfigFile(const std::string& word) { return word == "mongodump" || word == "mongorestore"; }

// A YAML scalar holding `text` exactly: single-quoted (only the quote is
// doubled) unless it holds control characters, which need double quotes.
std::string YamlScalar(const std::string& text) {
    // Bytes below 0x20 and DEL count as control characters. Bytes of 0x80 and above, such as
    // UTF-8, stay literal in both forms.
    const bool control =
        std::any_of(text.begin(), text.end(), [](char c) { return (unsigned char)c < 0x20 || c == 0x7f; });
    // For example, it's becomes 'it''s'.
    if (!control) return "'" + boost::algorithm::replace_all_copy(text, "'", "''") + "'";
    std::string out = "\"";
    for (const char c : text) {
        const unsigned char u = (unsigned char)c;
        // Backslash and double quote get a backslash. Control bytes become two-digit hex escapes,
        // so a tab between a and b gives "a\x09b".
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", u);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Writes `content` to a new owner-only file in the temporary directory.
bool WriteOwnerOnlyFile(const std::string& content, std::string& path) {
    const char* tmp = ::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkstemp replaces the six X's in place, so pattern ends up
    // as the new file's path.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kax-tool-XXXXXX";
    const int fd = ::mkstemp(pattern.data()); // mode 0600
    if (fd < 0) return false;
    size_t written = 0;
    // write may take fewer bytes than asked, so the loop resumes where it stopped. An error or a
    // zero-byte write stops it, and the shortfall makes the call fail.
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n <= 0) break;
        written += size_t(n);
    }
    const bool ok = written == content.size() && ::close(fd) == 0;
    // On failure the partly written file is unlinked and path is left as it was, so path is set
    // only for a complete file.
    if (!ok) ::unlink(pattern.c_str());
    if (ok) path = pattern;
    return ok;
}

// Removes a tool's config file when the run is over, whichever way it ends.
class ConfigFileRemoval {
public:
    explicit ConfigFileRemoval(const std::string& path) : m_path(path) {}
    ~ConfigFileRemoval() {
        // An empty path means no config file was written, so nothing is removed.
        if (!m_path.empty()) ::unlink(m_path.c_str());
    }
    ConfigFileRemoval(const ConfigFileRemoval&) = delete;
    ConfigFileRemoval& operator=(const ConfigFileRemoval&) = delete;

private:
    // Holding a reference lets the guard see a path assigned after it was built. The string must
    // outlive the guard, which RunMongoCmd ensures by declaring it first.
    const std::string& m_path;
};

} // namespace

std::string MongoDbUtil::FirstWord(const std::string& cmd) {
    // Only a space ends the word, not a tab. For example, "  mongodump --out d" gives "mongodump".
    // With no space, the whole trimmed text is the word.
    const std::string trimmed = boost::algorithm::trim_copy(cmd);
    return trimmed.substr(0, trimmed.find(' '));
}

bool MongoDbUtil::IsUseAuthentication(const std::string& cmd) {
    if (m_suppressAuthAndTls) {
        ZULOG(2, "Authentication is disabled");
        return false;
    }
    // Needs a client tool and a non-empty user name. The password is not looked at here.
    if (!IsClientTool(FirstWord(cmd)) || m_dbUser.empty()) return false;
    ZULOG(2, "Use authentication user [%s] with command [%s]", m_dbUser.c_str(), cmd.c_str());
    return true;
}

bool MongoDbUtil::IsUseSslEncryption(const std::string& cmd, std::string& tool) {
    if (m_suppressAuthAndTls) {
        ZULOG(2, "Ignoring TLS/SSL params");
        return false;
    }
    const std::string word = FirstWord(cmd);
    if (!IsClientTool(word)) return false;
    ZULOG(2, "Use ssl with command [%s]", cmd.c_str());
    // tool is set only on the true path; RunMongoCmd reads it only then.
    tool = word;
    return true;
}

int MongoDbUtil::AddSSlTLSArguments(std::string& command, const bool& tlsNames, bool& holdsSecret,
                                    std::string* configFile) {
    std::string caFile;
    // Returns before appending anything, so command is unchanged when there is no CA file.
    if (!m_connection->getSslCAFile(caFile)) {
        ZULOG_ERROR("CA File path is empty. CA File path is mandatory when SSL is enabled.");
        return -1;
    }
    command += tlsNames ? " --tls --tlsCAFile " : " --ssl --sslCAFile ";
    // Quoting keeps a CA path with spaces or shell characters as one argument.
    command += QuoteForShell(caFile);
    std::string pemKeyFile;
    // The certificate key file is optional; without it only the CA options are added.
    if (m_connection->getSslPEMKeyFile(pemKeyFile)) {
        command += tlsNames ? " --tlsCertificateKeyFile " : " --sslPEMKeyFile ";
        command += QuoteForShell(pemKeyFile);
    }
    std::string pemKeyPassword;
    if (m_connection->getSslPEMKeyPassword(pemKeyPassword)) {
        if (configFile) {
            if (!WriteOwnerOnlyFile("sslPEMKeyPassword: " + YamlScalar(pemKeyPassword) + "\n", *configFile)) {
                ZULOG_ERROR("Cannot write the tool's configuration file for the key password: %s", strerror(errno));
                return -1;
            }
            // The password never appears on the command line here, so holdsSecret is left as it
            // was, and returning now skips the command-line password below.
            command += " --config " + QuoteForShell(*configFile);
            return 0;
        }
        // The legacy shell has no other way to take it.
        holdsSecret = true;
        // holdsSecret makes ExecCmd keep this command's text out of the logs.
        command += tlsNames ? " --tlsCertificateKeyFilePassword " : " --sslPEMKeyPassword ";
        command += QuoteForShell(pemKeyPassword);
    }
    return 0;
}

int MongoDbUtil::PrependMongoBinPath(const std::string& cmd, std::string& fullCommand) {
    const size_t start = cmd.find_first_not_of(" \t");
    // Leading spaces and tabs are dropped. An all-blank cmd gives an empty tool name, so the
    // result is the quoted directory followed by "/".
    const std::string line = start == std::string::npos ? std::string() : cmd.substr(start);
    const size_t blank = line.find(' ');
    if (blank == std::string::npos) {
        fullCommand = QuoteForShell(m_binPath + "/" + line);
    } else {
        // Only the tool path is quoted. The rest of the line, from the first space on, is copied
        // verbatim, so its arguments must already be shell-ready. For example, binPath /opt/m/bin
        // and "mongo --quiet" give the quoted /opt/m/bin/mongo followed by " --quiet".
        fullCommand = QuoteForShell(m_binPath + "/" + line.substr(0, blank)) + line.substr(blank);
    }
    return 0;
}

void MongoDbUtil::AppendCredentials(std::string& command) const {
    // -p "" makes the tool prompt for the password, which the quoted here-document (no expansion
    // inside) feeds on stdin, so it never enters the argument list. The user authenticates against
    // admin. Nothing may be appended after this, because it would land on a new shell line.
    const std::string delimiter = HereDocumentDelimiter(m_dbPassword);
    command += " -u " + ShellWord(m_dbUser) + " --authenticationDatabase admin -p \"\" <<'" + delimiter + "'\n" +
               m_dbPassword + "\n" + delimiter + "\n";
}

int MongoDbUtil::ExecCmd(const std::string& command, std::string& output, std::string& errorOutput,
                         bool commandHoldsSecret) {
    // The limit set with SetToolTimeLimit applies to every run; 0 means none.
    return TwProcess::system(command, output, errorOutput, 0, commandHoldsSecret, m_toolTimeLimitSeconds);
}

void MongoDbUtil::CleanToolOutput(std::string& output, int outputKind) {
    TrimOutput(output);
    // Drops everything up to and including the prompt. The marker itself stays only when it is the
    // entire output.
    const size_t prompt = output.find(kPasswordPrompt);
    if (prompt != std::string::npos) {
        output.erase(0, prompt);
        const size_t markerLength = std::strlen(kPasswordPrompt);
        if (output.size() > markerLength) output.erase(0, markerLength);
    }
    // Anything before the first '{' then goes, such as banner or connection lines ahead of a JSON
    // reply.
    const size_t brace = output.find('{');
    if (brace != std::string::npos) output.erase(0, brace);
    if (outputKind == MongoCmdOutput::Reply) {
        // For Reply output, the text then starts at the last '{' before the first "ok" key.
        const size_t ok = output.find("\"ok\"");
        if (ok != std::string::npos) {
            const size_t open = output.rfind('{', ok);
            if (open != std::string::npos) output.erase(0, open);
        }
    }
    TrimOutput(output);
}

int MongoDbUtil::RunMongoCmd(const std::string& cmd, int outputKind, std::string& output, bool skipAuth, bool skipTls) {
    output.clear();
    ZULOG(2, "Running cmd [%s]", cmd.c_str());
    // IsUseAuthentication is called even when skipAuth is set, so its log line still appears.
    const bool useAuth = IsUseAuthentication(cmd) && !skipAuth;
    std::string full;
    // The return value is ignored; the call always gives 0.
    PrependMongoBinPath(cmd, full);

    bool holdsSecret = false;
    std::string tool;
    std::string configFile;
    // Declared right after configFile, so it is destroyed first and removes the file on every
    // return below, including the -1 paths and a failed tool run.
    const ConfigFileRemoval removal(configFile);
    if (m_connection->isSslEnabled() && !skipTls && IsUseSslEncryption(cmd, tool)) {
        // mongodump and mongorestore keep the older option names.
        const bool tlsNames = IsMongodVersion42OrAbove() && strcasecmp(tool.c_str(), "mongo") == 0;
        // Only mongodump and mongorestore get a config file. The shell takes the key password on
        // its command line.
        if (AddSSlTLSArguments(full, tlsNames, holdsSecret, TakesConfigFile(tool) ? &configFile : nullptr) != 0) {
            ZULOG_ERROR("Failed to add TLS/SSL arguments to command");
            return -1;
        }
    }
    // Added before the credentials so the here-document stays last. Stderr joins output, so tool
    // errors appear in output and in the error log below.
    full += " 2>&1";
    if (useAuth) {
        AppendCredentials(full);
        // The here-document holds the password, so the command must not be logged.
        holdsSecret = true;
    }

    std::string errorOutput;
    const int rc = ExecCmd(full, output, errorOutput, holdsSecret);
    // A non-zero status is returned as is, with output left uncleaned.
    if (rc != 0) {
        ZULOG_ERROR("Error during execution of cmd [%s] rc [%d] out [%s]", cmd.c_str(), rc, output.c_str());
        return rc;
    }
    CleanToolOutput(output, outputKind);
    // Empty cleaned output is a failure even when the tool exited with 0.
    if (output.empty()) return -1;
    ZULOG(2, "cmd output [%s]", output.c_str());
    // Every CR and LF is removed, so multi-line text becomes one line.
    if (outputKind == MongoCmdOutput::Text) std::erase_if(output, [](char c) { return c == '\n' || c == '\r'; });
    return 0;
}

int MongoDbUtil::ValidateMongoBinPath(std::string& errorText) {
    errorText.clear();
    ZULOG(2, "Validating mongo bin path [%s]", m_binPath.c_str());
    // The directory is checked first, so the error names the part that is missing.
    if (!FXFile::Exists(m_binPath)) {
        errorText = FXString::Format("Failed to stat directory [%s]", m_binPath.c_str());
        return 1;
    }
    const std::string shell = FXPath::Join(m_binPath, "mongo");
    if (!FXFile::Exists(shell)) {
        errorText = FXString::Format("Failed to stat mongo binary [%s]", shell.c_str());
        return 1;
    }
    return 0;
}

int MongoDbUtil::GetArgv(const std::string& commandLine, char**& argv) {
    const std::vector<std::string> arguments = FXString::SplitArguments(commandLine, " ", 1);
    // One extra slot holds the terminating null that DeleteArgv walks to.
    argv = new char*[arguments.size() + 1];
    for (size_t i = 0; i < arguments.size(); ++i) {
        argv[i] = new char[arguments[i].size() + 1];
        // The copy includes each string's terminating NUL.
        std::memcpy(argv[i], arguments[i].c_str(), arguments[i].size() + 1);
    }
    argv[arguments.size()] = nullptr;
    return int(arguments.size());
}

void MongoDbUtil::DeleteArgv(char**& argv) {
    // Null is accepted, and argv is reset to null, so a second call does nothing.
    if (!argv) return;
    for (char** arg = argv; *arg; ++arg) delete[] * arg;
    delete[] argv;
    argv = nullptr;
}

bool MongoDbUtil::isAuthenticationError(const std::string& text) {
    // Codes first where the driver kept them: 13 Unauthorized (a command sent
    // without or with too weak credentials) and 18 AuthenticationFailed.
    if (text.empty()) {
        // The driver's codes are consulted only when no text is given. A given text goes straight
        // to the markers below.
        const int code = m_connection->GetLastServerErrorCode();
        if (code == 13 || code == 18 || m_connection->LastErrorWasAuthentication()) {
            ZULOG_ERROR("This is an Authentication Error (code %d)", code);
            return true;
        }
    }
    const std::string lastError = text.empty() ? m_connection->GetLastErrorMsg() : text;
    ZULOG(2, "Last Error: [%s]", lastError.c_str());
    // Newer servers' texts, then the older ones ("not authorized on admin to
    // execute command ..." from 3.x, "auth failed" from the oldest shells),
    // and the shell's printed reply when only text is at hand.
    for (const char* marker : {"requires authentication", "authentication failed", "no users authenticated",
                               "not authorized on", "auth failed", "unauthorized", "authenticationfailed"}) {
        // A case-insensitive substring match; the first marker found decides.
        if (boost::algorithm::icontains(lastError, marker)) {
            ZULOG_ERROR("This is an Authentication Error");
            return true;
        }
    }
    return false;
}

} // namespace MongoDbKax
