// The time a node's recovery steps take on the test kit with default
// settings: starting a server from a generated configuration, rebuilding a
// member into a one-member replica set (InitializeRepSet: start stand-alone,
// drop local, restart, initiate, reconfigure), and a point-in-time replay of
// 1, 10, 30 and 100 stored log backups against one tool run over the same
// entries. Stopping servers and making data is kept out of the measured time.
#include <benchmark/benchmark.h>
#include <bson/bson.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/MongoDbConnection.h"
#include "access/MongoDbUtil.h"
#include "host/Files.h"
#include "host/Process.h"
#include "platform/StateDb.h"

using namespace MongoDbKax;

namespace {

// Directory of the test kit's binaries; mongod, mongo-cluster, mongodump and mongorestore are all
// run from it.
const std::string kKit = TEST_KIT_BIN;

// Discards the command's output and error text and returns TwProcess::system's result; callers
// treat 0 as success.
int Sh(const std::string& command) {
    std::string out, err;
    return TwProcess::system(command, out, err);
}

// A state root of its own, and a scratch directory.
struct Area {
    std::string root;
    // Removes whatever tree a previous run left, so each benchmark starts empty, then sets
    // KAX_ROOT to its state directory for the whole process, so a second live Area would take it
    // over.
    explicit Area(const char* name) {
        root = std::string(TEST_BUILD_DIR) + "/bench-recovery-" + name;
        CZuDirectory::RemoveTree(root);
        CZuDirectory::Create(root + "/state");
        ::setenv("KAX_ROOT", (root + "/state").c_str(), 1);
    }
    // StateDb is closed before the tree is removed, so the database is not left open on files
    // being deleted.
    ~Area() {
        StateDb::Close();
        CZuDirectory::RemoveTree(root);
    }
};

// Starts from 0, so the caller gets 0 when GetUnUsedPort leaves the port unset.
unsigned FreePort(MongoDbUtil& util) {
    unsigned port = 0;
    util.GetUnUsedPort("127.0.0.1", port);
    return port;
}

// Each iteration gets its own directory (m0, m1, ...) and port; only StartMongoServer is timed,
// while writing the configuration and shutting the server down are paused.
void BM_StartServer(benchmark::State& state) {
    Area area("start");
    MongoDbUtil util;
    util.SetBinPath(kKit);
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string dir = area.root + "/m" + std::to_string(n++);
        CZuDirectory::Create(dir);
        const unsigned port = FreePort(util);
        std::string conf = dir + "/m.conf";
        // The server forks, logs to a file in its own directory and binds only to the loopback
        // address.
        FXFile::WriteAll(conf, "systemLog:\n destination: file\n path: " + dir + "/m.log\nstorage:\n dbPath: " + dir +
                                   "\nprocessManagement:\n fork: true\nnet:\n port: " + std::to_string(port) +
                                   "\n bindIp: 127.0.0.1\n");
        std::string name = "rs0";
        state.ResumeTiming();
        CZuError err = util.StartMongoServer(name, conf, port, "127.0.0.1", 0, false);
        state.PauseTiming();
        if (err) state.SkipWithError(err.AsString().c_str());
        // Shutdown runs even after an error, in case the server came partly up; timing is resumed
        // before continuing or breaking, since the benchmark library pauses the timer itself when
        // the loop ends.
        util.ShutdownMongodServer("127.0.0.1", port, true);
        state.ResumeTiming();
        if (err) break;
    }
}

void BM_InitializeRepSet(benchmark::State& state) {
    Area area("rebuild");
    MongoDbUtil util;
    util.SetBinPath(kKit);
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        MongoDbConfFileContents_t contents;
        contents.dbPath = area.root + "/m" + std::to_string(n++);
        CZuDirectory::Create(contents.dbPath);
        contents.port = FreePort(util);
        contents.repSetName = "rsb";
        contents.bindHost = "127.0.0.1";
        // The metadata names the single member, so the set it builds has one member, at this port.
        contents.metadata = "rsb/127.0.0.1:" + std::to_string(contents.port);
        state.ResumeTiming();
        // Only this call is timed; it runs without authentication, as a fresh member has no users.
        CZuError err = util.RunMethodWithoutAuth([&] { return util.InitializeRepSet(contents); });
        state.PauseTiming();
        if (err) state.SkipWithError(err.AsString().c_str());
        util.ShutdownMongodServer("127.0.0.1", contents.port, true);
        state.ResumeTiming();
        if (err) break;
    }
}

// Splits a dump into `parts` dumps of about as many entries each, as that
// many log backups would have stored them.
bool SplitDump(const std::string& dump, int64_t parts, const std::string& dir) {
    // All entries are read into memory first; bson_reader_read returns null at the end or at the
    // first unreadable entry, and either ends the loop.
    bson_error_t error;
    bson_reader_t* reader = bson_reader_new_from_file(dump.c_str(), &error);
    if (!reader) return false;
    std::vector<std::string> entries;
    bool eof = false;
    while (const bson_t* entry = bson_reader_read(reader, &eof))
        entries.emplace_back(reinterpret_cast<const char*>(bson_get_data(entry)), entry->len);
    bson_reader_destroy(reader);
    CZuDirectory::Create(dir + "/rs0");
    // Part p takes entries [p*N/parts, (p+1)*N/parts); with N = 10 and parts = 3 that gives 0-3,
    // 3-6 and 6-10, sizes 3, 3 and 4. When parts exceeds N some files are empty, and parts = 0
    // writes none and returns true.
    for (int64_t p = 0; p < parts; ++p) {
        std::string bytes;
        for (size_t i = size_t(p) * entries.size() / size_t(parts); i < size_t(p + 1) * entries.size() / size_t(parts);
             ++i)
            bytes += entries[i];
        char name[64];
        // Six-digit zero padding makes the names sort in the order the parts were split.
        std::snprintf(name, sizeof name, "/rs0/%06lld_part.bson", (long long)p);
        if (FXFile::WriteAll(dir + name, bytes)) return false;
    }
    return true;
}

// A point-in-time replay of a kit replica set's oplog (300 inserts) stored
// as 1 to 100 log backups, against its yardstick: one mongorestore
// --oplogReplay of the same entries from one file. Each replay goes into a
// fresh stand-alone kit mongod.
class ReplayFixture {
public:
    explicit ReplayFixture(Area& area) : m_area(area) {
        const std::string source = area.root + "/source";
        std::string out, errText;
        TwProcess::system(kKit + "/mongo-cluster up --dir " + source + " --members 1 --ip-base 126", out, errText);
        // Parsing with exceptions off never throws: bad output yields a value that is not an
        // object, and the port stays 0.
        const nlohmann::json up = nlohmann::json::parse(out, nullptr, false);
        const int sourcePort = up.is_object() && !up["members"].empty() ? up["members"][0]["port"].get<int>() : 0;
        MongoDbConnection c;
        std::string docs, reply;
        for (int i = 0; i < 300; ++i) docs += (i ? "," : "") + std::string("{\"_id\":") + std::to_string(i) + "}";
        ok = sourcePort != 0 && !c.Connect("127.0.0.126", sourcePort, "", "") &&
             !c.RunCommand("shop", "{\"insert\": \"items\", \"documents\": [" + docs + "]}", false, reply) &&
             Sh(kKit + "/mongodump --host 127.0.0.126 --port " + std::to_string(sourcePort) +
                " -d local -c oplog.rs --out " + area.root + "/dump >/dev/null 2>&1") == 0;
        // The cluster is torn down whether or not the dump succeeded; only the dump file is kept.
        Sh(kKit + "/mongo-cluster down --dir " + source);
        util.SetBinPath(kKit);
    }
    // A fresh target; false when it did not start.
    bool StartTarget() {
        // The previous target is shut down first and its data directory emptied; with --fork,
        // mongod returns only once it has started.
        StopTarget();
        port = FreePort(util);
        CZuDirectory::RemoveTree(m_area.root + "/target");
        CZuDirectory::Create(m_area.root + "/target");
        return Sh(kKit + "/mongod --dbpath " + m_area.root + "/target --port " + std::to_string(port) +
                  " --bind_ip 127.0.0.1 --fork --logpath " + m_area.root + "/target.log >/dev/null") == 0;
    }
    // A port of 0 means no target is running; resetting it keeps the next StartTarget and the
    // destructor from shutting the same server down twice.
    void StopTarget() {
        if (port) util.ShutdownMongodServer("127.0.0.1", port, true);
        port = 0;
    }
    ~ReplayFixture() { StopTarget(); }
    // Where mongodump, given --out dump, writes the local.oplog.rs collection.
    std::string DumpFile() const { return m_area.root + "/dump/local/oplog.rs.bson"; }

    bool ok = false;
    unsigned port = 0;
    MongoDbUtil util;

private:
    Area& m_area;
};

// Removing old parts, starting a fresh target and splitting the dump are untimed; the previous
// target is stopped inside the next StartTarget, the last one by the fixture's destructor.
void BM_PointInTimeReplay(benchmark::State& state) {
    Area area("replay");
    ReplayFixture f(area);
    if (!f.ok) {
        state.SkipWithError("no oplog dump from the kit");
        return;
    }
    const std::string dumps = area.root + "/dumps";
    for (auto _ : state) {
        state.PauseTiming();
        CZuDirectory::RemoveTree(dumps);
        if (!f.StartTarget() || !SplitDump(f.DumpFile(), state.range(0), dumps)) {
            state.SkipWithError("could not prepare the replay");
            break;
        }
        MongoDbConfFileContents_t contents;
        contents.port = f.port;
        contents.repSetName = "rs0";
        state.ResumeTiming();
        // Only the replay of range(0) part files into the target is timed.
        CZuError err = f.util.ReplayOplogDumps(contents, {}, {UINT32_MAX, 0}, dumps, size_t(state.range(0)));
        if (err) {
            state.SkipWithError(err.AsString().c_str());
            break;
        }
    }
    // Items counted are the stored log backups replayed, range(0) per iteration.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The yardstick: the same entries replayed by one tool run.
void BM_PointInTimeReplayOneToolRun(benchmark::State& state) {
    Area area("replay-yardstick");
    ReplayFixture f(area);
    if (!f.ok) {
        state.SkipWithError("no oplog dump from the kit");
        return;
    }
    const std::string input = area.root + "/input";
    CZuDirectory::Create(input);
    // Copied once, as oplog.bson at the input root, which is where mongorestore --oplogReplay
    // looks for the oplog.
    FXFile::Copy(f.DumpFile(), input + "/oplog.bson");
    for (auto _ : state) {
        state.PauseTiming();
        if (!f.StartTarget()) {
            state.SkipWithError("target mongod did not start");
            break;
        }
        state.ResumeTiming();
        // The timed part is one mongorestore run into a fresh target; starting that target is
        // paused.
        if (Sh(kKit + "/mongorestore --port " + std::to_string(f.port) + " --oplogReplay " + input +
               " >/dev/null 2>&1") != 0) {
            state.SkipWithError("mongorestore failed");
            break;
        }
    }
}

} // namespace

BENCHMARK(BM_StartServer)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_InitializeRepSet)->Unit(benchmark::kMillisecond)->Iterations(3);
// Each replay benchmark runs three iterations for 1, 10, 30 and 100 stored log backups.
BENCHMARK(BM_PointInTimeReplay)->Arg(1)->Arg(10)->Arg(30)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PointInTimeReplayOneToolRun)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
