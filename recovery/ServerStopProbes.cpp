// Probes of a stopped server: its listener and its data directory's lock.
#include "recovery/ServerStopProbes.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace MongoDbKax {

namespace {

// Closes a descriptor on every way out.
struct Fd {
    // Owns `d` from here on. Copying is deleted so that one owner closes it, and a negative value
    // from a failed socket or open call is held but never closed.
    explicit Fd(int d) : fd(d) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int fd;
};

// Renders the address as digits, so no reverse lookup happens (NI_NUMERICHOST); if even that
// fails, the detail shows "?".
std::string Numeric(const addrinfo& a) {
    char text[NI_MAXHOST] = "";
    if (::getnameinfo(a.ai_addr, a.ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) return "?";
    return text;
}

// 0 accepted, ECONNREFUSED refused, another errno (ETIMEDOUT on no answer) otherwise.
int TryConnect(const addrinfo& a, int waitMs) {
    // Non-blocking, so connect returns at once and the wait is bounded by the poll below rather
    // than by the system's connect timeout. The socket closes when `s` goes out of scope, so any
    // connection made is dropped at once.
    Fd s(::socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.ai_protocol));
    if (s.fd < 0) return errno;
    // A non-blocking connect may still complete at once; that counts as accepted.
    if (::connect(s.fd, a.ai_addr, a.ai_addrlen) == 0) return 0;
    if (errno != EINPROGRESS) return errno;
    pollfd p{s.fd, POLLOUT, 0};
    int ready;
    // Retried on EINTR with the full wait each time, so signals can stretch the total past waitMs.
    do {
        ready = ::poll(&p, 1, waitMs);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return errno;
    if (ready == 0) return ETIMEDOUT;
    // Writability only says the attempt ended; SO_ERROR holds its outcome, 0 when accepted or, for
    // example, ECONNREFUSED.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
}

} // namespace

ListenerState ProbeListener(const std::string& host, unsigned port, std::string& detail, int waitMs) {
    const std::string where = host + ":" + std::to_string(port);
    // A missing host or a port outside 1..65535 is Unknown rather than Nothing, so it never counts
    // as proof that the server stopped.
    if (host.empty() || port == 0 || port > 65535) {
        detail = "no address to probe [" + where + "]";
        return ListenerState::Unknown;
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // The port is passed as digits, so no service lookup happens; the family is left unspecified,
    // so IPv4 and IPv6 addresses both come back.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0 || !found) {
        detail = "[" + host + "] does not resolve: " + ::gai_strerror(rc);
        return ListenerState::Unknown;
    }
    // Nothing survives only if every address refuses. One acceptance ends the loop with Answers.
    // Any other outcome sets Unknown, but the loop goes on, so a later acceptance still wins.
    // Example: A refuses, B times out, C refuses gives Unknown with B's detail.
    ListenerState state = ListenerState::Nothing;
    detail = "nothing listens at [" + where + "]";
    for (const addrinfo* a = found; a; a = a->ai_next) {
        const int result = TryConnect(*a, waitMs);
        if (result == ECONNREFUSED) continue;
        if (result == 0) {
            detail = "a process accepts connections at [" + where + "] (" + Numeric(*a) + ")";
            state = ListenerState::Answers;
            break;
        }
        // A silent address is no proof that the server went away.
        detail =
            "[" + where + "] (" + Numeric(*a) + ") neither accepts nor refuses connections: " + std::strerror(result);
        state = ListenerState::Unknown;
    }
    ::freeaddrinfo(found);
    return state;
}

DirLockState ProbeDataDirLock(const std::string& dbPath, std::string& detail) {
    if (dbPath.empty()) {
        detail = "no data directory is known";
        return DirLockState::Unknown;
    }
    // The lock file's name is fixed: mongod.lock directly inside dbPath.
    const std::string path = dbPath + "/mongod.lock";
    // Read-only is enough for flock, and cannot change the file.
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (file.fd < 0) {
        // No lock file, or a "data directory" that is no directory at all:
        // no server can hold a lock there.
        if (errno == ENOENT || errno == ENOTDIR) {
            detail = "no lock file [" + path + "]";
            return DirLockState::Free;
        }
        detail = "cannot open [" + path + "]: " + std::strerror(errno);
        return DirLockState::Unknown;
    }
    int rc;
    // LOCK_NB makes a held lock fail with EWOULDBLOCK instead of blocking the probe; EINTR
    // retries.
    do {
        rc = ::flock(file.fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    // Our lock succeeded, so nobody holds it; it is released at once so that the probe itself
    // never keeps a server out.
    if (rc == 0) {
        ::flock(file.fd, LOCK_UN);
        detail = "[" + path + "] is not locked";
        return DirLockState::Free;
    }
    // Only EWOULDBLOCK means another holder; any other flock failure gives Unknown.
    if (errno != EWOULDBLOCK) {
        detail = "cannot probe the lock of [" + path + "]: " + std::strerror(errno);
        return DirLockState::Unknown;
    }
    // At most 31 bytes are read from the start of the file, which leaves room for the terminating
    // zero. An empty or failed read gives an empty holder, and the pid is then left out of the
    // detail.
    char pid[32] = "";
    const ssize_t n = ::pread(file.fd, pid, sizeof pid - 1, 0);
    std::string holder(pid, n > 0 ? size_t(n) : 0);
    // Trailing whitespace is cut: "1234\n" becomes "1234". All whitespace makes find_last_not_of
    // return npos, and npos + 1 wraps to 0, erasing everything.
    holder.erase(holder.find_last_not_of(" \r\n\t") + 1);
    detail = "[" + path + "] is locked" + (holder.empty() ? "" : " (pid " + holder + " written in it)");
    return DirLockState::Held;
}

} // namespace MongoDbKax
