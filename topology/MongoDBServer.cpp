/*
 * Converts one MongoDB process description to and from a message tree. Serialize writes each
 * exchanged field as a named value, plus the client entity as a nested child when one is mapped.
 * Unserialize checks the tag and then defers to UnserializeFields. UnserializeFields fills a fresh
 * server and moves it into the object only after every number and the nested client have parsed.
 */
#include "topology/MongoDBServer.h"

#include "host/MessageFields.h"

namespace App {

void MongoDBServer::Serialize(CNMessageBase& tree) const {
    // Replacing the tree discards earlier contents; stateName and reached are deliberately not
    // written.
    tree = CNMessageBase(kTag);
    tree.Set("version", version);
    tree.Set("storageEngine", storageEngine);
    // No child is written for an unmapped server, and reading a tree without one leaves
    // clientEntity empty.
    if (clientEntity) {
        CNMessageBase child;
        clientEntity->Serialize(child);
        tree.AddChild(child);
    }
    tree.Set("hostName", hostName);
    tree.SetInt("port", port);
    tree.Set("dbPath", dbPath);
    tree.Set("logPath", logPath);
    tree.SetInt("journalEnabled", journalEnabled);
    tree.Set("commandLine", commandLine);
    tree.Set("configFile", configFile);
    tree.Set("configFileContents", configFileContents);
    tree.SetInt("serverType", serverType);
    tree.SetInt("memberState", memberState);
    tree.Set("replicaSetName", replicaSetName);
    tree.Set("binPath", binPath);
    tree.SetInt("health", health);
    tree.Set("bindIp", bindIp);
    tree.SetInt("dataAccessNode", dataAccessNode);
}

CZuError MongoDBServer::Unserialize(const CNMessageBase& tree) {
    if (tree.GetTag() != kTag)
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidData, "Expected a MongoDBServer message, got [%s]",
                                       tree.GetTag().c_str());
    return UnserializeFields(tree).Push(FXLOC);
}

CZuError MongoDBServer::UnserializeFields(const CNMessageBase& tree) {
    MongoDBServer s;
    CZuError err;
    // The numeric fields are read first, and the || chain stops at the first malformed one,
    // keeping its error in err.
    if ((err = MessageFields::ReadInt(tree, "port", s.port)) ||
        (err = MessageFields::ReadInt(tree, "journalEnabled", s.journalEnabled)) ||
        (err = MessageFields::ReadInt(tree, "serverType", s.serverType)) ||
        (err = MessageFields::ReadInt(tree, "memberState", s.memberState)) ||
        (err = MessageFields::ReadInt(tree, "health", s.health)) ||
        (err = MessageFields::ReadInt(tree, "dataAccessNode", s.dataAccessNode)))
        return err.Push(FXLOC);
    if (const CNMessageBase* c = tree.GetChild(ClientEntity::kTag)) {
        s.clientEntity.emplace();
        if ((err = s.clientEntity->Unserialize(*c))) return err.Push(FXLOC);
    }
    // String fields are taken as found, with no error path.
    s.version = tree.GetString("version");
    s.storageEngine = tree.GetString("storageEngine");
    s.hostName = tree.GetString("hostName");
    s.dbPath = tree.GetString("dbPath");
    s.logPath = tree.GetString("logPath");
    s.commandLine = tree.GetString("commandLine");
    s.configFile = tree.GetString("configFile");
    s.configFileContents = tree.GetString("configFileContents");
    s.replicaSetName = tree.GetString("replicaSetName");
    s.binPath = tree.GetString("binPath");
    s.bindIp = tree.GetString("bindIp");
    *this = std::move(s);
    return {};
}

} // namespace App
