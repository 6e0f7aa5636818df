// Data placement of a full restore on one node against `cp -r` of the same
// files on the same disk: the node's restore (map file lookup, copy aside
// and rename per file) should not be much slower than a plain copy.
//
//   build/bench/bench_restore --benchmark_counters_tabular=true
//
// Per snapshot size (16 MB to 1 GB in 8 files): time = the node's placement
// (manual time), cp_ms = `cp -r` of the snapshot tree, ratio = cp time /
// placement time (1 = as fast as cp; the target is >= 0.8), MB = data placed.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "host/Files.h"
#include "host/Process.h"
#include "restore/MongoDbRestoreController.h"
#include "restore/MongoDbRestorePlan.h"

namespace {

using namespace MongoDbKax;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 8;

std::string MakeBase() {
    char pattern[] = "/var/tmp/restore-bench.XXXXXX";
    const char* made = ::mkdtemp(pattern);
    return made ? made : "";
}

void BM_Placement(benchmark::State& state) {
    const int64_t totalMb = state.range(0);
    const std::string base = MakeBase();
    const std::string snap = base + "/snap/data/db";
    CZuDirectory::Create(snap);
    const std::string chunk(1 << 20, 'd');
    MongoDbRestoreTask_t task;
    for (int f = 0; f < kFiles; ++f) {
        const std::string path = snap + "/collection-" + std::to_string(f) + ".wt";
        std::string content;
        for (int64_t mb = 0; mb < totalMb / kFiles; ++mb) content += chunk;
        FXFile::WriteAll(path, content);
        CIndexBrowseItem item;
        item.path = "/rs0/data/db/collection-" + std::to_string(f) + ".wt";
        item.archiveFileType = "SNAP";
        item.sourcePath = path;
        task.items.push_back(item);
    }
    RestorePathMap map;
    map.emplace("me", std::make_pair("/data/db", base + "/restored"));
    task.useMapFile = true;
    task.mapFilePath = base + "/map.txt";
    MongoDbRestorePlan::CreateMappedFile(map, "me", task.mapFilePath);

    double cpMs = 0, placeMs = 0;
    int runs = 0;
    for (auto _ : state) {
        CZuDirectory::RemoveTree(base + "/restored");
        CZuDirectory::RemoveTree(base + "/cp");
        ::sync();
        const auto start = Clock::now();
        size_t restored = 0, skipped = 0;
        if (MongoDbRestoreController::RestoreItems(task, restored, skipped) || restored != size_t(kFiles)) {
            state.SkipWithError("placement failed");
            break;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        placeMs += seconds * 1000;
        ::sync();
        const auto cpStart = Clock::now();
        std::string out, err;
        TwProcess::system("cp -r " + FXString::ShellQuote(base + "/snap/data/db") + " " +
                              FXString::ShellQuote(base + "/cp"),
                          out, err);
        cpMs += std::chrono::duration<double, std::milli>(Clock::now() - cpStart).count();
        ++runs;
    }
    if (runs) {
        state.counters["cp_ms"] = cpMs / runs;
        state.counters["MB"] = double(totalMb);
        state.counters["ratio"] = placeMs > 0 ? cpMs / placeMs : 0;
    }
    CZuDirectory::RemoveTree(base);
}

BENCHMARK(BM_Placement)->Arg(16)->Arg(128)->Arg(1024)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
