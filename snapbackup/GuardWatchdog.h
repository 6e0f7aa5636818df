#pragma once
// The process side of a guard that must act after its parent died: a
// watchdog forked into a session of its own (so neither a kill of the
// parent's process group nor the parent's exit ends it), holding none of the
// parent's files or sockets but one end of a channel and the parent's log
// file. The parent writes reports into the channel; the watchdog's body reads
// them until the channel closes (the parent is done, or gone) and then does
// whatever the reports say is left to do.
#include <sys/types.h>

#include "access/MongoDbUtil.h"

namespace MongoDbKax {

class GuardWatchdog {
public:
    struct Names {
        const char* what;        // the watchdog in the parent's lines, e.g. "lock watchdog"
        const char* logTag;      // marks the watchdog's own log lines
        const char* processName; // the watchdog's name in ps (15 characters at most)
    };
    // Runs in the watchdog with its end of the channel and a connected copy
    // of the parent's util; the watchdog exits when it returns.
    using Body = void (*)(int channel, MongoDbUtil& util);

    explicit GuardWatchdog(Names names) : m_names(names) {}
    // Closes the channel: the watchdog's body sees the end of its reports.
    ~GuardWatchdog() { Close(); }
    GuardWatchdog(const GuardWatchdog&) = delete;
    GuardWatchdog& operator=(const GuardWatchdog&) = delete;

    // Forks the watchdog with a copy of `util` (credentials, TLS, tools) and
    // a connection of its own; returns once the watchdog listens. A running
    // watchdog keeps running.
    CZuError Start(const MongoDbUtil& util, Body body);
    bool IsRunning() const { return m_channel >= 0; }
    // The watchdog's process id (0 before Start).
    pid_t GetPid() const { return m_pid; }
    // The parent's end of the channel (-1 when not running).
    int GetChannel() const { return m_channel; }
    void Close();

private:
    Names m_names;
    int m_channel = -1;
    pid_t m_pid = 0;
};

} // namespace MongoDbKax
