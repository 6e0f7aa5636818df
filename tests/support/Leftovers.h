#pragma once
// Ending what a test started and did not end itself: node processes, lock
// watchdogs and utilities forked or launched for it. A watchdog may still be
// finishing its work (unlocking a member) when the test ends, so each one
// gets a moment; whatever is still alive after that is a fault of the test or
// of the code under test: it is reported, then killed so that it does not
// outlive the test.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace MongoDbKax::testing {

inline std::string ProcText(pid_t pid, const char* what) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + what, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Whether `pid` has ended (or only waits to be reaped).
inline bool ProcessGone(pid_t pid) {
    const std::string stat = ProcText(pid, "stat");
    const size_t close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0);
}

// Live processes other than this one for which `matches(pid)` holds.
inline std::vector<pid_t> MatchingProcesses(const std::function<bool(pid_t)>& matches) {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    while (dirent* e = ::readdir(proc)) {
        const pid_t pid = std::atoi(e->d_name);
        if (pid <= 0 || pid == ::getpid() || ProcessGone(pid)) continue;
        if (matches(pid)) found.push_back(pid);
    }
    ::closedir(proc);
    return found;
}

// Waits up to `graceSeconds` for the matching processes to end, kills the
// rest and returns their command lines (empty when none was left).
inline std::vector<std::string> EndLeftovers(const std::function<bool(pid_t)>& matches, int graceSeconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(graceSeconds);
    std::vector<pid_t> left = MatchingProcesses(matches);
    while (!left.empty() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        left = MatchingProcesses(matches);
    }
    std::vector<std::string> described;
    for (pid_t pid : left) {
        std::string args = ProcText(pid, "cmdline");
        for (char& c : args)
            if (c == '\0') c = ' ';
        described.push_back(std::to_string(pid) + ": " + args);
        ::kill(pid, SIGKILL);
    }
    return described;
}

// A lock watchdog forked from this test process (it keeps the program's
// arguments and takes a name of its own).
inline bool LockWatchdogOfThisProcess(pid_t pid) {
    static const std::string self = ProcText(::getpid(), "cmdline");
    return !self.empty() && ProcText(pid, "comm") == "kax-lockguard\n" && ProcText(pid, "cmdline") == self;
}

// A process started from `programDir` whose environment names state root
// `root`: a node, its watchdog or a utility that a kaxrun run left behind.
inline bool StartedForRoot(pid_t pid, const std::string& programDir, const std::string& root) {
    const std::string env = ProcText(pid, "environ");
    if (env.find(std::string("KAX_ROOT=") + root + '\0') == std::string::npos) return false;
    char exe[4096];
    const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
    const std::string path = n > 0 ? std::string(exe, size_t(n)) : std::string();
    return path.rfind(programDir + "/", 0) == 0 || ProcText(pid, "cmdline").find(programDir + "/") != std::string::npos;
}

} // namespace MongoDbKax::testing

namespace MongoDbKax::testing {

// Every test program that includes this ends the lock watchdogs the code
// under test forked from it: one still alive after its tests (it would keep
// retrying against a cluster that is gone) fails the run and is killed.
class NoLockWatchdogLeft : public ::testing::Environment {
public:
    void TearDown() override {
        for (const std::string& left : EndLeftovers(LockWatchdogOfThisProcess, 20))
            ADD_FAILURE() << "a lock watchdog outlived the tests, killed: " << left;
    }
};

[[maybe_unused]] inline ::testing::Environment* const g_noLockWatchdogLeft =
    ::testing::AddGlobalTestEnvironment(new NoLockWatchdogLeft);

} // namespace MongoDbKax::testing
