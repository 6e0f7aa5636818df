// The backup copy's data path (a worker reading a piece's files from the
// mounted snapshot and storing them on media with their index entries)
// against `cp -r` of the same tree onto the same disk, for trees of growing
// size: many small files, or a few large ones. Compare the two timings of a
// size and shape in one run:
//   bench_backupcopy --benchmark_filter='/16|/128'
// Arguments: total MiB, file size in KiB.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <string>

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
    return t;
}

void BM_BackupCopyWorker(benchmark::State& state) {
    const Tree& tree = MakeTree(int(state.range(0)), int(state.range(1)));
    const std::string pieces = tree.base + "/pieces";
    CZuDirectory::Create(pieces);
    {
        CFlatCollectFile f;
        f.Open(CCollectFileNameFactory(1, pieces).CollectFilePath(2), "w");
        for (const auto& i : tree.items) f.Add(i);
        f.Close();
    }
    int64_t job = 1000;
    for (auto _ : state) {
        auto params = std::make_shared<MultiNodeBackupOps::MultiNodeBackupCopyOpsWorkerParams>();
        params->jobId = ++job;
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
        if (CZuError err = worker.RunCollectFile(2, -1, stop, done)) state.SkipWithError(err.AsString().c_str());
        state.PauseTiming();
        CZuDirectory::RemoveTree(tree.base + "/root/media");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0) * 1024 * 1024);
}

void BM_CpR(benchmark::State& state) {
    const Tree& tree = MakeTree(int(state.range(0)), int(state.range(1)));
    const std::string target = tree.base + "/cp_target";
    for (auto _ : state) {
        std::string out, err;
        // cp writes through the page cache like the media store; sync makes
        // both pay for the disk (the media store syncs every append).
        TwProcess::system("cp -r " + FXString::ShellQuote(tree.source) + " " + FXString::ShellQuote(target) +
                              " && sync -f " + FXString::ShellQuote(target),
                          out, err);
        state.PauseTiming();
        CZuDirectory::RemoveTree(target);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0) * 1024 * 1024);
}

// Many small files (64 KiB) and a few large ones (64 MiB, or the whole size).
void Shapes(benchmark::internal::Benchmark* b) {
    for (int mib : {16, 128, 1024}) {
        b->Args({mib, 64});
        b->Args({mib, std::min(mib, 64) * 1024});
    }
    b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
}

BENCHMARK(BM_BackupCopyWorker)->Apply(Shapes);
BENCHMARK(BM_CpR)->Apply(Shapes);

} // namespace

BENCHMARK_MAIN();
