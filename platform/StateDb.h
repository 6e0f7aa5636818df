#pragma once
// The platform's persistent store: one SQLite database (WAL) under the state
// root. Each area of the platform registers its own tables at static
// initialisation with a KAX_STATE_SCHEMA(...) statement; the schema is applied
// (CREATE ... IF NOT EXISTS) when the database is opened by a process.
//
// One connection per process, shared by all threads: every call holds the
// database's (recursive) mutex, so a Transaction body runs without other
// threads' statements in between. Other processes wait up to the busy
// time-out for a lock instead of failing at once.
//
// Prepared statements are kept per connection, keyed by their text, so that
// the statements an index batch runs thousands of times are compiled once.
// Rules that keep this safe:
// - a kept statement is used only under the mutex and by one call at a time
//   (a call steps it to its end and copies the rows out before it returns);
// - it is reset and its bindings cleared as the call returns, success or
//   not, so it holds no read snapshot, no lock and no caller's memory between
//   calls, and no value of an earlier call reaches a later one;
// - only a text that is exactly one statement is kept (schemas and other
//   texts of several statements are compiled on each run), at most
//   kMaxKeptStatements of them, the least recently used going first;
// - every kept statement is finalized before its connection closes (Close,
//   or a changed state root), so none outlives the database it was made for.
// Callers therefore pass values as parameters, never spliced into the text.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/ZuError.h"

struct sqlite3;
struct sqlite3_stmt;

class StateDb {
public:
    using Row = std::vector<std::optional<std::string>>;
    using Params = std::vector<std::optional<std::string>>;

    // The process's database at "<state root>/state.db", opened on first use
    // and opened again when the state root (KAX_ROOT) has changed since. The
    // pointer stays valid for the life of the process. Error 1168 when the
    // state root does not exist, or when the database is missing and this
    // process may not create it (see SetCreateMissing). An existing file that
    // is not this system's database (empty, truncated, foreign) is refused
    // with error 13 and left untouched: re-creating it would silently drop
    // every record the root held.
    static CZuError Get(StateDb*& db);
    // Creates the database of the current state root when it is missing (the
    // one way an operator creates it), then opens it as Get does.
    static CZuError Create(StateDb*& db);
    // Whether Get may create a missing database (default true, for programs
    // that make their own scratch roots). The operator's tool turns it off so
    // that a lost database is reported instead of replaced by an empty one.
    static void SetCreateMissing(bool allowed);
    // Writes a consistent copy of the open database (with what its WAL holds)
    // to `target`, a new file readable by its owner only. Other processes
    // may keep writing meanwhile. Error 22 when `target` exists.
    CZuError BackupTo(const std::string& target);
    // The path of the database file under the current state root.
    static std::string GetPath();

    // Runs one statement with positional parameters (?1, ?2, ...); `changes`
    // receives the number of rows it inserted, updated or deleted.
    CZuError Exec(const std::string& sql, const Params& params = {}, int64_t* changes = nullptr);
    // Runs an INSERT and returns the new row's id (atomic with the insert).
    CZuError Insert(const std::string& sql, const Params& params, int64_t& rowId);
    // Runs a query and returns every row as text (NULL as nullopt).
    CZuError Query(const std::string& sql, const Params& params, std::vector<Row>& rows);
    // A column of a row: its text ("" for NULL or a missing column), or its
    // value as a whole number (0 then).
    static std::string Text(const Row& row, size_t column);
    static int64_t Int(const Row& row, size_t column);
    // Row id of the last insert on this connection (by any thread; prefer Insert).
    int64_t LastInsertId() const;
    // Runs `body` inside BEGIN IMMEDIATE ... COMMIT; rolls back when `body`
    // returns an error. A body may start a transaction of its own: it runs as
    // a savepoint of the outer one, so an index writer can be called both on
    // its own and from a caller that writes many entries at once.
    CZuError Transaction(const std::function<CZuError()>& body);

    // Registers DDL applied on open (and at once on an open database);
    // returns true so it can initialise a static.
    static bool RegisterSchema(const std::string& name, const std::string& ddl);

    // Closes the process's connection; the next Get opens it again. For tests
    // that remove a state root.
    static void Close();

    StateDb(const StateDb&) = delete;
    StateDb& operator=(const StateDb&) = delete;

private:
    StateDb() = default;
    static StateDb& Instance();
    void CloseLocked();
    CZuError OpenLocked(const std::string& path, bool create);
    static CZuError Open(StateDb*& db, bool create);
    CZuError ApplySchemasLocked();
    CZuError CheckOwnSchemaLocked();
    CZuError RunLocked(const std::string& sql, const Params& params, std::vector<Row>* rows, int64_t* changes);
    CZuError StepLocked(sqlite3_stmt* stmt, const std::string& sql, const Params& params, std::vector<Row>* rows,
                        int64_t* changes);
    void KeepStatementLocked(const std::string& sql, sqlite3_stmt* stmt);
    void DropStatementsLocked();

    struct KeptStatement {
        sqlite3_stmt* stmt = nullptr;
        uint64_t lastUse = 0;
    };
    // Enough for every fixed text the platform runs; texts built from a
    // varying set of columns share what is left.
    static constexpr size_t kMaxKeptStatements = 64;

    mutable std::recursive_mutex m_mutex;
    sqlite3* m_db = nullptr;
    std::string m_path;
    int m_transactionDepth = 0;
    std::unordered_map<std::string, KeptStatement> m_statements;
    uint64_t m_useClock = 0;
};

#define KAX_STATE_SCHEMA_CAT2(a, b) a##b
#define KAX_STATE_SCHEMA_CAT(a, b) KAX_STATE_SCHEMA_CAT2(a, b)
#define KAX_STATE_SCHEMA(name, ddl)                                                                                    \
    static const bool KAX_STATE_SCHEMA_CAT(s_schema_, __LINE__) = StateDb::RegisterSchema(name, ddl)
