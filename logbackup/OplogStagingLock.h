#pragma once
// The lock that keeps a dump pass and the post-backup cleanup apart on a
// node: a dump pass holds it while it dumps and updates the "LogFiles"
// lists, the cleanup while it removes stored dumps and their lines. An
// exclusive advisory lock on the osc directory itself, across processes;
// released when the object goes (or the process dies).
#include <string>

#include "host/ZuError.h"

namespace MongoDbKax {

class OplogStagingLock {
public:
    explicit OplogStagingLock(const std::string& oscDir);
    ~OplogStagingLock();
    OplogStagingLock(const OplogStagingLock&) = delete;
    OplogStagingLock& operator=(const OplogStagingLock&) = delete;
    // Success when the lock is held.
    const CZuError& Status() const { return m_status; }

private:
    int m_fd = -1;
    CZuError m_status;
};

} // namespace MongoDbKax
