// Storing oplog dumps on media against copying the same files with cp on the
// same disk. Each iteration stores the dumps totalling the size argument (MB)
// into a fresh archive file three ways, in turn and in a rotating order so
// that all three see the same machine:
//   - as a log backup's stream does: an appender gathering every dump, one
//     sync for the batch before its index entries;
//   - one dump at a time with a sync after each, which the batching must
//     never lose to, however small the store;
//   - cp of the same files into a directory of the same file system followed
//     by sync of the copies: the yardstick, since a stored dump is durable
//     and a plain cp leaves its bytes in the page cache.
// Counters: medians of store_ms, sync_each_ms and cp_sync_ms, and per
// iteration speed_vs_cp (cp_sync / store) and speed_vs_sync_each
// (sync_each / store), as medians; 1 = as fast, above 1 faster.
//   bench_logbackup --benchmark_filter=StoreDumps
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "host/Files.h"
#include "host/MediaStore.h"
#include "host/Platform.h"
#include "platform/StateDb.h"

namespace {

constexpr int64_t kDumpMb = 16; // a dump pass rarely writes more per replica set

struct Fixture {
    std::string root;
    std::vector<std::string> dumps;
    explicit Fixture(int64_t totalMb) {
        // Under the build tree, so source and media share a disk as in production.
        root = std::string(TEST_BUILD_DIR) + "/bench-store-dumps";
        CZuDirectory::RemoveTree(root);
        CZuDirectory::Create(root + "/stage");
        ::setenv("KAX_ROOT", root.c_str(), 1);
        std::string chunk(size_t(std::min(totalMb, kDumpMb)) << 20, '\0');
        for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = char((i * 2654435761u) >> 13);
        for (int64_t done = 0, n = 0; done < totalMb; done += kDumpMb, ++n) {
            const std::string path = root + "/stage/oplog_rs0_" + std::to_string(n) + ".bson";
            FXFile::WriteAll(path, chunk.substr(0, size_t(std::min(kDumpMb, totalMb - done)) << 20));
            dumps.push_back(path);
        }
        // The dumps are on disk before timing starts, as a dump pass leaves
        // them long before a log backup runs: their writeback must not be
        // counted against whichever benchmark happens to run first.
        for (const std::string& dump : dumps) {
            const int fd = ::open(dump.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                ::fdatasync(fd);
                ::close(fd);
            }
        }
    }
    ~Fixture() {
        StateDb::Close();
        CZuDirectory::RemoveTree(root);
    }
};

CZuError StoreBatched(const Fixture& f, uint64_t archive) {
    MediaAppender appender;
    if (CZuError err = appender.Open(archive)) return err.Push(FXLOC);
    for (const std::string& dump : f.dumps) {
        MediaLocation location;
        if (CZuError err = appender.AppendFile(dump, location)) return err.Push(FXLOC);
    }
    if (CZuError err = appender.Sync()) return err.Push(FXLOC);
    return appender.Close().Push(FXLOC);
}

CZuError StoreSyncEach(const Fixture& f, uint64_t archive) {
    for (const std::string& dump : f.dumps) {
        MediaLocation location;
        if (CZuError err = MediaStore::AppendFile(archive, dump, location, MediaSync::Now)) return err.Push(FXLOC);
    }
    return {};
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void BM_StoreDumps(benchmark::State& state) {
    Fixture f(state.range(0));
    CZuDirectory::Create(f.root + "/copy");
    std::string cp = "cp", copies;
    for (const std::string& dump : f.dumps) {
        cp.append(" ").append(FXString::ShellQuote(dump));
        copies.append(" ").append(FXString::ShellQuote(f.root + "/copy/" + FXPath::LastComponent(dump)));
    }
    // sync with file names syncs just those files, as the store syncs just its archive file.
    cp.append(" ").append(FXString::ShellQuote(f.root + "/copy/")).append(" && sync").append(copies);

    uint64_t archive = 1;
    std::vector<double> store, each, copy, vsCp, vsEach;
    for (auto _ : state) {
        double ms[3] = {0, 0, 0};
        const size_t first = store.size() % 3;
        for (size_t turn = 0; turn < 3; ++turn) {
            const size_t way = (first + turn) % 3;
            const auto start = std::chrono::steady_clock::now();
            CZuError err;
            if (way == 0) err = StoreBatched(f, archive);
            if (way == 1) err = StoreSyncEach(f, archive);
            if (way == 2 && std::system(cp.c_str()) != 0) state.SkipWithError("cp failed");
            ms[way] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            if (err) state.SkipWithError(err.AsString().c_str());
            if (way == 2)
                CZuDirectory::DeleteByPattern(f.root + "/copy", "*");
            else
                FXFile::Delete(FXPath::Join(MediaStore::GetMediaRoot(), MediaStore::ArchiveFileName(archive++)));
        }
        state.SetIterationTime(ms[0] / 1000);
        store.push_back(ms[0]);
        each.push_back(ms[1]);
        copy.push_back(ms[2]);
        vsCp.push_back(ms[2] / std::max(ms[0], 0.001));
        vsEach.push_back(ms[1] / std::max(ms[0], 0.001));
    }
    state.counters["store_ms"] = Median(store);
    state.counters["sync_each_ms"] = Median(each);
    state.counters["cp_sync_ms"] = Median(copy);
    state.counters["speed_vs_cp"] = Median(vsCp);
    state.counters["speed_vs_sync_each"] = Median(vsEach);
    state.SetBytesProcessed(int64_t(state.iterations()) * (state.range(0) << 20));
}

BENCHMARK(BM_StoreDumps)
    ->Args({1})
    ->Args({16})
    ->Args({64})
    ->Args({256})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(9);

} // namespace
