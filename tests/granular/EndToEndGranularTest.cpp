// A granular restore through kaxrun from a test-kit replica set's snapshot
// backup and two log backups: one collection brought back to a point between
// the log backups under a new name next to the live one, every document
// compared, and nothing (server, mount, share) left behind.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <thread>

#include "host/Entities.h"
#include "host/Subclient.h"
#include "tests/granular/GranularEndToEndSupport.h"
#include "tests/logbackup/EndToEndLogSupport.h"

using namespace MongoDbKax;
using namespace MongoDbKax::testing;

namespace {

struct Member {
    std::string ip;
    int port = 0;
    std::string Client() const { return "n" + ip.substr(ip.rfind('.') + 1); }
};

class EndToEndGranular : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(root.Kaxrun("init").status, 0);
        const auto set = kit.StartSet(root.base + "/rs", "members=3, ip_base=196, set_name='rs0'");
        ASSERT_TRUE(set.is_object()) << kit.error;
        ASSERT_EQ(root.Kaxrun("client register cs").status, 0);
        for (const auto& m : set["members"]) {
            Member member{m["ip"], m["port"]};
            if (m["host"] == set["primary"]) primary = member;
            ASSERT_EQ(root.Kaxrun("client register " + member.Client() + " --host " + member.ip).status, 0);
        }
        CommandResult r = root.Kaxrun("instance register rs1 --client cs --host " + primary.ip + " --port " +
                                      std::to_string(primary.port) + " --bin-path " + Q(kKitTools) + " --app " + kApp);
        ASSERT_EQ(r.status, 0) << r.out;
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        InsertEvents(primary.ip, primary.port, 1, 5, 3);
    }

    void TearDown() override { DetachMountsUnder(root.base); }
    std::vector<std::string> Docs(const std::string& collection, const std::string& filter = "{}") {
        MongoDbConnection c;
        EXPECT_FALSE(c.Connect(primary.ip, primary.port, "", ""));
        std::vector<std::string> docs;
        EXPECT_FALSE(c.getDocumentsFromCollection("shop", collection, docs, filter, R"({"sort": {"_id": 1}})"));
        return docs;
    }
    // Processes whose command line names a path under the suite's root.
    std::vector<std::string> ProcessesUnderRoot() const {
        std::vector<std::string> found;
        CommandResult r = Sh("ps -eo args | grep -F " + Q(root.root + "/clients") + " | grep -v grep || true");
        if (!r.out.empty()) found.push_back(r.out);
        return found;
    }

    KaxrunRoot root;
    KitDeployment kit;
    Member primary;
};

TEST_F(EndToEndGranular, CollectionAtAPointBetweenLogBackupsRestoredUnderANewName) {
    const std::string module = " --module " + Q(kBuildDir + "/libmongodbagent.so");
    // A name a shell would run or widen if it were pasted unquoted or in
    // double quotes (MongoDB refuses "$" in names, so backticks carry the command).
    // A "/" would make it another item path, so the command finds its place by "cd".
    const std::string mark = "granular_ran_" + std::to_string(::getpid());
    const std::string home = ::getenv("HOME") ? ::getenv("HOME") : "/";
    const std::string marker = FXPath::Join(home, mark);
    const std::string hostile = "we`cd;touch " + mark + "`ird \"q\" *";
    {
        MongoDbConnection c;
        ASSERT_FALSE(c.Connect(primary.ip, primary.port, "", ""));
        std::string reply;
        ASSERT_FALSE(
            c.RunCommand("shop",
                         nlohmann::ordered_json{
                             {"insert", hostile},
                             {"documents", nlohmann::json::parse(R"([{"_id": 1, "n": "x"}, {"_id": 2, "n": "y"}])")}}
                             .dump(),
                         false, reply))
            << c.GetLastErrorMsg();
    }
    CommandResult r = root.Backup();
    ASSERT_EQ(r.status, 0) << r.out;
    InsertEvents(primary.ip, primary.port, 6, 5, 3);
    r = root.Kaxrun("logbackup " + std::string(kApp) + module);
    ASSERT_EQ(r.status, 0) << r.out;
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    InsertEvents(primary.ip, primary.port, 11, 3, 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const int64_t point = int64_t(::time(nullptr));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    InsertEvents(primary.ip, primary.port, 14, 4, 3);
    r = root.Kaxrun("logbackup " + std::string(kApp) + module);
    ASSERT_EQ(r.status, 0) << r.out;

    r = root.Kaxrun("granular-restore --app " + std::string(kApp) + " --item 'shop.events=events_at_point' --item " +
                    Q("shop." + hostile + "=hostile_copy") + " --point-in-time " + std::to_string(point) + module);
    const int64_t job = root.LastJobId();
    ASSERT_EQ(r.status, 0) << r.out << Joined(root.EventTexts(job));
    EXPECT_EQ(root.Job(job).status, JobOutcome::Completed) << root.Job(job).reason;

    // The restored collection holds exactly the writes up to the point; the
    // live one is untouched.
    const auto atPoint = Docs("events", R"({"_id": {"$lte": 13}})");
    ASSERT_EQ(atPoint.size(), 13u);
    EXPECT_EQ(Docs("events_at_point"), atPoint);
    EXPECT_EQ(Docs("events").size(), 17u);
    EXPECT_EQ(Docs("hostile_copy"), Docs(hostile));
    EXPECT_EQ(Docs("hostile_copy").size(), 2u);
    EXPECT_FALSE(FXFile::Exists(marker)) << "a collection name was run by a shell";
    FXFile::Delete(marker);

    // Nothing of the staging instance is left.
    std::vector<std::string> exports;
    CZuDirectory::List(root.root + "/quorix/exports", exports);
    EXPECT_TRUE(exports.empty()) << "share left: " << exports.front();
    std::string mounts;
    FXFile::ReadAll("/proc/mounts", mounts);
    EXPECT_EQ(mounts.find(root.root), std::string::npos) << "mount left behind";
    EXPECT_TRUE(ProcessesUnderRoot().empty()) << ProcessesUnderRoot().front();
}

TEST_F(EndToEndGranular, ExistingDatabaseIsLeftAloneWithoutOverwriteAndReplacedWithIt) {
    constexpr uint32_t kItemExists = 0x07000107;
    ASSERT_TRUE(InsertDocuments(primary.ip, primary.port, "shop", "orders", NumberedDocs(1, 20, "order")));
    std::map<std::string, std::vector<std::string>> atBackup;
    for (const char* coll : {"events", "orders"}) atBackup[coll] = DocumentsOf(primary.ip, primary.port, "shop", coll);
    ASSERT_EQ(atBackup["events"].size(), 5u);
    CommandResult r = root.Backup();
    ASSERT_EQ(r.status, 0) << r.out;
    // The live database moves on: new and deleted documents, a new collection.
    ASSERT_TRUE(InsertDocuments(primary.ip, primary.port, "shop", "orders", NumberedDocs(100, 5, "late")));
    ASSERT_TRUE(InsertDocuments(primary.ip, primary.port, "shop", "live_only", NumberedDocs(1, 2, "live")));
    const auto removed = KitCommand(primary.ip, primary.port, "shop",
                                    R"({"delete": "orders", "deletes": [{"q": {"_id": 1}, "limit": 1}]})");
    ASSERT_EQ(removed.value("n", 0), 1) << removed.dump();
    const auto liveOrders = DocumentsOf(primary.ip, primary.port, "shop", "orders");
    ASSERT_EQ(liveOrders.size(), 24u);

    // Without overwrite: the database is reported and left as it is, the
    // other item is restored, and the job ends in partial success.
    r = GranularRestore(root, "--app " + std::string(kApp) + " --item shop --item shop.orders=orders_copy");
    int64_t job = root.LastJobId();
    EXPECT_EQ(r.status, 0) << r.out << Joined(root.EventTexts(job));
    EXPECT_EQ(root.Job(job).status, JobOutcome::CompletedWithErrors) << root.Job(job).reason;
    EXPECT_EQ(LastPhase(root, job).phaseStatus, 3);
    EXPECT_EQ(LastPhase(root, job).statusDetail, 2);
    const auto exists = EventsWithId(root, job, kItemExists);
    ASSERT_EQ(exists.size(), 1u) << Joined(root.EventTexts(job));
    EXPECT_EQ(exists[0], "shop | " + primary.ip + ":" + std::to_string(primary.port) + " | database | shop");
    EXPECT_EQ(DocumentsOf(primary.ip, primary.port, "shop", "orders"), liveOrders) << "the live database was touched";
    EXPECT_EQ(CollectionsOf(primary.ip, primary.port, "shop"),
              (std::vector<std::string>{"events", "live_only", "orders", "orders_copy"}));
    EXPECT_EQ(DocumentDifference(DocumentsOf(primary.ip, primary.port, "shop", "orders_copy"), atBackup["orders"]), "");
    EXPECT_EQ(GranularLeftovers(root), std::vector<std::string>{});

    // With overwrite: the live database is replaced by the backed-up one.
    r = GranularRestore(root, "--app " + std::string(kApp) + " --item shop --overwrite");
    job = root.LastJobId();
    EXPECT_EQ(r.status, 0) << r.out << Joined(root.EventTexts(job));
    EXPECT_EQ(root.Job(job).status, JobOutcome::Completed) << root.Job(job).reason << Joined(root.EventTexts(job));
    EXPECT_EQ(CollectionsOf(primary.ip, primary.port, "shop"), (std::vector<std::string>{"events", "orders"}));
    for (const char* coll : {"events", "orders"})
        EXPECT_EQ(DocumentDifference(DocumentsOf(primary.ip, primary.port, "shop", coll), atBackup[coll]), "") << coll;
    EXPECT_EQ(GranularLeftovers(root), std::vector<std::string>{});
}

TEST_F(EndToEndGranular, BadInputIsRefusedBeforeAnyJob) {
    const std::string module = " --module " + Q(kBuildDir + "/libmongodbagent.so");
    ASSERT_EQ(root.Backup().status, 0);
    const int64_t before = root.LastJobId();
    struct Case {
        std::string args, says;
        int moverOs = 0; // when set, the application's data mover runs this operating system id
    };
    for (const Case& c :
         {Case{"--item '.events'", "want DB[.COLLECTION][=NEW_NAME]"},
          Case{"--item 'shop.'", "want DB[.COLLECTION][=NEW_NAME]"},
          Case{"--item shop --to-instance nowhere", "instance nowhere is not registered"},
          Case{"--item shop --point-in-time 'yesterday noon'", "invalid point in time"},
          Case{"--item shop --point-in-time '2001-01-01 00:00:00'", "before the first snapshot backup's point"},
          Case{"--item shop --point-in-time '2999-01-01 00:00:00'", "is in the future"},
          Case{"--item shop", "runs an operating system (id 7)", 7}}) {
        // The data mover: a client whose operating system id the platform
        // does not list as Linux or Windows.
        TWSubclient subclient;
        if (c.moverOs) {
            ASSERT_EQ(root.Kaxrun("client register mover").status, 0);
            root.Use();
            TWClient mover;
            ASSERT_FALSE(TWClient::ByName("mover", mover));
            mover.osId = c.moverOs;
            ASSERT_FALSE(TWClient::Save(mover));
            ASSERT_FALSE(TWSubclient::Get(kMarlex, kAppId, subclient));
            TWSubclient changed = subclient;
            changed.ferrant = "mover";
            ASSERT_FALSE(changed.Save());
        }
        CommandResult r = root.Kaxrun("granular-restore --app " + std::string(kApp) + " " + c.args + module);
        EXPECT_NE(r.status, 0) << c.args;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args << ": " << r.out;
        if (c.moverOs) {
            EXPECT_FALSE(subclient.Save());
        }
    }
    EXPECT_EQ(root.LastJobId(), before) << "a job was started for bad input";
}

} // namespace
