// MongoDbUtil: discovery of a replica set or sharded cluster from its master node.
#include <cstdlib>
#include <iterator>

#include <nlohmann/json.hpp>

#include "access/MongoDbUtil.h"
#include "host/ClusterMessages.h"
#include "host/Entities.h"
#include "host/Files.h"
#include "host/LogWriter.h"
#include "host/StoredProcedure.h"
#include "topology/HostPort.h"
#include "topology/MongoDBConfig.h"
#include "topology/ServerProperties.h"
#include "topology/TopologyCommand.h"

namespace MongoDbKax {
namespace {

// Return codes that callers compare against. Authentication failure (13) stops a scan early. No
// process on the port (14) comes from ValidateMongoHostname. Unsupported server (15) is what
// Discover returns when a refusal text was recorded.
constexpr int kAuthenticationFailure = 13;
constexpr int kNoProcessOnPort = 14;
constexpr int kUnsupportedServer = 15;

// "v3.4.24" or "3.4.24" -> major and minor; false when it has no digits.
bool ParseMajorMinor(const std::string& version, int& major, int& minor) {
    // Digits are searched for, so a leading "v" is skipped. For "v3.4.24", at is 1 and atoi reads
    // 3; the first dot after that is at 2, so minor reads 4.
    size_t at = version.find_first_of("0123456789");
    if (at == std::string::npos) return false;
    major = std::atoi(version.c_str() + at);
    const size_t dot = version.find('.', at);
    // A version with no dot, such as "10", gives minor 0.
    minor = dot == std::string::npos ? 0 : std::atoi(version.c_str() + dot + 1);
    return true;
}

// A member's name split at ":" into host text and port; empty host and port 0
// when it is not of that form.
struct HostAndPort {
    std::string host;
    int port = 0;
    // Set from SplitHostPort's result; only members with valid set are kept or used for host and
    // port.
    bool valid = false;
};

HostAndPort ParseMember(const std::string& name) {
    HostAndPort hp;
    hp.valid = SplitHostPort(name, hp.host, hp.port);
    return hp;
}

// "name/host1:port1,host2:port2" -> the name and every member that has the
// form host:port, in the order given. False when the text does not split at
// "/" into two parts.
bool ParseReplicaSetHosts(const std::string& text, std::string& name, std::vector<HostAndPort>& members) {
    members.clear();
    const size_t slash = text.find('/');
    // A second "/" makes the text invalid as well, so "a/b/c" returns false with name untouched.
    if (slash == std::string::npos || text.find('/', slash + 1) != std::string::npos) return false;
    name = text.substr(0, slash);
    const std::string hosts = text.substr(slash + 1);
    size_t start = 0;
    // Using <= makes the piece after the last comma (or an empty host list) get one pass. An empty
    // piece then fails ParseMember and is dropped. Example: "rs0/a:1,b:2," gives name "rs0" with
    // members a:1 and b:2.
    while (start <= hosts.size()) {
        size_t end = hosts.find(',', start);
        if (end == std::string::npos) end = hosts.size();
        const HostAndPort member = ParseMember(hosts.substr(start, end - start));
        if (member.valid) members.push_back(member);
        start = end + 1;
    }
    return true;
}

// Tries the members in order and stops at the first success or the first authentication failure.
// Otherwise it returns the last member's code. With no members it returns -1 without any call.
int ScanReplicaSetThroughAnyMember(MongoDbUtil& util, const std::string& name, const std::vector<HostAndPort>& members,
                                   std::vector<App::MongoDBServer>& servers, bool configServer) {
    // Any member answers for the whole set, so a member that is down (the set
    // healthy, another member primary) must not stop the discovery exactly
    // when a backup is most wanted. A refused sign-in would be refused by
    // every member alike and ends the scan.
    int rc = -1;
    for (const HostAndPort& member : members) {
        rc = util.GetRepSetInfo(name, member.host, member.port, servers, configServer);
        if (rc == 0 || rc == kAuthenticationFailure) return rc;
        ZULOG_NORMAL("Replica set [%s] could not be read through [%s:%d]; trying its next member", name.c_str(),
                     member.host.c_str(), member.port);
    }
    return rc;
}

// The replica set's own name of a member state, for a reply without "stateStr".
std::string MemberStateName(int state) {
    // Indexed by the numeric state. For example, 7 gives "ARBITER". Index 4 has no state of its
    // own here.
    static const char* const kNames[] = {"STARTUP", "PRIMARY", "SECONDARY", "RECOVERING", "(unused)", "STARTUP2",
                                         "UNKNOWN", "ARBITER", "DOWN",      "ROLLBACK",   "REMOVED"};
    // Negative or too large states (11 and up) fall back to "UNKNOWN" rather than indexing out of
    // range.
    if (state >= 0 && state < static_cast<int>(std::size(kNames))) return kNames[state];
    return "UNKNOWN";
}

// Only states 1, 2 and 7 get their own category. Every other state, including an absent field read
// as 0, becomes Other.
int64_t MemberState(int state) {
    switch (state) {
    case 1:
        return App::MongoMemberState::Primary;
    case 2:
        return App::MongoMemberState::Secondary;
    case 7:
        return App::MongoMemberState::Arbiter;
    default:
        return App::MongoMemberState::Other;
    }
}

// A byte count as listDatabases reports it (integer or double) as a 64-bit integer.
int64_t Bytes(const JsonObject& value) {
    // Integers are taken as they are and doubles are truncated (e.g. 1024.9 gives 1024). Anything
    // that is not a number counts as 0.
    if (value.is_number_integer()) return value.get<int64_t>();
    if (value.is_number()) return static_cast<int64_t>(value.get<double>());
    return 0;
}

} // namespace

// A master client id of 0 means none was recorded, so the utility's own client id is used instead.
uint64_t MongoDbUtil::GetMasterClientId() const {
    return m_topology.masterClientId ? m_topology.masterClientId : m_clientId;
}

int MongoDbUtil::Discover(bool browse) {
    // Cleared first so a refusal left from an earlier run cannot relabel this run's failure as an
    // unsupported server.
    m_topology.refusal.clear();
    const int rc = DiscoverCluster(browse);
    // The refusal is logged and mapped to kUnsupportedServer only when the run also failed. A
    // refusal with rc 0 cannot happen from DiscoverCluster's own path.
    if (rc != 0 && !m_topology.refusal.empty()) {
        ZULOG_ERROR("%s", m_topology.refusal.c_str());
        return kUnsupportedServer;
    }
    return rc;
}

int MongoDbUtil::DiscoverCluster(bool browse) {
    ZULOG_NORMAL("Starting discover using hostname [%s] port [%d] user [%s]", m_mongoHost.c_str(), m_mongoPort,
                 m_dbUser.c_str());
    // Every finding is the run's own, also when the utility discovered before.
    m_topology.sharded = false;
    m_topology.replicaSetNames.clear();
    m_topology.boundIps.clear();
    m_topology.resolvedClients.clear();

    // Order matters: the version is read first for the 3.6 check. The hostname is then validated,
    // which may swap m_mongoHost for an IP. Only after that is the topology probed on that host.
    int rc = GetMongoDBServerVersion();
    if (rc != 0) {
        ZULOG_ERROR("Failed to get mongo db server version");
        return rc;
    }
    // The driver cannot talk to a server older than 3.6 at all; say so
    // before its refusal turns into a bare connection failure.
    int major = 0, minor = 0;
    // Example: "3.4.24" gives 3.4 and is refused, while "3.6.0" or "4.0" pass. A version without
    // digits skips the check entirely.
    if (ParseMajorMinor(m_serverVersion, major, minor) && (major < 3 || (major == 3 && minor < 6))) {
        m_topology.refusal = TopologyCommand::UnsupportedServerText(m_mongoHost, m_mongoPort, m_serverVersion);
        return -1;
    }
    rc = ValidateMongoHostname(browse);
    if (rc != 0) {
        ZULOG_ERROR("Failed to validate master node hostname [%s]", m_mongoHost.c_str());
        return rc;
    }

    std::vector<App::MongoDBServer> servers;
    rc = CheckIfShardedEnv();
    if (rc == kAuthenticationFailure) {
        ZULOG_ERROR("Authentication Error during discovery, exiting");
        return rc;
    }
    // A router answers the router test with isdbgrid; anything else is a mongod.
    if (rc != 0 || !m_topology.sharded) {
        if (CheckIfReplicationIsEnabled() != 0) return -1;
        m_clusterConfig->clusterType = App::MongoClusterType::ReplicaSet;
        // The entry node's own set is read through the entry node only, not through its other
        // members.
        rc = GetRepSetInfo(m_topology.replicaSetName, m_mongoHost, m_mongoPort, servers, false);
        if (rc != 0) {
            ZULOG_ERROR("Failed to get replication info [%s] in non-sharded enviroment",
                        m_topology.replicaSetName.c_str());
            return rc;
        }
        // A non-sharded cluster has exactly one replica set. The sharded path sets this count in
        // GetShardsInfo.
        m_topology.replicaSetCount = 1;
    } else {
        m_clusterConfig->clusterType = App::MongoClusterType::Sharded;
        // The router is recorded first, then the config server set, then each shard. Any failure
        // aborts discovery, leaving clusterType set but serverList unchanged.
        if ((rc = GetMongosServiceInfo(servers)) != 0) {
            ZULOG_ERROR("Failed to get mongos routing service info");
            return rc;
        }
        if (GetConfigRepSetInfo(servers) != 0) {
            ZULOG_ERROR("Failed to get config server replication set info");
            return -1;
        }
        if (GetShardsInfo(servers) != 0) {
            ZULOG_ERROR("Failed to get shards replication set info");
            return -1;
        }
    }

    // Runs after every scan, since those scans are what fill m_topology.boundIps through
    // setServerProp.
    if (GetClientsForMongoIPs() != 0) {
        ZULOG_ERROR("Failed to get Tarnwell Client for mongod bound IPs from db");
        return -1;
    }
    UpdateMongoServerList(servers);
    // The cluster configuration's server list is replaced only on full success.
    m_clusterConfig->serverList = std::move(servers);
    ZULOG(3, "Discovered cluster configuration [%s]", m_clusterConfig->SerializeToXml().c_str());
    return 0;
}

int MongoDbUtil::ValidateMongoHostname(bool browse) {
    // The configured host is kept if it answers. Otherwise the master client's recorded addresses
    // are tried in turn on the same port.
    if (CheckMongoConnectivity(m_mongoHost, m_mongoPort, true) == 0) {
        ZULOG_NORMAL("mongo hostname [%s] is validated", m_mongoHost.c_str());
        return 0;
    }
    const uint64_t clientId = GetMasterClientId();
    // Returns 1 (not kNoProcessOnPort) when there is no client whose addresses could be tried.
    if (clientId == 0) {
        ZULOG_ERROR("Master Node client id is not set, returning error");
        return 1;
    }
    TWClient client;
    // A failed read is only logged; the loop then runs over whatever addresses the client object
    // holds.
    if (CZuError err = TWClient::ById(clientId, client))
        ZULOG_ERROR("Failed to read the addresses of client [%lu]: %s", clientId, err.AsString().c_str());
    for (const std::string& ip : client.ipAddresses) {
        if (CheckMongoConnectivity(ip, m_mongoPort, true) != 0) continue;
        ZULOG_NORMAL("Successfully connected to mongod/mongos server using IP [%s]", ip.c_str());
        m_mongoHost = ip;
        // In browse mode the working address changes for this run only. Otherwise it is also saved
        // as the instance's host name.
        if (browse) return 0;
        MongoDBInstance instance;
        CZuError err = MongoDBInstance::ById(m_instanceId, instance);
        if (err.IsSuccess()) {
            instance.hostName = ip;
            err = MongoDBInstance::Save(instance);
        }
        // m_mongoHost has already been switched to ip even when saving fails and 1 is returned.
        if (err) {
            ZULOG_ERROR("Failed to update new hostname [%s] to DB", ip.c_str());
            ZULOG_ERROR("%s", err.AsString().c_str());
            return 1;
        }
        ZULOG_NORMAL("Succesfully updated new hostname [%s] to DB", ip.c_str());
        return 0;
    }
    ZULOG_ERROR("Cannot find any mongod/mongos process that listens to the given port on the master node");
    return kNoProcessOnPort;
}

int MongoDbUtil::CheckIfShardedEnv() {
    JsonObject reply;
    if (TopologyCommand::Run(*this, m_mongoHost, m_mongoPort, R"({"isdbgrid" : 1})", reply) != 0) {
        if (isAuthenticationError("")) {
            ZULOG_ERROR("Authentication error during discovery");
            return kAuthenticationFailure;
        }
        return -1;
    }
    // Only a reply with ok 1 and isdbgrid 1 marks the cluster sharded. A mongod's reply still
    // returns 0 with sharded left false.
    if (GetDoubleValue(reply, "ok") == 1.0 && GetIntValue(reply, "isdbgrid") == 1) {
        ZULOG_NORMAL("Detected sharded cluster");
        m_topology.sharded = true;
    }
    return 0;
}

int MongoDbUtil::CheckIfReplicationIsEnabled() {
    JsonObject reply;
    if (TopologyCommand::Run(*this, m_mongoHost, m_mongoPort, R"({"isMaster" : 1})", reply) != 0) return -1;
    const std::string setName = GetStringValue(reply, "setName");
    // A mongod without setName is a standalone server and is refused.
    if (setName.empty()) {
        ZULOG_ERROR("Replication has not been eanabled. Single server is not supported. \n");
        return -1;
    }
    m_topology.replicaSetName = setName;
    return 0;
}

int MongoDbUtil::GetRepSetInfo(const std::string& name, const std::string& host, int port,
                               std::vector<App::MongoDBServer>& servers, bool configServer) {
    JsonObject reply;
    std::string text;
    // The raw reply text is kept so that an empty answer can be told apart from a parsed but empty
    // object.
    if (TopologyCommand::Run(*this, host, port, R"({ "replSetGetStatus": 1})", reply, &text) != 0) {
        if (isAuthenticationError("")) {
            ZULOG_ERROR("Authentication error during discovery");
            return kAuthenticationFailure;
        }
        return -1;
    }
    if (text.empty() || reply.empty()) {
        ZULOG_ERROR("Replication set info is empty");
        return -1;
    }
    // Records take the set name the member reports, not the name argument, which only appears in
    // the log.
    const std::string setName = GetStringValue(reply, "set");
    bool anyMember = false;
    for (const JsonObject& member : GetArrayValue(reply, "members")) {
        if (member.is_null()) continue;
        anyMember = true;
        App::MongoDBServer server;
        server.version = m_serverVersion;
        server.serverType = configServer ? App::MongoServerType::ConfigMember : App::MongoServerType::DataMember;
        server.replicaSetName = setName;
        // A member whose name has no host:port form is still recorded, but without host, port,
        // client or server properties.
        const HostAndPort hp = ParseMember(GetStringValue(member, "name"));
        if (hp.valid) {
            server.hostName = hp.host;
            server.port = hp.port;
            App::ClientEntity entity;
            if (GetTwClientEntityForHost(hp.host, entity, false)) server.clientEntity = entity;
            // A member that cannot be asked (down, unreachable) is still listed.
            setServerProp(server, hp.host, hp.port, true);
        }
        // health is reported as a double and truncated, so 1.0 gives 1 and 0.0 gives 0.
        server.health = static_cast<int64_t>(GetDoubleValue(member, "health"));
        server.memberState = MemberState(GetIntValue(member, "state"));
        server.stateName = GetStringValue(member, "stateStr");
        if (server.stateName.empty()) server.stateName = MemberStateName(GetIntValue(member, "state"));
        servers.push_back(std::move(server));
    }
    // Null entries do not count, so a members array with only nulls fails like an empty one.
    if (!anyMember) {
        ZULOG_ERROR("Failed to get members info in replication set [%s] [%s:%d]", name.c_str(), host.c_str(), port);
        return -1;
    }
    // Appended once per successful call. Since the scan stops at the first success, each set is
    // added once per discovery.
    m_topology.replicaSetNames.push_back(setName);
    return 0;
}

int MongoDbUtil::GetConfigRepSetInfo(std::vector<App::MongoDBServer>& servers) {
    JsonObject reply;
    if (TopologyCommand::Run(*this, m_mongoHost, m_mongoPort, R"({ "getShardMap" : 1 })", reply) != 0) return -1;
    // The config entry has the form "name/host:port,...". For example, "cfgRS/c1:27019,c2:27019"
    // gives set cfgRS with two members.
    const std::string config = GetStringValue(GetObjectValue(reply, "map"), "config");
    std::string name;
    std::vector<HostAndPort> members;
    if (!ParseReplicaSetHosts(config, name, members) || members.empty()) {
        ZULOG_ERROR("Failed to parse config section in shard map");
        return -1;
    }
    // Stored before the scan so that listDB can map a "config" shard key to this set even if the
    // scan fails.
    m_topology.configServerReplicaSetName = name;
    if (ScanReplicaSetThroughAnyMember(*this, name, members, servers, true) != 0) {
        ZULOG_ERROR("Failed to get config replication set info [%s]", config.c_str());
        return -1;
    }
    return 0;
}

int MongoDbUtil::GetShardsInfo(std::vector<App::MongoDBServer>& servers) {
    JsonObject reply;
    std::string text;
    if (TopologyCommand::Run(*this, m_mongoHost, m_mongoPort, R"({ "listShards": 1})", reply, &text) != 0) return -1;
    if (reply.empty()) {
        ZULOG_ERROR("Failed to parse shard info output");
        ZULOG_ERROR("Invalid JSON:[%s]", text.c_str());
        return -1;
    }
    const JsonObject shards = GetArrayValue(reply, "shards");
    // Counts every shard plus the config server set, e.g. 3 shards give 4. It is set before the
    // empty check, so no shards leaves 1.
    m_topology.replicaSetCount = shards.size() + 1;
    ZULOG_NORMAL("Number of replica sets: [%lu]", m_topology.replicaSetCount);
    if (shards.empty()) {
        ZULOG_ERROR("Failed to find shards element");
        ZULOG_ERROR("JSON:[%s]", text.c_str());
        return -1;
    }
    // Rebuilt on each call, so only shards draining in this listing are kept.
    m_topology.drainingShards.clear();
    for (const JsonObject& shard : shards) {
        const std::string shardName = GetStringValue(shard, "_id");
        const std::string hosts = GetStringValue(shard, "host");
        if (hosts.empty()) {
            ZULOG_ERROR("Failed to parse shard status");
            ZULOG_ERROR("Shard JSON:[%s]", shard.dump().c_str());
            return -1;
        }
        // A shard being removed keeps its data until it has drained: it is
        // backed up still, or a restore would miss what it holds.
        if (GetBoolean(shard, "draining")) {
            ZULOG_NORMAL("Shard [%s] is being removed (draining); it still holds data and is backed up",
                         shardName.c_str());
            m_topology.drainingShards.push_back(shardName);
        }
        std::string setName;
        std::vector<HostAndPort> members;
        // A shard that is not a replica set has no "name/" part and is not scanned.
        if (!ParseReplicaSetHosts(hosts, setName, members) || members.empty()) continue;
        // The shard's _id is passed only for logging. Any shard that cannot be read through any
        // member fails the whole discovery.
        if (ScanReplicaSetThroughAnyMember(*this, shardName, members, servers, false) != 0) {
            ZULOG_ERROR("Failed to fetch replication set info for [%s]", shardName.c_str());
            return -1;
        }
    }
    return 0;
}

int MongoDbUtil::GetMongosServiceInfo(std::vector<App::MongoDBServer>& servers) {
    App::MongoDBServer server;
    server.version = m_serverVersion;
    server.serverType = App::MongoServerType::Router;
    server.hostName = m_mongoHost;
    server.port = m_mongoPort;
    App::ClientEntity entity;
    if (GetTwClientEntityForHost(m_mongoHost, entity, false)) server.clientEntity = entity;
    // Called with member false, so the router is never asked for serverStatus. Unlike data
    // members, a failure here aborts discovery.
    const int rc = setServerProp(server, m_mongoHost, m_mongoPort, false);
    if (rc != 0) {
        ZULOG_ERROR("Failed to set server props during discovery");
        return rc;
    }
    servers.push_back(std::move(server));
    return 0;
}

int MongoDbUtil::setServerProp(App::MongoDBServer& server, const std::string& host, int port, bool member) {
    JsonObject reply;
    // A buildInfo failure returns before anything is recorded. A usable version in the reply
    // overrides the version copied from the entry node.
    if (TopologyCommand::Run(*this, host, port, R"({"buildInfo" : 1})", reply) != 0) return -1;
    if (GetDoubleValue(reply, "ok") == 1.0 && !GetStringValue(reply, "version").empty())
        server.version = GetStringValue(reply, "version");

    JsonObject opts;
    std::string optsText;
    if (TopologyCommand::Run(*this, host, port, R"({"getCmdLineOpts" : 1})", opts, &optsText) != 0) {
        if (isAuthenticationError("")) {
            ZULOG_ERROR("Authentication error during discovery");
            return kAuthenticationFailure;
        }
        return -1;
    }
    const bool optsOk = GetDoubleValue(opts, "ok") == 1.0;
    // Marked as reached once both commands answered, even when getCmdLineOpts reported ok other
    // than 1.
    server.reached = true;
    if (!optsOk) ZULOG_ERROR("getCmdLineOpts failed, result:[%s]", optsText.c_str());
    const JsonObject parsed = GetObjectValue(opts, "parsed");
    const JsonObject storage = GetObjectValue(parsed, "storage");

    const JsonObject journal = GetObjectValue(storage, "journal");
    // A journal section without "enabled" counts as enabled (1).
    server.journalEnabled = journal.contains("enabled") ? GetBoolean(journal, "enabled") : 1;
    ZULOG(2, "journal enabled: [%d]", static_cast<int>(server.journalEnabled));
    const std::string logPath = GetStringValue(GetObjectValue(parsed, "systemLog"), "path");
    if (!logPath.empty()) server.logPath = logPath;

    server.configFile = GetStringValue(parsed, "config");
    server.configFileContents.clear();
    // The config file is read through FXFile only for the node this discovery connected to. Other
    // members keep only the path. Key passwords are masked before the contents are stored.
    if (!server.configFile.empty() && host == m_mongoHost) {
        std::string contents;
        if (FXFile::ReadAll(server.configFile, contents).IsSuccess() && !contents.empty())
            server.configFileContents = ServerProperties::MaskKeyPasswords(contents);
    }

    if (optsOk) {
        std::string commandLine;
        // argv strings are joined with single spaces and non-strings are skipped. For example,
        // ["mongod","--config","/etc/mongod.conf"] gives "mongod --config /etc/mongod.conf".
        for (const JsonObject& arg : GetArrayValue(opts, "argv"))
            if (arg.is_string()) commandLine += (commandLine.empty() ? "" : " ") + arg.get<std::string>();
        if (!commandLine.empty()) server.commandLine = commandLine;
    }

    const JsonObject net = GetObjectValue(parsed, "net");
    const std::string bindIp = GetStringValue(net, "bindIp");
    // A member that listens on every interface ("0.0.0.0", "::,0.0.0.0", "*"
    // or bindIpAll) names no address of its own machine: it is tied to its
    // client through the address the replica set reports for it. A wildcard
    // never goes into the client lookup, which no client could answer.
    bool throughHost = false;
    if (!bindIp.empty()) {
        ZULOG(2, "Read BindIps for host [%s], port [%d] as [%s]", host.c_str(), port, bindIp.c_str());
        server.bindIp = ServerProperties::TrimBindIp(bindIp);
        const std::vector<std::string> concrete = ServerProperties::ConcreteBindAddresses(server.bindIp);
        for (const std::string& ip : concrete)
            if (ServerProperties::AddBoundIp(m_topology.boundIps, ip)) ZULOG(2, "Pushing [%s] to ip list", ip.c_str());
        // If the bind list held only wildcards, no concrete address was added, so the host text is
        // used instead.
        throughHost = concrete.empty();
    } else if (GetBoolean(net, "bindIpAll")) {
        throughHost = true;
    } else {
        ZULOG(2, "Could not get bindIp info from command line options");
    }
    if (throughHost) {
        ZULOG(2, "Host [%s], port [%d] listens on every interface; its host text names its machine", host.c_str(),
              port);
        // The log line appears only when AddBoundIp returns true for this host.
        if (ServerProperties::AddBoundIp(m_topology.boundIps, host)) ZULOG(2, "Pushing [%s] to ip list", host.c_str());
    }

    // Routers stop here. Members go on to serverStatus for the storage engine and dbPath.
    if (!member) return 0;
    JsonObject status;
    if (TopologyCommand::Run(*this, host, port, R"({"serverStatus":1})", status) != 0) return -1;
    // A serverStatus reply with ok other than 1 is not an error, but it leaves both the engine and
    // dbPath unset, even though dbPath comes from getCmdLineOpts.
    if (GetDoubleValue(status, "ok") != 1.0) return 0;
    const std::string engine = GetStringValue(GetObjectValue(status, "storageEngine"), "name");
    if (!engine.empty()) {
        server.storageEngine = engine;
        ZULOG(2, "storage engine name: [%s]", engine.c_str());
    }
    const std::string dbPath = GetStringValue(storage, "dbPath");
    if (!dbPath.empty()) {
        server.dbPath = ServerProperties::NormalizeDbPath(dbPath);
        ZULOG(2, "dbPath: [%s]", server.dbPath.c_str());
    }
    return 0;
}

int MongoDbUtil::listDB() {
    JsonObject reply;
    if (TopologyCommand::Run(*this, m_mongoHost, m_mongoPort, R"({ "listDatabases" : 1 })", reply) != 0) return -1;
    // Sharded listings report per-shard sizes for each database. These are summed per replica set,
    // with the "config" key mapped to the config server set's name.
    if (m_topology.sharded) {
        if (m_topology.configServerReplicaSetName.empty()) {
            ZULOG_ERROR("Found empty Config Server repset name. Returning error.");
            return -1;
        }
        for (const JsonObject& db : GetArrayValue(reply, "databases")) {
            const JsonObject shards = GetObjectValue(db, "shards");
            for (auto it = shards.begin(); it != shards.end(); ++it) {
                const std::string rs = it.key() == "config" ? m_topology.configServerReplicaSetName : it.key();
                // Adds to whatever shardSizes already holds. Example: database a {rs0: 100, rs1:
                // 50} and database b {rs0: 20} give rs0 120 and rs1 50.
                m_topology.shardSizes[rs] += Bytes(it.value());
            }
        }
    } else {
        // A replica set reports one totalSize, stored under the set found by
        // CheckIfReplicationIsEnabled.
        m_topology.shardSizes[m_topology.replicaSetName] = static_cast<int64_t>(GetDoubleValue(reply, "totalSize"));
    }
    // An empty result is only logged; listDB still returns 0.
    if (m_topology.shardSizes.empty())
        ZULOG_NORMAL("Failed to fetch databases size information. Shard size will be sent as zero to "
                     "indexing");
    return 0;
}

CZuError MongoDbUtil::GetMongoClusterConfigFromDB(uint64_t instanceId, App::MongoDBConfig& config) {
    ZULOG_NORMAL("Fetching instance details for instanceId [%lu] ", instanceId);
    App::DistributedClusterInstanceRequest request;
    request.operation = App::ClusterInstanceOp::Get;
    request.instanceId = instanceId;
    std::string responseXml;
    // The request and response travel as XML through the stored procedure runner. A nonzero runner
    // code returns at once with the response text in the error.
    const int rc = App_ExecuteSP::executeStoredProcedure(App::kSpDistributedClusterInstanceInfo,
                                                         request.SerializeToXml(), responseXml);
    if (rc != 0) {
        ZULOG_ERROR("Stored procedure execution failed with an error. retCode [%d] [%s]", rc, responseXml.c_str());
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed,
                                       "Stored procedure to get instance properties failed with an error [%d] [%s]", rc,
                                       responseXml.c_str());
    }
    ZULOG(3, "Received cluster config xml for instance id [%lu] [%s]", instanceId, responseXml.c_str());
    App::DistributedClusterInstanceResponse response;
    CZuError err = response.UnserializeFromXml(responseXml);
    // Checks run in order: XML parse, then the procedure's own errorCode, then presence of a saved
    // configuration. Only the first failure is kept, and config is filled only when all pass.
    if (err.IsSuccess() && response.errorCode != 0)
        err = FXErrorUtil::ErrorWin32(
            FXLOC, ZuCode::FunctionFailed,
            "Stored procedure execution failed with an error. retCode [%lld] response string [%s]",
            static_cast<long long>(response.errorCode), response.errorString.c_str());
    if (err.IsSuccess() && !response.mongoDBConfig)
        err = FXErrorUtil::ErrorWin32(FXLOC, ZuCode::NotFound, "No cluster configuration is saved for instance [%lu]",
                                      instanceId);
    if (err.IsSuccess()) err = config.Unserialize(*response.mongoDBConfig);
    if (err) {
        ZULOG_ERROR("Failed to unserialize cluster config xml. retCode [%u]", err.GetErrorCode());
        return err.Push(FXLOC);
    }
    return {};
}

} // namespace MongoDbKax
