// The staging location of the dumps and the rule that makes a node due for
// a log backup.
#include "tests/logbackup/LogBackupSupport.h"

namespace MongoDbKax::testing {
namespace {

// Fixture for the staging-location tests; it inherits `util`, the staging and log helpers and the
// settings helper from LogBackupTest.
class StagingTest : public LogBackupTest {
protected:
    // Builds program arguments from the given options. A fixed first element is put in front so
    // that it fills the program-name slot and the real options start at the second position.
    static CProgramArgumentsPtr Args(std::vector<std::string> args) {
        args.insert(args.begin(), "VADeverOREzuz");
        return std::make_shared<CProgramArguments>(args);
    }
};

// Seven names are written, and `lost+found` is made as a directory. Only `oplog_rs0_100.bson`,
// `oplog_rs1_5.bson` and `x.oplog_y` count. `.snapshot`, `oplog.rs.bson`,
// `oplog.rs.metadata.json`, `notes` and `lost+found` are skipped, so the count grows by 3.
TEST_F(StagingTest, CountsEveryDumpButTheEntriesOfTheFileSystem) {
    for (const char* name : {"oplog_rs0_100.bson", "oplog_rs1_5.bson", "x.oplog_y", ".snapshot", "oplog.rs.bson",
                             "oplog.rs.metadata.json", "notes"})
        WriteText(StagingLocal(name), "");
    CZuDirectory::Create(StagingLocal("lost+found"));
    uint64_t count = 5; // the count is added to
    ASSERT_EQ(util.CountOplogDumpsInStagingLoc(count), 0);
    // The count starts at 5 and the function adds to it rather than resetting it, so the expected
    // value is 5 + 3 = 8.
    EXPECT_EQ(count, 5u + 3u);

    // With the staging directory gone, the count fails with 1 and logs the directory it could not
    // open. The count's value is not checked after the failure.
    CZuDirectory::RemoveTree(StagingLocal());
    EXPECT_EQ(util.CountOplogDumpsInStagingLoc(count), 1);
    EXPECT_NE(ReadLog().find("Failed to open the directory [" + StagingLocal()), std::string::npos);
}

// Each case runs a fresh check against its own thresholds and dump count. A node is due only when
// a threshold is reached and at least one dump is waiting.
TEST_F(StagingTest, DueByDumpCountOrByDiskUseButNeverWithoutDumps) {
    struct Case {
        const char* name;
        const char* countThreshold;
        const char* spaceThreshold; // percent used; 1 is passed on any real disk
        int dumps;
        bool due;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"count reached", "3", "0", 3, true,
         "Threshold is reached. Found number of dump files [3] in staging location"},
        {"count not reached", "3", "0", 2, false, "Found number of dump files [2] in"},
        {"disk use reached", "3", "1", 2, true, "Threshold is reached. Found disk used space ["},
        {"full disk without dumps", "0", "1", 0, false, "Found disk used percentage ["},
        {"no thresholds", "0", "0", 5, false, "Thresholds are not met .... "},
    };
    for (const Case& c : cases) {
        // Marks the log's current size so that each case searches only the lines written since.
        const size_t logMark = LogSize();
        SCOPED_TRACE(c.name);
        // A new MongoDbUtil per case keeps the thresholds of an earlier case from carrying over.
        MongoDbUtil check;
        CProgramArgumentsPtr args = Args({"-a", "2:15", "-lognumth", c.countThreshold, "-spaceth", c.spaceThreshold});
        // The context must be set up from the arguments before the check can read its thresholds.
        ASSERT_EQ(check.IntializeOSCContext(args), 0);
        // The staging directory is emptied and recreated, so only this case's dumps are counted.
        CZuDirectory::RemoveTree(StagingLocal());
        CZuDirectory::Create(StagingLocal());
        for (int i = 0; i < c.dumps; ++i) WriteText(StagingLocal("oplog_rs0_" + std::to_string(i) + ".bson"), "");
        QualifyRet qualify;
        // Starts at -1 so the check must overwrite the count, even when it is 0.
        int count = -1;
        ASSERT_EQ(check.CheckStagingLocQualifyForBackup(qualify, count), 0);
        EXPECT_EQ(qualify.IsDue(), c.due);
        // The enum value and IsDue() must agree for every case.
        EXPECT_EQ(qualify.value, c.due ? QualifyRet::Due : QualifyRet::NotDue);
        EXPECT_EQ(count, c.dumps);
        EXPECT_NE(ReadLogFrom(logMark).find(c.logged), std::string::npos);
    }
}

TEST_F(StagingTest, StagingLocationFromTheSettingOrAClearError) {
    const std::string configured = root.File("staging area");
    SetSetting("sOpLogDumpStagingLoc", configured);
    // Setting the location succeeds and creates its `local` subdirectory.
    ASSERT_EQ(util.SetOplogDumpsStagingLocation(), 0);
    EXPECT_EQ(util.GetStagingDir(), configured);
    EXPECT_TRUE(FXFile::IsDirectory(configured + "/local"));

    // A location below a plain file cannot be made.
    WriteText(root.File("plain"), "");
    // A parent path that is a plain file makes the directory creation fail with 1, and the log
    // names the full `.../local` path it tried.
    SetSetting("sOpLogDumpStagingLoc", root.File("plain/staging"));
    EXPECT_EQ(util.SetOplogDumpsStagingLocation(), 1);
    EXPECT_NE(ReadLog().find("Failed to create staging directory for dumps [" + root.File("plain/staging/local") + "]"),
              std::string::npos);
    // A fresh util reads the same bad setting during Initialize, which then fails with 1.
    MongoDbUtil fresh(kAppId, kMarlexId);
    EXPECT_EQ(fresh.Initialize(), 1);
    EXPECT_NE(ReadLog().find("Failed to set staging location for oplog dumps"), std::string::npos);
    // Nothing already staged was touched.
    EXPECT_TRUE(FXFile::IsDirectory(configured + "/local"));
}

} // namespace
} // namespace MongoDbKax::testing
