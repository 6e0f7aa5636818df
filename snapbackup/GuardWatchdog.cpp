#include "snapbackup/GuardWatchdog.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "host/LogWriter.h"
#include "host/Platform.h"

namespace MongoDbKax {
namespace {

constexpr int kStartTimeoutMs = 10000;

// The watchdog's log: lines appended to the parent's log file with one
// write(2) each. The parent's writer is not usable after fork (its lock may
// have been held by another thread at that moment).
class DescriptorLog : public CLogWriterInterface {
public:
    DescriptorLog(int fd, int level, const char* tag) : m_fd(fd), m_level(level), m_tag(tag) {}
    int GetLevel() const override { return m_level; }
    void SetLevel(int level) override { m_level = level; }
    void WriteV(int level, const char* function, int line, const char* format, va_list args) override {
        if (m_fd < 0) return;
        char text[4096];
        const std::time_t now = std::time(nullptr);
        std::tm tm{};
        localtime_r(&now, &tm);
        int n = int(std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm));
        n += std::snprintf(text + n, sizeof text - size_t(n), " %d %s %d %s:%d ", int(::getpid()), m_tag, level,
                           function, line);
        if (n < int(sizeof text)) n += std::vsnprintf(text + n, sizeof text - size_t(n), format, args);
        n = std::min(n, int(sizeof text) - 1);
        text[n++] = '\n';
        if (::write(m_fd, text, size_t(n)) < 0) return;
    }

private:
    int m_fd;
    int m_level;
    const char* m_tag;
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

} // namespace

void GuardWatchdog::Close() {
    if (m_channel >= 0) ::close(m_channel);
    m_channel = -1;
}

CZuError GuardWatchdog::Start(const MongoDbUtil& util, Body body) {
    if (m_channel >= 0) return {};
    // Everything that reads settings or the management database happens
    // here, before the fork: the watchdog only talks to the cluster.
    MongoDbUtil watchdogUtil(util);
    watchdogUtil.isMongodVersion32();
    if (watchdogUtil.GetInstanceId() == 0 ||
        watchdogUtil.InitializeMongoDbConnection(watchdogUtil.GetInstanceId()) != 0)
        watchdogUtil.InitializeMongoDbConnection(std::string(), std::string());

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "cannot create the %s's channel", m_names.what);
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
        ::prctl(PR_SET_NAME, m_names.processName);
        ::signal(SIGINT, SIG_IGN);
        ::signal(SIGHUP, SIG_IGN);
        ::signal(SIGPIPE, SIG_IGN);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        static DescriptorLog log(logFd, level, m_names.logTag);
        g_ptrLogWriter = &log;
        const pid_t self = ::getpid();
        if (::write(pair[0], &self, sizeof self) != ssize_t(sizeof self)) ::_exit(1);
        body(pair[0], watchdogUtil);
        ::_exit(0);
    }
    const int forkError = errno;
    ::close(pair[0]);
    if (logFd >= 0) ::close(logFd);
    if (child < 0) {
        ::close(pair[1]);
        return FXErrorUtil::ErrorErrNo(FXLOC, forkError, "cannot start the %s", m_names.what);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    // The watchdog announces itself once it is ready to listen.
    pollfd ready{pair[1], POLLIN, 0};
    pid_t pid = 0;
    if (::poll(&ready, 1, kStartTimeoutMs) != 1 || ::read(pair[1], &pid, sizeof pid) != ssize_t(sizeof pid)) {
        ::close(pair[1]);
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed, "the %s did not start", m_names.what);
    }
    m_channel = pair[1];
    m_pid = pid;
    ZULOG(2, "Started the %s (process %d)", m_names.what, int(pid));
    return {};
}

} // namespace MongoDbKax
