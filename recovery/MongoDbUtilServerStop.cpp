// MongoDbUtil: stopping a node's servers before their data directories are
// emptied for a restore. A server that was only assumed stopped would lose
// its data while it keeps running, so every stop is asked for where the
// server listens and proven before the caller may delete anything.
#include <algorithm>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "access/MongoDbConnection.h"
#include "access/MongoDbUtil.h"
#include "host/LogWriter.h"
#include "host/PlatformInfo.h"
#include "recovery/ServerStopProbes.h"

namespace MongoDbKax {

namespace {

// nMongoDbShutdownWaitInSec (section Kestrix, seconds, default 120): how
// long the prepare-for-restore step waits for its servers to be gone after
// asking them to stop. A large server may need minutes to write its last
// checkpoint; the restore waits 600 seconds for the step's answer, so a
// value near that lets the restore give up before the step does. 0 or less
// keeps the default.
constexpr int kDefaultShutdownWaitSeconds = 120;
constexpr int64_t kLongestPauseMs = 1000;

std::string Where(const MongoDbUtil::ServerToStop& s) {
    std::string text = "[" + s.host + ":" + std::to_string(s.port) + "]";
    if (s.hasData) text += " with data directory [" + s.dbPath + "]";
    return text;
}

CZuError Failure(const MongoDbUtil::ServerToStop& s, const std::string& why) {
    ZULOG_ERROR("MongoDB server %s: %s", Where(s).c_str(), why.c_str());
    return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed, "MongoDB server %s: %s", Where(s).c_str(),
                                   why.c_str());
}

// True with nothing in `why` when the server is gone; otherwise what still shows it.
bool ProvenStopped(const MongoDbUtil::ServerToStop& s, std::string& why) {
    std::string detail;
    if (ProbeListener(s.host, s.port, detail) != ListenerState::Nothing) {
        why = detail;
        return false;
    }
    if (s.hasData && ProbeDataDirLock(s.dbPath, detail) != DirLockState::Free) {
        why = detail;
        return false;
    }
    why.clear();
    return true;
}

} // namespace

int MongoDbUtil::GetShutdownWaitSeconds() {
    int64_t seconds = 0;
    if (TWPlatformInfo::getNumber(TWSettingSections::Agent, "nMongoDbShutdownWaitInSec", seconds) && seconds > 0 &&
        seconds <= INT32_MAX) {
        ZULOG_NORMAL("Found setting [%s] value [%lld]", "nMongoDbShutdownWaitInSec", (long long)seconds);
        return int(seconds);
    }
    return kDefaultShutdownWaitSeconds;
}

CZuError MongoDbUtil::StopServersForRestore(const std::vector<ServerToStop>& servers) {
    // Nothing is asked to stop when a directory could never be proven free.
    for (const ServerToStop& s : servers)
        if (s.hasData && s.dbPath.empty()) return Failure(s, "no data directory is known for it");

    for (const ServerToStop& s : servers) {
        std::string detail;
        const ListenerState listener = ProbeListener(s.host, s.port, detail);
        if (listener == ListenerState::Unknown) return Failure(s, "cannot be reached to stop it: " + detail);
        if (listener == ListenerState::Nothing) {
            // Stopped already, or a server that does not listen here holds the
            // directory: the proof below tells them apart.
            ZULOG_NORMAL("Nothing listens for MongoDB server %s; it is not asked to stop", Where(s).c_str());
            continue;
        }
        MongoDbConnection& connection = *GetConnection();
        connection.Disconnect();
        std::string reply;
        // The ping is what tells a server that will not listen to us (another
        // program on the port, refused credentials) from one that is going.
        if (connection.Connect(s.host, int(s.port), GetDbUser(), m_dbPassword) ||
            connection.RunAdminCommand("{\"ping\": 1}", false, reply)) {
            const std::string error = connection.GetLastErrorMsg();
            connection.Disconnect();
            if (ProbeListener(s.host, s.port, detail) == ListenerState::Nothing) continue;
            return Failure(s, "something listens there that cannot be asked to stop as a MongoDB server: " + error);
        }
        bool asked = false;
        std::string refusal;
        for (const bool force : {false, true}) {
            const char* command = force ? "{\"shutdown\": 1, \"force\": true}" : "{\"shutdown\": 1}";
            ZULOG_NORMAL("Sending [%s] to MongoDB server %s", command, Where(s).c_str());
            const bool failed = connection.RunAdminCommand(command, false, reply);
            const int code = connection.GetLastServerErrorCode();
            const bool signInRefused = connection.LastErrorWasAuthentication();
            const std::string error = connection.GetLastErrorMsg();
            connection.Disconnect();
            if (failed && code == 0 && !signInRefused) {
                // A server that stops closes the connection instead of answering.
                asked = true;
                break;
            }
            if (!failed) {
                const nlohmann::json answer = nlohmann::json::parse(reply, nullptr, false);
                if (GetDoubleValue(answer, "ok") == 1.0) {
                    asked = true;
                    break;
                }
                refusal = reply;
            } else {
                refusal = error;
            }
            ZULOG_NORMAL("MongoDB server %s refused [%s]: %s", Where(s).c_str(), command, refusal.c_str());
        }
        if (!asked) return Failure(s, "refused to shut down: " + refusal);
    }

    const int waitSeconds = GetShutdownWaitSeconds();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
    for (const ServerToStop& s : servers) {
        std::string why;
        int64_t pause = 50;
        while (!ProvenStopped(s, why)) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline)
                return Failure(s, "still runs after [" + std::to_string(waitSeconds) + "] seconds: " + why);
            ZULOG(3, "Waiting for MongoDB server %s to stop: %s", Where(s).c_str(), why.c_str());
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(pause, left)));
            pause = std::min<int64_t>(pause * 2, kLongestPauseMs);
        }
        ZULOG_NORMAL("MongoDB server %s is stopped: nothing listens and no process holds its data directory",
                     Where(s).c_str());
    }
    return {};
}

} // namespace MongoDbKax
