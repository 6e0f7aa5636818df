#pragma once
// What an application can be restored to right now: its snapshot backups and
// the points in time the oplog chain reaches from them, with every gap. The
// ranges shown are exactly the points the restore verbs accept.
#include <cstdint>
#include <string>

#include "logbackup/OplogChain.h"

namespace RestoreStatus {

// The operator's text; times through `formatTime`, each followed by its
// oplog timestamp "(SECONDS:INCREMENT)".
std::string Format(const MongoDbKax::OplogChain& chain, std::string (*formatTime)(int64_t));

// "<time> (S:I)".
std::string FormatPoint(const MongoDbKax::OplogPoint& point, std::string (*formatTime)(int64_t));

} // namespace RestoreStatus
