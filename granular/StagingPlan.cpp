/*
 * Builds the pure parts of a staging plan: the replica-set start order, the member string each
 * staging server is given, share paths, and whether a data path was a link in a mount-paths
 * record. The functions keep no state and can be called in any order, though StagingMetadata is
 * normally fed the ordered list.
 */
#include "granular/StagingPlan.h"

#include "host/Files.h"
#include "host/LogWriter.h"

namespace MongoDbKax {
namespace {

// Always returns at least one part. Adjacent or trailing separators yield empty parts, for example
// "a,,b" gives {"a","","b"} and "" gives {""}.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    for (size_t start = 0;;) {
        const size_t at = text.find(separator, start);
        // When no separator is left, substr takes the rest of the text.
        parts.push_back(text.substr(start, at == std::string::npos ? at : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

// Paths name the same place when they differ only by trailing slashes.
std::string Trimmed(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

} // namespace

// Returns the path unchanged.
std::string ConvertToQuorixStylePath(const std::string& path) { return path; }

StagingOrder OrderStagingReplicaSets(const std::vector<MongoRepSetInfo_t>& browsed) {
    StagingOrder order;
    for (const MongoRepSetInfo_t& record : browsed) {
        if (record.configServer) {
            order.sharded = true;
            order.configServer = record;
            continue;
        }
        ZULOG(6, "Pushing replica set [%s] to sorted repset list", record.replicaSetName.c_str());
        order.list.push_back(record);
    }
    if (order.sharded) {
        ZULOG(6, "Inserting config server replica set [%s] at the beginning",
              order.configServer.replicaSetName.c_str());
        // The config server is inserted only after the loop, so it comes first wherever it
        // appeared in the browse. With several config records, only the last is kept.
        order.list.insert(order.list.begin(), order.configServer);
    }
    return order;
}

std::string StagingMetadata(const std::vector<MongoRepSetInfo_t>& list) {
    std::string metadata;
    for (const MongoRepSetInfo_t& record : list)
        metadata += record.replicaSetName + "/127.0.0.1:" + std::to_string(record.secondaryPort) + ";";
    return metadata;
}

std::string SharePathFor(const std::string& mountDir, const std::string& replicaSet, const std::string& backedUpPath) {
    return FXPath::Join(FXPath::Join(mountDir, replicaSet), ConvertToQuorixStylePath(backedUpPath));
}

CZuError FindDataPathLink(const std::string& mountPathRecord, const std::string& dataPath, bool& isLink,
                          std::string& target) {
    // Outputs are reset first, so every early return leaves isLink false and target empty.
    isLink = false;
    target.clear();
    if (mountPathRecord.empty()) {
        ZULOG_NORMAL("Found empty mount paths");
        return CZuError();
    }
    // A record with no "#" or with more than one fails here.
    const std::vector<std::string> halves = Split(mountPathRecord, '#');
    if (halves.size() != 2)
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidData,
                                       "Failed to parse mount paths info [%s] in shard view browse response",
                                       mountPathRecord.c_str());
    for (const std::string& item : Split(halves[1], ',')) {
        const std::vector<std::string> parts = Split(item, '|');
        if (parts.size() != 3)
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidData,
                                           "Failed to parse mount paths info [%s] in shard view browse response",
                                           item.c_str());
        // Trailing slashes are ignored, so "/data/" matches "/data". The loop does not stop at a
        // match, so a later malformed item still returns an error.
        if (!parts[1].empty() && Trimmed(parts[1]) == Trimmed(dataPath)) {
            target = parts[0];
            isLink = true;
            ZULOG_NORMAL("Found symlink [%s] pointing to [%s]", dataPath.c_str(), target.c_str());
        }
    }
    return CZuError();
}

} // namespace MongoDbKax
