// Storing oplog dumps on media against copying the same files with cp on the
// same disk. Each iteration stores a fresh set of dumps totalling the size
// argument (MB) into one archive file: as a log backup's stream does (an
// appender gathering every dump, one sync for the batch before its index
// entries), and one dump at a time with a sync after each for comparison. The baselines copy the same files
// with cp into a directory on the same file system, with and without a sync
// of the copies: cp followed by sync is the fair yardstick, since a stored
// dump is durable and a plain cp leaves its bytes in the page cache.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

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

void BM_StoreDumpsOnMedia(benchmark::State& state) {
    Fixture f(state.range(0));
    uint64_t archive = 1;
    for (auto _ : state) {
        MediaAppender appender;
        if (CZuError err = appender.Open(archive)) state.SkipWithError(err.AsString().c_str());
        for (const std::string& dump : f.dumps) {
            MediaLocation location;
            if (CZuError err = appender.AppendFile(dump, location)) state.SkipWithError(err.AsString().c_str());
        }
        if (CZuError err = appender.Sync()) state.SkipWithError(err.AsString().c_str());
        state.PauseTiming();
        appender.Close();
        FXFile::Delete(FXPath::Join(MediaStore::GetMediaRoot(), MediaStore::ArchiveFileName(archive)));
        ++archive;
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * (state.range(0) << 20));
}

void BM_StoreDumpsSyncEach(benchmark::State& state) {
    Fixture f(state.range(0));
    uint64_t archive = 1;
    for (auto _ : state) {
        for (const std::string& dump : f.dumps) {
            MediaLocation location;
            if (CZuError err = MediaStore::AppendFile(archive, dump, location, MediaSync::Now))
                state.SkipWithError(err.AsString().c_str());
        }
        state.PauseTiming();
        FXFile::Delete(FXPath::Join(MediaStore::GetMediaRoot(), MediaStore::ArchiveFileName(archive)));
        ++archive;
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * (state.range(0) << 20));
}

void CopyDumps(benchmark::State& state, bool sync) {
    Fixture f(state.range(0));
    CZuDirectory::Create(f.root + "/copy");
    std::string command = "cp", copies;
    for (const std::string& dump : f.dumps) {
        command.append(" ").append(FXString::ShellQuote(dump));
        copies.append(" ").append(FXString::ShellQuote(f.root + "/copy/" + FXPath::LastComponent(dump)));
    }
    command.append(" ").append(FXString::ShellQuote(f.root + "/copy/"));
    // sync with file names syncs just those files, as the store syncs just its archive file.
    if (sync) command.append(" && sync").append(copies);
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("cp failed");
        state.PauseTiming();
        CZuDirectory::DeleteByPattern(f.root + "/copy", "*");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * (state.range(0) << 20));
}

void BM_CopyDumpsWithCp(benchmark::State& state) { CopyDumps(state, false); }
void BM_CopyDumpsWithCpAndSync(benchmark::State& state) { CopyDumps(state, true); }

BENCHMARK(BM_StoreDumpsOnMedia)->Arg(1)->Arg(16)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StoreDumpsSyncEach)->Arg(1)->Arg(16)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyDumpsWithCpAndSync)->Arg(1)->Arg(16)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyDumpsWithCp)->Arg(1)->Arg(16)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
