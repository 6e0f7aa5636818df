// MongoDbUtil: turning restored data files into a member of a new replica set.
#include <boost/algorithm/string.hpp>
#include <nlohmann/json.hpp>

#include "access/MongoDbConnection.h"
#include "access/MongoDbUtil.h"
#include "host/Files.h"
#include "host/LogWriter.h"

namespace MongoDbKax {

namespace {

// Every start, connection and shutdown in this file goes to loopback, which the generated
// configuration always binds.
constexpr const char* kLocalHost = "127.0.0.1";

// A JSON string literal: names and hosts are pasted into command documents,
// and a quote inside one must not end the string early.
std::string JsonText(const std::string& value) { return nlohmann::json(value).dump(); }

// Empty pieces are kept: "a;;b" gives three pieces and "" gives one empty piece, so callers check
// the sizes.
std::vector<std::string> Split(const std::string& text, const char* separators) {
    std::vector<std::string> pieces;
    boost::algorithm::split(pieces, text, boost::algorithm::is_any_of(separators));
    return pieces;
}

// Example: ("rs0", "h1:27019", true) gives {"_id":"rs0","members":[{"_id":0,"host":"h1:27019"}],
// "configsvr": true}.
std::string OneMemberConfig(const std::string& setName, const std::string& host, bool configSvr) {
    std::string doc = "{\"_id\":" + JsonText(setName) + ",\"members\":[{\"_id\":0,\"host\":" + JsonText(host) + "}]";
    if (configSvr) doc += ", \"configsvr\": true";
    return doc + "}";
}

// Parsing runs with exceptions off, so text that is not JSON gives a discarded value, which fails
// is_object. Only an "ok" of exactly 1 counts as success.
bool ReplyOk(const std::string& reply) {
    const nlohmann::json parsed = nlohmann::json::parse(reply, nullptr, false);
    return parsed.is_object() && MongoDbUtil::GetDoubleValue(parsed, "ok") == 1.0;
}

} // namespace

// The set name is compared with case. Everything after the '/' of the matching entry, taken as
// written, becomes the host of the only member, and configsvr is never set. The result is -1 when
// the set is not listed.
int MongoDbUtil::GetRepsetConfigurationDocForGranularRecovery(const MongoDbConfFileContents_t& contents,
                                                              std::string& doc) {
    for (const std::string& entry : Split(contents.metadata, ";")) {
        const std::vector<std::string> parts = Split(entry, "/");
        if (parts.size() == 2 && parts[0] == contents.repSetName) {
            doc = OneMemberConfig(contents.repSetName, parts[1], false);
            return 0;
        }
    }
    return -1;
}

int MongoDbUtil::GetRepsetConfigurationDocFromConfigFileContents(const MongoDbConfFileContents_t& contents,
                                                                 std::string& doc) {
    // The granular path ignores bindHost and port.
    if (IsGranularRecovery()) return GetRepsetConfigurationDocForGranularRecovery(contents, doc);
    // bindHost "h2" with port 27018 gives "h2:27018". An empty bindHost gives ":27018", which
    // matches no member and so yields -1.
    const std::string memberHost = FXString::Format("%s:%d", contents.bindHost.c_str(), int(contents.port));
    for (const std::string& entry : Split(contents.metadata, ";")) {
        const std::vector<std::string> parts = Split(entry, "/");
        if (parts.size() != 2 || parts[0] != contents.repSetName) continue;
        // Matched member by member: "h:2701" must not pass for "h:27017".
        for (const std::string& member : Split(parts[1], ",")) {
            if (member == memberHost) {
                // A document holding only this member lets the initiate succeed while the other
                // hosts are not yet members. AddSecondariesToReplicaSet adds them afterwards.
                doc = OneMemberConfig(contents.repSetName, memberHost, contents.isConfigSvr);
                return 0;
            }
        }
    }
    return -1;
}

// The first host gets 1 vote and priority 999. Every other host gets no vote and priority 0, so
// none of them can be elected and the initiated member stays primary.
int MongoDbUtil::GetRepsetConfigDocWithSecondaries(const MongoDbConfFileContents_t& contents, std::string& doc) {
    std::string members;
    for (const std::string& entry : Split(contents.metadata, ";")) {
        const std::vector<std::string> parts = Split(entry, "/");
        if (parts.size() != 2 || parts[0] != contents.repSetName) continue;
        // The member ids restart at 0 for each entry that names the set.
        int id = 0;
        for (const std::string& host : Split(parts[1], ",")) {
            if (host.empty()) continue;
            if (!members.empty()) members += ",";
            if (id == 0)
                members += FXString::Format("{\"_id\":%d,\"host\":%s,  \"votes\":1, \"priority\":999}", id,
                                            JsonText(host).c_str());
            else
                members += FXString::Format("{\"_id\":%d,\"host\":%s, \"votes\":0, \"priority\":0}", id,
                                            JsonText(host).c_str());
            ++id;
        }
    }
    boost::algorithm::trim_if(members, boost::algorithm::is_any_of(","));
    // The result is -1 when the set is not in the metadata or lists only empty hosts.
    if (members.empty()) return -1;
    // "rs1/a:1,b:2" gives members [{"_id":0,"host":"a:1", "votes":1,
    // "priority":999},{"_id":1,"host":"b:2", "votes":0, "priority":0}] with version 1.
    doc = "{\"_id\":" + JsonText(contents.repSetName) + ",\"version\":1,\"members\":[" + members +
          "], \"protocolVersion\": 1";
    if (contents.isConfigSvr) doc += ", \"configsvr\": true";
    doc += "}";
    ZULOG_NORMAL("%s", doc.c_str());
    return 0;
}

// Entry 0 of the metadata is the config-server set and is skipped. Each later shard entry rewrites
// its document in config.shards, looked up by the source shard name, hence the mapping back
// through repSetNameMap.
CZuError MongoDbUtil::UpdateConfigSvrMetadata(const MongoDbConfFileContents_t& contents, bool& updated) {
    updated = false;
    const std::vector<std::string> entries = Split(contents.metadata, ";");
    for (size_t i = 1; i < entries.size(); ++i) {
        const std::vector<std::string> parts = Split(entries[i], "/");
        if (parts.size() != 2) continue;
        std::string sourceShard;
        FindSourceReplicaSetNameFromInput(contents.repSetNameMap, parts[0], sourceShard);
        ZULOG(2, "Updating [%s] metadata in config.shards to [%s]", sourceShard.c_str(), entries[i].c_str());
        // The connection is reopened on every pass.
        if (GetConnection()->Connect(kLocalHost, int(contents.port), GetDbUser(), m_dbPassword))
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed,
                                           "Failed to connect to mongodb host:[127.0.0.1] port: [%d]",
                                           int(contents.port));
        const std::string filter = "{ \"_id\" : " + JsonText(sourceShard) + " }";
        // The host becomes the whole entry, for example "rsA/h1:27018,h2:27018".
        const std::string update = "{ \"$set\" : { \"host\" : " + JsonText(entries[i]) + " } }";
        std::string reply;
        if (GetConnection()->UpdateOne("config", "shards", filter, update, reply)) {
            ZULOG_ERROR("Error: [%s]", GetConnection()->GetLastErrorMsg());
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed,
                                           "failed to update config.shards metadata for shard [%s] to [%s] ",
                                           sourceShard.c_str(), update.c_str());
        }
        const nlohmann::json parsed = nlohmann::json::parse(reply, nullptr, false);
        // Both counts must be 1. A missing document, or a host that already equals the new value
        // (modifiedCount 0), fails the whole call. `updated` ends true once any shard is
        // rewritten; metadata with only the config entry succeeds with it false.
        if (!parsed.is_object() || GetIntValue(parsed, "matchedCount") != 1 ||
            GetIntValue(parsed, "modifiedCount") != 1)
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed,
                                           "Failed to update config.shards metadata for shard [%s] error [%s]",
                                           sourceShard.c_str(), reply.c_str());
        ZULOG_NORMAL("Updated the config.shards metadata for shard [%s] to [%s]", sourceShard.c_str(),
                     entries[i].c_str());
        updated = true;
    }
    return {};
}

// The first entry, the config-server set, is written into the shardIdentity document as
// configsvrConnectionString.
CZuError MongoDbUtil::UpdateShardSvrMetadata(const MongoDbConfFileContents_t& contents, bool& updated) {
    updated = false;
    const std::vector<std::string> entries = Split(contents.metadata, ";");
    // Empty metadata or a malformed first entry returns success with `updated` false and changes
    // nothing; the caller only logs it.
    if (contents.metadata.empty() || entries.empty() || Split(entries[0], "/").size() != 2) return {};
    if (GetConnection()->Connect(kLocalHost, int(contents.port), GetDbUser(), m_dbPassword))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed,
                                       "Failed to connect to mongodb host: [127.0.0.1] port: [%d]", int(contents.port));
    const std::string update = "{ \"$set\" : { \"configsvrConnectionString\" : " + JsonText(entries[0]) + " } }";
    std::string reply;
    // Only the failure of the call itself is checked here; the reply is not inspected.
    if (GetConnection()->UpdateOne("admin", "system.version", "{ \"_id\" : \"shardIdentity\" }", update, reply)) {
        ZULOG_ERROR("Error: [%s]", GetConnection()->GetLastErrorMsg());
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed,
                                       "failed to update shard metadata in shard's identity document to [%s] ",
                                       entries[0].c_str());
    }
    ZULOG_NORMAL("Updated the configsvrConnectionString in shard's identity document to [%s]", entries[0].c_str());
    updated = true;
    return {};
}

// No connection is opened here. The caller must already be connected, as PrepareServerForRecovery
// is just before it calls this.
CZuError MongoDbUtil::RemoveOptimeShardingDocument() {
    if (GetConnection()->DeleteOne("admin", "system.version", "{ \"_id\" : \"minOpTimeRecovery\" }")) {
        ZULOG_ERROR("Error: [%s]", GetConnection()->GetLastErrorMsg());
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed,
                                       "Unable to remove the minOpTimeRecovery  document on sharded server");
    }
    ZULOG_NORMAL("Removed minOpTimeRecovery document on the shard server");
    return {};
}

// The steps run in order: generate the configuration, which may set the role flags in `contents`;
// hide the replication and sharding options; start standalone; drop local; rewrite the metadata;
// shut down; wait for the lock; restore the options; and start again. The path of the
// configuration is returned through `confPath`.
CZuError MongoDbUtil::PrepareServerForRecovery(MongoDbConfFileContents_t& contents, std::string& confPath) {
    std::fstream stream;
    if (CZuError err = GenerateMongodConfFile(confPath, contents, stream)) return err.Push(FXLOC);
    if (CZuError err = EditMongodConfFile(confPath, true)) return err.Push(FXLOC);
    std::string setName = contents.repSetName;
    if (CZuError err = StartMongoServer(setName, confPath, contents.port, kLocalHost, 0, false)) return err.Push(FXLOC);
    ZULOG_NORMAL("Started the mongod with conf file [%s] isConfigSvr [%d] isShardSvr [%d]", confPath.c_str(),
                 int(contents.isConfigSvr), int(contents.isShardSvr));

    const int port = int(contents.port);
    if (GetConnection()->Connect(kLocalHost, port, GetDbUser(), m_dbPassword))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed,
                                       "Failed to connect to mongodb on [127.0.0.1] port: [%d]", port);
    std::string reply;
    // Run while standalone. The local database holds the replica set configuration and the oplog,
    // so dropping it lets the restarted member be initiated fresh.
    if (GetConnection()->RunCommand("local", "{ \"dropDatabase\": 1}", false, reply)) {
        ZULOG_ERROR("Error: [%s]", GetConnection()->GetLastErrorMsg());
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed,
                                       "Failed to run dropDatabase('local') command on 127.0.0.1, port: [%d]", port);
    }
    // The command can go through and still answer with an "ok" other than 1.
    if (!ReplyOk(reply))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed, "dropDatabase returned failure, result:[%s]",
                                       reply.c_str());
    ZULOG_NORMAL("Dropped local database at mongod [127.0.0.1:%d]", port);

    bool updated = false;
    // A config server rewrites its shard hosts. A shard server first drops minOpTimeRecovery on
    // the connection opened above, and then points its identity at the new config servers. A
    // member with neither role skips both.
    if (contents.isConfigSvr) {
        if (CZuError err = UpdateConfigSvrMetadata(contents, updated)) return err.Push(FXLOC);
        if (!updated)
            ZULOG_ERROR("Unable to update shards metadata in config.shards collection. Proceeding "
                        "to initiate the repset...");
    } else if (contents.isShardSvr) {
        if (CZuError err = RemoveOptimeShardingDocument()) return err.Push(FXLOC);
        if (CZuError err = UpdateShardSvrMetadata(contents, updated)) return err.Push(FXLOC);
        if (!updated)
            ZULOG_NORMAL("Unable to update configSvrConnectStr in shard's identity document. "
                         "Proceeding to initiate the repset...");
    }

    // -1 is the only result treated as failure.
    if (ShutdownMongodServer(kLocalHost, contents.port, false) == -1) {
        ZULOG_ERROR("Error: [%s]", GetConnection()->GetLastErrorMsg());
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed,
                                       "Shutdown command failed on 127.0.0.1, port: [%d]", port);
    }
    // A stopping server closes its port before it has released its data
    // directory; a start in between fails on the directory's lock.
    const std::string lockFile = FXPath::Join(contents.dbPath, "mongod.lock");
    // A false result means the lock was still held by another process when the wait gave up.
    if (!WaitForServerState([&] { return !FXFile::IsLockedByAnother(lockFile); }))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed,
                                       "The mongod on 127.0.0.1, port: [%d] did not release [%s] after shutdown", port,
                                       lockFile.c_str());
    // The options are restored before the restart, so the second start runs with the set name and
    // role and waits for the initiate.
    if (CZuError err = EditMongodConfFile(confPath, false)) return err.Push(FXLOC);
    if (CZuError err = StartMongoServer(setName, confPath, contents.port, kLocalHost, 0, false)) return err.Push(FXLOC);
    ZULOG_NORMAL("Started the mongod with conf file [%s]", confPath.c_str());
    return {};
}

CZuError MongoDbUtil::InitializeRepSet(MongoDbConfFileContents_t& contents) {
    std::string confPath;
    // `contents` is passed non-const because generating the configuration may set the role flags,
    // and the one-member document reads isConfigSvr.
    if (CZuError err = PrepareServerForRecovery(contents, confPath)) return err.Push(FXLOC);
    std::string text;
    if (!FXFile::ReadAll(confPath, text)) ZULOG(2, "Conf file [%s] contents [%s]", confPath.c_str(), text.c_str());

    std::string config;
    if (GetRepsetConfigurationDocFromConfigFileContents(contents, config) == -1)
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed, "Failed to get Repset config document");
    ZULOG_NORMAL("Replica set config document for repset [%s] is [%s]", contents.repSetName.c_str(), config.c_str());
    const int port = int(contents.port);
    if (GetConnection()->Connect(kLocalHost, port, GetDbUser(), m_dbPassword))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed,
                                       "Failed to connect to mongodb on 127.0.0.1 port: [%d]", port);
    std::string reply;
    // The one-member document is wrapped as {"replSetInitiate": {...}}.
    if (GetConnection()->RunAdminCommand("{\"replSetInitiate\": " + config + "}", false, reply)) {
        ZULOG_ERROR("Error: [%s]", GetConnection()->GetLastErrorMsg());
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed, "replSetInitiate failed on 127.0.0.1, port: [%d]",
                                       port);
    }
    if (!ReplyOk(reply))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed,
                                       "failed to initiate the replication set at port [%d] conf file [%s] ", port,
                                       confPath.c_str());
    ZULOG_NORMAL("Initiated the replication set [%s] using conf file [%s]", contents.repSetName.c_str(),
                 confPath.c_str());
    // A granular recovery keeps the one member. A failure to add the others is only logged, and
    // the call still succeeds.
    if (!IsGranularRecovery()) {
        if (CZuError err = AddSecondariesToReplicaSet(contents))
            ZULOG_ERROR("Replica set [%s] stays with one member: %s", contents.repSetName.c_str(),
                        err.AsString().c_str());
    }
    return {};
}

CZuError MongoDbUtil::AddSecondariesToReplicaSet(const MongoDbConfFileContents_t& contents) {
    std::string config;
    if (GetRepsetConfigDocWithSecondaries(contents, config) == -1)
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed, "Failed to create repset config document");
    ZULOG_NORMAL("Replica set config document for repset [%s] is [%s]", contents.repSetName.c_str(), config.c_str());
    const int port = int(contents.port);
    if (GetConnection()->Connect(kLocalHost, port, GetDbUser(), m_dbPassword))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed,
                                       "Failed to connect to mongodb on 127.0.0.1 port: [%d]", port);
    std::string reply;
    // The whole member list, with this member as _id 0, is sent with force set to true.
    if (GetConnection()->RunAdminCommand("{\"replSetReconfig\": " + config + ", \"force\":true}", false, reply)) {
        ZULOG_ERROR("Error: [%s]", GetConnection()->GetLastErrorMsg());
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed,
                                       "replSetReconfig failed on 127.0.0.1, port: [%d] for replica set [%s]", port,
                                       contents.repSetName.c_str());
    }
    if (!ReplyOk(reply))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed,
                                       "failed to reconfig the replica set [%s] at port [%d]",
                                       contents.repSetName.c_str(), port);
    ZULOG_NORMAL("Completed reconfig on replica set [%s] at port [%d]", contents.repSetName.c_str(), port);
    return {};
}

} // namespace MongoDbKax
