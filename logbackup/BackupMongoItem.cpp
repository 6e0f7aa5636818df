/*
 * Encodes the MongoDB item metadata that each backed-up item adds to the index, and reads it back
 * from an index entry. ItemTypeOf classifies an index path by its '/'-separated parts.
 * fillMetaDataList appends the base class's file metadata first, then one message encoded under
 * kMongoItemMetadataTag. That message holds the item type and, only when set, the last timestamp,
 * the oplog range and the base job. The three free readers look up the same tag and field names,
 * and fall back to -1, 0 or an unknown range when the entry lacks them.
 */
#include "logbackup/BackupMongoItem.h"

#include <strings.h>

#include "host/Indexing.h"
#include "host/LogWriter.h"

namespace OBJECTOPSAPI {
namespace {

// Keeps empty parts, so "a//b" gives "a", "", "b" and a trailing '/' adds an empty last part; an
// empty text gives no parts, which ItemTypeOf reads as a folder.
std::vector<std::string> SplitKeepingEmpty(const std::string& text) {
    std::vector<std::string> parts;
    if (text.empty()) return parts;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find('/', start);
        // When no '/' remains, at is npos and at - start wraps around, so substr takes the rest of
        // the text.
        parts.push_back(text.substr(start, at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

} // namespace

// The order of checks decides: "rs0" is a Replicaset; "rs0/h/x/logfiles/d.bson" is an OplogDump
// (fourth part matched case-insensitively) even with a dot in its name; "rs0/db/journal/Log.01" is
// a JournalFile ("journal" anywhere in the path, case-sensitive); "rs0/db/c.wt" is a DataFile; a
// last part without a dot is a Folder.
int BackupMongoItemPrivate::ItemTypeOf(const std::string& indexPath) {
    const std::vector<std::string> parts = SplitKeepingEmpty(indexPath);
    if (parts.empty()) return MongoItemType::Folder;
    if (parts.size() == 1) return MongoItemType::Replicaset;
    const std::string& last = parts.back();
    if (parts.size() >= 4 && strcasecmp(parts[3].c_str(), "LogFiles") == 0) return MongoItemType::OplogDump;
    if (indexPath.find("journal") != std::string::npos && last.find('.') != std::string::npos)
        return MongoItemType::JournalFile;
    if (last.find('.') != std::string::npos) return MongoItemType::DataFile;
    return MongoItemType::Folder;
}

CZuError BackupMongoItemPrivate::fillMetaDataList(std::vector<std::string>& list) {
    // A failure of the base metadata returns before the Mongo entry is added, so the list never
    // holds the Mongo message without the base entries.
    if (CZuError err = BackupUnixFilePrivate::fillMetaDataList(list)) return err.Push(FXLOC);
    const int type = ItemTypeOf(indexPath);
    CNMessageBase message(kMongoMetadataMessage);
    message.SetInt("itemType", type);
    // Optional fields are written only when set, so the readers' defaults (0, unknown range) stand
    // for "not recorded".
    if (lastTimestamp > 0) message.SetInt("lastTimestamp", lastTimestamp);
    if (range.known) {
        const std::pair<const char*, const MongoDbKax::OplogPoint*> points[] = {
            {"from", &range.from}, {"first", &range.first}, {"last", &range.last}};
        // Each point becomes two fields, e.g. "fromSec" and "fromInc"; MongoDumpRecordOfEntry
        // reads back the same names.
        for (const auto& [name, point] : points) {
            message.SetInt(std::string(name) + "Sec", point->seconds);
            message.SetInt(std::string(name) + "Inc", point->increment);
        }
        message.SetInt("entries", int64_t(range.entries));
    }
    if (baseJobId > 0) message.SetInt("baseJob", baseJobId);
    const std::string encoded = IndexMetaDataHelper::encodeData(kMongoItemMetadataTag, message);
    list.push_back(encoded);
    ZULOG(6, "Sending Metadata type [%d] for  [%s] AsString [%s]", type, indexPath.c_str(), encoded.c_str());
    return {};
}

// Gives -1 both when the entry has no Mongo message and when the message has no itemType.
int MongoItemTypeOfEntry(const std::string& itemMetadataXml) {
    CNMessageBase message;
    if (!IndexMetaDataHelper::FindInItemMetadata(itemMetadataXml, kMongoItemMetadataTag, message)) return -1;
    return int(message.GetInt("itemType", -1));
}

int64_t MongoLastTimestampOfEntry(const std::string& itemMetadataXml) {
    CNMessageBase message;
    if (!IndexMetaDataHelper::FindInItemMetadata(itemMetadataXml, kMongoItemMetadataTag, message)) return 0;
    return message.GetInt("lastTimestamp", 0);
}

void MongoDumpRecordOfEntry(const std::string& itemMetadataXml, MongoDbKax::OplogDumpRange& range, int64_t& baseJobId) {
    // Outputs are reset first, so an entry without the tag yields an unknown range and job 0
    // rather than the caller's old values.
    range = {};
    baseJobId = 0;
    CNMessageBase message;
    if (!IndexMetaDataHelper::FindInItemMetadata(itemMetadataXml, kMongoItemMetadataTag, message)) return;
    baseJobId = message.GetInt("baseJob", 0);
    // "lastSec" marks a recorded range; baseJob is read before this check, so an entry with a base
    // job but no range still reports its job.
    if (message.GetInt("lastSec", -1) < 0) return;
    auto point = [&](const std::string& name) {
        return MongoDbKax::OplogPoint{uint32_t(message.GetInt(name + "Sec", 0)),
                                      uint32_t(message.GetInt(name + "Inc", 0))};
    };
    range.from = point("from");
    range.first = point("first");
    range.last = point("last");
    range.entries = uint64_t(message.GetInt("entries", 0));
    range.known = true;
}

} // namespace OBJECTOPSAPI
