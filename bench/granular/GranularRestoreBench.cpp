// One collection of growing size brought back by a granular restore through
// kaxrun, from a test-kit replica set's snapshot backup and a log backup
// after it (so that the staging instance replays dumps before it serves).
//
//   build/bench/bench_granular --benchmark_counters_tabular=true
//   GRANULAR_BENCH_LARGE=1 build/bench/bench_granular   (adds 1M documents)
//
// Per collection size (documents): time = the whole job (manual time);
// first_byte_s = job start to the first byte restored (share, staging start,
// replay, dump); share_s and staging_s = its share and staging-start-with-
// replay parts; item_docs_per_s = documents over the item's dump and restore.
// The times come from the job's logs, which stamp every line in milliseconds.
// The secondaries never take over (priority 0): a busy machine that delays
// heartbeats would otherwise move the primary under the restore.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <map>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench/support/KitDeployment.h"

namespace {

using namespace MongoDbKax;
using namespace MongoDbKax::bench;
using Clock = std::chrono::steady_clock;

const std::string kModule = ModuleOption();
constexpr int kBatch = 1000;
constexpr int kLater = 100; // documents written after the snapshot, replayed from the log backup

// Seconds since the epoch (with milliseconds) of the first line of `log` at
// or after `from` that holds `text`; -1 when there is none. `from` moves to
// that line.
double StampOf(const std::string& log, const std::string& text, size_t& from) {
    const size_t at = log.find(text, from);
    if (at == std::string::npos) return -1;
    const size_t line = log.rfind('\n', at);
    const size_t begin = line == std::string::npos ? 0 : line + 1;
    std::tm tm{};
    int millis = 0;
    if (std::sscanf(log.c_str() + begin, "%d-%d-%d %d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, &millis) != 7)
        return -1;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_isdst = -1;
    from = at;
    return double(std::mktime(&tm)) + millis / 1000.0;
}

// Sizes of the state root's log files.
std::map<std::string, size_t> LogSizes(const std::string& root) {
    std::map<std::string, size_t> sizes;
    std::vector<std::string> names;
    CZuDirectory::List(root + "/logs", names);
    for (const std::string& n : names) {
        std::string text;
        FXFile::ReadAll(root + "/logs/" + n, text);
        sizes[n] = text.size();
    }
    return sizes;
}

// What every log file gained since `before`, file after file.
std::string NewLogText(const std::string& root, const std::map<std::string, size_t>& before) {
    std::string all;
    std::vector<std::string> names;
    CZuDirectory::List(root + "/logs", names);
    for (const std::string& n : names) {
        std::string text;
        FXFile::ReadAll(root + "/logs/" + n, text);
        const auto known = before.find(n);
        const size_t from = known == before.end() ? 0 : std::min(known->second, text.size());
        all += "\n" + text.substr(from);
    }
    return all;
}

class Deployment : public KitDeployment {
public:
    // A kit replica set holding `documents` documents in shop.big, a
    // snapshot backup of it and a log backup of later writes.
    bool Start(int64_t documents) {
        if (!StartSet("granular-bench", 50, ", priorities={1: 0, 2: 0}")) return false;
        if (!Insert(0, documents) || !RegisterSet() || !Backup()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        if (!Insert(documents, kLater)) return false;
        std::string out;
        if (Kaxrun("logbackup 2:1" + kModule, &out)) return Fail("log backup failed: " + out);
        total = documents + kLater;
        return true;
    }

    bool Insert(int64_t first, int64_t count) {
        for (int64_t at = first; at < first + count; at += kBatch) {
            std::string docs;
            const int64_t end = std::min(first + count, at + kBatch);
            for (int64_t i = at; i < end; ++i)
                docs += (i > at ? "," : "") + std::string("{\"_id\": ") + std::to_string(i) + ", \"sku\": \"item-" +
                        std::to_string(i) + "\", \"qty\": " + std::to_string(i % 97) + "}";
            // Every member holds the last batch before it is acknowledged.
            const std::string w = end == first + count ? "3" : "1";
            const auto reply =
                Command(host, port, "shop",
                        "{\"insert\": \"big\", \"documents\": [" + docs + "], \"writeConcern\": {\"w\": " + w + "}}");
            if (!reply.is_object() || reply.value("n", int64_t(0)) != end - at) return Fail("insert failed");
        }
        return true;
    }

    int64_t total = 0;
};

void BM_GranularRestoreOneCollection(benchmark::State& state) {
    Deployment d;
    if (!d.Start(state.range(0))) {
        state.SkipWithError(d.error.c_str());
        return;
    }
    double share = 0, staging = 0, firstByte = 0, itemRate = 0;
    int runs = 0;
    for (auto _ : state) {
        const std::string name = "big_copy" + std::to_string(runs);
        const std::map<std::string, size_t> before = LogSizes(d.root);
        std::string out;
        const auto start = Clock::now();
        if (d.Kaxrun("granular-restore --app 2:1 --item shop.big=" + name + kModule, &out)) {
            state.SkipWithError(("granular restore failed: " + out).c_str());
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        const auto count = Command(d.host, d.port, "shop", "{\"count\": \"" + name + "\"}");
        if (!count.is_object() || count.value("n", int64_t(-1)) != d.total) {
            state.SkipWithError("the restored collection does not hold every document");
            break;
        }
        // The coordinator logs to kaxrun.log, the destination's node to its own file.
        const std::string log = NewLogText(d.root, before);
        auto stamp = [&](const char* text) {
            size_t from = 0;
            return StampOf(log, text, from);
        };
        const double begun = stamp("phase restore: starting");
        const double shared = stamp("Created Quorix network share");
        const double started = stamp("staging instance started");
        const double dumping = stamp("Running mongodump command");
        const double restoring = stamp("Running mongorestore command");
        const double restored = stamp("Restored Collection");
        if (begun < 0 || shared < 0 || started < 0 || dumping < 0 || restoring < 0 || restored < 0) {
            state.SkipWithError("the job's logs miss a step");
            break;
        }
        share += shared - begun;
        staging += started - shared;
        firstByte += restoring - begun;
        itemRate += double(d.total) / std::max(restored - dumping, 0.001);
        ++runs;
    }
    if (runs) {
        state.counters["docs"] = double(d.total);
        state.counters["share_s"] = share / runs;
        state.counters["staging_s"] = staging / runs;
        state.counters["first_byte_s"] = firstByte / runs;
        state.counters["item_docs_per_s"] = itemRate / runs;
    }
}

void Sizes(benchmark::internal::Benchmark* b) {
    b->Arg(10000)->Arg(100000);
    const char* large = std::getenv("GRANULAR_BENCH_LARGE");
    if (large && *large && std::string(large) != "0") b->Arg(1000000);
}

BENCHMARK(BM_GranularRestoreOneCollection)->Apply(Sizes)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

} // namespace
BENCHMARK_MAIN();
