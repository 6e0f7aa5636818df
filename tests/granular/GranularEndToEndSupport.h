#pragma once
// Granular restores through kaxrun on test-kit deployments: the documents of
// a collection as comparable text, the sharding a router records, the job's
// events by message id, and what a finished job must not leave behind
// (staging servers, mounts, shares).
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <algorithm>

#include "host/Files.h"
#include "platform/JobStore.h"
#include "tests/snapbackup/EndToEndSupport.h"
#include "tests/support/KitData.h"

namespace MongoDbKax::testing {

inline std::string ClientOfIp(const std::string& ip) { return MemberClient(ip); }

// The documents one list has and the other lacks, for a readable failure:
// empty when both hold the same documents.
inline std::string DocumentDifference(const std::vector<std::string>& actual,
                                      const std::vector<std::string>& expected) {
    std::vector<std::string> extra, missing;
    std::set_difference(actual.begin(), actual.end(), expected.begin(), expected.end(), std::back_inserter(extra));
    std::set_difference(expected.begin(), expected.end(), actual.begin(), actual.end(), std::back_inserter(missing));
    std::string text;
    for (const auto& d : extra) text += "unexpected " + d + "\n";
    for (const auto& d : missing) text += "missing " + d + "\n";
    if (text.empty() && actual.size() != expected.size()) text = "same documents, different counts (duplicates)\n";
    return text;
}

// The collection names of a database, sorted.
inline std::vector<std::string> CollectionsOf(const std::string& host, int port, const std::string& db) {
    const auto reply = KitCommand(host, port, db, R"({"listCollections": 1, "nameOnly": true})");
    std::vector<std::string> names;
    if (!reply.is_object() || !reply.contains("cursor")) return {"<listCollections failed: " + reply.dump() + ">"};
    for (const auto& c : reply["cursor"]["firstBatch"]) names.push_back(c.value("name", "?"));
    std::sort(names.begin(), names.end());
    return names;
}

// Inserts documents (a JSON array) with majority acknowledgement.
inline ::testing::AssertionResult InsertDocuments(const std::string& host, int port, const std::string& db,
                                                  const std::string& collection, const nlohmann::json& docs) {
    const auto reply = KitCommand(
        host, port, db,
        nlohmann::ordered_json{{"insert", collection}, {"documents", docs}, {"writeConcern", {{"w", "majority"}}}}
            .dump());
    if (reply.is_object() && reply.value("n", -1) == int(docs.size()) && !reply.contains("writeErrors"))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "insert into " << db << "." << collection << ": " << reply.dump();
}

// Documents {_id: first.., n, tag} for a collection.
inline nlohmann::json NumberedDocs(int first, int count, const std::string& tag) {
    nlohmann::json docs = nlohmann::json::array();
    for (int i = first; i < first + count; ++i) docs.push_back({{"_id", i}, {"n", i * 7 % 13}, {"tag", tag}});
    return docs;
}

// How a router's config database records a collection's sharding:
// "unsharded", or the key and unique flag ("{"k":"hashed"} unique=false").
inline std::string ShardingOf(const std::string& routerHost, int routerPort, const std::string& ns) {
    const auto reply = KitCommand(
        routerHost, routerPort, "config",
        nlohmann::ordered_json{{"find", "collections"}, {"filter", {{"_id", ns}, {"dropped", false}}}}.dump());
    if (!reply.is_object() || !reply.contains("cursor")) return "<config.collections unreadable: " + reply.dump() + ">";
    const auto& batch = reply["cursor"]["firstBatch"];
    if (batch.empty()) return "unsharded";
    const auto& doc = batch[0];
    return doc.value("key", nlohmann::json()).dump() + " unique=" + (doc.value("unique", false) ? "true" : "false");
}

// Whether a router's config.databases says sharding is enabled for db.
inline bool PartitionedOn(const std::string& routerHost, int routerPort, const std::string& db) {
    const auto reply = KitCommand(routerHost, routerPort, "config",
                                  nlohmann::ordered_json{{"find", "databases"}, {"filter", {{"_id", db}}}}.dump());
    if (!reply.is_object() || !reply.contains("cursor") || reply["cursor"]["firstBatch"].empty()) return false;
    return reply["cursor"]["firstBatch"][0].value("partitioned", false);
}

// The job's events with catalogue id `messageId`, each as its arguments joined by " | ".
inline std::vector<std::string> EventsWithId(const KaxrunRoot& root, int64_t job, uint32_t messageId) {
    root.Use();
    std::vector<JobEventRecord> events;
    JobStore::ListEvents(job, events);
    std::vector<std::string> found;
    for (const auto& e : events) {
        if (e.messageId != messageId) continue;
        std::string text;
        for (const auto& a : e.arguments) text += (text.empty() ? "" : " | ") + a;
        found.push_back(text);
    }
    return found;
}

// The last phase of a job (its status and detail as the coordinator set them).
inline JobPhaseRecord LastPhase(const KaxrunRoot& root, int64_t job) {
    root.Use();
    std::vector<JobPhaseRecord> phases;
    JobStore::ListPhases(job, phases);
    return phases.empty() ? JobPhaseRecord{} : phases.back();
}

// kaxrun granular-restore with the built module; `args` follow the verb.
inline CommandResult GranularRestore(const KaxrunRoot& root, const std::string& args) {
    return root.Kaxrun("granular-restore " + args + " --module " + Q(kBuildDir + "/libmongodbagent.so"));
}

// What a finished granular restore left under the root: shares, mounts and
// processes, one line each; empty when nothing.
inline std::vector<std::string> GranularLeftovers(const KaxrunRoot& root) {
    std::vector<std::string> left;
    std::vector<std::string> exports;
    CZuDirectory::List(root.root + "/quorix/exports", exports);
    for (const auto& e : exports) left.push_back("share " + e);
    std::string mounts;
    FXFile::ReadAll("/proc/mounts", mounts);
    for (const std::string& line : FXString::SplitArguments(mounts, "\n", 0))
        if (line.find(root.root) != std::string::npos) left.push_back("mount " + line);
    CommandResult r = Sh("ps -eo args | grep -F " + Q(root.root + "/clients") + " | grep -v grep || true");
    if (!r.out.empty()) left.push_back("process " + r.out);
    return left;
}

// Detaches every mount under `base`: a mount left by a failed run must go
// before the directory is removed, or the removal empties the share's content.
inline void DetachMountsUnder(const std::string& base) {
    std::string mounts;
    FXFile::ReadAll("/proc/mounts", mounts);
    for (const std::string& line : FXString::SplitArguments(mounts, "\n", 0)) {
        const std::vector<std::string> fields = FXString::SplitArguments(line, " ", 0);
        if (fields.size() > 1 && fields[1].rfind(base, 0) == 0) umount2(fields[1].c_str(), MNT_DETACH);
    }
}

} // namespace MongoDbKax::testing
