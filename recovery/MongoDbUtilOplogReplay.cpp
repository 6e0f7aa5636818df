// MongoDbUtil: replaying stored oplog dumps into a recovered member.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/algorithm/string.hpp>
#include <dirent.h>

#include "access/MongoDbUtil.h"
#include "access/ShellQuoting.h"
#include "host/Files.h"
#include "host/JobClient.h"
#include "host/LogWriter.h"
#include "logbackup/OplogStoreFormat.h"
#include "host/Platform.h"
#include "host/PlatformInfo.h"

namespace MongoDbKax {

namespace {

constexpr const char* kReplayArea = "oplog_replay_input";
constexpr uint32_t kReplayFailedCause = 0x070000FF;

} // namespace

void FindSourceReplicaSetNameFromInput(const std::string& map, const std::string& destName, std::string& sourceName) {
    std::vector<std::string> entries;
    boost::algorithm::split(entries, map, boost::algorithm::is_any_of(";"));
    for (const std::string& entry : entries) {
        std::vector<std::string> parts;
        boost::algorithm::split(parts, entry, boost::algorithm::is_any_of("#"));
        if (parts.size() == 2 && boost::algorithm::iequals(parts[0], destName)) {
            sourceName = parts[1];
            break;
        }
    }
    if (sourceName.empty()) {
        sourceName = destName;
        ZULOG_NORMAL("Use [%s] as source replica set name.", sourceName.c_str());
    }
}

bool IsOplogDumpOfReplicaSet(const std::string& fileName, const std::string& setName) {
    OplogPoint from, last;
    bool lastKnown = false;
    return OplogStoreFormat::ParseDumpFileName(fileName, setName, from, last, lastKnown);
}

CZuError MongoDbUtil::GetLocationForRestoredOplogDumps(std::string& location, const std::string& givenPath) {
    // sMongoDbLogRestoreStagingPath (FileSystemAgent, default empty): where a
    // restore places the oplog dumps it brings back, instead of the path the
    // coordinator names or the job's results directory. Set it when those
    // lie on a volume too small for the dumps; the restore controller reads
    // the same setting, so both sides agree.
    std::string staging;
    TWPlatformInfo::getString(TWSettingSections::FileSystemAgent, "sMongoDbLogRestoreStagingPath", staging);
    if (!staging.empty()) {
        ZULOG_NORMAL("Found non-empty value for [%s] Reg Key as [%s]", "sMongoDbLogRestoreStagingPath",
                     staging.c_str());
    } else if (givenPath.empty()) {
        const std::string clientResults = TWPI_CommClient::getJobResultsDirectory(TWPI_Focus::getFocusClientName());
        if (clientResults.empty())
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed,
                                           "Failed to to get job results directory for jobid [%lld]",
                                           (long long)GetJobId());
        staging = FXPath::Join(FXPath::Join(clientResults, std::to_string(GetMarlexId())), std::to_string(GetJobId()));
    } else {
        staging = givenPath;
    }
    if (staging.empty()) {
        ZULOG_ERROR("Found empty restored oplog dumps staging location, returning error");
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed,
                                       "Found empty restored oplog dumps staging location, returning error");
    }
    location = FXPath::Join(staging, "local");
    ZULOG_ERROR("Use path [%s] to fetch the restored oplog dumps", location.c_str());
    return {};
}

CZuError MongoDbUtil::ReplayOplogDumps(const MongoDbConfFileContents_t& contents, const std::string& oplogLimit,
                                       const std::string& dumpDir) {
    const int port = int(contents.port);
    const std::string& setName = contents.repSetName;
    ZULOG_NORMAL("Replaying the oplog dumps on monogd at port [%d] replica set [%s] using "
                 "oploglimit [%s], oplogStagingLoc [%s]",
                 port, setName.c_str(), oplogLimit.c_str(), dumpDir.c_str());
    DIR* listing = ::opendir(dumpDir.c_str());
    if (!listing) {
        const int e = errno;
        if (e == ENOENT) {
            ZULOG_NORMAL("Failed to open directory [%s] error [%ld] [%s]", dumpDir.c_str(), long(e), std::strerror(e));
            ZULOG_ERROR("Returning success, as there are no Oplog dumps found");
            return {};
        }
        return FXErrorUtil::ErrorErrNo(FXLOC, e, "Failed to open directory [%s]", dumpDir.c_str());
    }
    ::closedir(listing);
    std::vector<std::string> entries;
    if (CZuError err = CZuDirectory::List(dumpDir, entries)) return err.Push(FXLOC);

    std::string sourceName;
    FindSourceReplicaSetNameFromInput(contents.repSetNameMap, setName, sourceName);
    // The set's own dumps only: a name field matched exactly keeps "rs1"
    // from replaying the dumps of "rs10" into this member.
    std::vector<std::string> dumps;
    for (const std::string& name : entries) {
        if (IsOplogDumpOfReplicaSet(name, sourceName))
            dumps.push_back(name);
        else
            ZULOG(2, "Skipping file [%s]", name.c_str());
    }
    // In oplog order: by where each dump starts, then where it ends.
    auto rangeOf = [&](const std::string& name) {
        OplogPoint from, last;
        bool lastKnown = false;
        OplogStoreFormat::ParseDumpFileName(name, sourceName, from, last, lastKnown);
        return std::make_pair(from, last);
    };
    std::sort(dumps.begin(), dumps.end(),
              [&](const std::string& a, const std::string& b) { return rangeOf(a) < rangeOf(b); });

    const std::string replayArea = FXPath::Join(dumpDir, kReplayArea);
    if (CZuError err = CZuDirectory::Create(replayArea))
        return err.Push(FXLOC, "Failed to create temp directory [%s] to store oplog replay input bson files",
                        replayArea.c_str());
    const std::string replayFile = FXPath::Join(replayArea, "oplog.bson");
    const bool noLimit = oplogLimit.empty() || oplogLimit == "0";
    int applied = 0;
    for (const std::string& name : dumps) {
        const std::string dumpPath = FXPath::Join(dumpDir, name);
        if (CZuError err = FXFile::Move(dumpPath, replayFile)) {
            ZULOG_ERROR("Failed to rename oplog bson file [%s] to [%s] error [%s]", dumpPath.c_str(),
                        replayFile.c_str(), err.AsString().c_str());
            return err.Push(FXLOC);
        }
        ZULOG_NORMAL("Renamed oplog bson file [%s] to [%s]", dumpPath.c_str(), replayFile.c_str());
        std::string command = FXString::Format("mongorestore --port %d  --oplogReplay", port);
        if (!noLimit) command += " --oplogLimit=" + ShellWord(oplogLimit);
        command += " " + QuoteForShell(replayArea);
        std::string output;
        const int rc = RunMongoCmd(command, MongoCmdOutput::Raw, output);
        if (rc == 0) {
            ZULOG_NORMAL("Replayed the oplog dump [%s] on monogd at port [%d] replication set [%s] "
                         "using oploglimit [%s] ",
                         dumpPath.c_str(), port, setName.c_str(), oplogLimit.c_str());
            ++applied;
            continue;
        }
        if (GetJobClient()) {
            GetJobClient()->addEventArgument(dumpPath);
            GetJobClient()->addEventArgument(std::to_string(port));
            GetJobClient()->addEventArgument(setName);
            GetJobClient()->addEventArgument(std::to_string(rc));
            GetJobClient()->addEventArgument(output);
            if (CZuError err = GetJobClient()->setPendingCauseAndEvent(kReplayFailedCause))
                ZULOG_ERROR("Failed to set the pending cause: %s", err.AsString().c_str());
        } else {
            ZULOG_ERROR("Unable to set JPR as job client is not initialized");
        }
        ZULOG_ERROR("Failed to replay the oplog dump [%s] on mongod at port [%d] for replica set "
                    "[%s]. mongorestore return code is [%d], command output [%s]",
                    dumpPath.c_str(), port, setName.c_str(), rc, output.c_str());
        ZULOG(3, "Moving failed dump [%s] to [%s]", replayFile.c_str(), dumpPath.c_str());
        if (CZuError err = FXFile::Move(replayFile, dumpPath))
            ZULOG_ERROR("Failed to rename oplog bson file [%s] to [%s] error [%s]", replayFile.c_str(),
                        dumpPath.c_str(), err.AsString().c_str());
        return FXErrorUtil::ErrorWin32(
            FXLOC, ZuCode::FunctionFailed,
            "Failed to replay the oplog dump [%s] on mongod at port [%d] for replica set [%s]. "
            "mongorestore return code is [%d], command output [%s]",
            dumpPath.c_str(), port, setName.c_str(), rc, output.c_str());
    }
    if (applied > 0)
        ZULOG_NORMAL("Applied [%d] oplog dumps on mongod at port [%d] repset [%s]", applied, port, setName.c_str());
    else
        ZULOG_NORMAL("Could not find any bson files in [%s]", dumpDir.c_str());
    return {};
}

} // namespace MongoDbKax
