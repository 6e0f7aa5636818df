#include "snapbackup/BalancerGuard.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "host/LogWriter.h"
#include "host/Platform.h"

namespace MongoDbKax {
namespace {

constexpr int kStartTimeoutMs = 10000;
constexpr char kReleased = 'R';

// The watchdog's log: whole lines appended to the parent's log file with one
// write(2) each (the parent's writer may have been locked at the fork).
class WatchdogLog : public CLogWriterInterface {
public:
    WatchdogLog(int fd, int level) : m_fd(fd), m_level(level) {}
    int GetLevel() const override { return m_level; }
    void SetLevel(int level) override { m_level = level; }
    void WriteV(int level, const char* function, int line, const char* format, va_list args) override {
        if (m_fd < 0) return;
        char text[4096];
        const std::time_t now = std::time(nullptr);
        std::tm tm{};
        localtime_r(&now, &tm);
        int n = int(std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm));
        n += std::snprintf(text + n, sizeof text - size_t(n), " %d balancer-guard %d %s:%d ", int(::getpid()), level,
                           function, line);
        if (n < int(sizeof text)) n += std::vsnprintf(text + n, sizeof text - size_t(n), format, args);
        n = std::min(n, int(sizeof text) - 1);
        text[n++] = '\n';
        if (::write(m_fd, text, size_t(n)) < 0) return;
    }

private:
    int m_fd;
    int m_level;
};

// Keeps 0-2 (on /dev/null) and `keep`, closes every other descriptor.
void CloseAllExcept(std::vector<int> keep) {
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd)
        if (null >= 0 && null != fd) ::dup2(null, fd);
    keep.erase(std::remove(keep.begin(), keep.end(), -1), keep.end());
    std::sort(keep.begin(), keep.end());
    unsigned from = 3;
    for (int fd : keep) {
        if (unsigned(fd) > from) ::close_range(from, unsigned(fd) - 1, 0);
        from = std::max(from, unsigned(fd) + 1);
    }
    ::close_range(from, ~0U, 0);
}

[[noreturn]] void RunWatchdog(int channel, MongoDbUtil& util) {
    bool released = false;
    char chunk[64];
    for (;;) {
        const ssize_t n = ::read(channel, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        released |= std::find(chunk, chunk + n, kReleased) != chunk + n;
    }
    if (released) ::_exit(0);
    ZULOG_ERROR("The backup process ended with the cluster's balancer stopped; starting it again");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(BalancerGuard::kRetrySeconds);
    auto delay = std::chrono::milliseconds(500);
    for (;;) {
        if (util.StopStartBalancer(false) == 0) {
            ZULOG_NORMAL("Started the balancer that the backup process left stopped");
            ::_exit(0);
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(delay);
        delay = std::min(delay * 2, std::chrono::milliseconds(10000));
    }
    ZULOG_ERROR("Gave up starting the balancer: start it by hand (sh.startBalancer())");
    ::_exit(1);
}

} // namespace

BalancerGuard::~BalancerGuard() { Close(); }

void BalancerGuard::Close() {
    if (m_pipe >= 0) ::close(m_pipe);
    m_pipe = -1;
}

void BalancerGuard::Released() {
    if (m_pipe < 0) return;
    if (::send(m_pipe, &kReleased, 1, MSG_NOSIGNAL) != 1)
        ZULOG_ERROR("The balancer watchdog did not take the release: %s", strerror(errno));
    Close();
}

CZuError BalancerGuard::Start(const MongoDbUtil& util) {
    if (m_pipe >= 0) return {};
    // Settings and the management database are read here, before the fork:
    // the watchdog only talks to the cluster.
    MongoDbUtil watchdogUtil(util);
    watchdogUtil.isMongodVersion32();
    if (watchdogUtil.GetInstanceId() == 0 ||
        watchdogUtil.InitializeMongoDbConnection(watchdogUtil.GetInstanceId()) != 0)
        watchdogUtil.InitializeMongoDbConnection(std::string(), std::string());

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "cannot create the balancer watchdog's channel");
    const std::string logPath = TWPI_PlatformBase::GetLogFilePath();
    const int logFd = logPath.empty() ? -1 : ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    const int level = g_ptrLogWriter ? g_ptrLogWriter->GetLevel() : 0;

    const pid_t child = ::fork();
    if (child == 0) {
        // A session of its own, and a grandchild nobody waits for: neither a
        // kill of the parent's process group nor its exit ends the watchdog.
        ::setsid();
        if (::fork() != 0) ::_exit(0);
        CloseAllExcept({pair[0], logFd});
        ::prctl(PR_SET_NAME, "kax-balguard");
        ::signal(SIGINT, SIG_IGN);
        ::signal(SIGHUP, SIG_IGN);
        ::signal(SIGPIPE, SIG_IGN);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        static WatchdogLog log(logFd, level);
        g_ptrLogWriter = &log;
        const pid_t self = ::getpid();
        if (::write(pair[0], &self, sizeof self) != ssize_t(sizeof self)) ::_exit(1);
        RunWatchdog(pair[0], watchdogUtil);
    }
    const int forkError = errno;
    ::close(pair[0]);
    if (logFd >= 0) ::close(logFd);
    if (child < 0) {
        ::close(pair[1]);
        return FXErrorUtil::ErrorErrNo(FXLOC, forkError, "cannot start the balancer watchdog");
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    pollfd ready{pair[1], POLLIN, 0};
    pid_t pid = 0;
    if (::poll(&ready, 1, kStartTimeoutMs) != 1 || ::read(pair[1], &pid, sizeof pid) != ssize_t(sizeof pid)) {
        ::close(pair[1]);
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed, "the balancer watchdog did not start");
    }
    m_pipe = pair[1];
    m_watchdogPid = pid;
    ZULOG(2, "Started the balancer watchdog (process %d)", int(pid));
    return {};
}

} // namespace MongoDbKax
