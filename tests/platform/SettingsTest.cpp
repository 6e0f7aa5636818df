/*
 * Tests the settings layer. TWSettings parses settings.ini and stores rows in the state database,
 * and the TWPlatformInfo getters read values back. A name's first letter sets its type: b boolean,
 * n number, s string, p protected password. One bad line rejects the whole file and is logged.
 * Stored rows override the file, rows for the focus client override machine rows, a changed file
 * is read again, and InitProcess takes its log level from nLogLevel.
 */
#include <gtest/gtest.h>

#include "host/LogWriter.h"
#include "host/Password.h"
#include "host/PlatformInfo.h"
#include "platform/Settings.h"
#include "tests/support/TempStateRoot.h"

namespace {

// Replaces settings.ini under this test's state root with the given text.
class SettingsTest : public StateRootTest {
protected:
    void WriteSettings(const std::string& text) {
        ASSERT_FALSE(FXFile::WriteAll(root.File("settings.ini"), text).IsError());
    }
};

// The accepted syntax includes comments starting with # or ;, blanks around names and values, and
// a quoted value that keeps its inner blanks. An empty value is also accepted, and booleans may be
// written TRUE or no.
TEST_F(SettingsTest, FileValuesAreReadByTypePrefixAndAbsentKeysKeepDefaults) {
    WriteSettings("# agent settings\n"
                  "[Kestrix]\n"
                  "bOn = TRUE\n"
                  "bOff = no\n"
                  "  nCount =  -42  \n"
                  "sPath = \"  /data/with blank  \"\n"
                  "sEmpty =\n"
                  "; another comment\n"
                  "[FileSystemAgent]\n"
                  "nCount = 7\n");

    // Each output starts at the opposite of the expected value, so a getter that wrote nothing
    // would fail. A missing key returns false and leaves absentFlag at true.
    bool on = false, off = true, absentFlag = true;
    EXPECT_TRUE(TWPlatformInfo::getBoolean("Kestrix", "bOn", on));
    EXPECT_TRUE(on);
    EXPECT_TRUE(TWPlatformInfo::getBoolean("Kestrix", "bOff", off));
    EXPECT_FALSE(off);
    EXPECT_FALSE(TWPlatformInfo::getBoolean("Kestrix", "bAbsent", absentFlag));
    EXPECT_TRUE(absentFlag);

    int64_t count = 0;
    int small = 0;
    // The getter is picked by output type, int64_t here and int below. The same name in the
    // FileSystemAgent section is a separate setting.
    EXPECT_TRUE(TWPlatformInfo::getNumber("Kestrix", "nCount", count));
    EXPECT_EQ(count, -42);
    EXPECT_TRUE(TWPlatformInfo::getNumber("FileSystemAgent", "nCount", small));
    EXPECT_EQ(small, 7);

    std::string path = "default";
    EXPECT_TRUE(TWPlatformInfo::getString("Kestrix", "sPath", path));
    EXPECT_EQ(path, "  /data/with blank  ");
    std::string empty = "default";
    EXPECT_TRUE(TWPlatformInfo::getString("Kestrix", "sEmpty", empty));
    EXPECT_EQ(empty, "");

    // Sections and names are exact.
    std::string other = "default";
    EXPECT_FALSE(TWPlatformInfo::getString("kestrix", "sPath", other));
    EXPECT_FALSE(TWPlatformInfo::getString("Kestrix", "spath", other));
    EXPECT_EQ(other, "default");
}

// A value the getter cannot convert makes it return false and keep the default. "maybe" is not a
// boolean, and 99999999999 does not fit an int though it fits int64_t.
TEST_F(SettingsTest, ValueThatDoesNotFitTheGetterKeepsTheDefault) {
    WriteSettings("[Kestrix]\nsWord = maybe\nnBig = 99999999999\n");
    bool flag = true;
    EXPECT_FALSE(TWPlatformInfo::getBoolean("Kestrix", "sWord", flag));
    EXPECT_TRUE(flag);
    int small = 5;
    EXPECT_FALSE(TWPlatformInfo::getNumber("Kestrix", "nBig", small));
    EXPECT_EQ(small, 5);
    int64_t big = 0;
    EXPECT_TRUE(TWPlatformInfo::getNumber("Kestrix", "nBig", big));
    EXPECT_EQ(big, 99999999999LL);
}

// badLine is the line number, counted from 1, that the error message must name.
struct BadFileCase {
    const char* what;
    const char* text;
    int badLine;
};

// Each case must fail the whole load with InvalidData, name the file and line, and leave values
// empty, and a clear password must never be echoed. Even the good lines become unavailable.
// InitProcess runs first so rejections reach a log file, and LogSize marks the log's end so only
// new text is searched.
TEST_F(SettingsTest, ABadLineRejectsTheWholeFileNamingFileAndLine) {
    const BadFileCase cases[] = {
        {"no equals sign", "[Kestrix]\nbGood = true\njust words\n", 3},
        {"setting before a section", "bGood = true\n", 1},
        {"unterminated section", "[Kestrix\nbGood = true\n", 1},
        {"empty section", "[ ]\n", 1},
        {"name without type letter", "[Kestrix]\nbGood = true\nxName = 1\n", 3},
        {"boolean that is not one", "[Kestrix]\nbGood = true\n\nbFlag = sometimes\n", 4},
        {"number that is not one", "[Kestrix]\nnCount = 12abc\n", 2},
        {"clear password", "[Kestrix]\npKeyPassword = hunter2\n", 2},
        {"blank in name", "[Kestrix]\nb Good = true\n", 2},
    };
    TWPI_PlatformBase::InitProcess("test_platform");
    for (const BadFileCase& c : cases) {
        const size_t logMark = LogSize();
        SCOPED_TRACE(c.what);
        std::string path = root.File("settings.ini");
        WriteSettings(c.text);
        TWSettings::Values values;
        CZuError err = TWSettings::LoadFile(path, values);
        ASSERT_TRUE(err.IsError());
        EXPECT_EQ(err.GetErrorCode(), ZuCode::InvalidData);
        std::string expected = "settings file [" + path + "] line " + std::to_string(c.badLine) + ":";
        EXPECT_NE(err.GetMessage().find(expected), std::string::npos) << err.AsString();
        EXPECT_TRUE(values.empty());
        // The clear password never shows in the error.
        EXPECT_EQ(err.AsString().find("hunter2"), std::string::npos);

        // Good lines of the same file are ignored too, and the reason is logged.
        bool good = false;
        EXPECT_FALSE(TWPlatformInfo::getBoolean("Kestrix", "bGood", good));
        EXPECT_NE(ReadLogFrom(logMark).find(expected), std::string::npos);
    }
}

// A missing settings.ini is not an error and gives no values.
TEST_F(SettingsTest, MissingFileMeansNoSettings) {
    TWSettings::Values values;
    EXPECT_FALSE(TWSettings::LoadFile(root.File("settings.ini"), values).IsError());
    EXPECT_TRUE(values.empty());
    bool flag = true;
    EXPECT_FALSE(TWPlatformInfo::getBoolean("Kestrix", "bAnything", flag));
}

// No reload call comes between the two writes, so the getter itself must notice that the file
// changed.
TEST_F(SettingsTest, ChangedFileIsReadAgain) {
    WriteSettings("[Kestrix]\nnValue = 1\n");
    int value = 0;
    EXPECT_TRUE(TWPlatformInfo::getNumber("Kestrix", "nValue", value));
    EXPECT_EQ(value, 1);
    WriteSettings("[Kestrix]\nnValue = 22\n");
    EXPECT_TRUE(TWPlatformInfo::getNumber("Kestrix", "nValue", value));
    EXPECT_EQ(value, 22);
}

// The precedence chain runs as follows. The file alone gives "file". Once a machine row exists the
// getter returns "machine", because the client row applies only to a matching focus client. Focus
// node1 gives "client" and node2 gives "machine" again. After the machine row is removed (empty
// client) the file's value returns. Unset reports removed only when a row existed.
TEST_F(SettingsTest, StoredSettingsOverrideTheFileAndClientRowsOverrideMachineRows) {
    WriteSettings("[Kestrix]\nsWhere = file\n");
    std::string where;
    ASSERT_TRUE(TWPlatformInfo::getString("Kestrix", "sWhere", where));
    EXPECT_EQ(where, "file");

    ASSERT_FALSE(TWSettings::Set("Kestrix", "sWhere", "machine").IsError());
    ASSERT_FALSE(TWSettings::Set("Kestrix", "sWhere", "client", "node1").IsError());
    ASSERT_TRUE(TWPlatformInfo::getString("Kestrix", "sWhere", where));
    EXPECT_EQ(where, "machine");

    TWPI_PlatformBase::SetFocusClientName("node1");
    ASSERT_TRUE(TWPlatformInfo::getString("Kestrix", "sWhere", where));
    EXPECT_EQ(where, "client");
    TWPI_PlatformBase::SetFocusClientName("node2");
    ASSERT_TRUE(TWPlatformInfo::getString("Kestrix", "sWhere", where));
    EXPECT_EQ(where, "machine");

    bool removed = false;
    ASSERT_FALSE(TWSettings::Unset("Kestrix", "sWhere", "", removed).IsError());
    EXPECT_TRUE(removed);
    ASSERT_FALSE(TWSettings::Unset("Kestrix", "sWhere", "", removed).IsError());
    EXPECT_FALSE(removed);
    ASSERT_TRUE(TWPlatformInfo::getString("Kestrix", "sWhere", where));
    EXPECT_EQ(where, "file");
}

// Set checks values against the name's type. A bad boolean, a fractional number, a name with no
// type letter and an empty section all give InvalidArgument. Setting nCount twice keeps one row
// holding "4", and List shows the machine row before the node1 row.
TEST_F(SettingsTest, SetChecksTypesAndListShowsStoredRows) {
    EXPECT_EQ(TWSettings::Set("Kestrix", "bFlag", "perhaps").GetErrorCode(), ZuCode::InvalidArgument);
    EXPECT_EQ(TWSettings::Set("Kestrix", "nCount", "1.5").GetErrorCode(), ZuCode::InvalidArgument);
    EXPECT_EQ(TWSettings::Set("Kestrix", "Untyped", "x").GetErrorCode(), ZuCode::InvalidArgument);
    EXPECT_EQ(TWSettings::Set("", "sName", "x").GetErrorCode(), ZuCode::InvalidArgument);

    ASSERT_FALSE(TWSettings::Set("Kestrix", "nCount", "3").IsError());
    ASSERT_FALSE(TWSettings::Set("Kestrix", "nCount", "4").IsError()); // replaces
    ASSERT_FALSE(TWSettings::Set("FileSystemAgent", "bFlag", "yes", "node1").IsError());
    std::vector<TWSettings::Entry> entries;
    ASSERT_FALSE(TWSettings::List(entries).IsError());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].client, "");
    EXPECT_EQ(entries[0].name, "nCount");
    EXPECT_EQ(entries[0].value, "4");
    EXPECT_EQ(entries[1].client, "node1");
    EXPECT_EQ(entries[1].section, "FileSystemAgent");
}

// A value under a p name is stored encrypted. List shows no clear text, and getString returns
// protected text that decrypts to the secret. state.db and its -wal file are searched as raw
// bytes. Protected text is also accepted in the file, unlike the clear password refused earlier.
TEST_F(SettingsTest, PasswordSettingIsStoredProtectedAndDecrypts) {
    ASSERT_FALSE(TWSettings::Set("Kestrix", "pMongoSSLClientPEMKeyPassword", "s3cret pass").IsError());
    std::vector<TWSettings::Entry> entries;
    ASSERT_FALSE(TWSettings::List(entries).IsError());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].value.find("s3cret"), std::string::npos);

    std::string stored;
    ASSERT_TRUE(TWPlatformInfo::getString("Kestrix", "pMongoSSLClientPEMKeyPassword", stored));
    char buffer[1024];
    size_t length = sizeof buffer;
    ASSERT_TRUE(TWPassword::decrypt(stored, buffer, length));
    EXPECT_EQ(std::string(buffer, length), "s3cret pass");

    // The state database holds no clear text either.
    std::string db;
    ASSERT_FALSE(FXFile::ReadAll(root.File("state.db"), db).IsError());
    std::string wal;
    FXFile::ReadAll(root.File("state.db-wal"), wal);
    EXPECT_EQ((db + wal).find("s3cret"), std::string::npos);

    // A protected value may also go into the file.
    WriteSettings("[Kestrix]\npFilePassword = " + stored + "\n");
    std::string fromFile;
    ASSERT_TRUE(TWPlatformInfo::getString("Kestrix", "pFilePassword", fromFile));
    EXPECT_EQ(fromFile, stored);
}

// At level 2, level-2 lines are written and level-3 lines dropped. An empty file sets the level
// back to 0 when InitProcess runs again, so each InitProcess reads the level afresh.
TEST_F(SettingsTest, LogLevelComesFromTheSetting) {
    WriteSettings("[Kestrix]\nnLogLevel = 2\n");
    ASSERT_FALSE(TWPI_PlatformBase::InitProcess("test_platform").IsError());
    ASSERT_NE(g_ptrLogWriter, nullptr);
    EXPECT_EQ(g_ptrLogWriter->GetLevel(), 2);
    ZULOG(2, "level two line %d", 2);
    ZULOG(3, "level three line %d", 3);
    std::string log = ReadLog();
    EXPECT_NE(log.find("level two line 2"), std::string::npos);
    EXPECT_EQ(log.find("level three line 3"), std::string::npos);

    WriteSettings("");
    ASSERT_FALSE(TWPI_PlatformBase::InitProcess("test_platform").IsError());
    EXPECT_EQ(g_ptrLogWriter->GetLevel(), 0); // the default
}

} // namespace
