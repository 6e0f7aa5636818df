// The files oplog backup keeps on a node, byte for byte against golden
// copies, and how their texts are read back.
#include "logbackup/OplogStoreFormat.h"
#include "tests/logbackup/LogBackupSupport.h"

namespace MongoDbKax::testing {
namespace {

// Fixture comparing the written store files with golden copies.
class StoreFilesTest : public LogBackupTest {
protected:
    // The golden text with {LOCAL} standing for this test's staging/local.
    std::string Golden(const std::string& name) {
        std::string text = GoldenFile(name);
        // Replaces each `{LOCAL}` in turn, where 7 is the placeholder's length. The search
        // restarts from the beginning after every replacement until none is left.
        for (size_t at; (at = text.find("{LOCAL}")) != std::string::npos;) text.replace(at, 7, StagingLocal());
        return text;
    }
};

TEST_F(StoreFilesTest, TimestampFileAndLastFullJobMatchTheGoldenFiles) {
    // The arguments give replica set, host, port, timestamp and full-job id. Passing `true` marks
    // the record as a cycle start, which writes `LAST_FULL_JOB` as well as `oplog_rs0.ts`.
    ASSERT_EQ(util.SaveOplogLastEntryTSInFile(Record("rs0", "db2.example.test", 27017, 1700000123, 42), true), 0);
    EXPECT_EQ(ReadText(Osc("LAST_FULL_JOB")), GoldenFile("LAST_FULL_JOB"));
    EXPECT_EQ(ReadText(Osc("oplog_rs0.ts")), GoldenFile("oplog_rs0_cycle_start.ts"));

    // It reads back as it was written, the mark as the reset flag.
    std::vector<MongoDbOplogTimeStampInfo_t> records;
    bool reset = false;
    // Reading back sets `reset` because the stored record carries the cycle-start mark. The file
    // name is rebuilt from the replica set.
    ASSERT_EQ(util.GetOplogLastEntryTSFromFile(records, reset), 0);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(reset);
    EXPECT_TRUE(records[0].resetMark);
    EXPECT_EQ(records[0].replicaSetName, "rs0");
    EXPECT_EQ(records[0].host, "db2.example.test");
    EXPECT_EQ(records[0].port, 27017u);
    EXPECT_EQ(records[0].timestamp, 1700000123u);
    EXPECT_EQ(records[0].fullJobId, 42);
    EXPECT_EQ(records[0].fileName, "oplog_rs0.ts");

    // A dump pass's record carries no mark.
    ASSERT_EQ(util.SaveOplogLastEntryTSInFile(Record("rs0", "db2.example.test", 27017, 1700000456, 42), false), 0);
    // Passing `false` overwrites the timestamp file without the mark, so it now matches the
    // after-dump golden copy.
    EXPECT_EQ(ReadText(Osc("oplog_rs0.ts")), GoldenFile("oplog_rs0_after_dump.ts"));
    ASSERT_EQ(util.GetOplogLastEntryTSFromFile(records, reset), 0);
    // The reset flag follows the stored mark, which the dump pass has removed.
    EXPECT_FALSE(reset);
    EXPECT_NE(ReadLog().find("Updated timestamp file ["), std::string::npos);
}

TEST_F(StoreFilesTest, DumpListMatchesTheGoldenFile) {
    const std::string first = StagingLocal("oplog_rs0_1700000123.0_1700000450.2.bson");
    WriteText(first, "abc");
    MongoDbOplogDumpsCollectfileFormat_t entry{"rs0", first};
    // Appends a `path|size` line for the dump to `LogFiles_rs0.twf`. The first dump's size is 3
    // because it holds "abc".
    ASSERT_EQ(util.UpdateOplogDumpsCollectFile(entry, false), 0);
    // A dump whose size cannot be read is listed with size 0.
    entry.dumpFilePath = StagingLocal("oplog_rs0_1700000450.0_1700000456.1.bson");
    // The second path was never written, so its size read fails; it is still listed, with size 0,
    // and the failure is logged.
    ASSERT_EQ(util.UpdateOplogDumpsCollectFile(entry, false), 0);
    EXPECT_EQ(ReadText(Osc("LogFiles_rs0.twf")), Golden("LogFiles_rs0.twf"));
    EXPECT_NE(ReadLog().find("Failed to get file size ["), std::string::npos);
}

TEST_F(StoreFilesTest, CollectFilesAndReplicaSetMapMatchTheGoldenFiles) {
    const std::string dumpA = StagingLocal("oplog_rsA_100.bson");
    const std::string dumpB = StagingLocal("oplog_rsB_200.bson");
    WriteText(dumpA, "a");
    WriteText(dumpB, "bb");
    // Each list holds one `path|size` line naming a dump of its replica set.
    WriteText(Osc("LogFiles_rsA.twf"), dumpA + "|1\n");
    WriteText(Osc("LogFiles_rsB.twf"), dumpB + "|2\n");
    WriteText(Osc("notes.txt"), "not a list");

    // Level 2 builds incremental collect files numbered from 1, one per `LogFiles_` list: rsA
    // gives Inc1 and rsB gives Inc2. It also writes the map from collect file to replica set.
    ASSERT_EQ(util.CreateCollectFilesForLogBackup(2), 0);
    EXPECT_EQ(ReadText(AppResults("CollectInc1.twf")), dumpA + "|1\n");
    EXPECT_EQ(ReadText(AppResults("CollectInc2.twf")), dumpB + "|2\n");
    // The map file has to match the golden copy, and the log names the replica set taken from each
    // list's file name.
    EXPECT_EQ(ReadText(AppResults("MongoDbRepsetInfo.twf")), GoldenFile("MongoDbRepsetInfo.twf"));
    EXPECT_NE(ReadLog().find("Collect file [" + Osc("LogFiles_rsB.twf") + "] belongs to repset [rsB]"),
              std::string::npos);

    // A full (level 1) backup names them "Tot"; the earlier run's files and
    // map lines do not linger to be counted again.
    ASSERT_EQ(util.CreateCollectFilesForLogBackup(1), 0);
    // The full level reuses the same numbering with the `Tot` prefix, and the map is rewritten,
    // not appended to.
    EXPECT_EQ(ReadText(AppResults("CollectTot1.twf")), dumpA + "|1\n");
    EXPECT_FALSE(FXFile::Exists(AppResults("CollectInc1.twf")));
    EXPECT_EQ(ReadText(AppResults("MongoDbRepsetInfo.twf")), GoldenFile("MongoDbRepsetInfo.twf"));
}

// Each text is parsed on its own. A case must either parse to the expected record or fail as a
// whole.
TEST_F(StoreFilesTest, TimestampTextsReadBackOrFailAsAWhole) {
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        // Only read when `ok` is true; failing cases leave it empty.
        MongoDbOplogTimeStampInfo_t expected;
    };
    // The record line is `replicaSet:port:timestamp:jobId`, with an optional leading `1:` as the
    // reset mark. The host line is optional and may come first, and CRLF line ends are accepted. A
    // missing token, a bad number, a port out of range, an empty replica set, a second record or a
    // missing record all fail.
    const std::vector<Case> cases = {
        {"plain", "rs0:27017:1000:42\nHostname:h1", true, Record("rs0", "h1", 27017, 1000, 42)},
        {"reset mark", "1:rs0:27017:1000:42\nHostname:h1", true, Record("rs0", "h1", 27017, 1000, 42)},
        {"line breaks of another system", "rs0:27017:1000:42\r\nHostname:h1\r\n", true,
         Record("rs0", "h1", 27017, 1000, 42)},
        {"host line first", "Hostname:h1\nrs0:27017:1000:42\n", true, Record("rs0", "h1", 27017, 1000, 42)},
        {"no host line", "rs0:27017:1000:42", true, Record("rs0", "", 27017, 1000, 42)},
        {"IPv6 host", "rs0:27017:1000:42\nHostname:fe80::1", true, Record("rs0", "fe80::1", 27017, 1000, 42)},
        {"negative job id", "rs0:27017:1000:-3\nHostname:h1", true, Record("rs0", "h1", 27017, 1000, -3)},
        {"three tokens", "rs0:27017:1000\nHostname:h1", false, {}},
        {"cut in the timestamp", "rs0:27017:17", false, {}},
        {"unknown mark", "2:rs0:27017:1000:42\nHostname:h1", false, {}},
        {"garbled number", "rs0:27017:10x0:42\nHostname:h1", false, {}},
        {"port out of range", "rs0:99999999999:1000:42\nHostname:h1", false, {}},
        {"no replica set name", ":27017:1000:42\nHostname:h1", false, {}},
        {"two records", "rs0:27017:1000:42\nrs1:27017:1000:42", false, {}},
        {"host line only", "Hostname:h1", false, {}},
        {"empty", "", false, {}},
        {"line breaks only", "\n\r\n", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MongoDbOplogTimeStampInfo_t record;
        std::string badLine;
        // `badLine` receives the parser's report of a rejected line; it is not checked here.
        ASSERT_EQ(OplogStoreFormat::ParseTimestampFileText(c.text, record, badLine), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(record.replicaSetName, c.expected.replicaSetName);
        EXPECT_EQ(record.host, c.expected.host);
        EXPECT_EQ(record.port, c.expected.port);
        EXPECT_EQ(record.timestamp, c.expected.timestamp);
        EXPECT_EQ(record.fullJobId, c.expected.fullJobId);
        // Only the case with the leading `1:` sets the reset mark.
        EXPECT_EQ(record.resetMark, std::string(c.name) == "reset mark");
    }
}

TEST_F(StoreFilesTest, NamesOfTheStore) {
    // A dump name carries its first and last oplog points as `seconds.increment` pairs.
    EXPECT_EQ(OplogStoreFormat::DumpFileName("rs0", {1000, 0}, {1002, 7}), "oplog_rs0_1000.0_1002.7.bson");
    // The index path puts `/rs0/~Incremental~/LogFiles` in front of the dump's full staging path.
    EXPECT_EQ(OplogStoreFormat::DumpIndexPath("rs0", "/stage/local/oplog_rs0_1000.0_1002.7.bson"),
              "/rs0/~Incremental~/LogFiles/stage/local/oplog_rs0_1000.0_1002.7.bson");
    EXPECT_EQ(OplogStoreFormat::TimestampFileName("rs0"), "oplog_rs0.ts");
    EXPECT_EQ(OplogStoreFormat::LogFilesName("rs0"), "LogFiles_rs0.twf");
    // Level 1 gives the `Tot` prefix and level 2 gives `Inc`, followed by the number given.
    EXPECT_EQ(OplogStoreFormat::CollectFileName(1, 3), "CollectTot3.twf");
    EXPECT_EQ(OplogStoreFormat::CollectFileName(2, 1), "CollectInc1.twf");
    // The replica set is read from the final file name, between `LogFiles_` and `.twf`. A
    // `LogFiles` directory earlier in the path is not used, and a name without the underscore
    // gives an empty string.
    EXPECT_EQ(OplogStoreFormat::ReplicaSetOfLogFiles("/r/2/15/osc/LogFiles_my_rs.twf"), "my_rs");
    EXPECT_EQ(OplogStoreFormat::ReplicaSetOfLogFiles("/r/LogFiles/osc/LogFiles_rs1.twf"), "rs1");
    EXPECT_EQ(OplogStoreFormat::ReplicaSetOfLogFiles("/r/osc/LogFiles.twf"), "");

    struct Entry {
        const char* name;
        bool dump;
    };
    // In these cases, names containing `oplog_` count as dumps. The dotted MongoDB names and the
    // file-system entries do not.
    for (const Entry& e : std::vector<Entry>{{"oplog_rs0_1000.0_1002.7.bson", true},
                                             {"oplog_rs0_1000.bson", true},
                                             {"x.oplog_y", true},
                                             {"lost+found", false},
                                             {".snapshot", false},
                                             {"oplog.rs.bson", false},
                                             {"oplog.rs.metadata.json", false}}) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(OplogStoreFormat::IsDumpFileName(e.name), e.dump);
    }
}

// Parsing a dump name must match the given replica set exactly and yield the range it was named
// with.
TEST_F(StoreFilesTest, DumpNamesReadBackAsTheirRange) {
    struct Case {
        const char* name;
        const char* replicaSet;
        bool ok;
        OplogPoint from, last;
        bool lastKnown;
    };
    const std::vector<Case> cases = {
        {"oplog_rs0_1000.0_1002.7.bson", "rs0", true, {1000, 0}, {1002, 7}, true},
        {"oplog_my_rs_5.4294967295_6.0.bson", "my_rs", true, {5, UINT32_MAX}, {6, 0}, true},
        // Named before ranges were: the entries after (seconds, 1), end unknown.
        {"oplog_rs0_1000.bson", "rs0", true, {1000, 1}, {}, false},
        {"oplog_rs0_1000.0_1002.7.bson", "rs", false, {}, {}, false},
        {"oplog_rs1_1000.0_1002.7.bson", "rs0", false, {}, {}, false},
        {"oplog_rs0_1000.0_1002.bson", "rs0", false, {}, {}, false},
        {"oplog_rs0_1000:0_1002.7.bson", "rs0", false, {}, {}, false},
        {"oplog_rs0_4294967296.bson", "rs0", false, {}, {}, false},
        {"oplog_rs0_.bson", "rs0", false, {}, {}, false},
        {"oplog_rs0_1000.0_1002.7.json", "rs0", false, {}, {}, false},
        {"oplog.rs.bson", "rs0", false, {}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The outputs are seeded with values no case expects, and `lastKnown` with the opposite of
        // the expected value. This proves the parser writes each output, including resetting
        // `last` for a legacy name.
        OplogPoint from{9, 9}, last{9, 9};
        bool lastKnown = !c.lastKnown;
        ASSERT_EQ(OplogStoreFormat::ParseDumpFileName(c.name, c.replicaSet, from, last, lastKnown), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(from, c.from);
        EXPECT_EQ(last, c.last);
        EXPECT_EQ(lastKnown, c.lastKnown);
    }
}

} // namespace
} // namespace MongoDbKax::testing
