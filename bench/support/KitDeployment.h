#pragma once
// What the end-to-end benches share: a kit replica set under a directory of
// its own, a state root with the set's clients and instance registered, and
// kaxrun to drive them. The set and the directory go with the deployment.
#include <stdlib.h>

#include <string>

#include <nlohmann/json.hpp>

#include "access/MongoDbConnection.h"
#include "host/Files.h"
#include "host/Process.h"

namespace MongoDbKax::bench {

inline const std::string kBuild = TEST_BUILD_DIR;
inline const std::string kTools = std::string(TEST_BUILD_DIR) + "/testkit/bin";
inline const std::string kKit = std::string(TEST_SOURCE_DIR) + "/testkit";

inline std::string Q(const std::string& s) { return FXString::ShellQuote(s); }

inline int Sh(const std::string& command, std::string* output = nullptr) {
    std::string out, err;
    const int status = TwProcess::system(command, out, err);
    if (output) *output = out + err;
    return status;
}

// One command's reply; null when it could not be run.
inline nlohmann::json Command(const std::string& host, int port, const std::string& db, const std::string& command) {
    MongoDbConnection c;
    std::string reply;
    if (c.Connect(host, port, "", "") || c.RunCommand(db, command, true, reply)) return {};
    return nlohmann::json::parse(reply, nullptr, false);
}

// kaxrun's option naming the module under test.
inline std::string ModuleOption() { return " --module " + Q(kBuild + "/libmongodbagent.so"); }

class KitDeployment {
public:
    KitDeployment() = default;
    KitDeployment(const KitDeployment&) = delete;
    KitDeployment& operator=(const KitDeployment&) = delete;
    ~KitDeployment() {
        if (base.empty()) return;
        Sh(Q(kTools + "/mongo-cluster") + " down --dir " + Q(base + "/rs"));
        CZuDirectory::RemoveTree(base);
    }

    // Starts replica set "rs0" of three members at 127.0.0.<ipBase>... in a
    // new directory named after `name`; `options` adds to the kit's Cluster
    // arguments (", priorities={...}"). Sets host and port to the primary's.
    bool StartSet(const std::string& name, int ipBase, const std::string& options = "") {
        std::string pattern = "/var/tmp/" + name + ".XXXXXX";
        const char* made = ::mkdtemp(pattern.data());
        base = made ? made : "";
        if (base.empty()) return Fail("no scratch directory");
        root = base + "/root";
        const std::string script = "import sys, json; sys.path.insert(0, " + nlohmann::json(kKit).dump() +
                                   "); from mongokit.cluster import Cluster; print(json.dumps(Cluster(" +
                                   nlohmann::json(base + "/rs").dump() + ", tool_dir=" + nlohmann::json(kTools).dump() +
                                   ", members=3, ip_base=" + std::to_string(ipBase) + ", set_name='rs0'" + options +
                                   ").up()))";
        std::string out;
        if (Sh("/usr/bin/python3 -c " + Q(script), &out)) return Fail("kit set did not start: " + out);
        set = nlohmann::json::parse(out, nullptr, false);
        if (!set.is_object()) return Fail("kit set: " + out);
        const std::string primary = set["primary"];
        host = primary.substr(0, primary.rfind(':'));
        port = std::atoi(primary.c_str() + primary.rfind(':') + 1);
        return true;
    }

    // A state root with client "cs" for the instance, one client per member
    // (n<last octet>) and the set as instance "rs1" of application 2:1.
    bool RegisterSet() {
        if (Kaxrun("init") || Kaxrun("client register cs")) return Fail("kaxrun init failed");
        for (const auto& m : set["members"]) {
            const std::string ip = m["ip"];
            if (Kaxrun("client register n" + ip.substr(ip.rfind('.') + 1) + " --host " + ip))
                return Fail("client register failed");
        }
        if (Kaxrun("instance register rs1 --client cs --host " + host + " --port " + std::to_string(port) +
                   " --bin-path " + Q(kTools) + " --app 2:1"))
            return Fail("instance register failed");
        return true;
    }

    // A snapshot backup of the instance.
    bool Backup() {
        std::string out;
        if (Kaxrun("run backup --app 2:1" + ModuleOption() + " -- -t 1 -snap", &out)) return Fail("backup failed: " + out);
        return true;
    }

    int Kaxrun(const std::string& args, std::string* out = nullptr) const {
        return Sh(Q(kBuild + "/kaxrun") + " --root " + Q(root) + " " + args + " </dev/null", out);
    }

    bool Fail(const std::string& why) {
        error = why;
        return false;
    }

    std::string base, root, host, error;
    int port = 0;
    nlohmann::json set;
};

} // namespace MongoDbKax::bench
