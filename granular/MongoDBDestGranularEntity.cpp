/*
 * Turns a granular restore item into a message tree and back again.
 */
#include "granular/MongoDBDestGranularEntity.h"

#include "host/MessageFields.h"

namespace App {

void MongoDBDestGranularEntity::Serialize(CNMessageBase& tree) const {
    // Replacing the tree with a new message under kTag drops any fields it held before.
    tree = CNMessageBase(kTag);
    tree.Set("srcDbItem", srcDbItem);
    tree.Set("destDbName", destDbName);
    tree.Set("srcCollectionItem", srcCollectionItem);
    tree.Set("destCollectionName", destCollectionName);
    tree.SetInt("isDatabase", isDatabase);
    tree.Set("stagingHost", stagingHost);
    tree.SetInt("stagingPort", stagingPort);
    tree.Set("destHost", destHost);
    tree.SetInt("destPort", destPort);
    tree.Set("destRepSetName", destRepSetName);
}

CZuError MongoDBDestGranularEntity::Unserialize(const CNMessageBase& tree) {
    // Fields are read into a temporary object, which is copied to *this only once all three
    // numbers have parsed, so a failed read leaves this item as it was.
    MongoDBDestGranularEntity e;
    CZuError err;
    // The numeric fields are read first; the first one that fails stops the read and its error is
    // returned.
    if ((err = MessageFields::ReadInt(tree, "isDatabase", e.isDatabase)) ||
        (err = MessageFields::ReadInt(tree, "stagingPort", e.stagingPort)) ||
        (err = MessageFields::ReadInt(tree, "destPort", e.destPort)))
        return err.Push(FXLOC);
    e.srcDbItem = tree.GetString("srcDbItem");
    e.destDbName = tree.GetString("destDbName");
    e.srcCollectionItem = tree.GetString("srcCollectionItem");
    e.destCollectionName = tree.GetString("destCollectionName");
    e.stagingHost = tree.GetString("stagingHost");
    e.destHost = tree.GetString("destHost");
    e.destRepSetName = tree.GetString("destRepSetName");
    *this = e;
    return CZuError();
}

} // namespace App
