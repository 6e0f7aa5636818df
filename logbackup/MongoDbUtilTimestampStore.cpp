// MongoDbUtil: the timestamp store of oplog backup on a node: which full
// backup started the current cycle, and up to which point each replica set's
// oplog has been dumped.
#include <strings.h>

#include <cinttypes>

#include <nlohmann/json.hpp>

#include "access/MongoDbConnection.h"
#include "access/MongoDbUtil.h"
#include "host/Files.h"
#include "host/LogWriter.h"
#include "logbackup/OplogStoreFile.h"
#include "logbackup/OplogStoreFormat.h"

namespace MongoDbKax {

// Keeps the timestamp store of a node in the OSC directory: one file names the full job that began
// the current cycle, and one file per replica set holds the point its oplog has been dumped up to.
// SaveOplogLastEntryTSInFile writes both when a cycle starts, asking the database for the member's
// last applied point when the record carries none. GetOplogLastEntryTSFromFile reads back only the
// timestamp files of the recorded cycle job and reports whether any carries a reset mark.
// IsFullBackupParticipatingNode relies on that read and, when it fails, on any non-empty
// "LogFiles" list.
int MongoDbUtil::RecordCurrentFullJobId(const int64_t& jobId) {
    const std::string path = FXPath::Join(m_oscDir, OplogStoreFormat::kLastFullJobFile);
    ZULOG(2, "LAST_FULL_JOB file [%s]", path.c_str());
    if (CZuError err = OplogStoreFile::Replace(path, OplogStoreFormat::LastFullJobText(jobId))) {
        ZULOG_ERROR("Failed to record FULL job id [%" PRId64 "] of the current cycle in file [%s]", jobId,
                    path.c_str());
        ZULOG_ERROR("%s", err.AsString().c_str());
        return 1;
    }
    return 0;
}

int MongoDbUtil::GetLastFullJobId(int64_t& jobId) {
    const std::string path = FXPath::Join(m_oscDir, OplogStoreFormat::kLastFullJobFile);
    std::string text;
    // A file that cannot be read and text that does not parse as a job id fail alike, with the
    // same log line.
    if (FXFile::ReadAll(path, text) || !OplogStoreFormat::ParseLastFullJobText(text, jobId)) {
        ZULOG_ERROR("Unable to read content of file [%s]", path.c_str());
        return 1;
    }
    ZULOG(2, "Found last full backup job id [%" PRId64 "]", jobId);
    return 0;
}

int MongoDbUtil::SaveOplogLastEntryTSInFile(const MongoDbOplogTimeStampInfo_t& record, bool startsCycle) {
    // A nonzero result of creating the results directory is passed back as it is.
    if (int rc = CreateJobResultsDirectory()) return rc;
    bool resetMark = false;
    // Only a cycle start records its full job and may set the reset mark; later saves keep a mark
    // of 0.
    if (startsCycle) {
        if (RecordCurrentFullJobId(record.fullJobId) != 0) {
            ZULOG_ERROR("Failed to record the full job id of the current cycle [%" PRId64 "]", record.fullJobId);
            return 1;
        }
        uint64_t count = 0;
        // When the count fails, the mark is left off as well, the same as when dumps are found.
        if (CountOplogDumpsInStagingLoc(count) != 0) {
            // Dumps may be waiting where they could not be counted: their
            // lists must not be started afresh.
            ZULOG_ERROR("Failed to count the number of dump files");
        } else if (count != 0) {
            ZULOG_NORMAL("Found oplog dumps on the staging disk, not resetting the timestamp file "
                         "[%" PRIu64 "]",
                         count);
        } else {
            // Set only when the staging location was counted and holds no dumps, so no waiting
            // dump loses its list when the reader reports the reset.
            resetMark = true;
        }
    }

    // A copy, so the caller's record keeps its empty host and zero timestamp.
    MongoDbOplogTimeStampInfo_t saved = record;
    if (saved.host.empty()) saved.host = m_mongoHost;
    // A timestamp of 0 means "from now": the point is read from the member itself, and a failure
    // there leaves the stored file untouched.
    if (saved.timestamp == 0 && QueryOplogLastEntryTSFromDB(saved.host, saved.port, saved.timestamp) != 0) {
        ZULOG_ERROR("Failed to record the oplog last entry timestamp. Unable to  to start "
                    "incremental oplog dumps.");
        return 1;
    }
    // Written whole or not at all: the previous point stays when this fails.
    const std::string path = FXPath::Join(m_oscDir, OplogStoreFormat::TimestampFileName(saved.replicaSetName));
    const std::string text = OplogStoreFormat::TimestampFileText(saved, resetMark);
    if (CZuError err = OplogStoreFile::Replace(path, text)) {
        ZULOG_ERROR("Failed to write to  oplog timestamp file [%s]", path.c_str());
        ZULOG_ERROR("%s", err.AsString().c_str());
        return 1;
    }
    ZULOG_NORMAL("Updated timestamp file [%s] with [%s]", path.c_str(), text.c_str());
    return 0;
}

int MongoDbUtil::GetOplogLastEntryTSFromFile(std::vector<MongoDbOplogTimeStampInfo_t>& records, bool& reset) {
    // Cleared first, so every failure return leaves no records and no reset.
    records.clear();
    reset = false;
    int64_t cycleJobId = 0;
    // Without the cycle's job id no timestamp file could be matched to the cycle, so the read
    // fails at once.
    if (GetLastFullJobId(cycleJobId) != 0) {
        ZULOG_ERROR("Failed to fetch LAST_FULL_JOB. Unable to identify oplog timestamp files of "
                    "current cycle.");
        return 1;
    }
    std::vector<std::string> names;
    if (CZuError err = CZuDirectory::List(m_oscDir, names)) {
        ZULOG_ERROR("Failed to open job results directory [%s]", m_oscDir.c_str());
        ZULOG_ERROR("CZuDirectory::GetEntry failed with error [%u:%s]", err.GetErrorCode(), err.AsString().c_str());
        return 1;
    }
    for (const std::string& name : names) {
        if (!OplogStoreFormat::IsTimestampFileName(name)) continue;
        const std::string path = FXPath::Join(m_oscDir, name);
        std::string text;
        // A single unreadable or empty timestamp file fails the whole read and drops the records
        // already gathered.
        if (FXFile::ReadAll(path, text) || text.empty()) {
            ZULOG_ERROR("Found empty timestamp file [%s]. Unable to find oplog last entry", path.c_str());
            records.clear();
            return 1;
        }
        MongoDbOplogTimeStampInfo_t record;
        record.fileName = name;
        std::string badLine;
        if (!OplogStoreFormat::ParseTimestampFileText(text, record, badLine)) {
            ZULOG_ERROR("Invalid line format in [%s]. Failed to fetch last entry timestamp "
                        "recorderd by previous backup",
                        path.c_str());
            ZULOG_ERROR("Line: [%s]", badLine.c_str());
            records.clear();
            return 1;
        }
        // A file of another cycle is left in place and skipped; it fails nothing.
        if (record.fullJobId != cycleJobId) {
            ZULOG_ERROR("Skipping oplog timestamp file [%s] as it doesnt belong to current cycle "
                        "full job [%" PRId64 "]",
                        name.c_str(), cycleJobId);
            continue;
        }
        ZULOG(2, "Found oplog timestamp file [%s] for current cycle full job [%" PRId64 "]", name.c_str(), cycleJobId);
        // A mark in any one file of the cycle sets reset for the whole read.
        if (record.resetMark) {
            reset = true;
            ZULOG_NORMAL("Reset the OSC log files list");
        }
        records.push_back(std::move(record));
    }
    // At least one file of the current cycle is needed for success.
    if (records.empty()) {
        ZULOG_ERROR("No oplog timestamp files found in [%s] for cycle full job [%" PRId64 "]", m_oscDir.c_str(),
                    cycleJobId);
        return 1;
    }
    return 0;
}

// Returns -1 when it cannot connect, the command fails or the reply is not ok, 1 when no timestamp
// is found, and 0 with the point's seconds (and increment when asked) otherwise.
int MongoDbUtil::QueryOplogLastEntryTSFromDB(const std::string& host, const unsigned& port, uint64_t& timestamp,
                                             uint32_t* increment) {
    if (m_connection->Connect(host, int(port), m_dbUser, m_dbPassword)) {
        ZULOG_ERROR("Failed to connect to mongodb host:[%s] port:[%d]", host.c_str(), int(port));
        ZULOG_ERROR("Error: [%s]", m_connection->GetLastErrorMsg());
        return -1;
    }
    std::string text;
    if (m_connection->RunAdminCommand("{ \"replSetGetStatus\": 1}", false, text)) {
        ZULOG_ERROR("Failed to get replication set info for [%s:%d]", host.c_str(), int(port));
        ZULOG_ERROR("Error: [%s]", m_connection->GetLastErrorMsg());
        return -1;
    }
    const JsonObject reply = JsonObject::parse(text, nullptr, false);
    if (!reply.is_object() || GetDoubleValue(reply, "ok") != 1.0) {
        ZULOG_ERROR("Failed to get replication set info for [%s:%d], cmd output: [%s]", host.c_str(), int(port),
                    text.c_str());
        return -1;
    }
    auto secondsOf = [](const JsonObject& optime) {
        return GetUInt64Value(GetObjectValue(GetObjectValue(optime, "ts"), "$timestamp"), "t");
    };
    auto incrementOf = [](const JsonObject& optime) {
        return GetUInt64Value(GetObjectValue(GetObjectValue(optime, "ts"), "$timestamp"), "i");
    };
    uint64_t value = 0, valueIncrement = 0;
    // Mongod 3.2 gives no optimes object, so the point comes from the member list instead.
    if (isMongodVersion32()) {
        const JsonObject members = GetArrayValue(reply, "members");
        if (members.empty()) {
            ZULOG_ERROR("Failed to find members element");
            ZULOG_ERROR("cmd output:[%s]", text.c_str());
            return 1;
        }
        // Only the member addressed exactly as the set names it.
        const std::string self = FXString::Format("%s:%d", host.c_str(), int(port));
        // When no member matches, value stays 0 and the call returns 1; when several match, the
        // last one wins.
        for (const JsonObject& member : members)
            if (strcasecmp(GetStringValue(member, "stateStr").c_str(), "SECONDARY") == 0 &&
                strcasecmp(GetStringValue(member, "name").c_str(), self.c_str()) == 0) {
                value = secondsOf(GetObjectValue(member, "optime"));
                valueIncrement = incrementOf(GetObjectValue(member, "optime"));
            }
    } else {
        // The last entry the member has applied, not the set's commit point:
        // a lagging or locked member knows a commit point beyond what it
        // holds, and a dump starting there would skip the entries in between
        // for good. The commit point only stands in where no applied point is
        // reported.
        const JsonObject optimes = GetObjectValue(reply, "optimes");
        // A zero in the applied point's seconds selects the commit point for both seconds and
        // increment.
        const char* which =
            secondsOf(GetObjectValue(optimes, "appliedOpTime")) ? "appliedOpTime" : "lastCommittedOpTime";
        value = secondsOf(GetObjectValue(optimes, which));
        valueIncrement = incrementOf(GetObjectValue(optimes, which));
    }
    if (value == 0) {
        ZULOG_ERROR("Unable to find timestamp field in json output [%s]", text.c_str());
        return 1;
    }
    timestamp = value;
    // The increment is optional and is cut to 32 bits.
    if (increment) *increment = uint32_t(valueIncrement);
    ZULOG_NORMAL("oplog last entry timestamp [%" PRIu64 "] for mongod at port [%d]", timestamp, int(port));
    return 0;
}

bool MongoDbUtil::IsFullBackupParticipatingNode(int64_t /*fullJobId*/) {
    std::vector<MongoDbOplogTimeStampInfo_t> records;
    bool reset = false;
    // A readable record of the current cycle is enough to take part; the job id argument is not
    // consulted.
    if (GetOplogLastEntryTSFromFile(records, reset) == 0) return true;
    // Dumps still listed must be backed up even when the cycle's records
    // cannot be read: a node skipped here would have them cleaned up unstored.
    std::vector<std::string> names;
    // An empty OSC directory name or a failed listing leaves the node out.
    if (!m_oscDir.empty() && !CZuDirectory::List(m_oscDir, names))
        for (const std::string& name : names) {
            uint64_t size = 0;
            // A list whose size cannot be read, or which is empty, does not count.
            if (OplogStoreFormat::IsLogFilesName(name) && !FXFile::Size(FXPath::Join(m_oscDir, name), size) &&
                size != 0) {
                ZULOG_NORMAL("Dumps are listed in [%s]; taking part in the log backup to store them", name.c_str());
                return true;
            }
        }
    return false;
}

} // namespace MongoDbKax
