/*
 * Takes the staging lock in the constructor, waiting until any other holder lets go, and keeps the
 * outcome for Status().
 */
#include "logbackup/OplogStagingLock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "host/Files.h"
#include "host/LogWriter.h"

namespace MongoDbKax {

OplogStagingLock::OplogStagingLock(const std::string& oscDir) {
    if (oscDir.empty()) {
        m_status = FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument, "No staging directory to lock");
        return;
    }
    // The directory itself is locked: no lock file appears among the
    // records a pass or an operator reads.
    const std::string& path = oscDir;
    // O_CLOEXEC keeps programs this process starts from inheriting the descriptor, and so from
    // holding the lock after this process closes it.
    m_fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_fd < 0) {
        m_status = FXErrorUtil::ErrorErrNo(FXLOC, errno, "Failed to open the staging lock [%s]", path.c_str());
        return;
    }
    // Without LOCK_NB this call waits; a signal restarts the wait.
    while (::flock(m_fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        m_status = FXErrorUtil::ErrorErrNo(FXLOC, errno, "Failed to take the staging lock [%s]", path.c_str());
        ::close(m_fd);
        m_fd = -1;
        return;
    }
    ZULOG(6, "Holding the staging lock [%s]", path.c_str());
}

OplogStagingLock::~OplogStagingLock() {
    // Closing the descriptor releases the lock.
    if (m_fd >= 0) ::close(m_fd);
}

} // namespace MongoDbKax
