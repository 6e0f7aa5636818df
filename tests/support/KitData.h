#pragma once
// What a test (or bench) reads back from a kit server to check the data
// itself: one command's reply, and every document of a collection as
// comparable text. Failures come back as values, not assertions, so that a
// comparison against the expected documents fails with the reason in view.
#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/MongoDbConnection.h"

namespace MongoDbKax::testing {

// One command's reply, or {"error": ...} when it could not be run.
inline nlohmann::json KitCommand(const std::string& host, int port, const std::string& db, const std::string& command) {
    MongoDbConnection c;
    std::string reply;
    if (c.Connect(host, port, "", "")) return {{"error", std::string("no connection: ") + c.GetLastErrorMsg()}};
    if (c.RunCommand(db, command, true, reply)) return {{"error", std::string("failed: ") + c.GetLastErrorMsg()}};
    return nlohmann::json::parse(reply, nullptr, false);
}

// Every document of a collection as canonical text, sorted; one entry
// starting "<find failed" (with the reason) when the collection cannot be read.
inline std::vector<std::string> DocumentsOf(const std::string& host, int port, const std::string& db,
                                            const std::string& collection) {
    const auto reply =
        KitCommand(host, port, db, nlohmann::ordered_json{{"find", collection}, {"batchSize", 100000}}.dump());
    if (!reply.is_object() || !reply.contains("cursor")) return {"<find failed: " + reply.dump() + ">"};
    std::vector<std::string> docs;
    for (const auto& d : reply["cursor"]["firstBatch"]) docs.push_back(d.dump());
    std::sort(docs.begin(), docs.end());
    return docs;
}

} // namespace MongoDbKax::testing
