/*
 * The parent reports each member's lock progress as text lines on the watchdog channel, and the
 * forked watchdog folds those lines into one record per host and port. When the channel reaches
 * end of file, the watchdog skips members reported unlocked. It also skips members that were
 * locked before the attempt and never confirmed. It unlocks the rest, retrying with growing pauses
 * until a deadline, and then exits with _exit. Report is a no-op before Start and after Close.
 */
#include "snapbackup/MemberLockGuard.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "host/LogWriter.h"

namespace MongoDbKax {
namespace {

// lockedBefore comes from the extra field of an 'L' line, confirmed from a 'C' line and unlocked
// from a 'U' line.
struct Member {
    std::string host;
    int port = 0;
    bool lockedBefore = false;
    bool confirmed = false;
    bool unlocked = false;
};

// Linear search on host and port together; returns null for a member that has had no 'L' line yet.
Member* Find(std::vector<Member>& members, const std::string& host, int port) {
    for (Member& m : members)
        if (m.host == host && m.port == port) return &m;
    return nullptr;
}

// One line: "<kind> <port> <extra> <host>".
void Apply(std::vector<Member>& members, const std::string& line) {
    // Example: "C 27018 0 h2" gives kind 'C', port 27018 and extra 0, and used is the offset of
    // "h2". The host is the whole rest of the line, so it may contain spaces.
    char kind = 0;
    int port = 0, extra = 0, used = 0;
    // The trailing space in the format skips the blanks before the host. %n is not counted in the
    // return value, so a line with fewer than three fields, or one that ends before the host, is
    // dropped.
    if (std::sscanf(line.c_str(), "%c %d %d %n", &kind, &port, &extra, &used) < 3 || used <= 0) return;
    const std::string host = line.substr(size_t(used));
    Member* m = Find(members, host, port);
    if (kind == 'L') {
        // A repeated 'L' for a known member resets its record, which clears any earlier confirmed
        // or unlocked flag. 'C' and 'U' lines for an unknown member are ignored.
        if (!m) m = &members.emplace_back();
        *m = Member{host, port, extra != 0, false, false};
    } else if (m && kind == 'C') {
        m->confirmed = true;
    } else if (m && kind == 'U') {
        m->unlocked = true;
    }
}

// Unlocks the members the parent left locked; true when nothing is left.
bool ReleaseOnce(MongoDbUtil& util, std::vector<Member>& pending) {
    // A member whose status cannot be read, or whose unlock does not return 0, stays in pending
    // for the next pass. erase returns the following element, so the loop does not skip one.
    for (auto it = pending.begin(); it != pending.end();) {
        bool locked = false;
        if (CZuError err = util.GetDBLockStatus(it->host, it->port, locked)) {
            ++it; // not answering now; try again later
            continue;
        }
        // A member that is no longer locked is dropped without an unlock.
        if (!locked) {
            ZULOG_NORMAL("Secondary [%s:%d] is not locked any more", it->host.c_str(), it->port);
        } else if (util.UnQuiesceDB(it->host, it->port) == 0) {
            ZULOG_NORMAL("Unlocked secondary [%s:%d] that the backup process left locked", it->host.c_str(), it->port);
        } else {
            ++it;
            continue;
        }
        it = pending.erase(it);
    }
    return pending.empty();
}

// A partial line stays in buffer until its newline arrives. Text left without a newline when the
// channel closes is never applied.
[[noreturn]] void RunWatchdog(int channel, MongoDbUtil& util) {
    std::vector<Member> members;
    std::string buffer;
    char chunk[1024];
    for (;;) {
        const ssize_t n = ::read(channel, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buffer.append(chunk, size_t(n));
        for (size_t eol; (eol = buffer.find('\n')) != std::string::npos; buffer.erase(0, eol + 1))
            Apply(members, buffer.substr(0, eol));
    }
    std::vector<Member> pending;
    for (const Member& m : members) {
        if (m.unlocked) continue;
        // A member whose lock attempt was never confirmed is still unlocked if it was not locked
        // before, since the lock may have been taken.
        if (!m.confirmed && m.lockedBefore) {
            ZULOG_ERROR("Secondary [%s:%d] was locked before the backup process tried to lock it; "
                        "leaving its lock to its owner",
                        m.host.c_str(), m.port);
            continue;
        }
        pending.push_back(m);
    }
    if (!pending.empty()) {
        ZULOG_ERROR("The backup process ended with %zu secondary(ies) not unlocked; unlocking them", pending.size());
        // Pauses run 500, 1000, 2000, 4000 and 8000 ms, then stay at 10000 ms. The deadline is
        // checked only after each pass, so the last pause can end past it and one more pass runs.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(MemberLockGuard::kRetrySeconds);
        auto delay = std::chrono::milliseconds(500);
        while (!ReleaseOnce(util, pending) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(delay);
            delay = std::min(delay * 2, std::chrono::milliseconds(10000));
        }
        for (const Member& m : pending)
            ZULOG_ERROR("Gave up unlocking secondary [%s:%d]: unlock it by hand (db.fsyncUnlock())", m.host.c_str(),
                        m.port);
    }
    ::_exit(0);
}

} // namespace

MemberLockGuard::~MemberLockGuard() { Close(); }

void MemberLockGuard::Close() { m_watchdog.Close(); }

CZuError MemberLockGuard::Start(const MongoDbUtil& util) { return m_watchdog.Start(util, RunWatchdog); }

void MemberLockGuard::Report(char what, const std::string& host, int port, int extra) {
    // Line format matches what Apply parses: "<kind> <port> <extra> <host>\n".
    if (!m_watchdog.IsRunning()) return;
    const std::string line =
        std::string(1, what) + " " + std::to_string(port) + " " + std::to_string(extra) + " " + host + "\n";
    // MSG_NOSIGNAL keeps a watchdog that has gone from raising SIGPIPE in the parent. A short
    // write counts as a failure and is only logged.
    if (::send(m_watchdog.GetChannel(), line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size()))
        ZULOG_ERROR("The lock watchdog did not take [%c %s:%d]: %s", what, host.c_str(), port, strerror(errno));
}

void MemberLockGuard::WillLock(const std::string& host, int port, bool lockedBefore) {
    Report('L', host, port, lockedBefore ? 1 : 0);
}
void MemberLockGuard::Locked(const std::string& host, int port) { Report('C', host, port, 0); }
void MemberLockGuard::Unlocked(const std::string& host, int port) { Report('U', host, port, 0); }

} // namespace MongoDbKax
