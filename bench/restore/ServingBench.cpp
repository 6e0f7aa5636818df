// From data placed to deployment serving: a full restore of a test-kit
// replica set through kaxrun onto a new member, once as restore-only (the
// data placement alone) and once with automated recovery, waited on until
// the restored member is primary and serves every document.
//
//   build/bench/bench_restore --benchmark_filter=Serving --benchmark_counters_tabular=true
//
// Per data size: time = automated restore until serving minus the
// restore-only run (manual time: data placed -> serving), place_ms = the
// restore-only run, total_ms = the automated run until serving.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "bench/support/KitDeployment.h"

namespace {

using namespace MongoDbKax;
using namespace MongoDbKax::bench;
using Clock = std::chrono::steady_clock;

constexpr const char* kDestIp = "127.0.0.46";

int FreePort(const std::string& ip) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
    socklen_t length = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

// Serving: the member is primary and counts every document.
bool Serving(int port, int64_t documents) {
    const auto hello = Command(kDestIp, port, "admin", R"({"isMaster": 1})");
    if (!hello.is_object() || !hello.value("ismaster", false)) return false;
    const auto count = Command(kDestIp, port, "shop", R"({"count": "blobs"})");
    return count.is_object() && count.value("n", int64_t(-1)) == documents;
}

class Deployment : public KitDeployment {
public:
    // A kit replica set holding `megabytes` of documents and a snapshot backup of it.
    bool Start(int64_t megabytes) {
        if (!StartSet("serving-bench", 40)) return false;
        // 1 MB of documents per insert, 64 KB each.
        const std::string blob(64 * 1024 - 64, 'b');
        for (int64_t mb = 0; mb < megabytes; ++mb) {
            std::string docs;
            for (int i = 0; i < 16; ++i)
                docs += (i ? "," : "") + std::string("{\"_id\": ") + std::to_string(documents++) + ", \"b\": \"" +
                        blob + "\"}";
            const auto reply =
                Command(host, port, "shop",
                        "{\"insert\": \"blobs\", \"documents\": [" + docs + "], \"writeConcern\": {\"w\": 3}}");
            if (!reply.is_object() || reply.value("n", 0) != 16) return Fail("insert failed");
        }
        if (!RegisterSet()) return false;
        if (Kaxrun("client register dst --host " + std::string(kDestIp))) return Fail("client register failed");
        return Backup();
    }

    // A restore of the backup onto a new member at `port` under `dir`.
    int Restore(int port, const std::string& dir, bool restoreOnly, std::string* out) const {
        return Kaxrun("restore --app 2:1 --member " +
                          Q("rs0=dst," + std::string(kDestIp) + ":" + std::to_string(port) + "," + dir) +
                          (restoreOnly ? " --restore-only" : "") + ModuleOption(),
                      out);
    }

    int64_t documents = 0;
};

void BM_PlacedToServing(benchmark::State& state) {
    Deployment d;
    if (!d.Start(state.range(0))) {
        state.SkipWithError(d.error.c_str());
        return;
    }
    double placeMs = 0, totalMs = 0;
    int runs = 0;
    for (auto _ : state) {
        const std::string tag = std::to_string(runs);
        std::string out;
        auto start = Clock::now();
        if (d.Restore(FreePort(kDestIp), d.base + "/placed" + tag, true, &out)) {
            state.SkipWithError(("restore-only failed: " + out).c_str());
            break;
        }
        const double place = std::chrono::duration<double>(Clock::now() - start).count();
        CZuDirectory::RemoveTree(d.base + "/placed" + tag);

        const int port = FreePort(kDestIp);
        start = Clock::now();
        if (d.Restore(port, d.base + "/served" + tag, false, &out)) {
            state.SkipWithError(("restore failed: " + out).c_str());
            break;
        }
        while (!Serving(port, d.documents) && Clock::now() - start < std::chrono::minutes(5))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const bool served = Serving(port, d.documents);
        const double total = std::chrono::duration<double>(Clock::now() - start).count();
        Command(kDestIp, port, "admin", R"({"shutdown": 1, "force": true})");
        if (!served) {
            state.SkipWithError("the restored member never served every document");
            break;
        }
        state.SetIterationTime(std::max(total - place, 0.0));
        placeMs += place * 1000;
        totalMs += total * 1000;
        ++runs;
    }
    if (runs) {
        state.counters["place_ms"] = placeMs / runs;
        state.counters["total_ms"] = totalMs / runs;
        state.counters["MB"] = double(state.range(0));
    }
}

BENCHMARK(BM_PlacedToServing)->Arg(16)->Arg(128)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace
