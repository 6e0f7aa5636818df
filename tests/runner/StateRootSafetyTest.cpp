// A damaged or missing state database is reported, never replaced by an empty
// one, and the operator can take a consistent copy of it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "RunnerSupport.h"
#include "host/Files.h"
#include "host/Process.h"

namespace {

namespace fs = std::filesystem;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Every file under `dir` with its size and modification time.
std::map<std::string, std::pair<uintmax_t, long long>> Listing(const std::string& dir) {
    // Each entry is keyed by its full path and holds its size and its modification time in
    // nanoseconds. Two listings therefore differ whenever a file is added, removed, resized or
    // rewritten.
    std::map<std::string, std::pair<uintmax_t, long long>> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        // lstat describes a symlink itself rather than its target.
        struct stat st {};
        ::lstat(entry.path().c_str(), &st);
        // Seconds and nanoseconds are merged into one number: 5 s and 7 ns give 5000000007.
        files[entry.path().string()] = {uintmax_t(st.st_size),
                                        (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
    }
    return files;
}

void WriteFile(const std::string& path, const std::string& content) {
    // Truncation lets the new content replace the old; empty content leaves a zero-length file,
    // which is what the ZeroLength case needs.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string Sh(const std::string& command) {
    std::string out, err;
    // The exit status is dropped. Output and error come back joined, stdout first.
    TwProcess::system(command, out, err);
    return out + err;
}

// A Damage describes one way the state database is broken. name becomes the test's suffix, apply
// breaks the file at the given path, and message is the text every command's error line must
// contain.
struct Damage {
    const char* name;
    void (*apply)(const std::string& db);
    const char* message;
};

const Damage kDamages[] = {
    {"ZeroLength", [](const std::string& db) { WriteFile(db, ""); }, "is empty (0 bytes)"},
    {"NotSqlite", [](const std::string& db) { WriteFile(db, std::string(4096, 'x')); }, "is not an SQLite database"},
    {"TruncatedHeader", [](const std::string& db) { fs::resize_file(db, 10); }, "is not an SQLite database"},
    {"ForeignSqlite",
     [](const std::string& db) {
         // The state database is removed first, so python creates a new SQLite file holding only
         // the unrelated table.
         fs::remove(db);
         Sh("python3 -c \"import sqlite3; c = sqlite3.connect('" + db +
            "'); c.execute('create table other (x)'); c.commit()\"");
     },
     "not a state database of this system"},
    {"MissingWithItsLog",
     [](const std::string& db) {
         // The log is written before the database is removed, so the root ends up with a
         // write-ahead log but no database beside it.
         WriteFile(db + "-wal", "log pages");
         fs::remove(db);
     },
     "write-ahead log is there"},
};

class DamagedStateDb : public testing::TestWithParam<Damage> {};

TEST_P(DamagedStateDb, IsRefusedByEveryCommandAndNothingInTheRootChanges) {
    TestStateRoot root({"cs"});
    const std::string db = root.Path() + "/state.db";
    // Settle the WAL so that the damage hits the one file that matters.
    fs::remove(db + "-wal");
    fs::remove(db + "-shm");
    GetParam().apply(db);
    // The listing is taken after the damage, so only changes made by the commands below count.
    const auto before = Listing(root.Path());
    // init is included because it must not recreate a database over the damage. The backup target
    // lies outside the root, so it is checked on its own at the end.
    for (const std::vector<std::string>& command : {std::vector<std::string>{"jobs"},
                                                    {"instance", "list"},
                                                    {"client", "list"},
                                                    {"init"},
                                                    {"state", "backup", root.Path() + "/../copy.db"}}) {
        KaxrunResult r = root.Kaxrun(command);
        EXPECT_EQ(r.status, 1) << command[0] << ": " << r.out << r.err;
        EXPECT_TRUE(Contains(r.err, GetParam().message)) << command[0] << ": " << r.err;
        // The refusal is a single line.
        EXPECT_EQ(LineCount(r.err), 1) << r.err;
        // Checks that the damaged database is not read as an empty one.
        EXPECT_FALSE(Contains(r.out, "No jobs yet")) << r.out;
    }
    // No command may create, remove or touch any file in the root, the damaged file included.
    EXPECT_EQ(Listing(root.Path()), before);
    EXPECT_FALSE(fs::exists(root.Path() + "/../copy.db"));
}

// Parameter names become the case names, for example Cases/DamagedStateDb.ZeroLength/ZeroLength.
INSTANTIATE_TEST_SUITE_P(Cases, DamagedStateDb, testing::ValuesIn(kDamages),
                         [](const testing::TestParamInfo<Damage>& info) { return info.param.name; });

TEST(StateRootSafety, AMissingDatabaseIsCreatedOnlyByInit) {
    TestStateRoot root({"cs"});
    // The log and shared-memory files go too, so nothing shows that a database ever existed.
    // MissingWithItsLog is refused precisely because its log remains.
    fs::remove(root.Path() + "/state.db");
    fs::remove(root.Path() + "/state.db-wal");
    fs::remove(root.Path() + "/state.db-shm");
    KaxrunResult r = root.Kaxrun({"jobs"});
    EXPECT_EQ(r.status, 1);
    // A refused command must not create the database as a side effect; only init may.
    EXPECT_FALSE(fs::exists(root.Path() + "/state.db"));
    EXPECT_EQ(root.Kaxrun({"init"}).status, 0);
    EXPECT_EQ(root.Kaxrun({"jobs"}).status, 0);
}

TEST(StateRootSafety, BackupIsAConsistentPrivateCopyThatServesAsARoot) {
    TestStateRoot root({"cs", "nodeA"});
    // The copy is placed beside the root directory, not inside it.
    const std::string copy = fs::path(root.Path()).parent_path().string() + "/copy.db";
    KaxrunResult r = root.Kaxrun({"state", "backup", copy});
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    // Only the permission bits are compared, and they must be 0600: read and write for the owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A second copy never overwrites the first.
    KaxrunResult again = root.Kaxrun({"state", "backup", copy});
    EXPECT_EQ(again.status, 1);
    EXPECT_TRUE(Contains(again.err, "exists already")) << again.err;

    // The copy, put in place of a lost database, brings the records back
    // (what the WAL held included: nothing was checkpointed by hand).
    fs::remove(root.Path() + "/state.db");
    fs::remove(root.Path() + "/state.db-wal");
    fs::remove(root.Path() + "/state.db-shm");
    // The copy is put in place with no WAL or shm beside it, so it must hold every record on its
    // own.
    fs::copy_file(copy, root.Path() + "/state.db");
    KaxrunResult list = root.Kaxrun({"client", "list"});
    EXPECT_EQ(list.status, 0) << list.err;
    // nodeA was given to the root at construction, so it must reappear when the copy serves as the
    // database.
    EXPECT_TRUE(Contains(list.out, "nodeA")) << list.out;
}

} // namespace

namespace {

// apply receives the root under test and a second, independent root whose key it can borrow.
struct KeyTrouble {
    const char* name;
    void (*apply)(const std::string& root, const std::string& otherRoot);
    const char* message;
};

// What is wrong with the password key is what the operator is told, not
// that the instance's properties could not be read.
TEST(StateRootSafety, TroubleWithThePasswordKeyIsNamed) {
    const KeyTrouble cases[] = {
        {"no key directory", [](const std::string& root, const std::string&) { fs::remove_all(root + "/keys"); },
         "no key file"},
        {"key readable by others",
         [](const std::string& root, const std::string&) {
             // Sets the mode to exactly 0444, which also removes owner write and lets group and
             // others read.
             fs::permissions(root + "/keys/password.key",
                             fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
         },
         "readable by its owner only"},
        {"key of another root",
         [](const std::string& root, const std::string& other) {
             // overwrite_existing is needed because the root under test already has its own key
             // file.
             fs::copy_file(other + "/keys/password.key", root + "/keys/password.key",
                           fs::copy_options::overwrite_existing);
         },
         "does not open with this state root's key"},
    };
    // The other root registers an instance before any case runs, so it has a password key to copy
    // from.
    TestStateRoot other({"cs"});
    ASSERT_EQ(other.Kaxrun({"instance", "register", "i0", "--client", "cs", "--user", "u"}, "pw0\n").status, 0);
    for (const auto& c : cases) {
        // Each case gets a fresh root and instance, so one case's damage never carries into the
        // next.
        TestStateRoot root({"cs"});
        KaxrunResult r = root.Kaxrun(
            {"instance", "register", "i1", "--client", "cs", "--host", "127.0.0.1", "--port", "9", "--user", "admin"},
            "Secret-1\n");
        ASSERT_EQ(r.status, 0) << r.err;
        c.apply(root.Path(), other.Path());
        r = root.Kaxrun({"topology", "i1"});
        EXPECT_NE(r.status, 0) << c.name;
        EXPECT_TRUE(Contains(r.out + r.err, c.message)) << c.name << ": " << r.out << r.err;
        // Whatever goes wrong, the stored password must not appear in the output.
        EXPECT_FALSE(Contains(r.out + r.err, "Secret-1")) << c.name;
    }
}

} // namespace
