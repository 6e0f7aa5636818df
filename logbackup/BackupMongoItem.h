#pragma once
// An item of a MongoDB backup on media (oplog dumps, and the data files a
// backup copy stores), with the item-type metadata that tells restores
// what kind of file it is.
#include <string>

#include "host/ObjectOps.h"
#include "logbackup/OplogPoint.h"

namespace OBJECTOPSAPI {

// Item types of the index metadata.
namespace MongoItemType {
constexpr int Folder = 1, Replicaset = 0, DataFile = 2, JournalFile = 3, OplogDump = 4;
}
// The tag the item type is encoded under, and the metadata message's tag.
constexpr uint32_t kMongoItemMetadataTag = 1684466022;
constexpr const char* kMongoMetadataMessage = "MongoDBMetadata";

class BackupMongoItemPrivate : public BackupUnixFilePrivate {
public:
    using BackupUnixFilePrivate::BackupUnixFilePrivate;
    CZuError fillMetaDataList(std::vector<std::string>& list) override;
    // The item type of an index path.
    static int ItemTypeOf(const std::string& indexPath);
    // Seconds of the last oplog entry an oplog dump holds; 0 = not known.
    // Recorded as "lastTimestamp" beside the item type, so that a status or
    // a restore sees where the dump ends without reading it back.
    int64_t lastTimestamp = 0;
    // The oplog stretch of an oplog dump ("from", "first", "last" as
    // seconds and increments, and "entries"), recorded when known.
    MongoDbKax::OplogDumpRange range;
    // The snapshot backup whose chain the dump continues; 0 = not known.
    int64_t baseJobId = 0;
};

class BackupMongoItem : public BackupFile {
public:
    BackupMongoItem(const std::string& sourceFileName, const std::string& indexPath, int64_t size,
                    ExtentParams extent = {})
        : BackupFile(std::make_unique<BackupMongoItemPrivate>(sourceFileName, indexPath, size, extent)) {}
    void SetLastTimestamp(int64_t seconds) { Mongo().lastTimestamp = seconds; }
    void SetDumpRange(const MongoDbKax::OplogDumpRange& range) { Mongo().range = range; }
    void SetBaseJobId(int64_t jobId) { Mongo().baseJobId = jobId; }

private:
    BackupMongoItemPrivate& Mongo() { return static_cast<BackupMongoItemPrivate&>(Private()); }
};

// The item type recorded in an index entry's item metadata; -1 when none.
int MongoItemTypeOfEntry(const std::string& itemMetadataXml);
// The "lastTimestamp" recorded in an index entry's item metadata; 0 when none.
int64_t MongoLastTimestampOfEntry(const std::string& itemMetadataXml);
// The oplog stretch and base snapshot job recorded for an oplog dump;
// range.known is false (and baseJobId 0) when the entry records none.
void MongoDumpRecordOfEntry(const std::string& itemMetadataXml, MongoDbKax::OplogDumpRange& range, int64_t& baseJobId);

} // namespace OBJECTOPSAPI
