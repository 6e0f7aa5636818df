// MongoDbChildProcess: fork, switch user, exec with a minimal environment.
#include "recovery/MongoDbChildProcess.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "host/Files.h"
#include "host/LogWriter.h"
#include "host/Process.h"

namespace MongoDbKax {

// Closes whichever of the four pipe ends are still open; -1 marks an end already closed by
// TW_CreateProcess or Finalize, so none is closed twice.
MongoDbChildProcess::~MongoDbChildProcess() {
    for (int* fd : {&m_parentPipe[0], &m_parentPipe[1], &m_childPipe[0], &m_childPipe[1]}) {
        if (*fd != -1) {
            ::close(*fd);
            *fd = -1;
        }
    }
}

int MongoDbChildProcess::Finalize() {
    // These are the parent's ends; closing the write end gives the child end of file on its
    // standard input.
    for (int* fd : {&m_parentPipe[1], &m_childPipe[0]}) {
        if (*fd != -1) {
            ::close(*fd);
            *fd = -1;
        }
    }
    return 0;
}

int MongoDbChildProcess::GetLastErr() {
    // Must run before anything else can change errno, which is why each failure path calls it
    // first and logs the saved value.
    m_lastErr = errno;
    return m_lastErr;
}

CZuError MongoDbChildProcess::TW_CreateProcess(const std::string& commandLine, const std::string& user) {
    ZULOG_NORMAL("Initializing MongoDbChildProcess");
    m_commandLine = commandLine;
    if (user.empty()) {
        ZULOG(3, "No Impersonation for this Child Process");
    } else {
        m_user = user;
        ZULOG_NORMAL("Impersonating User [%s]", user.c_str());
    }
    // SIGPIPE is ignored for the whole process, so a write to a child that has exited returns
    // EPIPE instead of killing this process.
    if (::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
        const int e = GetLastErr();
        ZULOG_ERROR("signal failed: errno=[%d]", e);
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed, "signal failed: errno=[%d]", e);
    }
    // Close-on-exec keeps the pipes of this process out of unrelated children;
    // dup2 in the child clears the flag on the two ends it keeps.
    if (::pipe2(m_childPipe, O_CLOEXEC) != 0) {
        const int e = GetLastErr();
        ZULOG_ERROR("Call to create Child write pipe failed : errno=[%d]", e);
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed,
                                       "Call to create Child write pipe failed : errno=[%d]", e);
    }
    if (::pipe2(m_parentPipe, O_CLOEXEC) != 0) {
        const int e = GetLastErr();
        ZULOG_ERROR("Call to create Parent write pipe failed : errno=[%d]", e);
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed,
                                       "Call to create Parent write pipe failed : errno=[%d]", e);
    }
    ZULOG(3, "Command to run [%s]", commandLine.c_str());
    ZULOG(3, "Setting Post Fork Parameters");
    // The lambda captures a copy of these strings and descriptors, and the child uses that copy
    // after fork.
    MongoDbChildParam param{m_commandLine, m_user, m_parentPipe[0], m_parentPipe[1], m_childPipe[0], m_childPipe[1]};
    char errorText[120] = {0};
    const pid_t pid = TwProcess::Fork([param] { return PostFork(param); }, errorText, sizeof(errorText));
    if (pid < 0) {
        const int e = GetLastErr();
        ZULOG_ERROR("fork failed: errno=[%d] %s", e, errorText);
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed, "fork failed: errno=[%d]", e);
    }
    ::close(m_parentPipe[0]);
    m_parentPipe[0] = -1;
    ::close(m_childPipe[1]);
    m_childPipe[1] = -1;
    m_pid = pid;
    ZULOG_NORMAL("Parent: child process pid= [%d]", int(pid));
    return {};
}

int MongoDbChildProcess::PostFork(const MongoDbChildParam& param) {
    ZULOG(3, "Getting post fork param");
    ZULOG(3, "Received command = [%s], unixUser = [%s]", param.commandLine.c_str(), param.user.c_str());
    ::close(param.parentPipeWrite);
    ::close(param.childPipeRead);

    // Groups go first, then the gid, then the uid, because after setuid drops privilege the group
    // changes would no longer be permitted.
    if (!param.user.empty()) {
        struct passwd pwd;
        struct passwd* found = nullptr;
        std::vector<char> buffer(16384);
        if (::getpwnam_r(param.user.c_str(), &pwd, buffer.data(), buffer.size(), &found) == 0 && found) {
            if (::initgroups(found->pw_name, found->pw_gid) != 0) {
                ZULOG_ERROR("Child initgroups failed, errno [%d]", errno);
                ::_exit(81);
            }
            if (found->pw_gid != ::getgid() && ::setgid(found->pw_gid) != 0) {
                ZULOG_ERROR("Child setgid failed, errno [%d]", errno);
                ::_exit(81);
            }
            if (::setuid(found->pw_uid) != 0) {
                ZULOG_ERROR("Child setuid failed, errno [%d]", errno);
                ::_exit(81);
            }
        }
    }
    // Only stdin and stdout are redirected; standard error stays as inherited.
    if (param.parentPipeRead != 0 && ::dup2(param.parentPipeRead, 0) < 0) {
        ZULOG_ERROR("Child dup2-STDIN failed errno: [%d]", errno);
        ::_exit(77);
    }
    if (param.childPipeWrite != 1 && ::dup2(param.childPipeWrite, 1) < 0) {
        ZULOG_ERROR("Child dup2-STDOUT failed,errno: [%d]", errno);
        ::_exit(77);
    }

    // argv points into words, which stays alive through execve.
    std::vector<std::string> words = FXString::SplitArguments(param.commandLine, " ", 1);
    std::vector<char*> argv;
    for (std::string& word : words) {
        ZULOG(3, "Added argument [%s]", word.c_str());
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    // A writable array is used because envp takes char*; its text matches kChildEnvironment.
    char environment[] = "LD_LIBRARY_PATH=/lib64:/lib:/usr/lib:/usr/lib64";
    char* envp[] = {environment, nullptr};
    // execve does no PATH search, so argv[0] must be a full path; with no words nothing is run and
    // the child exits 79.
    if (!argv.empty() && argv[0]) ::execve(argv[0], argv.data(), envp);
    // execve returns only on failure, so reaching this line always ends in exit 79.
    ZULOG_ERROR("Child exec failed, errno: [%d]", errno);
    ::_exit(79);
}

} // namespace MongoDbKax
