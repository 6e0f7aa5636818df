/*
 * Builds the operator's report for a registered instance. Discover loads the instance and the
 * master client, initializes a MongoDbUtil from the instance's properties and runs discovery.
 * FormatTable renders the discovered processes as aligned text. OwnershipNotes runs the backup's
 * own secondary selection on the same MongoDbUtil to tell whether each replica set's chosen
 * secondary has a client. Because OwnershipNotes reads the topology state that Discover left in
 * that util, RunTopologyCommand uses one util for both.
 */
#include "topology/TopologyReport.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "access/MongoDbUtil.h"
#include "host/Entities.h"
#include "host/Password.h"

namespace MongoDbKax::TopologyReport {
namespace {

std::string Role(const App::MongoDBServer& s) {
    switch (s.serverType) {
    case App::MongoServerType::Router:
        return "router";
    case App::MongoServerType::ConfigMember:
        return "config";
    case App::MongoServerType::DataMember:
        return "data";
    default:
        return "?";
    }
}

// The state text reported by the server takes precedence over the enum; routers have no state.
std::string State(const App::MongoDBServer& s) {
    if (s.serverType == App::MongoServerType::Router) return "-";
    if (!s.stateName.empty()) return s.stateName;
    switch (s.memberState) {
    case App::MongoMemberState::Primary:
        return "PRIMARY";
    case App::MongoMemberState::Secondary:
        return "SECONDARY";
    case App::MongoMemberState::Arbiter:
        return "ARBITER";
    default:
        return "unknown";
    }
}

// What a process that did not answer could not report is unknown, not guessed.
std::string Journal(const App::MongoDBServer& s) {
    if (s.serverType == App::MongoServerType::Router) return "-";
    if (!s.reached) return "unknown";
    return s.journalEnabled ? "on" : "off";
}

// A version recorded for a process that was not reached is still shown as unknown.
std::string Version(const App::MongoDBServer& s) {
    if (!s.reached || s.version.empty()) return "unknown";
    return s.version;
}

std::string Member(const App::MongoDBServer& s) { return s.hostName + ":" + std::to_string(s.port); }

std::string OrDash(const std::string& text) { return text.empty() ? "-" : text; }

// "(none)" marks a process no client owns; OwnershipNotes lists these.
std::string Client(const App::MongoDBServer& s) {
    if (!s.clientEntity) return "(none)";
    return s.clientEntity->clientName + " (id " + std::to_string(s.clientEntity->clientId) + ")";
}

// Each column's width is its longest cell over all rows, header included. Cells are padded to the
// width plus two blanks, and the last column is not padded: with "Role" and "router" the width is
// 6, so "Role" gets 4 blanks after it.
std::string Render(const std::vector<std::vector<std::string>>& rows) {
    std::vector<size_t> width;
    for (const auto& row : rows)
        for (size_t i = 0; i < row.size(); ++i) {
            if (width.size() <= i) width.push_back(0);
            width[i] = std::max(width[i], row[i].size());
        }
    std::string out;
    auto line = [&](const std::vector<std::string>& cells) {
        std::string text;
        for (size_t i = 0; i < cells.size(); ++i)
            text += cells[i] + (i + 1 < cells.size() ? std::string(width[i] - cells[i].size() + 2, ' ') : "");
        out += text + "\n";
    };
    // rows.front() is the header, which FormatTable always passes first; the dashed rule goes
    // under it.
    line(rows.front());
    std::vector<std::string> rule;
    for (size_t w : width) rule.push_back(std::string(w, '-'));
    line(rule);
    for (size_t r = 1; r < rows.size(); ++r) line(rows[r]);
    return out;
}

} // namespace

std::string FormatTable(const App::MongoDBConfig& config) {
    std::vector<std::string> sets;
    // Replica set names are collected in first-seen order from non-router processes, so a sharded
    // cluster counts its shards and its config replica set.
    for (const App::MongoDBServer& s : config.serverList)
        if (s.serverType != App::MongoServerType::Router &&
            std::find(sets.begin(), sets.end(), s.replicaSetName) == sets.end())
            sets.push_back(s.replicaSetName);
    std::string out = config.clusterType == App::MongoClusterType::Sharded ? "Sharded cluster" : "Replica set";
    // For example, 3 replica sets and 10 processes give "Sharded cluster: 3 replica sets, 10
    // processes"; a single set drops the "s".
    out += ": " + std::to_string(sets.size()) + " replica set" + (sets.size() == 1 ? "" : "s") + ", " +
           std::to_string(config.serverList.size()) + " processes\n";
    std::vector<std::vector<std::string>> rows = {
        {"Replica set", "Role", "State", "Member", "Health", "Version", "Data path", "Bound to", "Journal", "Client"}};
    for (const App::MongoDBServer& s : config.serverList) {
        const bool router = s.serverType == App::MongoServerType::Router;
        rows.push_back({router ? "-" : s.replicaSetName, Role(s), State(s), Member(s),
                        router ? "-" : std::to_string(s.health), Version(s), OrDash(s.dbPath), OrDash(s.bindIp),
                        Journal(s), Client(s)});
    }
    return out + Render(rows);
}

namespace {

int Discover(MongoDbUtil& util, uint64_t instanceId, const std::string& masterClient, App::MongoDBConfig& config,
             std::string& errorText) {
    MongoDBInstance instance;
    TWClient master;
    // The master client is looked up only when the instance was found, and InitFromInstanceProp
    // runs only when both lookups succeeded.
    CZuError err = MongoDBInstance::ById(instanceId, instance);
    if (err.IsSuccess()) err = TWClient::ByName(masterClient, master);
    if (err || util.InitFromInstanceProp(instance) != 0) {
        errorText = err ? err.GetMessage() : "Failed to read the instance's properties";
        // The usual cause is the stored password: say what is wrong with it.
        if (!err && !instance.encryptedDbPassword.empty())
            if (CZuError why = TWPassword::Diagnose(instance.encryptedDbPassword)) {
                // The diagnosis frames are read from last to first, and their non-empty messages
                // are joined with ": ".
                errorText = "Cannot read the instance's database password: ";
                const auto& frames = why.GetFrames();
                for (auto it = frames.rbegin(); it != frames.rend(); ++it)
                    if (!it->message.empty()) errorText += it->message + (it + 1 == frames.rend() ? "" : ": ");
            }
        return -1;
    }
    util.GetTopology().masterClientId = master.id;
    // As the console browses: an address found through the master client is
    // used for this discovery only.
    const int rc = util.Discover(true);
    // Codes other than 0 are returned as they are, with errorText set; code 15 takes the refusal
    // text that TopologyCommand::Run recorded in the topology state.
    switch (rc) {
    case 0:
        config = *util.GetClusterConfig();
        return 0;
    case 127:
        errorText = "Incorrect binary path";
        break;
    case 13:
        errorText = "Failed to authenticate to mongodb server. Please check the provided DB username and "
                    "password";
        break;
    case 14:
        errorText = "Cannot find any mongod/mongos process that listens to the given port on the master "
                    "node";
        break;
    case 15:
        errorText = util.GetTopology().refusal;
        break;
    default:
        errorText = "Discovery failed with code " + std::to_string(rc) + "; the agent log tells why";
    }
    return rc;
}

} // namespace

int DiscoverInstance(uint64_t instanceId, const std::string& masterClient, App::MongoDBConfig& config,
                     std::string& errorText) {
    // A fresh MongoDbUtil is made for each call, so no topology state carries over between
    // instances.
    MongoDbUtil util;
    return Discover(util, instanceId, masterClient, config, errorText);
}

std::string OwnershipNotes(MongoDbUtil& util, const App::MongoDBConfig& config, bool& chosenUnowned) {
    chosenUnowned = false;
    std::string out;
    std::vector<std::string> unowned;
    // Routers count too: any process without a client entity is listed.
    for (const App::MongoDBServer& s : config.serverList)
        if (!s.clientEntity) unowned.push_back(Member(s));
    if (!unowned.empty()) {
        out += "No client owns:";
        for (const std::string& m : unowned) out += " " + m;
        out += "\n";
    }
    std::vector<std::string> sets;
    for (const App::MongoDBServer& s : config.serverList)
        if (s.serverType != App::MongoServerType::Router &&
            std::find(sets.begin(), sets.end(), s.replicaSetName) == sets.end())
            sets.push_back(s.replicaSetName);
    for (const std::string& set : sets) {
        // A draining shard is only noted; it still goes through the selection below.
        const auto& draining = util.GetTopology().drainingShards;
        if (std::find(draining.begin(), draining.end(), set) != draining.end())
            out += "Replica set [" + set + "]: a shard being removed (draining); still backed up\n";
        const App::MongoDBServer* primary = nullptr;
        // If several members report primary, the last one in the list is used.
        for (const App::MongoDBServer& s : config.serverList)
            if (s.replicaSetName == set && s.memberState == App::MongoMemberState::Primary) primary = &s;
        // The snapshot backup's own choice, with its default rules.
        const int chosen = primary ? util.GetSecondaryNodes(set, primary->hostName, int(primary->port), {}) : -1;
        if (chosen < 0) {
            out += "Replica set [" + set + "]: no secondary can be chosen for a backup\n";
            chosenUnowned = true;
            continue;
        }
        // The index is into the util's whole secondaries list, not into this replica set's part of
        // it.
        const MongoDbSecondaryInfo_t& candidate = util.GetTopology().secondaries[size_t(chosen)];
        const std::string member = candidate.mongoHost + ":" + std::to_string(candidate.port);
        bool owned = false;
        for (const App::MongoDBServer& s : config.serverList)
            if (s.replicaSetName == set && Member(s) == member && s.clientEntity) owned = true;
        if (owned) {
            out += "Replica set [" + set + "]: a backup would use " + member + "\n";
        } else {
            out += "Replica set [" + set + "]: the secondary a backup would use, " + member +
                   ", has no client; the backup would fail\n";
            chosenUnowned = true;
        }
    }
    return out;
}

int RunTopologyCommand(uint64_t instanceId, const std::string& masterClient) {
    MongoDbUtil util;
    App::MongoDBConfig config;
    std::string errorText;
    // A failed discovery prints nothing on standard output.
    if (Discover(util, instanceId, masterClient, config, errorText) != 0) {
        std::fprintf(stderr, "kaxrun: %s\n", errorText.c_str());
        return 1;
    }
    std::fputs(FormatTable(config).c_str(), stdout);
    bool chosenUnowned = false;
    std::fputs(OwnershipNotes(util, config, chosenUnowned).c_str(), stdout);
    // The table and the notes are printed even when the result is 1.
    return chosenUnowned ? 1 : 0;
}

} // namespace MongoDbKax::TopologyReport
