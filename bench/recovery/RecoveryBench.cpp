// The time a node's recovery steps take on the test kit with default
// settings: starting a server from a generated configuration, rebuilding a
// member into a one-member replica set (InitializeRepSet: start stand-alone,
// drop local, restart, initiate, reconfigure), and replaying 1, 10 and 100
// stored oplog dumps. Stopping servers and making data is kept out of the
// measured time.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>

#include <nlohmann/json.hpp>

#include "access/MongoDbConnection.h"
#include "access/MongoDbUtil.h"
#include "host/Files.h"
#include "host/Process.h"
#include "platform/StateDb.h"

using namespace MongoDbKax;

namespace {

const std::string kKit = TEST_KIT_BIN;

int Sh(const std::string& command) {
    std::string out, err;
    return TwProcess::system(command, out, err);
}

// A state root of its own, and a scratch directory.
struct Area {
    std::string root;
    explicit Area(const char* name) {
        root = std::string(TEST_BUILD_DIR) + "/bench-recovery-" + name;
        CZuDirectory::RemoveTree(root);
        CZuDirectory::Create(root + "/state");
        ::setenv("KAX_ROOT", (root + "/state").c_str(), 1);
    }
    ~Area() {
        StateDb::Close();
        CZuDirectory::RemoveTree(root);
    }
};

unsigned FreePort(MongoDbUtil& util) {
    unsigned port = 0;
    util.GetUnUsedPort("127.0.0.1", port);
    return port;
}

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
        FXFile::WriteAll(conf, "systemLog:\n destination: file\n path: " + dir + "/m.log\nstorage:\n dbPath: " + dir +
                                   "\nprocessManagement:\n fork: true\nnet:\n port: " + std::to_string(port) +
                                   "\n bindIp: 127.0.0.1\n");
        std::string name = "rs0";
        state.ResumeTiming();
        CZuError err = util.StartMongoServer(name, conf, port, "127.0.0.1", 0, false);
        state.PauseTiming();
        if (err) state.SkipWithError(err.AsString().c_str());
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
        contents.metadata = "rsb/127.0.0.1:" + std::to_string(contents.port);
        state.ResumeTiming();
        CZuError err = util.RunMethodWithoutAuth([&] { return util.InitializeRepSet(contents); });
        state.PauseTiming();
        if (err) state.SkipWithError(err.AsString().c_str());
        util.ShutdownMongodServer("127.0.0.1", contents.port, true);
        state.ResumeTiming();
        if (err) break;
    }
}

// Dumps of a small kit replica set's oplog (a few inserts each), replayed in
// turn into a stand-alone kit mongod.
void BM_ReplayDumps(benchmark::State& state) {
    Area area("replay");
    const std::string source = area.root + "/source";
    std::string out, errText;
    TwProcess::system(kKit + "/mongo-cluster up --dir " + source + " --members 1 --ip-base 126", out, errText);
    const nlohmann::json up = nlohmann::json::parse(out, nullptr, false);
    if (!up.is_object() || up["members"].empty()) {
        state.SkipWithError("kit replica set did not start");
        return;
    }
    const int sourcePort = up["members"][0]["port"].get<int>();
    MongoDbUtil util;
    util.SetBinPath(kKit);
    MongoDbConnection c;
    std::string reply;
    if (sourcePort == 0 || c.Connect("127.0.0.126", sourcePort, "", "") ||
        c.RunCommand("shop", R"({"insert": "items", "documents": [{"_id": 1}, {"_id": 2}, {"_id": 3}]})", false,
                     reply) ||
        Sh(kKit + "/mongodump --host 127.0.0.126 --port " + std::to_string(sourcePort) +
           " -d local -c oplog.rs --out " + area.root + "/dump >/dev/null 2>&1") != 0) {
        Sh(kKit + "/mongo-cluster down --dir " + source);
        state.SkipWithError("no oplog dump from the kit");
        return;
    }
    Sh(kKit + "/mongo-cluster down --dir " + source);
    const std::string dumpFile = area.root + "/dump/local/oplog.rs.bson";

    const unsigned port = FreePort(util);
    CZuDirectory::Create(area.root + "/target");
    if (Sh(kKit + "/mongod --dbpath " + area.root + "/target --port " + std::to_string(port) +
           " --bind_ip 127.0.0.1 --fork --logpath " + area.root + "/target.log >/dev/null") != 0) {
        state.SkipWithError("target mongod did not start");
        return;
    }
    MongoDbConfFileContents_t contents;
    contents.port = port;
    contents.repSetName = "rs0";
    const std::string dumps = area.root + "/dumps";
    for (auto _ : state) {
        state.PauseTiming();
        CZuDirectory::Create(dumps);
        for (int64_t i = 0; i < state.range(0); ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "oplog_rs0_%06lld.bson", (long long)i);
            FXFile::Copy(dumpFile, dumps + "/" + name);
        }
        state.ResumeTiming();
        CZuError err = util.ReplayOplogDumps(contents, "", dumps);
        if (err) {
            state.SkipWithError(err.AsString().c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    util.ShutdownMongodServer("127.0.0.1", port, true);
}

} // namespace

BENCHMARK(BM_StartServer)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_InitializeRepSet)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReplayDumps)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
