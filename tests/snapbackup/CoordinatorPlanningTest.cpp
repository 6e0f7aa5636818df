// Finding a chosen secondary in the discovered server list, and the client
// whose machine runs it (the node that will snapshot it).
#include <gtest/gtest.h>

#include "CoordinatorTestSupport.h"

using namespace MongoDbKax;
using namespace MongoDbKax::testing;

namespace {

// Every member built here belongs to replica set rs0; the arguments set the fields the search
// compares.
App::MongoDBServer Server(const std::string& host, int64_t port, int64_t state, int64_t health, int64_t type,
                          const std::string& dbPath) {
    App::MongoDBServer s;
    s.hostName = host;
    s.port = port;
    s.memberState = state;
    s.health = health;
    s.serverType = type;
    s.replicaSetName = "rs0";
    s.dbPath = dbPath;
    return s;
}

App::ClientEntity Entity(int64_t id, const std::string& name) {
    App::ClientEntity e;
    e.clientId = id;
    e.clientName = name;
    return e;
}

// A fresh TempStateRoot backs the jobs and the client records each test saves.
class CoordinatorPlanning : public ::testing::Test {
protected:
    TempStateRoot root;
};

TEST_F(CoordinatorPlanning, TheSecondaryIsTheHealthySecondaryMemberAtTheExactHostAndPort) {
    DetachedCoordinator c;
    auto& servers = c.coordinator.GetUtil().GetClusterConfig()->serverList;
    using namespace App;
    // Walking the list: the primary, the member with health 0, the router, the host "H1", and port
    // 27019 are all passed over. The ConfigMember at index 5 is the first member that matches, so
    // "/later" is never reached.
    servers = {Server("h1", 27018, MongoMemberState::Primary, 1, MongoServerType::DataMember, "/primary"),
               Server("h1", 27018, MongoMemberState::Secondary, 0, MongoServerType::DataMember, "/unhealthy"),
               Server("h1", 27018, MongoMemberState::Secondary, 1, MongoServerType::Router, "/router"),
               Server("H1", 27018, MongoMemberState::Secondary, 1, MongoServerType::DataMember, "/other-case"),
               Server("h1", 27019, MongoMemberState::Secondary, 1, MongoServerType::DataMember, "/other-port"),
               Server("h1", 27018, MongoMemberState::Secondary, 1, MongoServerType::ConfigMember, "/chosen"),
               Server("h1", 27018, MongoMemberState::Secondary, 1, MongoServerType::DataMember, "/later")};
    // Only the chosen member carries a client entity, id 12 named nodeA, whose name becomes the
    // node name.
    servers[5].clientEntity = Entity(12, "nodeA");
    MongoRepSetInfo_t record = PlanRecord("rs0", "h1", 27018);
    std::string nodeName;
    CZuError err = c.coordinator.GetSecondaryDataPath(record, nodeName);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ(record.secondaryDataPath, "/chosen");
    EXPECT_EQ(nodeName, "nodeA");

    // No member lives at h9, so the search fails with NotFound.
    MongoRepSetInfo_t missing = PlanRecord("rs0", "h9", 27018);
    err = c.coordinator.GetSecondaryDataPath(missing, nodeName);
    EXPECT_EQ(err.GetErrorCode(), ZuCode::NotFound);
    EXPECT_EQ(err.GetMessage(), "Could not find the data path for the shard=[rs0] secondary node=[h9] port=[27018]");
}

// With a nonzero entity id, the entity's name is used. With id 0, a registered client is looked up
// by its network host name or by its name. With no entity at all, the request is refused as
// invalid.
TEST_F(CoordinatorPlanning, TheNodesClientComesFromTheMemberOrItsHostName) {
    TWClient registered;
    registered.name = registered.shortName = "nodeB";
    registered.networkHostName = "127.0.10.9";
    struct Case {
        const char* name;
        const char* host;
        bool hasEntity;
        int64_t entityId;
        uint32_t code; // 0 = found
        const char* nodeName;
    } cases[] = {
        {"the member's client", "127.0.0.5", true, 44, 0, "nodeX"},
        {"client id 0: the host is a client's host name", "127.0.10.9", true, 0, 0, "nodeB"},
        {"client id 0: the host is a client's name", "nodeB", true, 0, 0, "nodeB"},
        {"client id 0 and no such client", "127.0.0.99", true, 0, ZuCode::NotFound, ""},
        {"no client at all", "127.0.0.5", false, 0, ZuCode::InvalidArgument, ""},
    };
    for (const auto& tc : cases) {
        DetachedCoordinator c;
        // The client is saved again for each case, because each case's coordinator creates a new
        // job in the same root.
        ASSERT_FALSE(TWClient::Save(registered).IsError());
        App::MongoDBServer s =
            Server(tc.host, 27018, App::MongoMemberState::Secondary, 1, App::MongoServerType::DataMember, "/d");
        // An id-0 entity gets an empty name, so the node name can only come from the client
        // lookup.
        if (tc.hasEntity) s.clientEntity = Entity(tc.entityId, tc.entityId ? "nodeX" : "");
        c.coordinator.GetUtil().GetClusterConfig()->serverList = {s};
        MongoRepSetInfo_t record = PlanRecord("rs0", tc.host, 27018);
        std::string nodeName;
        CZuError err = c.coordinator.GetSecondaryDataPath(record, nodeName);
        EXPECT_EQ(err.GetErrorCode(), tc.code) << tc.name << ": " << err.AsString();
        if (tc.code == 0) {
            EXPECT_EQ(nodeName, tc.nodeName) << tc.name;
        }
        if (!tc.hasEntity) {
            // A missing entity is reported with exactly this message.
            EXPECT_EQ(err.GetMessage(), "Invalid clientEntity");
        }
    }
}

} // namespace
