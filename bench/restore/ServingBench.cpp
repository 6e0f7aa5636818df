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
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "access/MongoDbConnection.h"
#include "host/Files.h"
#include "host/Process.h"

namespace {

using namespace MongoDbKax;
using Clock = std::chrono::steady_clock;

const std::string kBuild = TEST_BUILD_DIR;
const std::string kTools = std::string(TEST_BUILD_DIR) + "/testkit/bin";
const std::string kKit = std::string(TEST_SOURCE_DIR) + "/testkit";
constexpr const char* kDestIp = "127.0.0.46";

std::string Q(const std::string& s) { return FXString::ShellQuote(s); }

int Sh(const std::string& command, std::string* output = nullptr) {
    std::string out, err;
    const int status = TwProcess::system(command, out, err);
    if (output) *output = out + err;
    return status;
}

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

nlohmann::json Command(const std::string& host, int port, const std::string& db, const std::string& command) {
    MongoDbConnection c;
    std::string reply;
    if (c.Connect(host, port, "", "") || c.RunCommand(db, command, true, reply)) return {};
    return nlohmann::json::parse(reply, nullptr, false);
}

// Serving: the member is primary and counts every document.
bool Serving(int port, int64_t documents) {
    const auto hello = Command(kDestIp, port, "admin", R"({"isMaster": 1})");
    if (!hello.is_object() || !hello.value("ismaster", false)) return false;
    const auto count = Command(kDestIp, port, "shop", R"({"count": "blobs"})");
    return count.is_object() && count.value("n", int64_t(-1)) == documents;
}

class Deployment {
public:
    // A kit replica set holding `megabytes` of documents and a snapshot backup of it.
    bool Start(int64_t megabytes) {
        char pattern[] = "/var/tmp/serving-bench.XXXXXX";
        const char* made = ::mkdtemp(pattern);
        base = made ? made : "";
        root = base + "/root";
        const std::string script = "import sys, json; sys.path.insert(0, " + nlohmann::json(kKit).dump() +
                                   "); from mongokit.cluster import Cluster; print(json.dumps(Cluster(" +
                                   nlohmann::json(base + "/rs").dump() + ", tool_dir=" + nlohmann::json(kTools).dump() +
                                   ", members=3, ip_base=40, set_name='rs0').up()))";
        std::string out;
        if (Sh("/usr/bin/python3 -c " + Q(script), &out)) return Fail("kit set did not start: " + out);
        const auto set = nlohmann::json::parse(out, nullptr, false);
        if (!set.is_object()) return Fail("kit set: " + out);
        const std::string primary = set["primary"];
        const std::string host = primary.substr(0, primary.rfind(':'));
        const int port = std::atoi(primary.c_str() + primary.rfind(':') + 1);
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
        if (Kaxrun("init") || Kaxrun("client register cs") ||
            Kaxrun("client register dst --host " + std::string(kDestIp)))
            return Fail("kaxrun init failed");
        for (const auto& m : set["members"])
            if (Kaxrun("client register n" + m["ip"].get<std::string>().substr(9) + " --host " +
                       m["ip"].get<std::string>()))
                return Fail("client register failed");
        if (Kaxrun("instance register rs1 --client cs --host " + host + " --port " + std::to_string(port) +
                   " --bin-path " + Q(kTools) + " --app 2:1"))
            return Fail("instance register failed");
        if (Kaxrun("run backup --app 2:1 --module " + Q(kBuild + "/libmongodbagent.so") + " -- -t 1 -snap", &out))
            return Fail("backup failed: " + out);
        return true;
    }
    ~Deployment() {
        Sh(Q(kTools + "/mongo-cluster") + " down --dir " + Q(base + "/rs"));
        if (!base.empty()) CZuDirectory::RemoveTree(base);
    }

    int Kaxrun(const std::string& args, std::string* out = nullptr) const {
        return Sh(Q(kBuild + "/kaxrun") + " --root " + Q(root) + " " + args + " </dev/null", out);
    }
    // A restore of the backup onto a new member at `port` under `dir`.
    int Restore(int port, const std::string& dir, bool restoreOnly, std::string* out) const {
        return Kaxrun("restore --app 2:1 --member " +
                          Q("rs0=dst," + std::string(kDestIp) + ":" + std::to_string(port) + "," + dir) +
                          (restoreOnly ? " --restore-only" : "") + " --module " + Q(kBuild + "/libmongodbagent.so"),
                      out);
    }

    bool Fail(const std::string& why) {
        error = why;
        return false;
    }

    std::string base, root, error;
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
