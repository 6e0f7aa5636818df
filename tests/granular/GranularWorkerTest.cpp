// One item at a time through the worker, with a kit server standing in for
// both the staging server and the destination: the restored documents, the
// existing-item rules with and without overwrite, and the fatal/non-fatal
// split the controller counts.
#include <nlohmann/json.hpp>

#include "access/MongoDbConnection.h"
#include "granular/MongoDbGranularRestoreController.h"
#include "granular/MongoDbGranularRestoreWorker.h"
#include "tests/access/AccessTestSupport.h"
#include "tests/topology/TopologyKit.h"

namespace MongoDbKax::testing {
namespace {

class GranularWorkerTest : public AccessTest {
protected:
    // One lone server is shared by the whole suite; s_up is checked in each SetUp so a failed
    // start fails every test with its error.
    static void SetUpTestSuite() {
        s_dir = ScratchDir("granularw");
        s_server = new KitLoneServer();
        s_up = s_server->Up(s_dir, "127.0.0.1");
    }
    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
        CZuDirectory::RemoveTree(s_dir);
    }
    void SetUp() override {
        AccessTest::SetUp();
        ASSERT_TRUE(s_up) << s_server->error;
        ASSERT_FALSE(connection.Connect("127.0.0.1", s_server->port, "", ""));
        store = ScratchDir("granularstore");
        // Each test gets databases of its own.
        prefix = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // For example "CollectionRestoredUnderANewNameNextToTheLiveOne" cut to 20 characters gives
        // "CollectionRestoredUn", so that test uses the database "CollectionRestoredUna".
        prefix = prefix.substr(0, 20);
    }
    void TearDown() override { CZuDirectory::RemoveTree(store); }

    void Insert(const std::string& db, const std::string& coll, int from, int count) {
        nlohmann::ordered_json docs = nlohmann::ordered_json::array();
        // v carries the collection name, so documents with the same _id in two collections still
        // differ.
        for (int i = from; i < from + count; ++i) docs.push_back({{"_id", i}, {"v", coll + std::to_string(i)}});
        std::string reply;
        ASSERT_FALSE(connection.RunCommand(db, nlohmann::ordered_json{{"insert", coll}, {"documents", docs}}.dump(),
                                           false, reply));
    }
    std::vector<std::string> Docs(const std::string& db, const std::string& coll) {
        std::vector<std::string> docs;
        EXPECT_FALSE(connection.getDocumentsFromCollection(db, coll, docs, "{}", R"({"sort": {"_id": 1}})"));
        return docs;
    }
    App::MongoDBDestGranularEntity Item(bool isDatabase, const std::string& srcDb, const std::string& srcColl,
                                        const std::string& destDb, const std::string& destColl) {
        App::MongoDBDestGranularEntity e;
        e.isDatabase = isDatabase;
        e.srcDbItem = "/rs0/" + srcDb;
        // Collection items use the "/rs0~db~collection" form; database items leave it empty.
        e.srcCollectionItem = isDatabase ? "" : "/rs0~" + srcDb + "~" + srcColl;
        e.destDbName = destDb;
        e.destCollectionName = destColl;
        e.stagingHost = "127.0.0.1";
        e.stagingPort = s_server->port;
        e.destHost = "127.0.0.1";
        e.destPort = s_server->port;
        e.destRepSetName = "rs0";
        return e;
    }
    // Runs one item; returns the worker's result and whether it was fatal.
    CZuError Restore(App::MongoDBDestGranularEntity item, bool overwrite, bool* fatal = nullptr) {
        MongoDbGranularRestoreWorker worker;
        auto util = std::make_shared<MongoDbUtil>();
        util->SetBinPath(kKitBin);
        worker.SetUtil(util);
        uint64_t instance = 1;
        // ++taskId gives each restore a new task id; overwrite is passed to Initialize unchanged.
        CZuError err = worker.Initialize(item, instance, store, ++taskId, 7, overwrite);
        if (err) return err;
        err = worker.DoRestore();
        if (fatal) *fatal = worker.IsFatalError();
        return err;
    }

    static inline std::string s_dir;
    static inline KitLoneServer* s_server = nullptr;
    static inline bool s_up = false;
    MongoDbConnection connection;
    std::string store, prefix;
    int taskId = 0;
};

TEST_F(GranularWorkerTest, CollectionRestoredUnderANewNameNextToTheLiveOne) {
    const std::string db = prefix + "a";
    Insert(db, "orders", 0, 50);
    Insert(db, "other", 0, 5);
    // Restoring into a new name in the same database must leave the live orders as it was and add
    // only one collection.
    CZuError err = Restore(Item(false, db, "orders", db, "orders_0940"), false);
    ASSERT_TRUE(err.IsSuccess()) << err.AsString();
    EXPECT_EQ(Docs(db, "orders_0940"), Docs(db, "orders"));
    EXPECT_EQ(Docs(db, "orders").size(), 50u);
    std::vector<std::string> names;
    ASSERT_TRUE(connection.GetCollectionsInDatabase(db, names));
    // orders, other and orders_0940.
    EXPECT_EQ(names.size(), 3u) << "only the chosen collection is restored";
}

TEST_F(GranularWorkerTest, ExistingItemsAreKeptWithoutOverwriteAndReplacedWithIt) {
    const std::string src = prefix + "s", dst = prefix + "d";
    Insert(src, "orders", 0, 10);
    // The live ids 100..102 never occur in the source, so any replacement shows in the documents.
    Insert(dst, "orders", 100, 3); // live data that differs from the backup
    struct Case {
        bool isDatabase, overwrite, ok, fatal;
    } cases[] = {
        {false, false, false, false},
        {true, false, false, false},
        {false, true, true, true},
        {true, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.isDatabase ? "database" : "collection") +
                     (c.overwrite ? " with overwrite" : " without overwrite"));
        if (!c.ok) {
            // The live item must survive untouched.
            const auto before = Docs(dst, "orders");
            // fatal starts true so the test shows the worker set it false: an existing item
            // without overwrite is a non-fatal failure.
            bool fatal = true;
            // Only cases with overwrite off reach here, so false is passed directly.
            CZuError err = Restore(Item(c.isDatabase, src, "orders", dst, "orders"), false, &fatal);
            ASSERT_TRUE(err.IsError());
            EXPECT_EQ(err.GetErrorCode(), ZuCode::FunctionFailed);
            EXPECT_NE(err.AsString().find("already exists"), std::string::npos);
            EXPECT_FALSE(fatal);
            EXPECT_EQ(Docs(dst, "orders"), before);
            continue;
        }
        // After the collection overwrite the destination already equals the source; this extra
        // document with _id 200 makes the database overwrite show a change again.
        Insert(dst, "orders", 200, 1);
        CZuError err = Restore(Item(c.isDatabase, src, "orders", dst, "orders"), true);
        ASSERT_TRUE(err.IsSuccess()) << err.AsString();
        EXPECT_EQ(Docs(dst, "orders"), Docs(src, "orders"));
    }
}

TEST_F(GranularWorkerTest, ItemsThatNameNothingFailFatallyBeforeAnythingRuns) {
    struct Case {
        App::MongoDBDestGranularEntity item;
        std::string text;
    } cases[] = {
        {Item(true, "x", "", "", ""), "Source db name or destination db name is not provided"},
        {Item(false, "x", "c", "x", ""), "Source/destination db/collection names are empty"},
        {[&] {
             auto e = Item(false, "x", "c", "x", "c");
             // A collection path in the database form "/rs0/x" yields the same message as empty
             // names.
             e.srcCollectionItem = "/rs0/x";
             return e;
         }(),
         "Source/destination db/collection names are empty"},
    };
    for (const Case& c : cases) {
        bool fatal = false;
        // Overwrite is on, so the failure comes from the item's names and not from an existing
        // item; fatal starts false so the test sees it set.
        CZuError err = Restore(c.item, true, &fatal);
        ASSERT_TRUE(err.IsError());
        EXPECT_TRUE(fatal);
        EXPECT_NE(err.AsString().find(c.text), std::string::npos) << err.AsString();
    }
}

TEST_F(GranularWorkerTest, ControllerRefusesAPayloadItCannotRead) {
    MongoDbGranularRestoreController controller;
    DistributedKax::CTaskInfo task;
    task.taskId = 1;
    // A payload that is not XML must be refused with RemoteFailure.
    task.payload = "<not xml";
    DistributedKax::CTaskCompleteMessage result;
    CZuError err = controller.OnTask(1, task, result);
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(err.GetErrorCode(), ZuCode::RemoteFailure);
    DistributedKax::CControllerDoneMessage done;
    // The controller-done values are still filled in after the refusal, and the non-fatal count
    // stays at "0", so a refused payload is not counted among the non-fatal errors.
    ASSERT_TRUE(controller.SetAdditionalCtrlDoneValues(done).IsSuccess());
    std::string count;
    ASSERT_TRUE(DistributedKax::FindValue(done.pairs, "GranularRestoreNonFatalErrorCount", count));
    EXPECT_EQ(count, "0");
}

} // namespace
} // namespace MongoDbKax::testing
