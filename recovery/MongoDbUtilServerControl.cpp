// MongoDbUtil: starting, stopping and probing the servers of a recovery.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "access/MongoDbConnection.h"
#include "access/MongoDbUtil.h"
#include "access/ShellQuoting.h"
#include "host/Files.h"
#include "host/LogWriter.h"
#include "host/PlatformInfo.h"
#include "recovery/MongoDbChildProcess.h"

namespace MongoDbKax {

namespace {

// Default pause ceiling in milliseconds, also the unit of the overall patience: 15000 × 30 gives a
// 450000 ms limit for a start, a stop or a drain.
constexpr uint64_t kDefaultAttemptIntervalMs = 15000;
// A multiplier for the time limit, not a count of probes: WaitForServerState probes as often as
// its doubling pauses allow within interval × kAttempts.
constexpr int kAttempts = 30;
// The first pause after an immediate probe; pauses double up to the interval.
constexpr uint64_t kFirstPauseMs = 50;

// Reads the started program's output until it closes it (a forking server's
// first process ends once the server runs), so that the program never writes
// into a closed pipe, then collects its exit status.
void DrainAndReap(MongoDbChildProcess& child, std::chrono::milliseconds limit) {
    // One deadline covers both the reading loop and the collecting loop below, so the whole
    // function never takes much longer than `limit`.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const int fd = child.GetReadFd();
    std::string output;
    char buffer[4096];
    bool exited = false;
    // Ends when the output closes, or once the started process has ended and
    // its output is read (a forked server may keep the pipe open for good).
    while (fd != -1) {
        int status = 0;
        // WNOHANG makes waitpid return the pid only once the child has ended; from then on poll
        // waits 0 ms, so the loop just empties what is already buffered and stops at the first
        // quiet poll.
        if (!exited && ::waitpid(child.GetPid(), &status, WNOHANG) == child.GetPid()) exited = true;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        // While the child still runs, poll waits at most 50 ms so that waitpid is checked again
        // regularly even if no output arrives.
        const int ready = ::poll(&p, 1, exited ? 0 : int(std::min<int64_t>(left.count(), 50)));
        // An interrupted poll (EINTR) is retried by the check below; any other poll error ends the
        // reading.
        if (ready < 0 && errno != EINTR) break;
        if (ready == 0) {
            if (exited) break;
            continue;
        }
        if (ready < 0) continue;
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        // A return of 0 means every writer closed the pipe; a negative one is a read error. Either
        // ends the reading, and the collected text is logged once.
        if (n <= 0) break;
        output.append(buffer, size_t(n));
    }
    if (!output.empty()) ZULOG(3, "Started process output [%s]", output.c_str());
    // The output can close a moment before the process ends: collect it
    // within the limit, so that no finished start stays behind as a zombie.
    while (!exited && child.GetPid() > 0) {
        int status = 0;
        const pid_t done = ::waitpid(child.GetPid(), &status, WNOHANG);
        if (done == child.GetPid() || (done < 0 && errno != EINTR)) {
            exited = true;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ZULOG_ERROR("Started process [%d] still runs; it is not collected", int(child.GetPid()));
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace

uint64_t MongoDbUtil::GetRecoveryConnectionInterval() {
    // nMongoDbRecoveryConnectionAttemptInterval (milliseconds, default 15000,
    // also when 0): a server start or stop is given 30 times this before it
    // counts as failed. Checks start at once and their pauses grow toward
    // this value, so a larger one only lengthens the patience with slow
    // servers, never the time a quick one takes.
    int64_t value = 0;
    uint64_t interval = kDefaultAttemptIntervalMs;
    if (TWPlatformInfo::getNumber(TWSettingSections::Agent, "nMongoDbRecoveryConnectionAttemptInterval", value)) {
        ZULOG_NORMAL("Found setting [%s] value [%lu]", "nMongoDbRecoveryConnectionAttemptInterval",
                     (unsigned long)value);
        // Zero and negative values leave the 15000 ms default in place, so the interval is always
        // at least 1 ms.
        if (value > 0) interval = uint64_t(value);
    }
    ZULOG(6, "Using connectivity check interval: [%lu]", (unsigned long)interval);
    return interval;
}

// Probes at once, then sleeps 50, 100, 200 … ms, doubling up to the interval. With 15000 the
// pauses are 50, 100, …, 12800, then 15000 each. The last sleep is cut to the time left, and one
// more probe runs after it. The result is false only when a probe fails at or after the deadline.
bool MongoDbUtil::WaitForServerState(const std::function<bool()>& probe) {
    const uint64_t interval = GetRecoveryConnectionInterval();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(interval * kAttempts);
    // For an interval under 50 ms every pause equals the interval.
    uint64_t pause = std::min(kFirstPauseMs, interval);
    for (int attempt = 1;; ++attempt) {
        ZULOG(6, "Connection Attempt: [%d]", attempt);
        if (probe()) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(int64_t(pause), left.count())));
        pause = std::min(pause * 2, interval);
    }
}

// For mongos, `name` and `confOrHosts` are joined as "name/confOrHosts" into --configdb: "cfg" and
// "h1:27019" give "cfg/h1:27019". For mongod, `confOrHosts` is the config file and `name` is only
// logged, as is `serverCount`. The result is an empty error only once the server answers at
// host:port.
CZuError MongoDbUtil::StartMongoServer(std::string& name, std::string& confOrHosts, unsigned port, std::string host,
                                       int serverCount, bool isMongos) {
    const std::string program = isMongos ? "mongos" : "mongod";
    std::string commandLine;
    if (isMongos) {
        ZULOG_NORMAL("Starting mongos server with config server [%s], configdb string [%s], server "
                     "count [%d]",
                     name.c_str(), confOrHosts.c_str(), serverCount);
        std::string logPath;
        // The mongos log path depends on the port; without one nothing is started.
        if (!GetMongodLogFilePathForRecovery(port, logPath, true)) {
            ZULOG_ERROR("Failed to logpath for mongos service");
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed, "Failed to logpath for mongos service");
        }
        const std::string configDb = name + "/" + confOrHosts;
        // --fork makes mongos detach, so the start command ends while the server keeps running;
        // quoted values keep paths and hosts intact inside the command string.
        commandLine = program + " --configdb " + QuoteForShell(configDb) + " --logappend --logpath " +
                      QuoteForShell(logPath) + " --port " + std::to_string(port) + " --bind_ip " + QuoteForShell(host) +
                      " --fork";
    } else {
        ZULOG_NORMAL("Starting mongod server with repset name [%s], config file [%s], server count "
                     "[%d]",
                     name.c_str(), confOrHosts.c_str(), serverCount);
        commandLine = program + " --config " + QuoteForShell(confOrHosts);
    }
    std::string extra;
    // Extra startup parameters are appended unquoted, after all built options.
    if (ReadRegistryForAdditionalStartupParams(extra)) commandLine += " " + extra;

    const std::string& osUser = GetOsUser();
    // The start runs under the configured account only when one is set, it is not "root" and the
    // recovery is not granular; every other case goes through RunMongoCmd.
    if (!osUser.empty() && osUser != "root" && !IsGranularRecovery()) {
        ZULOG_NORMAL("Starting mongodb server as [%s] user", osUser.c_str());
        if (StartMongoServerAsUser(commandLine, osUser) != 0)
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed,
                                           "failed to start mongod with conf file [%s] as user [%s]",
                                           confOrHosts.c_str(), osUser.c_str());
    } else {
        ZULOG_NORMAL("Starting mongodb server as root user");
        std::string output;
        const int rc = RunMongoCmd(commandLine, MongoCmdOutput::Raw, output, false, false);
        if (rc != 0) {
            ZULOG_ERROR("Server start returned [%d], output [%s]", rc, output.c_str());
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed, "failed to start mongod with conf file [%s] ",
                                           confOrHosts.c_str());
        }
    }

    ZULOG(3, "Pinging the server for connectivity");
    // A zero exit from the start command does not prove the server is up; only a connectivity
    // result of 0 within the wait counts as started.
    const bool up = WaitForServerState([&] { return CheckMongoConnectivity(host, port, false) == 0; });
    if (!up) {
        ZULOG_ERROR("Failed to connect to the server after [%d] attempts, returning failure.", kAttempts);
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed,
                                       "Failed to connect to the server after [%d] attempts, returning failure.",
                                       kAttempts);
    }
    ZULOG_NORMAL("[%s] server started", program.c_str());
    ZULOG_NORMAL("Connection attempt to [%s] server at [%s], port [%d] is successful", program.c_str(), host.c_str(),
                 int(port));
    return {};
}

// Returns 1 only when the child cannot be created and 0 otherwise. The child's exit status is not
// examined; StartMongoServer's connectivity probe decides whether the start worked.
int MongoDbUtil::StartMongoServerAsUser(const std::string& commandLine, const std::string& user) {
    // The program name becomes a full path: the child's exec does not search.
    const size_t blank = commandLine.find(' ');
    const std::string programName = commandLine.substr(0, blank);
    // `rest` keeps its leading blank, so it can be appended directly. A command without a blank
    // yields the program alone.
    const std::string rest = blank == std::string::npos ? "" : commandLine.substr(blank);
    // "mongod --config /x.conf" becomes the quoted path of mongod under GetBinPath() followed by "
    // --config /x.conf".
    const std::string fullCommand = FXString::QuoteArgument(FXPath::Join(GetBinPath(), programName)) + rest;
    ZULOG_NORMAL("Running Command = [%s] as user = [%s]", fullCommand.c_str(), user.c_str());
    MongoDbChildProcess child;
    if (CZuError err = child.TW_CreateProcess(fullCommand, user)) {
        ZULOG_ERROR("TW_CreateProcess failed, errno=[%d]", child.GetLastErr());
        ZULOG_ERROR("%s", err.AsString().c_str());
        return 1;
    }
    // Reading the child's output to its end before the pipes close lets a
    // forking server report its start instead of dying on a broken pipe.
    DrainAndReap(child, std::chrono::milliseconds(GetRecoveryConnectionInterval() * kAttempts));
    child.Finalize();
    return 0;
}

int MongoDbUtil::ShutdownMongodServer(const std::string& host, unsigned port, bool force) {
    // A connectivity result of -1 counts as "not running" and is reported as a successful stop
    // without connecting.
    if (CheckMongoConnectivity(host, port, false) == -1) {
        ZULOG(3, "Mongod server at [%s], port [%d] is not running", host.c_str(), int(port));
        return 0;
    }
    const std::string command = force ? "{\"shutdown\":1, \"force\": true}" : "{\"shutdown\":1}";
    // A true (non-zero) result from Connect is treated as failure.
    if (GetConnection()->Connect(host, int(port), GetDbUser(), m_dbPassword)) {
        ZULOG_ERROR("Failed to connect to mongodb host:[%s] port:%d", host.c_str(), int(port));
        ZULOG_ERROR("Error: [%s]", GetConnection()->GetLastErrorMsg());
        return -1;
    }
    std::string reply;
    // The server closes the connection while answering; the reply says nothing.
    GetConnection()->RunAdminCommand(command, false, reply);
    GetConnection()->Disconnect();

    ZULOG(3, "Pinging the server to verify shutdown");
    // Only a probe result of -1 counts as stopped; any other result is logged as still open and
    // retried until the shared deadline.
    const bool stopped = WaitForServerState([&] {
        if (CheckMongoConnectivity(host, port, false) == -1) {
            ZULOG_NORMAL("Mongod server at [%s], port [%d] is shutdown", host.c_str(), int(port));
            return true;
        }
        ZULOG_NORMAL("Mongod server at [%s], port [%d] is still open for connections", host.c_str(), int(port));
        return false;
    });
    GetConnection()->Disconnect();
    if (stopped) {
        ZULOG_NORMAL("Mongod server at [%s], port [%d] is shutdown, returning success", host.c_str(), int(port));
        return 0;
    }
    ZULOG_ERROR("Mongod server at [%s], port [%d] could not be shutdown, returning failure", host.c_str(), int(port));
    return -1;
}

// Binding port 0 makes the kernel choose a free port, which getsockname reads back. The socket is
// closed before returning.
CZuError MongoDbUtil::GetUnUsedPort(const std::string& host, unsigned& port) {
    ZULOG_NORMAL("Fetching free port for host name [%s]", host.c_str());
    sockaddr_storage address{};
    socklen_t length = 0;
    in_addr v4{};
    in6_addr v6{};
    // A literal IPv4 address is tried first, then IPv6; anything else goes through name lookup,
    // whose first result alone is used. An empty host is rejected before lookup.
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        auto* a = reinterpret_cast<sockaddr_in*>(&address);
        a->sin_family = AF_INET;
        a->sin_addr = v4;
        length = sizeof(sockaddr_in);
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&address);
        a->sin6_family = AF_INET6;
        a->sin6_addr = v6;
        length = sizeof(sockaddr_in6);
    } else {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (host.empty() || ::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) {
            ZULOG_ERROR("Name lookup failed");
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed, "Name lookup failed");
        }
        std::memcpy(&address, found->ai_addr, found->ai_addrlen);
        length = found->ai_addrlen;
        ::freeaddrinfo(found);
    }
    // SOCK_CLOEXEC keeps this socket out of any process started later.
    const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ZULOG_ERROR("ZUNET_socket failed. rc [%d]", errno);
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed, "ZUNET_socket failed. rc [%d]", errno);
    }
    // Port 0 in the bind address is what asks the kernel for a free port.
    if (address.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in*>(&address)->sin_port = 0;
    else
        reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = 0;
    // errno is saved first because close may change it.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        const int e = errno;
        ::close(fd);
        ZULOG_ERROR("Bind failed rc [%d]", e);
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed, "Bind failed rc [%d]", e);
    }
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof(bound);
    const int rc = ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength);
    ::close(fd);
    if (rc != 0) return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed, "getsockname failed rc [%d]", errno);
    // The port is converted from network byte order for the family actually bound.
    port = bound.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                                      : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    ZULOG_NORMAL("UnUsed port going to be used [%d]", int(port));
    return {};
}

} // namespace MongoDbKax
