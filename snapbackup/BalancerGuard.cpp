/*
 * Runs the balancer watchdog. Start hands RunWatchdog to GuardWatchdog, which runs it in a forked
 * process on one end of a channel. Released sends a single release byte and closes the parent's
 * end, and the destructor also closes it. When the channel ends without that byte, the watchdog
 * starts the balancer, retrying until kRetrySeconds.
 */
#include "snapbackup/BalancerGuard.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "host/LogWriter.h"

namespace MongoDbKax {
namespace {

constexpr char kReleased = 'R';

// Waits for the release; without one, starts the balancer.
[[noreturn]] void RunWatchdog(int channel, MongoDbUtil& util) {
    bool released = false;
    char chunk[64];
    for (;;) {
        // Reads until the parent closes the channel or dies. A release byte anywhere in what
        // arrives counts, and both EOF and a read error end the wait.
        const ssize_t n = ::read(channel, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        released |= std::find(chunk, chunk + n, kReleased) != chunk + n;
    }
    // _exit ends the forked process without running the destructors or atexit handlers it
    // inherited.
    if (released) ::_exit(0);
    ZULOG_ERROR("The backup process ended with the cluster's balancer stopped; starting it again");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(BalancerGuard::kRetrySeconds);
    // Retries back off from 0.5 s, doubling up to a 10 s cap (0.5, 1, 2, 4, 8, 10, 10 ...) until
    // the deadline. Exit status 1 means it gave up.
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

void BalancerGuard::Close() { m_watchdog.Close(); }

void BalancerGuard::Released() {
    if (!m_watchdog.IsRunning()) return;
    // MSG_NOSIGNAL keeps a watchdog that is already gone from raising SIGPIPE here. Close then
    // gives the watchdog EOF, which ends its read loop.
    if (::send(m_watchdog.GetChannel(), &kReleased, 1, MSG_NOSIGNAL) != 1)
        ZULOG_ERROR("The balancer watchdog did not take the release: %s", strerror(errno));
    Close();
}

CZuError BalancerGuard::Start(const MongoDbUtil& util) { return m_watchdog.Start(util, RunWatchdog); }

} // namespace MongoDbKax
