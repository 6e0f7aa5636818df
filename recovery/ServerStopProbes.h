#pragma once
// The evidence that a server has stopped before its data directory is
// emptied: nothing accepts connections where it listened, and no process
// holds the directory's lock. Each probe says "unknown" rather than guess,
// so that a doubt never turns into deleted data.
#include <string>

namespace MongoDbKax {

enum class ListenerState {
    Nothing, // every address of the host refused the connection
    Answers, // something accepted a connection on one of them
    Unknown, // the name did not resolve, or an address neither refused nor accepted
};

// Connects (and at once disconnects) to every address `host` resolves to, at
// `port`, waiting at most `waitMs` for each. `detail` says what was seen.
ListenerState ProbeListener(const std::string& host, unsigned port, std::string& detail, int waitMs = 2000);

enum class DirLockState {
    Free,    // no lock file, or nobody holds it
    Held,    // a process holds <dbPath>/mongod.lock
    Unknown, // the lock file could not be opened or probed
};

// mongod (the test kit's as well) takes an exclusive flock(2) on
// <dbPath>/mongod.lock for as long as it runs, and the kernel drops it when
// the process ends, however it ends. A non-blocking flock of our own on the
// same file therefore fails exactly while a server holds the directory; the
// pid the server wrote into the file is quoted in `detail` when readable.
// Unlike a /proc scan this needs no right to see other users' processes and
// holds on network file systems, where Linux maps flock onto POSIX locks.
// A missing directory or lock file is Free: no server has it in use.
DirLockState ProbeDataDirLock(const std::string& dbPath, std::string& detail);

} // namespace MongoDbKax
