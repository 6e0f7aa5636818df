#pragma once
// Makes sure a cluster's balancer that a backup stopped runs again when the
// process that stopped it dies before it could start it again (killed, a
// machine going down with the job still in its node processes, a full disk
// that ends the job half way). Without it the balancer would stay off until
// some later backup of the same cluster completed.
//
// Stopped() forks a watchdog (its own session, none of the parent's files or
// sockets) that waits on a channel to the parent. Released() tells it the
// balancer is in the state the operator had (started again, or never
// stopped by this job): it ends without doing anything. When the channel
// closes without that report, the watchdog starts the balancer itself,
// retrying for a while when the cluster does not answer.
#include <sys/types.h>

#include "snapbackup/GuardWatchdog.h"

namespace MongoDbKax {

class BalancerGuard {
public:
    BalancerGuard() = default;
    // Without Released(), the watchdog starts the balancer.
    ~BalancerGuard();
    BalancerGuard(const BalancerGuard&) = delete;
    BalancerGuard& operator=(const BalancerGuard&) = delete;

    // Starts the watchdog for the cluster `util` reaches (a copy of it, with a
    // connection of its own). Call it before the balancer is stopped, so that
    // no moment passes in which a death would leave it off.
    CZuError Start(const MongoDbUtil& util);
    bool IsRunning() const { return m_watchdog.IsRunning(); }
    pid_t GetWatchdogPid() const { return m_watchdog.GetPid(); }

    // The balancer needs no restart from the watchdog: it ends quietly.
    void Released();
    // Drops the channel; a watchdog not released starts the balancer.
    void Close();

    // How long the watchdog keeps trying to start a balancer that does not answer.
    static constexpr int kRetrySeconds = 600;

private:
    GuardWatchdog m_watchdog{{"balancer watchdog", "balancer-guard", "kax-balguard"}};
};

} // namespace MongoDbKax
