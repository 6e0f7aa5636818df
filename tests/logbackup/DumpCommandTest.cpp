// One oplog dump: the mongodump command line, what counts as a dump having
// been made, the dump's own name, and reading a dump back.
#include "logbackup/OplogDumpFile.h"
#include "logbackup/OplogStoreFormat.h"
#include "tests/logbackup/LogBackupSupport.h"

namespace MongoDbKax::testing {
namespace {

// util.respond answers each command in place of the tool, and util.runs keeps every command line
// run, which LastArguments reads back.
class DumpCommandTest : public LogBackupTest {
protected:
    // Port, host and replica set stay fixed, so cases differ only in the starting second and the
    // output directory. The rs0 here appears in the dump names expected below.
    MongoDbDumpInputs_t Inputs(uint64_t from, const std::string& outDir) {
        MongoDbDumpInputs_t inputs;
        inputs.port = 27018;
        inputs.host = "db2.example.test";
        inputs.fromTimestamp = from;
        inputs.outDir = outDir;
        inputs.replicaSetName = "rs0";
        return inputs;
    }
    // The caller's part of the last command run (after the quoted tool path).
    std::string LastArguments() {
        const std::string& full = util.runs.back().command;
        // rfind(tool, 0) == 0 holds only when the command begins with the double-quoted tool path
        // plus a space. Only what follows that prefix is compared.
        const std::string tool = "\"" + std::string(TEST_KIT_BIN) + "/mongodump\" ";
        EXPECT_EQ(full.rfind(tool, 0), 0u) << full;
        return full.substr(tool.size());
    }
};

TEST_F(DumpCommandTest, CommandLineDumpsTheWholeRecordedSecondOnward) {
    const std::string plainDir = util.GetStagingDir();
    const std::string oddDir = root.File("stage $HOME `x`");
    struct Case {
        const char* name;
        uint64_t from;
        std::string outDir;
        std::string expected;
    };
    // A start of 0 dumps the whole oplog with no --query. A start of 1000 queries ts greater than
    // {t: 1000, i: 0}, so every entry of second 1000 onward is included, and three config
    // namespaces are excluded. Inside the double-quoted --out path, $ and backquotes are escaped
    // with a backslash, so the shell keeps them literal.
    const std::vector<Case> cases = {
        {"whole oplog", 0, plainDir,
         "--port 27018 --host db2.example.test --db local --collection oplog.rs --out \"" + plainDir + "\"  2>&1"},
        {"after second 1000", 1000, plainDir,
         "--port 27018 --host db2.example.test --db local --collection oplog.rs --out \"" + plainDir +
             "\"  --query '{\"ts\":{\"$gt\":{\"$timestamp\": {\"t\": 1000, \"i\": 0}}},\"ns\":{\"$nin\":"
             "[\"config.system.sessions\",\"config.transactions\",\"config.transaction_coordinators\"]}}'"
             " 2>&1"},
        {"directory the shell would expand", 0, oddDir,
         "--port 27018 --host db2.example.test --db local --collection oplog.rs --out "
         "\"" +
             root.File("stage \\$HOME \\`x\\`") + "\"  2>&1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The responder leaves an empty local/oplog.rs.bson under the case's directory, because a
        // run only counts when that file is there.
        util.respond = [&](const std::string&, std::string& output) {
            WriteText(FXPath::Join(c.outDir, "local/oplog.rs.bson"), "");
            output = "done dumping local.oplog.rs (0 documents)";
            return 0;
        };
        CZuDirectory::Create(FXPath::Join(c.outDir, "local"));
        ASSERT_EQ(util.RunMongoDBDump(Inputs(c.from, c.outDir)), 0);
        EXPECT_EQ(LastArguments(), c.expected);
    }
    // The log shows the command with a bare mongodump, not the quoted tool path.
    EXPECT_NE(ReadLog().find("mongod dump command [mongodump --port 27018"), std::string::npos);
}

TEST_F(DumpCommandTest, ADumpCountsOnlyWhenTheToolMadeOneNow) {
    struct Case {
        const char* name;
        int exitStatus;
        const char* output;
        bool writesDump;
        bool staleDumpBefore;
        int expected;
    };
    // Exit status 0 counts only if this run wrote the dump, whatever the output says. A nonzero
    // status fails even after a write. A stale file from before the run, which the responder does
    // not touch, still fails.
    const std::vector<Case> cases = {
        {"tool reports success", 0, "done dumping", true, false, 0},
        {"quiet tool", 0, "", true, false, 0},
        {"tool failed", 1, "Failed: error connecting to db server", false, false, 1},
        {"tool failed after writing", 2, "Failed: cursor lost", true, false, 1},
        {"success without a dump", 0, "done", false, false, 1},
        {"only an earlier run's dump", 0, "done", false, true, 1},
    };
    const std::string fresh = StagingLocal("oplog.rs.bson");
    for (const Case& c : cases) {
        // Marks the log so each case searches only the lines written during its own run.
        const size_t logMark = LogSize();
        SCOPED_TRACE(c.name);
        // Removes the dump of the previous case so it cannot count for this one.
        FXFile::Delete(fresh);
        if (c.staleDumpBefore) WriteText(fresh, "stale");
        util.respond = [&](const std::string&, std::string& output) {
            if (c.writesDump) WriteText(fresh, "");
            output = c.output;
            return c.exitStatus;
        };
        EXPECT_EQ(util.RunMongoDBDump(Inputs(1000, util.GetStagingDir())), c.expected);
        if (c.expected != 0) {
            EXPECT_NE(ReadLogFrom(logMark).find("Failed to create oplog dump ["), std::string::npos);
        }
    }
}

TEST_F(DumpCommandTest, FreshDumpIsNamedByTheRangeItHolds) {
    struct Case {
        const char* what;
        uint64_t recorded;
        std::vector<OplogEntry> entries;
        const char* name;
        OplogPoint from, first, last;
    };
    // Names follow oplog_<set>_<from>_<last>.bson, each point written as seconds.increment. With a
    // recorded second, from is {recorded, 0}, and first and last are the smallest and largest
    // entries wherever they sit in the file: 1000.3 and 1002.1. With 0 recorded, from is one
    // increment before the first entry: 500.4 gives 500.3, and 500.0 borrows a second to give
    // 499.4294967295. An empty dump falls back to the recorded point, or to 0.0.
    const std::vector<Case> cases = {
        {"after a recorded second",
         1000,
         {{1000, 3}, {1002, 1}, {1000, 7}},
         "oplog_rs0_1000.0_1002.1.bson",
         {1000, 0},
         {1000, 3},
         {1002, 1}},
        // A later dump from the same point: the earlier one stays.
        {"same second, more entries",
         1000,
         {{1000, 3}, {1000, 9}},
         "oplog_rs0_1000.0_1000.9.bson",
         {1000, 0},
         {1000, 3},
         {1000, 9}},
        {"nothing new", 1000, {}, "oplog_rs0_1000.0_1000.0.bson", {1000, 0}, {1000, 0}, {1000, 0}},
        {"whole oplog", 0, {{500, 4}, {600, 1}}, "oplog_rs0_500.3_600.1.bson", {500, 3}, {500, 4}, {600, 1}},
        {"whole oplog from an increment 0",
         0,
         {{500, 0}},
         "oplog_rs0_499.4294967295_500.0.bson",
         {499, UINT32_MAX},
         {500, 0},
         {500, 0}},
        {"whole oplog, empty", 0, {}, "oplog_rs0_0.0_0.0.bson", {0, 0}, {0, 0}, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Writes the entries, in the case's order, to the unnamed dump file the rename reads.
        WriteDump(StagingLocal("oplog.rs.bson"), c.entries);
        OplogDumpRange range;
        std::string newPath;
        ASSERT_EQ(util.RenameOplogDumpFile(Inputs(c.recorded, util.GetStagingDir()), range, newPath), 0);
        EXPECT_EQ(newPath, StagingLocal(c.name));
        EXPECT_EQ(range.from, c.from);
        EXPECT_EQ(range.first, c.first);
        EXPECT_EQ(range.last, c.last);
        EXPECT_EQ(range.entries, c.entries.size());
        EXPECT_TRUE(range.known);
        // The dump is moved to its new name, not copied.
        EXPECT_FALSE(FXFile::Exists(StagingLocal("oplog.rs.bson")));
        // The name reads back as the range it was made from.
        OplogPoint from, last;
        bool lastKnown = false;
        // Parsing the name with the same set name must give back the from and last points it was
        // built from.
        ASSERT_TRUE(OplogStoreFormat::ParseDumpFileName(c.name, "rs0", from, last, lastKnown));
        EXPECT_EQ(from, c.from);
        EXPECT_EQ(last, c.last);
        EXPECT_TRUE(lastKnown);
    }
    // Every dump is still there, the two of the same second included.
    for (const Case& c : cases) EXPECT_TRUE(FXFile::Exists(StagingLocal(c.name))) << c.name;

    // A dump that cannot be read back gets no name.
    WriteText(StagingLocal("oplog.rs.bson"), "garbled");
    OplogDumpRange range;
    std::string newPath;
    // A dump that cannot be read fails with 1, gets no name and stays at its unnamed path.
    EXPECT_EQ(util.RenameOplogDumpFile(Inputs(1000, util.GetStagingDir()), range, newPath), 1);
    EXPECT_NE(ReadLog().find("Failed to read back oplog dump [" + StagingLocal("oplog.rs.bson") + "]"),
              std::string::npos);
    EXPECT_TRUE(FXFile::Exists(StagingLocal("oplog.rs.bson")));
}

TEST_F(DumpCommandTest, ReadingADumpBackFindsItsLastEntryOrRefusesIt) {
    struct Case {
        const char* name;
        std::vector<OplogEntry> entries;
        size_t cutBytes;
        bool ok;
        uint64_t count;
        uint32_t lastSeconds, lastIncrement;
        uint32_t firstSeconds, firstIncrement;
    };
    // Summarize compares (seconds, increment) over all entries rather than taking file positions.
    // {1003,4}, {1001,1}, {1001,0} gives last 1003.4 and first 1001.0. An empty file succeeds with
    // zeros, and cutting 5 bytes off the last entry gives InvalidData.
    const std::vector<Case> cases = {
        {"in order", {{1000, 1}, {1000, 2}, {1003, 1}}, 0, true, 3, 1003, 1, 1000, 1},
        {"latest is not last, earliest not first", {{1003, 4}, {1001, 1}, {1001, 0}}, 0, true, 3, 1003, 4, 1001, 0},
        {"empty", {}, 0, true, 0, 0, 0, 0, 0},
        {"cut in the last entry", {{1000, 1}, {1001, 1}}, 5, false, 0, 0, 0, 0, 0},
    };
    const std::string path = root.File("dump.bson");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteDump(path, c.entries, c.cutBytes);
        OplogDumpFile::Summary summary;
        CZuError err = OplogDumpFile::Summarize(path, summary);
        ASSERT_EQ(err.IsSuccess(), c.ok) << err.AsString();
        if (!c.ok) {
            EXPECT_EQ(err.GetErrorCode(), ZuCode::InvalidData);
            continue;
        }
        EXPECT_EQ(summary.entries, c.count);
        EXPECT_EQ(summary.lastSeconds, c.lastSeconds);
        EXPECT_EQ(summary.lastIncrement, c.lastIncrement);
        EXPECT_EQ(summary.firstSeconds, c.firstSeconds);
        EXPECT_EQ(summary.firstIncrement, c.firstIncrement);
    }
    // An entry without its timestamp is not an oplog entry.
    WriteText(path, std::string("\x05\x00\x00\x00\x00", 5));
    OplogDumpFile::Summary summary;
    // A record without a ts field is refused as InvalidData.
    EXPECT_EQ(OplogDumpFile::Summarize(path, summary).GetErrorCode(), ZuCode::InvalidData);
    // A missing file is an error; only its being an error is checked, not its code.
    EXPECT_TRUE(OplogDumpFile::Summarize(root.File("absent.bson"), summary).IsError());
}

} // namespace
} // namespace MongoDbKax::testing
