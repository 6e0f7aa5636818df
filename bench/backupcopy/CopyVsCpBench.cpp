// The backup copy's data path (a worker reading a piece's files from the
// mounted snapshot and storing them on media with their index entries)
// against `cp -r` of the same tree onto the same disk followed by `sync`, for
// trees of growing size: many small files, or a few large ones.
//
// BM_CopyAgainstCp runs the two in turn, pair by pair, so that both see the
// same machine: on a shared, noisy disk two benchmarks run minutes apart
// compare the neighbours' load, not the copies. Its counters:
//   copy_ms, cp_sync_ms   medians of the pairs
//   speed_vs_cp           median of cp_sync / copy per pair (1 = as fast as
//                         cp plus sync, above 1 faster)
//   bench_backupcopy --benchmark_filter='/1024/'
// Arguments: total MiB, file size in KiB.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "backupcopy/MongoDbBackupCopyController.h"
#include "host/CollectFiles.h"
#include "host/Files.h"
#include "host/Platform.h"
#include "host/Process.h"

using namespace MongoDbKax;

namespace {

// One state root and one source tree per (size, shape), made once.
struct Tree {
    std::string base, source;
    std::vector<CollectItem> items;
};

std::string BaseDir() {
    static std::string base = [] {
        char pattern[] = "/tmp/copybench.XXXXXX";
        const char* made = ::mkdtemp(pattern);
        std::string dir = made ? made : "/tmp/copybench";
        ::setenv("KAX_ROOT", (dir + "/root").c_str(), 1);
        CZuDirectory::Create(dir + "/root");
        TWPI_PlatformBase::InitProcess("bench_backupcopy", "bench");
        // The trees run to gigabytes: never leave them behind in /tmp.
        static const std::string made_dir = dir;
        std::atexit([] { CZuDirectory::RemoveTree(made_dir); });
        return dir;
    }();
    return base;
}

const Tree& MakeTree(int mib, int fileKib) {
    static std::map<std::pair<int, int>, Tree> trees;
    auto& t = trees[{mib, fileKib}];
    if (!t.source.empty()) return t;
    t.base = BaseDir();
    t.source = t.base + "/src_" + std::to_string(mib) + "_" + std::to_string(fileKib);
    const std::string chunk(size_t(fileKib) * 1024, 'm');
    const int files = std::max(1, mib * 1024 / fileKib);
    for (int i = 0; i < files; ++i) {
        const std::string dir = t.source + "/db/d" + std::to_string(i / 500);
        if (i % 500 == 0) CZuDirectory::Create(dir);
        const std::string path = dir + "/f" + std::to_string(i) + ".wt";
        FXFile::WriteAll(path, chunk);
        t.items.push_back({"/data" + path.substr(t.source.size()), int64_t(chunk.size())});
    }
    // The tree is on disk before timing starts, as a mounted snapshot is:
    // its writeback must not land on whichever copy runs first.
    std::string out, err;
    TwProcess::system("sync -f " + FXString::ShellQuote(t.source), out, err);
    return t;
}

void WritePiece(const Tree& tree, const std::string& pieces) {
    CZuDirectory::Create(pieces);
    CFlatCollectFile f;
    f.Open(CCollectFileNameFactory(1, pieces).CollectFilePath(2), "w");
    for (const auto& i : tree.items) f.Add(i);
    f.Close();
}

// One pass of a backup copy stream over the whole tree, as a node runs it.
CZuError RunWorker(const Tree& tree, const std::string& pieces, int64_t job) {
    auto params = std::make_shared<MultiNodeBackupOps::MultiNodeBackupCopyOpsWorkerParams>();
    params->jobId = job;
    params->marlexId = 2;
    params->appId = 1;
    params->backupLevel = 1;
    params->clientName = "bench";
    params->attemptToken = std::to_string(job) + ":5:1";
    params->collectDir = pieces;
    params->OrigMountPath = "/data";
    params->CurMountPath = tree.source;
    params->PrefixForIndexing = "rs0";
    MongoDbBackupCopyWorker worker(1);
    worker.Initialize(params);
    std::atomic<bool> stop{false};
    DistributedKax::CTaskCompleteMessage done;
    CZuError err = worker.RunCollectFile(2, -1, stop, done);
    return err.Push(FXLOC);
}

// cp writes through the page cache; sync makes it pay for the disk, as the
// worker does before it writes index entries.
bool RunCp(const Tree& tree, const std::string& target) {
    std::string out, err;
    return TwProcess::system("cp -r " + FXString::ShellQuote(tree.source) + " " + FXString::ShellQuote(target) +
                                 " && sync -f " + FXString::ShellQuote(target),
                             out, err) == 0;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double MsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_CopyAgainstCp(benchmark::State& state) {
    const Tree& tree = MakeTree(int(state.range(0)), int(state.range(1)));
    const std::string pieces = tree.base + "/pieces";
    const std::string target = tree.base + "/cp_target";
    WritePiece(tree, pieces);
    static int64_t job = 1000;
    std::vector<double> ours, theirs, ratios;
    for (auto _ : state) {
        // Alternate which goes first, so neither always inherits the
        // other's writeback.
        const bool cpFirst = ours.size() % 2 == 1;
        double copyMs = 0, cpMs = 0;
        for (int turn = 0; turn < 2; ++turn) {
            const auto start = std::chrono::steady_clock::now();
            if ((turn == 0) == cpFirst) {
                if (!RunCp(tree, target)) state.SkipWithError("cp failed");
                cpMs = MsSince(start);
                CZuDirectory::RemoveTree(target);
            } else {
                if (CZuError err = RunWorker(tree, pieces, ++job)) state.SkipWithError(err.AsString().c_str());
                copyMs = MsSince(start);
                CZuDirectory::RemoveTree(tree.base + "/root/media");
            }
        }
        state.SetIterationTime(copyMs / 1000);
        ours.push_back(copyMs);
        theirs.push_back(cpMs);
        ratios.push_back(cpMs / std::max(copyMs, 0.001));
    }
    state.counters["copy_ms"] = Median(ours);
    state.counters["cp_sync_ms"] = Median(theirs);
    state.counters["speed_vs_cp"] = Median(ratios);
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0) * 1024 * 1024);
}

// Many small files (64 KiB) and a few large ones (64 MiB, or the whole size).
void Shapes(benchmark::internal::Benchmark* b) {
    for (int mib : {16, 128, 1024}) {
        b->Args({mib, 64});
        b->Args({mib, std::min(mib, 64) * 1024});
    }
    b->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
}

BENCHMARK(BM_CopyAgainstCp)->Apply(Shapes);

} // namespace

BENCHMARK_MAIN();
