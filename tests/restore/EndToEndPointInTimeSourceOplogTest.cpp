// Restores to points in time of a test-kit replica set that kept taking
// inserts, updates and deletes while its snapshot and log backups ran. Every
// restored document is compared with the state the source's own oplog gives
// at the point (tests/support/ExpectedFromOplog.h), so a restore that picks
// the wrong dumps or trims the replay at the wrong entry cannot agree with
// it. One deployment serves every point: between two log backups, on either
// side of a log backup's last entry, at an accidental drop, and in a gap of
// the stored oplog that every verb must refuse alike.
#include <gtest/gtest.h>
#include <signal.h>

#include <ctime>
#include <thread>

#include "tests/snapbackup/EndToEndSupport.h"
#include "tests/support/ExpectedFromOplog.h"
#include "tests/support/OplogTraffic.h"
#include "tests/support/KitData.h"

using namespace MongoDbKax;
using namespace MongoDbKax::testing;

namespace {

const std::vector<std::string> kNamespaces = {"shop.orders", "shop.users", "shop.victim"};

struct Destination {
    std::string client, ip, dir;
    int port = 0;
};

class PointInTimeAgainstSourceOplog : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(root.Kaxrun("init").status, 0);
        set = kit.StartSet(root.base + "/rs", "members=3, ip_base=240, set_name='rs0'");
        ASSERT_TRUE(set.is_object()) << kit.error;
        for (const auto& m : set["members"])
            if (m["host"] == set["primary"]) {
                primaryIp = m["ip"];
                primaryPort = m["port"];
            }
        ASSERT_EQ(root.Kaxrun("client register cs").status, 0);
        ASSERT_EQ(root.RegisterMemberClients({&set}), "");
        ASSERT_EQ(root.Kaxrun("client register dsta --host 127.0.0.246").status, 0);
        ASSERT_EQ(root.Kaxrun("client register dstb --host 127.0.0.247").status, 0);
        ASSERT_EQ(root.Kaxrun("client register dstc --host 127.0.0.248").status, 0);
        CommandResult r = root.Kaxrun("instance register rs1 --client cs --host " + primaryIp + " --port " +
                                      std::to_string(primaryPort) + " --bin-path " + Q(kKitTools) + " --app " + kApp);
        ASSERT_EQ(r.status, 0) << r.out;
        std::string orders, victims;
        for (int i = 0; i < 100; ++i)
            orders += (i ? "," : "") + std::string("{\"_id\": ") + std::to_string(i) +
                      ", \"qty\": " + std::to_string(i % 7) + "}";
        for (int i = 0; i < 40; ++i)
            victims += (i ? "," : "") + std::string("{\"_id\": ") + std::to_string(i) + ", \"v\": 0}";
        Write("{\"insert\": \"orders\", \"documents\": [" + orders + "]}");
        Write("{\"insert\": \"victim\", \"documents\": [" + victims + "]}");
    }

    void TearDown() override {
        writer.Stop();
        // Restored members run from directories below the destination base.
        for (const auto& d : started) KitCommand(d.ip, d.port, "admin", R"({"shutdown": 1, "force": true})");
    }

    std::string DestBase() const { return root.base + "/restored"; }
    std::string Module() const { return " --module " + Q(kBuildDir + "/libmongodbagent.so"); }

    void Write(const std::string& command) {
        const auto reply = KitCommand(primaryIp, primaryPort, "shop", command);
        ASSERT_EQ(reply.value("ok", 0.0), 1.0) << command << ": " << reply.dump();
    }

    CommandResult LogBackup() { return root.Kaxrun("logbackup " + std::string(kApp) + Module()); }

    // New members, one per client named (a client may be named again), each
    // on the client's address at a port of its own.
    std::vector<Destination> NewMembers(const std::vector<std::string>& clients, const std::string& name) {
        std::vector<Destination> members;
        for (const std::string& client : clients) {
            const std::string ip = client == "dsta" ? "127.0.0.246" : client == "dstb" ? "127.0.0.247" : "127.0.0.248";
            Destination d{client, ip, DestBase() + "/" + name + std::to_string(members.size()), 0};
            do d.port = KitDeployment::FreePort(ip);
            while (std::any_of(members.begin(), members.end(), [&](const Destination& o) { return o.port == d.port; }));
            members.push_back(d);
        }
        return members;
    }

    // An out-of-place restore of rs0 onto `members` to `point`.
    CommandResult Restore(const std::vector<Destination>& members, const std::string& point,
                          const std::string& staging) {
        std::string args;
        for (const auto& d : members)
            args += " --member " + Q("rs0=" + d.client + "," + d.ip + ":" + std::to_string(d.port) + "," + d.dir);
        started.insert(started.end(), members.begin(), members.end());
        return root.Kaxrun("restore --app " + std::string(kApp) + args + " --point-in-time " + point +
                           (staging.empty() ? "" : " --staging " + Q(staging)) + Module());
    }

    // Each member serves exactly `expected`; then they are stopped, only once
    // every one was read: a secondary may still be syncing from the primary.
    void ExpectMembersHold(const std::vector<Destination>& members, const Collections& expected,
                           const std::string& what) {
        for (const auto& d : members)
            EXPECT_TRUE(WaitFor(30, [&] { return ReadCollections(d.ip, d.port, kNamespaces) == expected; }))
                << what << ": member " << d.ip << ":" << d.port << " differs from the source's oplog at the point\n"
                << Difference(ReadCollections(d.ip, d.port, kNamespaces), expected);
        for (const auto& d : members) KitCommand(d.ip, d.port, "admin", R"({"shutdown": 1, "force": true})");
    }

    // The documents one side has and the other lacks, per namespace.
    static std::string Difference(const Collections& got, const Collections& want) {
        std::string text;
        for (const auto& [ns, docs] : want) {
            const auto it = got.find(ns);
            const std::vector<std::string> have = it == got.end() ? std::vector<std::string>{} : it->second;
            for (const auto& d : docs)
                if (!std::binary_search(have.begin(), have.end(), d)) text += ns + " lacks " + d + "\n";
            for (const auto& d : have)
                if (!std::binary_search(docs.begin(), docs.end(), d)) text += ns + " has extra " + d + "\n";
        }
        return text.size() > 6000 ? text.substr(0, 6000) + "...\n" : text;
    }

    KaxrunRoot root;
    KitDeployment kit;
    nlohmann::json set;
    std::string primaryIp;
    int primaryPort = 0;
    Writer writer;
    std::vector<Destination> started;
};

TEST_F(PointInTimeAgainstSourceOplog, EveryRestoredDocumentMatchesTheSourceOplogReplayedToThePoint) {
    writer.Start(primaryIp, primaryPort, "shop");
    CommandResult r = root.Backup();
    const int64_t snapshotJob = root.LastJobId();
    ASSERT_EQ(r.status, 0) << r.out << Joined(root.EventTexts(snapshotJob));

    // The victim changes before and after the first log backup.
    Write(R"({"update": "victim", "updates": [{"q": {"_id": 3}, "u": {"$set": {"v": 3}}}]})");
    Write(R"({"insert": "victim", "documents": [{"_id": "x1", "v": 1}]})");
    r = LogBackup();
    ASSERT_EQ(r.status, 0) << r.out << Joined(root.EventTexts(root.LastJobId()));
    // The last entry the first log backup stored: the chain reaches just past it.
    r = root.Kaxrun("status " + std::string(kApp));
    ASSERT_EQ(r.status, 0) << r.out;
    OplogPoint firstEnd;
    ASSERT_TRUE(LastRestorablePoint(r.out, firstEnd)) << r.out;

    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    Write(R"({"delete": "victim", "deletes": [{"q": {"_id": 5}, "limit": 1}]})");
    Write(R"({"update": "victim", "updates": [{"q": {"_id": "x1"}, "u": {"$inc": {"v": 10}}}]})");
    r = LogBackup();
    ASSERT_EQ(r.status, 0) << r.out << Joined(root.EventTexts(root.LastJobId()));
    r = root.Kaxrun("status " + std::string(kApp));
    ASSERT_EQ(r.status, 0) << r.out;
    OplogPoint secondEnd;
    ASSERT_TRUE(LastRestorablePoint(r.out, secondEnd)) << r.out;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Write(R"({"insert": "victim", "documents": [{"_id": "x2", "v": 2}]})");
    Write(R"({"drop": "victim"})");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    r = LogBackup();
    ASSERT_EQ(r.status, 0) << r.out << Joined(root.EventTexts(root.LastJobId()));
    const std::vector<std::string> failedWrites = writer.Stop();
    ASSERT_TRUE(failedWrites.empty()) << Joined(failedWrites);
    ASSERT_GT(writer.Writes(), 60) << "too few writes ran during the backups";

    SourceOplog source;
    ASSERT_EQ(source.Capture(primaryIp, primaryPort, root.base + "/source-oplog"), "");
    const std::string work = root.base + "/expected";

    // The boundary of the first log backup: its last entry E and the next one.
    const SourceOplogEntry last = source.Before(firstEnd);
    ASSERT_EQ(last.ts.Next(), firstEnd) << "the chain's end is no entry of the source's oplog";
    const SourceOplogEntry next = source.After(last.ts);
    ASSERT_FALSE(next.ts.IsZero());
    // A point between the ends of the first and second log backups: a
    // writer's entry in the middle of that stretch.
    SourceOplogEntry drop;
    for (const auto& e : source.Find("shop.$cmd", "c"))
        if (e.o.find("\"drop\" : \"victim\"") != std::string::npos) drop = e;
    ASSERT_FALSE(drop.ts.IsZero()) << "the source's oplog holds no drop of shop.victim";
    const auto between = [&] {
        std::vector<SourceOplogEntry> found;
        for (const auto& e : source.Entries())
            if (next.ts < e.ts && e.ts < secondEnd && e.ns == "shop.orders") found.push_back(e);
        return found;
    }();
    ASSERT_GT(between.size(), 4u);
    const SourceOplogEntry middle = between[between.size() / 2];

    // 1 and 2: a point between log backups, three members of rs0 onto three
    // clients of this machine, without --staging: each node stages under its
    // own job results.
    {
        const Collections expected = ExpectedAt({&source}, middle.ts, kNamespaces, work);
        ASSERT_EQ(expected.count("<error>"), 0u) << expected.begin()->second[0];
        ASSERT_FALSE(expected.at("shop.orders").empty());
        const auto members = NewMembers({"dsta", "dstb", "dstc"}, "mid");
        r = Restore(members, middle.ts.ToString(), "");
        const int64_t job = root.LastJobId();
        ASSERT_EQ(r.status, 0) << r.out << Joined(root.EventTexts(job));
        EXPECT_EQ(root.Job(job).status, JobOutcome::Completed) << r.out << Joined(root.EventTexts(job));
        ExpectMembersHold(members, expected, "between log backups, three members, no staging");
    }

    // 4: one entry either side of the first log backup's end. To E: E itself
    // is not applied; to the next entry: E is, nothing after it.
    {
        const Collections beforeLast = ExpectedAt({&source}, last.ts, kNamespaces, work);
        const Collections withLast = ExpectedAt({&source}, next.ts, kNamespaces, work);
        ASSERT_EQ(beforeLast.count("<error>"), 0u) << beforeLast.begin()->second[0];
        ASSERT_EQ(withLast.count("<error>"), 0u) << withLast.begin()->second[0];
        if (last.op != "n") {
            EXPECT_NE(beforeLast, withLast) << "the entry at the boundary changes nothing";
        }

        const auto one = NewMembers({"dstb"}, "last");
        r = Restore(one, last.ts.ToString(), root.base + "/staging");
        int64_t job = root.LastJobId();
        ASSERT_EQ(r.status, 0) << r.out << Joined(root.EventTexts(job));
        EXPECT_EQ(root.Job(job).status, JobOutcome::Completed) << r.out << Joined(root.EventTexts(job));
        ExpectMembersHold(one, beforeLast, "to the first log backup's last entry " + last.ts.ToString());

        // 2 again: three members on this machine, all staging under one
        // --staging directory.
        const auto three = NewMembers({"dsta", "dstb", "dstc"}, "next");
        r = Restore(three, next.ts.ToString(), root.base + "/staging");
        job = root.LastJobId();
        ASSERT_EQ(r.status, 0) << r.out << Joined(root.EventTexts(job));
        EXPECT_EQ(root.Job(job).status, JobOutcome::Completed) << r.out << Joined(root.EventTexts(job));
        ExpectMembersHold(three, withLast, "to the entry after the first log backup's last " + next.ts.ToString());
    }

    // 5: the accidental drop, found in the stored oplog; restored to it, the
    // collection is back with every document it held.
    {
        r = root.Kaxrun("oplog find " + std::string(kApp) + " --ns shop.victim --op drop --json");
        ASSERT_EQ(r.status, 0) << r.out;
        const auto found = nlohmann::json::parse(r.out, nullptr, false);
        ASSERT_TRUE(found.is_array()) << r.out;
        ASSERT_EQ(found.size(), 1u) << r.out;
        const std::string point = found[0].value("ts", "");
        EXPECT_EQ(point, drop.ts.ToString()) << "oplog find names another entry than the source's drop";

        const Collections expected = ExpectedAt({&source}, drop.ts, kNamespaces, work);
        ASSERT_EQ(expected.count("<error>"), 0u) << expected.begin()->second[0];
        // 40 inserted, one deleted, two added after the snapshot.
        ASSERT_EQ(expected.at("shop.victim").size(), 41u) << Joined(expected.at("shop.victim"));
        const auto one = NewMembers({"dstb"}, "drop");
        r = Restore(one, point, "");
        const int64_t job = root.LastJobId();
        ASSERT_EQ(r.status, 0) << r.out << Joined(root.EventTexts(job));
        EXPECT_EQ(root.Job(job).status, JobOutcome::Completed) << r.out << Joined(root.EventTexts(job));
        ExpectMembersHold(one, expected, "to the drop " + point);

        // The same collection beside the live ones, by a granular restore.
        r = root.Kaxrun("granular-restore --app " + std::string(kApp) + " --item shop.victim=victim_back" +
                        " --point-in-time " + point + Module());
        const int64_t granular = root.LastJobId();
        ASSERT_EQ(r.status, 0) << r.out << Joined(root.EventTexts(granular));
        EXPECT_EQ(DocumentsOf(primaryIp, primaryPort, "shop", "victim_back"), expected.at("shop.victim"));
    }

    // 6: a later snapshot with no log backup since the third: the stretch
    // between them is stored nowhere. Every verb refuses a point in it, names
    // the gap and starts no job.
    Write(R"({"insert": "gap", "documents": [{"_id": 1}]})");
    Write(R"({"insert": "gap", "documents": [{"_id": 2}]})");
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    r = root.Backup();
    ASSERT_EQ(r.status, 0) << r.out << Joined(root.EventTexts(root.LastJobId()));
    Write(R"({"insert": "gap", "documents": [{"_id": 3}]})");
    r = LogBackup();
    ASSERT_EQ(r.status, 0) << r.out << Joined(root.EventTexts(root.LastJobId()));
    SourceOplog later;
    ASSERT_EQ(later.Capture(primaryIp, primaryPort, root.base + "/source-oplog-later"), "");
    const auto gapWrites = later.Find("shop.gap", "i");
    ASSERT_EQ(gapWrites.size(), 3u);
    const std::string inGap = gapWrites[1].ts.ToString();

    r = root.Kaxrun("status " + std::string(kApp));
    EXPECT_EQ(r.status, 3) << r.out;
    const std::string gapLine = "Gap in the stored oplog of replica set rs0 after snapshot job " +
                                std::to_string(snapshotJob) + ": no entries from ";
    EXPECT_NE(r.out.find(gapLine), std::string::npos) << r.out;

    const int64_t jobsBefore = root.LastJobId();
    const auto one = NewMembers({"dstb"}, "gap");
    for (const auto& [verb, result] :
         {std::pair{"restore", Restore(one, inGap, "")},
          std::pair{"granular-restore",
                    root.Kaxrun("granular-restore --app " + std::string(kApp) +
                                " --item shop.gap=gap_back --point-in-time " + inGap + Module())}}) {
        EXPECT_EQ(result.status, 2) << verb << ": " << result.out;
        EXPECT_NE(result.out.find("replica set rs0 has a gap in its stored oplog after snapshot job " +
                                  std::to_string(snapshotJob)),
                  std::string::npos)
            << verb << ": " << result.out;
    }
    EXPECT_EQ(root.LastJobId(), jobsBefore) << "a refused point started a job";
    EXPECT_TRUE(DocumentsOf(primaryIp, primaryPort, "shop", "gap_back").empty());
}

// Several members of one set on one client: each needs the snapshot's files
// in its own directory, and the client's one staging directory serves them.
TEST_F(PointInTimeAgainstSourceOplog, ThreeMembersOfOneSetOnOneClientEachServeTheStateAtThePoint) {
    writer.Start(primaryIp, primaryPort, "shop");
    CommandResult r = root.Backup();
    ASSERT_EQ(r.status, 0) << r.out << Joined(root.EventTexts(root.LastJobId()));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    r = LogBackup();
    ASSERT_EQ(r.status, 0) << r.out << Joined(root.EventTexts(root.LastJobId()));
    const std::vector<std::string> failedWrites = writer.Stop();
    ASSERT_TRUE(failedWrites.empty()) << Joined(failedWrites);
    SourceOplog source;
    ASSERT_EQ(source.Capture(primaryIp, primaryPort, root.base + "/source-oplog"), "");
    r = root.Kaxrun("status " + std::string(kApp));
    ASSERT_EQ(r.status, 0) << r.out;
    OplogPoint end;
    ASSERT_TRUE(LastRestorablePoint(r.out, end)) << r.out;
    // The last orders entry the log backup stored: its own write is not restored.
    const SourceOplogEntry point = [&] {
        SourceOplogEntry found;
        for (const auto& e : source.Entries())
            if (e.ts < end && e.ns == "shop.orders") found = e;
        return found;
    }();
    ASSERT_FALSE(point.ts.IsZero());
    const Collections expected = ExpectedAt({&source}, point.ts, kNamespaces, root.base + "/expected");
    ASSERT_EQ(expected.count("<error>"), 0u) << expected.begin()->second[0];

    const auto members = NewMembers({"dsta", "dsta", "dsta"}, "same");
    r = Restore(members, point.ts.ToString(), root.base + "/staging");
    const int64_t job = root.LastJobId();
    ASSERT_EQ(r.status, 0) << r.out << Joined(root.EventTexts(job));
    EXPECT_EQ(root.Job(job).status, JobOutcome::Completed) << r.out << Joined(root.EventTexts(job));
    ExpectMembersHold(members, expected, "three members on one client");
}

} // namespace
