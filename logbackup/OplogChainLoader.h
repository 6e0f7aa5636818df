#pragma once
// Reads an application's oplog chain from the backup index and the job
// manager: its snapshot backups and copies (the "SHARDView" records), every
// stored oplog dump with its recorded range, and its in-place restores.
#include <cstdint>
#include <memory>

#include "host/ZuError.h"
#include "logbackup/OplogChain.h"

namespace MongoDbKax {

class OplogChainLoader {
public:
    // Error from the index or the job manager; an application without
    // backups gives an empty chain.
    static CZuError Load(uint32_t marlexId, uint32_t appId, std::unique_ptr<OplogChain>& chain);

    // The point a snapshot's record gives a replica set: the entry read while
    // its secondary was locked, or for older records the seconds read when
    // it was chosen.
    static ChainSnapshotPoint PointOfRecord(int64_t oplogPointSeconds, int64_t oplogPointIncrement,
                                            int64_t optimeSeconds);
    // What a dump's index entry says of its range: the recorded range, or for
    // older entries what their name and "lastTimestamp" tell.
    static OplogDumpRange RangeOfEntry(const std::string& replicaSet, const std::string& indexPath,
                                       const std::string& itemMetadataXml);
};

} // namespace MongoDbKax
