// The index half of a backup copy batch: a stream's batch of media entries
// written through the indexing connection in one transaction, as the worker
// does after the batch's bytes are synced. Each iteration writes a new job's
// entries, so every entry is a fresh row as in a copy.
//   bench_backupcopy --benchmark_filter=IndexBatch
// Argument: entries per batch (2049 is one 128 MiB batch of 64 KiB files).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "host/ArchiveManager.h"
#include "host/Files.h"
#include "host/Indexing.h"
#include "host/MediaStore.h"

namespace {

// A state root of its own for the run, the previous one given back after,
// so the copy benchmarks of this program keep theirs.
class OwnStateRoot {
public:
    OwnStateRoot() {
        char pattern[] = "/tmp/indexbench.XXXXXX";
        const char* made = ::mkdtemp(pattern);
        dir = made ? made : "/tmp/indexbench";
        if (const char* previous = ::getenv("KAX_ROOT")) m_previous = previous;
        ::setenv("KAX_ROOT", dir.c_str(), 1);
    }
    ~OwnStateRoot() {
        CZuDirectory::RemoveTree(dir);
        if (m_previous.empty())
            ::unsetenv("KAX_ROOT");
        else
            ::setenv("KAX_ROOT", m_previous.c_str(), 1);
    }
    std::string dir;

private:
    std::string m_previous;
};

void BM_IndexBatch(benchmark::State& state) {
    OwnStateRoot root;
    const int entries = int(state.range(0));
    int64_t job = 500;
    for (auto _ : state) {
        state.PauseTiming();
        ++job;
        ArchiveFileInfo afile;
        afile.jobId = job;
        afile.marlexId = 2;
        CIndexingConnection index;
        CZuError err = ArMgrClientAPI::createArchiveFile(afile);
        if (!err) err = index.Open(2, 1, 0, 1, std::to_string(job) + ":5:1", "", "bench");
        if (!err) err = index.SendArchiveFileInfo(afile.archiveFileId);
        std::vector<CIndexFileHeader> batch(static_cast<size_t>(entries));
        for (int i = 0; i < entries; ++i) {
            CIndexFileHeader& h = batch[size_t(i)];
            h.name = "/rs0/data/db/d" + std::to_string(i / 500) + "/f" + std::to_string(i) + ".wt";
            h.size = 65536;
            h.media.archiveFileId = afile.archiveFileId;
            h.media.archiveFile = "afile_" + std::to_string(afile.archiveFileId);
            h.media.offset = int64_t(i) * 65536;
            h.media.length = 65536;
            h.media.checksum = "crc32c:0a1b2c3d";
            h.itemMetadataXml = IndexMetaDataHelper::ItemMetadataXml({});
        }
        if (err) {
            state.SkipWithError(err.AsString().c_str());
            break;
        }
        state.ResumeTiming();
        if (CZuError failed = index.SendFileHeaders(batch)) {
            state.SkipWithError(failed.AsString().c_str());
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * entries);
}

BENCHMARK(BM_IndexBatch)->Arg(2049)->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace
