/*
 * Tests the process-wide StateDb, fetched anew through StateDb::Get on every use so that a changed
 * state root is picked up. The opened database is checked for journal mode, the tables registered
 * with KAX_STATE_SCHEMA and the file's permissions. Other tests cover bound values and NULLs,
 * insert ids, change counts and error codes, and transactions alone, nested and spread over
 * threads. They also check that compiled statements kept between calls carry no failure, values or
 * database over into later calls.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "platform/StateDb.h"
#include "tests/support/TempStateRoot.h"

// Registers a table that the database creates when it opens; the first test finds it in
// sqlite_master beside the "settings" table.
KAX_STATE_SCHEMA("test_items", "CREATE TABLE IF NOT EXISTS test_items (id INTEGER PRIMARY KEY, name TEXT);");

namespace {

class StateDbTest : public StateRootTest {
protected:
    // Calls Get on each use rather than caching the pointer, so a TempStateRoot made inside a test
    // reaches the same object now working on the other root's file.
    StateDb& Db() {
        StateDb* db = nullptr;
        CZuError err = StateDb::Get(db);
        EXPECT_FALSE(err.IsError()) << err.AsString();
        return *db;
    }
    // COUNT(*) gives one row whose single column arrives as an optional string; it is dereferenced
    // and parsed, so "2" becomes 2.
    size_t CountItems() {
        std::vector<StateDb::Row> rows;
        EXPECT_FALSE(Db().Query("SELECT COUNT(*) FROM test_items", {}, rows).IsError());
        return rows.empty() ? 0 : std::stoul(*rows[0][0]);
    }
};

TEST_F(StateDbTest, OpensInWalModeWithRegisteredSchemasAndPrivateFile) {
    std::vector<StateDb::Row> rows;
    ASSERT_FALSE(Db().Query("PRAGMA journal_mode", {}, rows).IsError());
    EXPECT_EQ(rows.at(0).at(0), "wal");
    ASSERT_FALSE(Db().Query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name", {}, rows).IsError());
    std::vector<std::string> tables;
    for (const auto& row : rows) tables.push_back(*row[0]);
    EXPECT_NE(std::find(tables.begin(), tables.end(), "settings"), tables.end());
    EXPECT_NE(std::find(tables.begin(), tables.end(), "test_items"), tables.end());
    struct stat st;
    ASSERT_EQ(::stat(root.File("state.db").c_str(), &st), 0);
    // Only the permission bits are compared: the file must be readable and writable by its owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Values are bound, not spliced into the text, so embedded single quotes survive unchanged;
// std::nullopt binds SQL NULL and reads back as std::nullopt.
TEST_F(StateDbTest, ParametersNullsAndInsertIds) {
    int64_t first = 0, second = 0;
    ASSERT_FALSE(Db().Insert("INSERT INTO test_items (name) VALUES (?1)", {"it's 'quoted'"}, first).IsError());
    ASSERT_FALSE(Db().Insert("INSERT INTO test_items (name) VALUES (?1)", {std::nullopt}, second).IsError());
    EXPECT_EQ(second, first + 1);
    std::vector<StateDb::Row> rows;
    ASSERT_FALSE(Db().Query("SELECT name FROM test_items ORDER BY id", {}, rows).IsError());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0], "it's 'quoted'");
    EXPECT_EQ(rows[1][0], std::nullopt);
    int64_t changes = 0;
    // The changes out-parameter counts the rows touched: both inserted rows are renamed, giving 2.
    ASSERT_FALSE(Db().Exec("UPDATE test_items SET name = 'x'", {}, &changes).IsError());
    EXPECT_EQ(changes, 2);
    // A text that names ?1 with no value given is rejected as InvalidArgument, while a statement
    // that SQLite cannot prepare fails as FunctionFailed and carries SQLite's message.
    EXPECT_EQ(Db().Exec("INSERT INTO test_items (name) VALUES (?1)", {}).GetErrorCode(), ZuCode::InvalidArgument);
    CZuError bad = Db().Exec("SELECT * FROM no_such_table");
    EXPECT_EQ(bad.GetErrorCode(), ZuCode::FunctionFailed);
    EXPECT_NE(bad.AsString().find("no such table"), std::string::npos);
}

TEST_F(StateDbTest, FailedTransactionRollsBack) {
    // Any error returned by the callback undoes every write made in it, so the count stays 0; a
    // successful callback commits, giving 1.
    CZuError err = Db().Transaction([&] {
        CZuError inner = Db().Exec("INSERT INTO test_items (name) VALUES ('kept?')");
        if (inner) return inner;
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed, "give up");
    });
    EXPECT_TRUE(err.IsError());
    EXPECT_EQ(CountItems(), 0u);
    ASSERT_FALSE(
        Db().Transaction([&] { return Db().Exec("INSERT INTO test_items (name) VALUES ('kept')"); }).IsError());
    EXPECT_EQ(CountItems(), 1u);
}

// An index writer that opens its own transaction is also called from callers
// that write many entries in one: the inner one must nest, and its failure
// must undo only its own writes.
TEST_F(StateDbTest, NestedTransactionsCommitWithTheOuterAndRollBackAlone) {
    // 'outer' and 'inner' commit with the outer transaction; the failed inner one undoes only
    // 'undone', so 2 rows remain. In the second run the inner 'x' succeeds but the outer failure
    // discards it, so the count is still 2.
    CZuError err = Db().Transaction([&] {
        if (CZuError e = Db().Exec("INSERT INTO test_items (name) VALUES ('outer')")) return e;
        if (CZuError e = Db().Transaction([&] { return Db().Exec("INSERT INTO test_items (name) VALUES ('inner')"); }))
            return e;
        CZuError failed = Db().Transaction([&] {
            CZuError inner = Db().Exec("INSERT INTO test_items (name) VALUES ('undone')");
            if (inner) return inner;
            return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed, "give up");
        });
        EXPECT_TRUE(failed.IsError());
        return CZuError::Success();
    });
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ(CountItems(), 2u);
    err = Db().Transaction([&] {
        if (CZuError e = Db().Transaction([&] { return Db().Exec("INSERT INTO test_items (name) VALUES ('x')"); }))
            return e;
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed, "outer gives up");
    });
    EXPECT_TRUE(err.IsError());
    EXPECT_EQ(CountItems(), 2u);
}

// Four threads each make 50 inserts, every one in its own transaction; all 200 must succeed, so
// concurrent transactions must not collide on the one connection.
TEST_F(StateDbTest, ThreadsShareTheConnectionSafely) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                int64_t id = 0;
                EXPECT_FALSE(
                    Db().Transaction([&] { return Db().Insert("INSERT INTO test_items (name) VALUES ('t')", {}, id); })
                        .IsError());
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(CountItems(), 200u);
}

// A TempStateRoot switches the state root for its scope; Db() keeps the same object, which opens a
// fresh file there. Leaving the scope brings back the first root and its one row.
TEST_F(StateDbTest, ChangedStateRootOpensItsOwnDatabase) {
    ASSERT_FALSE(Db().Exec("INSERT INTO test_items (name) VALUES ('first root')").IsError());
    StateDb* before = &Db();
    {
        TempStateRoot other;
        EXPECT_EQ(&Db(), before); // the same object, now on the other file
        EXPECT_EQ(CountItems(), 0u);
        EXPECT_TRUE(FXFile::Exists(other.File("state.db")));
    }
    EXPECT_EQ(CountItems(), 1u);
}

TEST_F(StateDbTest, ANestedTransactionJoinsTheOuterOne) {
    // Committed together.
    ASSERT_FALSE(Db().Transaction([&]() -> CZuError {
                         if (CZuError e = Db().Exec("INSERT INTO test_items (name) VALUES ('outer')")) return e;
                         return Db().Transaction(
                             [&]() -> CZuError { return Db().Exec("INSERT INTO test_items (name) VALUES ('inner')"); });
                     })
                     .IsError());
    EXPECT_EQ(CountItems(), 2u);
    // The outer failure takes the inner writes with it.
    CZuError err = Db().Transaction([&]() -> CZuError {
        if (CZuError e = Db().Transaction(
                [&]() -> CZuError { return Db().Exec("INSERT INTO test_items (name) VALUES ('lost')"); }))
            return e;
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed, "outer fails");
    });
    EXPECT_TRUE(err.IsError());
    EXPECT_EQ(CountItems(), 2u);
}

// Statements are kept compiled between calls; what one call leaves in a kept
// statement (a failure, its values) must not reach the next.
TEST_F(StateDbTest, AKeptStatementRunsAgainAfterItFailed) {
    const std::string insert = "INSERT INTO test_items (id, name) VALUES (?1, ?2)";
    ASSERT_FALSE(Db().Exec(insert, {"1", "one"}).IsError());
    // The clash on id 1 must fail with SQLite's UNIQUE message, and the same kept text must then
    // run cleanly with new values; a NULL name in row 2 shows the earlier "again" was not left
    // bound.
    CZuError clash = Db().Exec(insert, {"1", "again"});
    EXPECT_EQ(clash.GetErrorCode(), ZuCode::FunctionFailed);
    EXPECT_NE(clash.AsString().find("UNIQUE"), std::string::npos) << clash.AsString();
    ASSERT_FALSE(Db().Exec(insert, {"2", std::nullopt}).IsError());
    std::vector<StateDb::Row> rows;
    ASSERT_FALSE(Db().Query("SELECT id, name FROM test_items ORDER BY id", {}, rows).IsError());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][1], "one");
    EXPECT_EQ(rows[1][1], std::nullopt);
}

// Only a single statement is kept: keeping the first of several would run
// that one alone the next time.
TEST_F(StateDbTest, ATextOfSeveralStatementsRunsWhollyEveryTime) {
    // Each run must execute both inserts, giving 2, 4 and then 6 rows.
    const std::string both = "INSERT INTO test_items (name) VALUES ('a'); INSERT INTO test_items (name) VALUES ('b');";
    for (int run = 1; run <= 3; ++run) {
        ASSERT_FALSE(Db().Exec(both).IsError());
        EXPECT_EQ(CountItems(), size_t(2 * run));
    }
}

// More texts than are kept: the ones let go are compiled again, the others
// go on running, each with its own values.
TEST_F(StateDbTest, StatementsLetGoAreCompiledAgain) {
    // Each text appends its own suffix to the bound value, so round 1 with i = 7 must yield
    // "r1-7". Running 300 texts twice forces some kept statements to be dropped and compiled
    // again.
    auto text = [](int i) { return "SELECT ?1 || '-" + std::to_string(i) + "'"; };
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < 300; ++i) {
            std::vector<StateDb::Row> rows;
            ASSERT_FALSE(Db().Query(text(i), {"r" + std::to_string(round)}, rows).IsError());
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(rows[0][0], "r" + std::to_string(round) + "-" + std::to_string(i));
        }
}

// A statement kept for one database must never run on another: after the
// state root changes, the same text reads and writes the new root's file.
TEST_F(StateDbTest, KeptStatementsFollowTheStateRoot) {
    // The same insert text runs on each root in turn; the first root must end with only its own
    // "first root" row.
    const std::string insert = "INSERT INTO test_items (name) VALUES (?1)";
    ASSERT_FALSE(Db().Exec(insert, {"first root"}).IsError());
    EXPECT_EQ(CountItems(), 1u);
    {
        TempStateRoot other;
        EXPECT_EQ(CountItems(), 0u);
        ASSERT_FALSE(Db().Exec(insert, {"other root"}).IsError());
        EXPECT_EQ(CountItems(), 1u);
    }
    std::vector<StateDb::Row> rows;
    ASSERT_FALSE(Db().Query("SELECT name FROM test_items", {}, rows).IsError());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "first root");
}

} // namespace
