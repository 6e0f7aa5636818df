/*
 * Converts one destination entry to and from a message tree. Serialize writes every field as a
 * named value, with the optional target client as a child tree. Unserialize reads them back into a
 * fresh object and copies it over *this only when both numbers and the client parse.
 */
#include "restore/MongoDBDestShard.h"

#include "host/MessageFields.h"

namespace App {

void MongoDBDestShard::Serialize(CNMessageBase& tree) const {
    // Assigning a fresh tree first drops whatever the caller's tree held, so only this entry's
    // fields go out.
    tree = CNMessageBase(kTag);
    tree.Set("shardName", shardName);
    if (targetClient) {
        CNMessageBase child;
        targetClient->Serialize(child);
        tree.AddChild(child);
    }
    tree.Set("destMongoHost", destMongoHost);
    tree.SetInt("destPort", destPort);
    tree.Set("destDataDir", destDataDir);
    tree.Set("bkpHostName", bkpHostName);
    tree.Set("bkpDataDir", bkpDataDir);
    tree.SetInt("aFileId", aFileId);
    // Written only for a renamed replica set; without it DestReplicaSetName gives the source name.
    if (!destShardName.empty()) tree.Set("destShardName", destShardName);
}

CZuError MongoDBDestShard::Unserialize(const CNMessageBase& tree) {
    // Parsed into a temporary, so a malformed number or client leaves *this as it was.
    MongoDBDestShard s;
    CZuError err;
    if ((err = MessageFields::ReadInt(tree, "destPort", s.destPort)) ||
        (err = MessageFields::ReadInt(tree, "aFileId", s.aFileId)))
        return err.Push(FXLOC);
    if (const CNMessageBase* c = tree.GetChild(ClientEntity::kTag)) {
        s.targetClient.emplace();
        // The client is emplaced before it is parsed; on error the temporary is discarded, so the
        // half-read client never reaches *this.
        if ((err = s.targetClient->Unserialize(*c))) return err.Push(FXLOC);
    }
    s.shardName = tree.GetString("shardName");
    s.destMongoHost = tree.GetString("destMongoHost");
    s.destDataDir = tree.GetString("destDataDir");
    s.bkpHostName = tree.GetString("bkpHostName");
    s.bkpDataDir = tree.GetString("bkpDataDir");
    s.destShardName = tree.GetString("destShardName");
    *this = std::move(s);
    return {};
}

} // namespace App
