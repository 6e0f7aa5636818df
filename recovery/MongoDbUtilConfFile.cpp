// MongoDbUtil: the mongod configuration files of a recovery.
#include <algorithm>
#include <sstream>

#include <boost/algorithm/string.hpp>

#include "access/MongoDbUtil.h"
#include "access/ShellQuoting.h"
#include "host/Files.h"
#include "host/JobClient.h"
#include "host/LogWriter.h"
#include "host/PlatformInfo.h"

namespace MongoDbKax {

namespace {

// Name of the file holding the source member's options, looked for in the destination data
// directory.
constexpr const char* kBackedUpConfName = "tw_mongod_bkp.conf";
// Event raised with the path of that file when it cannot be read and defaults are used instead.
constexpr uint32_t kSourceConfUnreadableEvent = 0x0700010C;

// The caller's stream is closed and its error flags are cleared first, so a stream left failed by
// an earlier use can open again. On failure `text` is left as it was and the stream stays closed.
// On success the stream is closed again, so the caller may reopen it for writing.
CZuError ReadWholeFile(const std::string& path, std::fstream& stream, std::string& text) {
    stream.close();
    stream.clear();
    stream.open(path, std::ios::in | std::ios::binary);
    if (!stream.is_open())
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed, "failed to open file [%s] ", path.c_str());
    std::ostringstream buffer;
    buffer << stream.rdbuf();
    stream.close();
    text = buffer.str();
    return {};
}

// Leading decimal digits; none give 0.
uint32_t LeadingNumber(const std::string& text) {
    // "27018abc" gives 27018 and "abc" gives 0. Any value past UINT32_MAX also gives 0 instead of
    // a wrapped number, so an unusable port reads as 0.
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        value = value * 10 + uint64_t(c - '0');
        if (value > UINT32_MAX) return 0;
    }
    return uint32_t(value);
}

} // namespace

// Keys not found in the file leave `contents` as it was, so a default-constructed value gets the
// struct's defaults for them. A key is matched on any line, at any nesting depth, and only when
// the colon is attached to it. A later repeat of a key overwrites the value read earlier.
CZuError MongoDbUtil::ParseMongodConfFile(const std::string& path, MongoDbConfFileContents_t& contents,
                                          std::fstream& stream) {
    std::string text;
    if (CZuError err = ReadWholeFile(path, stream, text)) return err.Push(FXLOC);
    ZULOG(2, "Conf file [%s] contents [%s]", path.c_str(), text.c_str());

    std::vector<std::string> lines;
    boost::algorithm::split(lines, text, boost::algorithm::is_any_of("\n"));
    // Each line is copied so that trimming does not change `lines`.
    for (std::string line : lines) {
        boost::algorithm::trim(line);
        // Runs of blanks and tabs count as one separator, so "port:   27018"
        // still gives the key and the value as the first two pieces.
        std::vector<std::string> pieces;
        boost::algorithm::split(pieces, line, boost::algorithm::is_any_of(" \t"), boost::algorithm::token_compress_on);
        // A line holding only a key, such as "storage:" or "net:", gives one piece and is skipped.
        // A value with inner blanks keeps only its first word.
        if (pieces.size() < 2) continue;
        const std::string& key = pieces[0];
        const std::string value = boost::algorithm::trim_copy(pieces[1]);
        if (key == "port:") {
            contents.port = LeadingNumber(value);
            ZULOG(2, "Found port [%d] [%s] in conf file [%s]", int(contents.port), value.c_str(), path.c_str());
        } else if (key == "bindIp:") {
            contents.bindHost = value;
            ZULOG(2, "Found bindIp [%s] conf file [%s]", value.c_str(), path.c_str());
        } else if (key == "replSetName:") {
            contents.repSetName = value;
            ZULOG(2, "Found replSetName [%s] [%s] in conf file [%s]", value.c_str(), value.c_str(), path.c_str());
        } else if (key == "clusterRole:") {
            contents.clusterRole = value;
            // "configsvr" is tested first. Neither flag is ever cleared, so a repeated key can set
            // a flag but never unset it.
            if (value.find("configsvr") != std::string::npos)
                contents.isConfigSvr = true;
            else if (value.find("shardsvr") != std::string::npos)
                contents.isShardSvr = true;
            ZULOG(2, "Found role [%s] isConfigSver [%d] isShardedSvr [%d] in conf file [%s]", value.c_str(),
                  int(contents.isConfigSvr), int(contents.isShardSvr), path.c_str());
        } else if (key == "dbPath:") {
            contents.dbPath = value;
            ZULOG(2, "Found dbpath [%s]  in conf file [%s]", value.c_str(), path.c_str());
        } else if (key == "directoryPerDB:") {
            // Any value containing "true" sets the flag. A "false" value leaves the flag as it
            // was.
            if (value.find("true") != std::string::npos) contents.directoryPerDB = true;
            ZULOG(2, "Found directoryPerDB [%d] in conf file [%s]", int(contents.directoryPerDB), path.c_str());
        } else if (key == "directoryForIndexes:") {
            if (value.find("true") != std::string::npos) contents.directoryForIndexes = true;
            ZULOG(2, "Found directoryForIndexes [%d] in conf file [%s]", int(contents.directoryForIndexes),
                  path.c_str());
        }
    }
    return {};
}

CZuError MongoDbUtil::GenerateMongodConfFile(std::string& confPath, MongoDbConfFileContents_t& contents,
                                             std::fstream& stream) {
    // From the source file only the directoryPerDB, directoryForIndexes, journal and role flags
    // are used. The port, bind host, set name and data path always come from `contents`.
    const std::string sourcePath = FXPath::Join(contents.dbPath, kBackedUpConfName);
    ZULOG_NORMAL("Parsing source mongod conf file [%s]", sourcePath.c_str());
    MongoDbConfFileContents_t source;
    if (CZuError err = ParseMongodConfFile(sourcePath, source, stream)) {
        ZULOG_ERROR("Failed to parse source config file [%s]. Recovery will be attempted using a "
                    "generated config file with default values",
                    sourcePath.c_str());
        EvEvent::InfoEvent(kSourceConfUnreadableEvent, {sourcePath});
        // The reset is needed because a parse that failed partway may have filled part of
        // `source`. The defaults give directoryPerDB false, journal true and no role.
        source = MongoDbConfFileContents_t();
    }

    // For example, dbPath "/data/db" with port 27018 gives "/data/db/tw_mongod_27018.conf", so
    // each port gets its own file.
    confPath = FXPath::Join(contents.dbPath, FXString::Format("tw_mongod_%d.conf", int(contents.port)));
    ZULOG_NORMAL("Generating mongod conf file [%s]", confPath.c_str());
    std::string logPath;
    // The log goes to /var/log/mongodb/mongod_<port>.log when that directory exists, and otherwise
    // under /var/log.
    if (!GetMongodLogFilePathForRecovery(contents.port, logPath, false))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed, "Failed to get log file path for mongod server");

    std::string text;
    text += "systemLog:\n destination: file\n path: " + logPath + "\n logAppend: true\n";
    text += "# mongod conf file generated by Tarnwell\n";
    text += "storage:\n dbPath: " + contents.dbPath + "\n";
    text += std::string(" directoryPerDB: ") + (source.directoryPerDB ? "true" : "false") + "\n";
    // The parser reads no journal key, so `source.journal` keeps its default true and this block
    // is written in every generated file.
    if (source.journal) text += " journal:\n  enabled: true\n";
    if (source.directoryForIndexes) text += " wiredTiger:\n  engineConfig:\n   directoryForIndexes: true\n";
    // With fork: true, mongod detaches into the background once it is running, so the start call
    // that launched it returns.
    text += "processManagement:\n fork: true\n";
    text += "net:\n port: " + std::to_string(contents.port) + "\n bindIp: 127.0.0.1";
    if (!contents.bindHost.empty()) text += "," + contents.bindHost;
    text += "\nreplication:\n replSetName: " + contents.repSetName + "\n";
    // A role the caller already knows (from the backup's records) wins: a
    // server started from command-line options only left no configuration
    // file to read it from, and a config server started without its role
    // would keep sending routers to the backed-up cluster's live shards.
    if (contents.isShardSvr || (!contents.isConfigSvr && source.isShardSvr)) {
        // Example: the caller set isConfigSvr and the source file says shardsvr. The first test
        // fails, the second passes, and configsvr is written. Each chosen role is also set in
        // `contents`, where the replica set documents and the metadata updates read it.
        text += "sharding:\n clusterRole: shardsvr\n";
        contents.isShardSvr = true;
        ZULOG_NORMAL("Detected  cluster role [shard sever] in conf file [%s]", sourcePath.c_str());
    } else if (contents.isConfigSvr || source.isConfigSvr) {
        text += "sharding:\n clusterRole: configsvr\n";
        contents.isConfigSvr = true;
        ZULOG_NORMAL("Detected cluster role [config sever] in conf file [%s]", sourcePath.c_str());
    }

    // The same stream served the parse above, so it is closed and cleared before being reopened to
    // truncate and write.
    stream.close();
    stream.clear();
    stream.open(confPath, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!stream.is_open())
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed, "Failed to open file [%s] ", confPath.c_str());
    stream << text;
    stream.flush();
    // The state is read after the flush so that a failed write is reported. The file may then be
    // left partly written.
    const bool written = bool(stream);
    stream.close();
    if (!written)
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed, "Failed to write file [%s] ", confPath.c_str());
    return {};
}

// Commenting out hides the replica set and sharding options so that mongod starts standalone;
// passing false restores them. Only the first occurrence of each key changes.
CZuError MongoDbUtil::EditMongodConfFile(const std::string& path, bool commentOut) {
    static const std::vector<std::string> plain = {
        "replication:", "replSetName:", "oplogSizeMB:", "sharding:", "clusterRole:"};
    static const std::vector<std::string> commented = {
        "#replication:", "#replSetName:", "#oplogSizeMB:", "#sharding:", "#clusterRole:"};
    CZuError err =
        commentOut ? _EditConfFileContents(path, plain, commented) : _EditConfFileContents(path, commented, plain);
    return err.Push(FXLOC);
}

// Search and replacement texts are paired by index and stop at the shorter list. Only the first
// occurrence of each search text is replaced, and a text that is not found is skipped silently.
// The whole file is then rewritten.
CZuError MongoDbUtil::_EditConfFileContents(const std::string& path, const std::vector<std::string>& searchTexts,
                                            const std::vector<std::string>& replacementTexts) {
    std::fstream stream;
    std::string text;
    // ReadWholeFile leaves the stream closed, so it can be opened for writing below.
    if (CZuError err = ReadWholeFile(path, stream, text)) return err.Push(FXLOC);
    ZULOG(2, "Conf file [%s] contents [%s]", path.c_str(), text.c_str());
    for (size_t i = 0; i < searchTexts.size() && i < replacementTexts.size(); ++i) {
        const size_t at = text.find(searchTexts[i]);
        if (at != std::string::npos) text.replace(at, searchTexts[i].size(), replacementTexts[i]);
    }
    ZULOG(2, "Conf file [%s] edited contents [%s]", path.c_str(), text.c_str());
    stream.open(path, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!stream.is_open())
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed, "failed to open file [%s] ", path.c_str());
    stream << text;
    stream.flush();
    const bool written = bool(stream);
    stream.close();
    if (!written)
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed, "failed to write file [%s] ", path.c_str());
    return {};
}

// This always returns true, since a missing /var/log/mongodb only moves the file to /var/log. For
// example, port 27019 with forMongos set gives /var/log/mongodb/mongos_27019.log.
bool MongoDbUtil::GetMongodLogFilePathForRecovery(unsigned port, std::string& logPath, bool forMongos) {
    logPath = FXPath::Join("/var/log", "mongodb");
    if (!FXFile::IsDirectory(logPath)) logPath = "/var/log";
    logPath = FXPath::Join(logPath, FXString::Format("%s_%d.log", forMongos ? "mongos" : "mongod", int(port)));
    ZULOG_NORMAL("Log file path is [%s]", logPath.c_str());
    return true;
}

bool MongoDbUtil::ReadRegistryForAdditionalStartupParams(std::string& params) {
    // sMongoDbRecoveryArgs (default empty): extra options for every mongod and
    // mongos a recovery starts, as "name+value#name#..."; each becomes
    // "--name value". Useful to cap the cache of a staging server or to quiet
    // it; an option the server does not know makes every recovery start fail.
    std::string setting;
    // A missing or empty setting returns false and leaves `params` untouched.
    if (!TWPlatformInfo::getString(TWSettingSections::Agent, "sMongoDbRecoveryArgs", setting) || setting.empty())
        return false;
    ZULOG_NORMAL("Read MongoDb Recovery params from registry as [%s]", setting.c_str());
    std::vector<std::string> pieces;
    // "wiredTigerCacheSizeGB+2#quiet" gives "--wiredTigerCacheSizeGB 2 --quiet". Empty pieces from
    // "##" or a trailing '#' are skipped. Only the first '+' splits a piece, so a value may itself
    // contain '+'.
    boost::algorithm::split(pieces, setting, boost::algorithm::is_any_of("#"));
    for (const std::string& piece : pieces) {
        if (piece.empty()) continue;
        ZULOG(6, "Processing arg [%s]", piece.c_str());
        const size_t plus = piece.find('+');
        const std::string name = plus == std::string::npos ? piece : piece.substr(0, plus);
        const std::string value = plus == std::string::npos ? "" : piece.substr(plus + 1);
        // Quoted where needed: the options reach a shell command line.
        params += " " + ShellWord("--" + name);
        if (!value.empty()) params += " " + ShellWord(value);
    }
    // `params` is appended to rather than replaced, so any text the caller put there is kept. The
    // result is false only while it is still empty, and the trim removes the leading blank left by
    // the first option.
    if (params.empty()) return false;
    boost::algorithm::trim(params);
    ZULOG_NORMAL("Returning additional params string: [%s]", params.c_str());
    return true;
}

} // namespace MongoDbKax
