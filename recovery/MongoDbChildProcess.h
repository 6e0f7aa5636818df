#pragma once
// Starts a program as another Unix user, with pipes to its standard input
// and output. The child gets only a minimal environment.
#include <sys/types.h>

#include <string>

#include "host/ZuError.h"

namespace MongoDbKax {

struct MongoDbChildParam {
    std::string commandLine;
    std::string user;
    int parentPipeRead = -1;
    int parentPipeWrite = -1;
    int childPipeRead = -1;
    int childPipeWrite = -1;
};

class MongoDbChildProcess {
public:
    MongoDbChildProcess() = default;
    ~MongoDbChildProcess();
    MongoDbChildProcess(const MongoDbChildProcess&) = delete;
    MongoDbChildProcess& operator=(const MongoDbChildProcess&) = delete;

    // Forks and runs `commandLine` (its first argument a full path; quoted
    // arguments stay whole) as `user` (empty = no switch). The child is not
    // waited for. Error 1627.
    CZuError TW_CreateProcess(const std::string& commandLine, const std::string& user);
    // Closes the parent's two pipe ends. Always 0.
    int Finalize();
    // The current errno, also kept as the last error.
    int GetLastErr();
    pid_t GetPid() const { return m_pid; }
    // The parent's ends: write to the child's standard input, read its output.
    int GetWriteFd() const { return m_parentPipe[1]; }
    int GetReadFd() const { return m_childPipe[0]; }

    // The child's side; exits 81 (user switch), 77 (dup2) or 79 (exec).
    static int PostFork(const MongoDbChildParam& param);

    // The whole environment the child gets.
    static constexpr const char* kChildEnvironment = "LD_LIBRARY_PATH=/lib64:/lib:/usr/lib:/usr/lib64";

private:
    std::string m_commandLine;
    std::string m_user;
    int m_parentPipe[2] = {-1, -1}; // parent -> child (child's stdin)
    int m_childPipe[2] = {-1, -1};  // child -> parent (child's stdout)
    pid_t m_pid = -1;
    int m_lastErr = 0;
};

} // namespace MongoDbKax
