// MongoDbUtil: replaying stored oplog dumps into a recovered member.
#include <algorithm>

#include <boost/algorithm/string.hpp>
#include <unistd.h>

#include "access/MongoDbUtil.h"
#include "access/ShellQuoting.h"
#include "host/Files.h"
#include "host/JobClient.h"
#include "host/LogWriter.h"
#include "host/Platform.h"
#include "host/PlatformInfo.h"
#include "recovery/OplogReplayInput.h"
#include "restore/MongoDbRestorePlan.h"

namespace MongoDbKax {

namespace {

// Prefix of the per-set directory, made under the dump directory, that is handed to mongorestore.
constexpr const char* kReplayArea = "oplog_replay_input";
// Cause set on the job when mongorestore fails.
constexpr uint32_t kReplayFailedCause = 0x070000FF;

} // namespace

// The first entry with exactly one '#' whose destination matches, ignoring case, wins. For
// example, map "rsB#rsA;rsC#rsD" and "RSB" give "rsA". `sourceName` is not cleared first, so
// callers pass it empty. An entry with an empty source part leaves it empty, and `destName` is
// then used.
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

// The directory is derived from the given path, this client's name, the Marlex id and the job id,
// through the same function the restore side stages with.
CZuError MongoDbUtil::GetLocationForRestoredOplogDumps(std::string& location, const std::string& givenPath) {
    // The same directory this client's restore controller staged the dumps in.
    if (CZuError err = MongoDbRestorePlan::NodeStagingDirectory(givenPath, TWPI_Focus::getFocusClientName(),
                                                                uint32_t(GetMarlexId()), GetJobId(), location))
        return err.Push(FXLOC);
    ZULOG_NORMAL("Use path [%s] to fetch the restored oplog dumps", location.c_str());
    return {};
}

CZuError MongoDbUtil::ReplayOplogDumps(const MongoDbConfFileContents_t& contents, const OplogPoint& after,
                                       const OplogPoint& before, const std::string& dumpDir, size_t expectedDumps) {
    const int port = int(contents.port);
    const std::string& setName = contents.repSetName;
    std::string sourceName;
    // Dumps are staged under the source set's name, so the destination name is mapped back first.
    FindSourceReplicaSetNameFromInput(contents.repSetNameMap, setName, sourceName);
    const std::string setDir = FXPath::Join(dumpDir, sourceName);
    ZULOG_NORMAL("Replaying the oplog of replica set [%s] after [%s] and before [%s] from [%s] on mongod at port [%d]",
                 sourceName.c_str(), after.ToString().c_str(), before.ToString().c_str(), setDir.c_str(), port);
    std::vector<std::string> names;
    // A missing directory counts as zero dumps rather than an error, so a set with nothing planned
    // passes the check below.
    if (FXFile::Exists(setDir))
        if (CZuError err = CZuDirectory::List(setDir, names)) return err.Push(FXLOC);
    // Staged under names whose order is the chain's oplog order.
    std::vector<std::string> dumps;
    // Only names longer than ".bson" and ending in it are taken, so a file named just ".bson" is
    // ignored.
    for (const std::string& name : names)
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".bson") == 0)
            dumps.push_back(FXPath::Join(setDir, name));
    // All paths share `setDir`, so sorting the full paths orders them by file name. Any count
    // other than the planned one fails, including stray dumps when zero were planned.
    std::sort(dumps.begin(), dumps.end());
    // A restore that should replay dumps and finds other than what was
    // planned must not end looking like a restore to the point.
    if (dumps.size() != expectedDumps)
        return FXErrorUtil::ErrorWin32(
            FXLOC, ZuCode::NotFound, "Expected %lu oplog dump(s) of replica set [%s] in [%s], found %lu",
            (unsigned long)expectedDumps, sourceName.c_str(), setDir.c_str(), (unsigned long)dumps.size());
    // This point is reached only when the counts matched, so here both are zero and nothing was
    // staged.
    if (dumps.empty()) {
        ZULOG_NORMAL("No oplog dumps to replay for replica set [%s]", sourceName.c_str());
        return {};
    }

    // For example, dumpDir "/stage" and source "rsA" give
    // "/stage/oplog_replay_input_rsA/oplog.bson". mongorestore is given the directory and, with
    // --oplogReplay, reads oplog.bson at its root.
    const std::string replayArea = FXPath::Join(dumpDir, std::string(kReplayArea) + "_" + sourceName);
    if (CZuError err = CZuDirectory::Create(replayArea))
        return err.Push(FXLOC, "Failed to create temp directory [%s] to store oplog replay input bson files",
                        replayArea.c_str());
    const std::string replayFile = FXPath::Join(replayArea, "oplog.bson");
    OplogReplayInput::Written written;
    // `written` reports how many entries fell between `after` and `before`, and the first and last
    // of them, for the logs and errors below.
    if (CZuError err = OplogReplayInput::Build(dumps, after, before, replayFile, written)) return err.Push(FXLOC);
    std::string dumpNames;
    for (const std::string& d : dumps) dumpNames += (dumpNames.empty() ? "" : ", ") + FXPath::LastComponent(d);
    // When no entry falls in that window, mongorestore is not run, but the cleanup below still
    // happens.
    if (written.entries > 0) {
        const std::string command = FXString::Format("mongorestore --port %d --oplogReplay --oplogLimit=%s %s", port,
                                                     before.ToString().c_str(), QuoteForShell(replayArea).c_str());
        std::string output;
        const int rc = RunMongoCmd(command, MongoCmdOutput::Raw, output);
        // On failure this returns before the cleanup, so the staged dumps and the replay file stay
        // on disk. The event arguments are added in a fixed order: dump names, port, set name,
        // return code, output.
        if (rc != 0) {
            if (GetJobClient()) {
                GetJobClient()->addEventArgument(dumpNames);
                GetJobClient()->addEventArgument(std::to_string(port));
                GetJobClient()->addEventArgument(setName);
                GetJobClient()->addEventArgument(std::to_string(rc));
                GetJobClient()->addEventArgument(output);
                if (CZuError err = GetJobClient()->setPendingCauseAndEvent(kReplayFailedCause))
                    ZULOG_ERROR("Failed to set the pending cause: %s", err.AsString().c_str());
            }
            return FXErrorUtil::ErrorWin32(
                FXLOC, ZuCode::FunctionFailed,
                "Failed to replay oplog entries %s to %s of dump(s) [%s] on mongod at port [%d] for replica set [%s]. "
                "mongorestore return code is [%d], command output [%s]",
                written.first.ToString().c_str(), written.last.ToString().c_str(), dumpNames.c_str(), port,
                setName.c_str(), rc, output.c_str());
        }
    }
    ZULOG_NORMAL("Replayed [%lu] oplog entries (%s to %s) of [%lu] dump(s) on mongod at port [%d] repset [%s]",
                 (unsigned long)written.entries, written.first.ToString().c_str(), written.last.ToString().c_str(),
                 (unsigned long)dumps.size(), port, setName.c_str());
    // Staged dumps have served; the directory is the job's own.
    CZuError cleanup = DeleteContentsOfDir(setDir, false);
    if (!cleanup) cleanup = DeleteContentsOfDir(replayArea, false);
    if (cleanup) ZULOG_ERROR("Failed to remove the replayed oplog dumps: %s", cleanup.AsString().c_str());
    ::rmdir(setDir.c_str());
    ::rmdir(replayArea.c_str());
    ::rmdir(dumpDir.c_str()); // when no other replica set's dumps wait there
    return {};
}

} // namespace MongoDbKax
