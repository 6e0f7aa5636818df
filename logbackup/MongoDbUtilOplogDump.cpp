// MongoDbUtil: the oplog dump engine (one pass, the secondary check, the
// rollover check, the dump and its file name).
#include <cstdint>

#include <nlohmann/json.hpp>

#include "access/MongoDbConnection.h"
#include "access/MongoDbUtil.h"
#include "access/ShellQuoting.h"
#include "host/Files.h"
#include "host/JobClient.h"
#include "host/LogWriter.h"
#include "host/PlatformInfo.h"
#include "host/Process.h"
#include "logbackup/OplogDumpFile.h"
#include "logbackup/OplogDumpPass.h"
#include "logbackup/OplogStagingLock.h"
#include "logbackup/OplogStoreFormat.h"

namespace MongoDbKax {
namespace {

constexpr uint32_t kOplogRolloverEvent = 0x07000118;

// nOplogDumpTimeLimitInSec (section Kestrix, seconds, default 1800): how long
// one mongodump of a secondary's oplog may run. The secondary stays locked,
// its replication stopped, for as long as the dump runs, so a dump that hangs
// must not hold it for good; past the limit the dump is stopped, the member
// unlocked and the pass fails. Too short a limit fails every pass of a node
// with a large backlog of entries; raise it then. 0 or less keeps the default.
constexpr int kDefaultDumpTimeLimitSeconds = 1800;

int DumpTimeLimitSeconds() {
    int64_t seconds = 0;
    if (TWPlatformInfo::getNumber(TWSettingSections::Agent, "nOplogDumpTimeLimitInSec", seconds) && seconds > 0 &&
        seconds <= INT32_MAX)
        return int(seconds);
    return kDefaultDumpTimeLimitSeconds;
}

// Gives the util's tool runs a time limit for its lifetime.
class ToolTimeLimit {
public:
    ToolTimeLimit(MongoDbUtil& util, int seconds) : m_util(util), m_previous(util.GetToolTimeLimit()) {
        util.SetToolTimeLimit(seconds);
    }
    ~ToolTimeLimit() { m_util.SetToolTimeLimit(m_previous); }
    ToolTimeLimit(const ToolTimeLimit&) = delete;
    ToolTimeLimit& operator=(const ToolTimeLimit&) = delete;

private:
    MongoDbUtil& m_util;
    const int m_previous;
};

} // namespace

int MongoDbUtil::PerformOpLogDumps(bool suppressRolloverEvent) {
    // Held for the pass and its list updates, so the cleanup after a log
    // backup never removes a dump or a line this pass is making.
    OplogStagingLock lock(m_oscDir);
    if (lock.Status()) ZULOG_ERROR("%s", lock.Status().AsString().c_str());
    return OplogDumpPass(*this, suppressRolloverEvent).Run();
}

int MongoDbUtil::CheckForSecondaryRole(const std::string& host, int port) {
    std::string text;
    if (_RunMongoAdminCmd(host, port, "{\"isMaster\" : 1}", true, text) != 0) return -1;
    const JsonObject reply = JsonObject::parse(text, nullptr, false);
    // Only a real answer can end a cycle: a reply that is no answer to the
    // question counts as no answer at all.
    if (!reply.is_object() || GetDoubleValue(reply, "ok") != 1.0) {
        ZULOG_ERROR("Unexpected reply of mongod at [%s:%d] to isMaster [%s]", host.c_str(), port, text.c_str());
        return -1;
    }
    if (GetBoolean(reply, "secondary")) return 0;
    ZULOG_ERROR("mongod at [%s:%d] is NOT secondary", host.c_str(), port);
    return 1;
}

CZuError MongoDbUtil::GetFirstTimestampFromOplogCollection(const std::string& host, int port, uint64_t& first) {
    if (m_connection->Connect(host, port, m_dbUser, m_dbPassword))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InternalFailure,
                                       "Failed to connect to mongodb host:[%s] port: [%d]", host.c_str(), port);
    std::vector<std::string> documents;
    if (m_connection->getDocumentsFromCollection("local", "oplog.rs", documents, "{}",
                                                 R"({"sort": {"$natural": 1}, "limit": 1})"))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InternalFailure,
                                       "Failed to get document from oplog.rs collection");
    if (documents.empty())
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InternalFailure,
                                       "No documents were retrieved from oplog.rs collection");
    const JsonObject entry = JsonObject::parse(documents.front(), nullptr, false);
    const JsonObject timestamp =
        entry.is_object() ? GetObjectValue(GetObjectValue(entry, "ts"), "$timestamp") : JsonObject();
    if (!GetUInt64ValueV2(timestamp, "t", first))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InternalFailure, "Failed to find the timestamp value from [%s]",
                                       documents.front().c_str());
    ZULOG(2, "Found first timestamp value from oplog.rs collection as [%ld]", long(first));
    return {};
}

CZuError MongoDbUtil::HasOplogRolledOver(const MongoDbOplogTimeStampInfo_t& record, const bool& suppressEvent,
                                         bool& rolledOver) {
    rolledOver = false;
    // A dump of the whole oplog has no point after which entries could be missing.
    if (record.timestamp == 0) {
        ZULOG_NORMAL("No oplog rollover detected");
        return {};
    }
    const std::string host = record.host.empty() ? m_mongoHost : record.host;
    uint64_t first = 0;
    CZuError err = GetFirstTimestampFromOplogCollection(host, int(record.port), first);
    if (err || first == 0) {
        ZULOG_ERROR("Error while getting first oplog timestamp");
        if (err) ZULOG_ERROR("%s", err.AsString().c_str());
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InternalFailure, "Error while getting first oplog timestamp");
    }
    // The oplog still holds everything after the point when its oldest entry
    // lies at the point or before it. An oldest entry in the point's own
    // second is the common case of a secondary whose oplog began there (an
    // initial sync, a new set) and was snapshotted before anything newer was
    // written: no entry after the point is missing.
    if (first <= record.timestamp) {
        ZULOG_NORMAL("No oplog rollover detected");
        return {};
    }
    ZULOG_ERROR("Detected oplog rollover on [%s:%u]", host.c_str(), record.port);
    rolledOver = true;
    if (!suppressEvent) {
        if (CZuError eventErr =
                EvEvent::MajorEvent(kOplogRolloverEvent, {FXString::Format("%s:%u", host.c_str(), record.port)}))
            ZULOG_ERROR("Failed to raise the oplog rollover event: %s", eventErr.AsString().c_str());
    }
    return {};
}

int MongoDbUtil::RunMongoDBDump(const MongoDbDumpInputs_t& inputs) {
    std::string cmd = FXString::Format("mongodump --port %u --host %s --db %s --collection %s --out %s ", inputs.port,
                                       ShellWord(inputs.host).c_str(), ShellWord(inputs.database).c_str(),
                                       ShellWord(inputs.collection).c_str(), QuoteForShell(inputs.outDir).c_str());
    if (inputs.fromTimestamp != 0) {
        const std::string query =
            FXString::Format(" --query '{\"ts\":{\"$gt\":{\"$timestamp\": {\"t\": %lu, \"i\": 0}}},\"ns\":{\"$nin\":"
                             "[\"config.system.sessions\",\"config.transactions\","
                             "\"config.transaction_coordinators\"]}}'",
                             (unsigned long)inputs.fromTimestamp);
        ZULOG(2, "mongod query timestamp  [%s]", query.c_str());
        cmd += query;
    }
    // A dump left by an earlier run must never pass for this run's output.
    const std::string fresh =
        FXPath::Join(FXPath::Join(inputs.outDir, inputs.database), OplogStoreFormat::kFreshDumpName);
    FXFile::Delete(fresh);

    ZULOG_NORMAL("mongod dump command [%s]", cmd.c_str());
    std::string output;
    const int limit = DumpTimeLimitSeconds();
    int rc = 0;
    {
        ToolTimeLimit limited(*this, limit);
        rc = RunMongoCmd(cmd, MongoCmdOutput::Text, output);
    }
    if (rc == TwProcess::kTimedOut) {
        // What the stopped dump wrote is incomplete; it must not pass for a dump.
        FXFile::Delete(fresh);
        ZULOG_ERROR("Oplog dump of mongod at host [%s:%u] stopped after its time limit of [%d] seconds",
                    inputs.host.c_str(), inputs.port, limit);
        return 1;
    }
    // A quiet tool leaves no output, which the runner reports as -1.
    const bool ran = rc == 0 || (rc == -1 && output.empty());
    if (!ran || !FXFile::Exists(fresh)) {
        ZULOG_ERROR("Failed to create oplog dump [%s]", output.c_str());
        return 1;
    }
    return 0;
}

int MongoDbUtil::RenameOplogDumpFile(const MongoDbDumpInputs_t& inputs, OplogDumpRange& range, std::string& newPath) {
    const std::string dir = FXPath::Join(inputs.outDir, inputs.database);
    const std::string fresh = FXPath::Join(dir, OplogStoreFormat::kFreshDumpName);
    OplogDumpFile::Summary summary;
    if (CZuError err = OplogDumpFile::Summarize(fresh, summary)) {
        ZULOG_ERROR("Failed to read back oplog dump [%s]: %s", fresh.c_str(), err.AsString().c_str());
        return 1;
    }
    range = OplogDumpFile::RangeAfter(OplogDumpFile::DumpedAfter(inputs.fromTimestamp, summary), summary);
    if (summary.entries != 0 && range.first <= range.from)
        ZULOG_ERROR("Oplog dump [%s] holds entry [%s], not after its start [%s]", fresh.c_str(),
                    range.first.ToString().c_str(), range.from.ToString().c_str());
    // Two dumps share a name only when they hold the same entries, so a
    // second dump from the same point never replaces one still waiting.
    newPath = FXPath::Join(dir, OplogStoreFormat::DumpFileName(inputs.replicaSetName, range.from, range.last));
    if (CZuError err = FXFile::Move(fresh, newPath)) {
        ZULOG_ERROR("Failed to rename file [%s] to [%s] error - [%s]", fresh.c_str(), newPath.c_str(),
                    err.AsString().c_str());
        return 1;
    }
    return 0;
}

} // namespace MongoDbKax
