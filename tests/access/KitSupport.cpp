/*
 * Starts MongoDB test servers lazily and shares them across the test executable. Each server lives
 * in a file-static unique_ptr that its SharedKit accessor fills on first call and returns on later
 * calls. A gtest global environment resets every pointer after the last test, and the destructors
 * shut the processes down and delete their temporary directories. CurrentPrimary polls the replica
 * set's members to find the current writable primary.
 */
#include "tests/access/KitSupport.h"

#include <chrono>
#include <memory>
#include <thread>

#include "access/MongoDbConnection.h"

namespace MongoDbKax::testing {
namespace {

std::unique_ptr<KitReplicaSet> s_replicaSet;
std::unique_ptr<KitMongod> s_authMongod;
// Cached so the createUser attempt runs once and later callers get the same answer without
// retrying.
bool s_authReady = false;
std::unique_ptr<KitCertificates> s_certificates;
std::unique_ptr<KitMongod> s_tlsMongod;

class SharedKitEnvironment : public ::testing::Environment {
public:
    // The TLS mongod is reset before the certificates, so the server is shut down before its
    // certificate directory is removed.
    void TearDown() override {
        s_replicaSet.reset();
        s_authMongod.reset();
        s_tlsMongod.reset();
        s_certificates.reset();
    }
};

// Registration happens during static initialisation, before main runs the tests; gtest owns the
// environment object.
[[maybe_unused]] ::testing::Environment* const s_environment =
    ::testing::AddGlobalTestEnvironment(new SharedKitEnvironment);

} // namespace

// The last known primary goes first in the probe order. Up to 100 rounds run with a 100 ms pause,
// about 10 s plus connect time. A member that fails Connect or hello is skipped. For example, with
// primary A, secondaries B and C, and C writable, the list [A,B,C] becomes secondaries [A,B] and
// primary C. On timeout the result has port 0 and both fields stay unchanged.
KitMember KitReplicaSet::CurrentPrimary() {
    std::vector<KitMember> members = secondaries;
    members.insert(members.begin(), primary);
    for (int attempt = 0; attempt < 100; ++attempt) {
        for (size_t i = 0; i < members.size(); ++i) {
            MongoDbConnection connection;
            std::string reply;
            if (connection.Connect(members[i].ip, members[i].port, "", "") ||
                connection.RunAdminCommand("{\"hello\": 1}", true, reply))
                continue;
            // Parsed without exceptions; an unparsable reply is discarded, fails is_object and
            // counts as not primary.
            const nlohmann::json hello = nlohmann::json::parse(reply, nullptr, false);
            if (hello.is_object() && hello.value("isWritablePrimary", false)) {
                primary = members[i];
                members.erase(members.begin() + long(i));
                secondaries = members;
                return primary;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
}

// The option string is passed to the launcher as given; the set is built on first call only.
KitReplicaSet& SharedKit::ReplicaSet() {
    if (!s_replicaSet) s_replicaSet = std::make_unique<KitReplicaSet>("--members 3 --ip-base 30");
    return *s_replicaSet;
}

KitMongod& SharedKit::AuthMongod(bool& ready) {
    if (!s_authMongod) {
        s_authMongod = std::make_unique<KitMongod>("--auth");
        MongoDbConnection connection;
        std::string reply;
        // Short-circuit order matters: no connection is tried if mongod did not start, and
        // createUser is skipped if Connect failed. Either way ready stays false for the run.
        s_authReady = s_authMongod->up && !connection.Connect("127.0.0.1", s_authMongod->port, "", "") &&
                      !connection.RunAdminCommand(std::string("{\"createUser\": \"") + kAdminUser + "\", \"pwd\": \"" +
                                                      kAdminPassword + "\", \"roles\": [\"root\"]}",
                                                  false, reply);
    }
    ready = s_authReady;
    return *s_authMongod;
}

// The certificates are made first because the server's options name their paths, which are quoted
// for the shell. The out-parameter is set on every call, not only the first.
KitMongod& SharedKit::TlsMongod(const KitCertificates*& certificates) {
    if (!s_tlsMongod) {
        s_certificates = std::make_unique<KitCertificates>();
        s_tlsMongod = std::make_unique<KitMongod>("--tlsMode requireTLS --tlsCertificateKeyFile " +
                                                  QuoteForShell(s_certificates->serverPem) + " --tlsCAFile " +
                                                  QuoteForShell(s_certificates->caFile));
    }
    certificates = s_certificates.get();
    return *s_tlsMongod;
}

} // namespace MongoDbKax::testing
