#include "platform/StateDb.h"

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <utility>

#include "host/Files.h"
#include "host/LogWriter.h"
#include "host/Platform.h"

namespace {

// How long a statement waits for another process's lock before failing.
// Long enough for a job process's biggest transaction, short enough that a
// stuck process shows up as an error instead of a hang.
constexpr int kBusyTimeoutMs = 15000;

struct SchemaRegistry {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> schemas; // in registration order
};

// Stamped into every database this system creates (PRAGMA application_id),
// so that a foreign SQLite file is told apart from ours.
constexpr int kApplicationId = 0x4B415852; // "KAXR"

std::atomic<bool> g_createMissing{true};

SchemaRegistry& Registry() {
    static SchemaRegistry* registry = new SchemaRegistry(); // outlives static destructors
    return *registry;
}

CZuError SqliteError(const FXCodeLocation& where, sqlite3* db, const char* what, const std::string& sql) {
    return FXErrorUtil::ErrorWin32(where, ZuCode::FunctionFailed, "SQLite %s failed (%d: %s) for [%s]", what,
                                   db ? sqlite3_extended_errcode(db) : 0, db ? sqlite3_errmsg(db) : "no connection",
                                   sql.c_str());
}

// Deletes a prepared statement on every path out of a scope.
struct StatementGuard {
    sqlite3_stmt* stmt = nullptr;
    ~StatementGuard() { sqlite3_finalize(stmt); }
};

// Returns a statement to its unused state on every path out of a run: an
// unreset statement would keep its read snapshot (and with it the WAL from
// being checkpointed), and its bindings point into the caller's parameters.
struct StatementReset {
    sqlite3_stmt* stmt;
    ~StatementReset() {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    }
};

bool OnlyBlanks(const char* at, const char* end) {
    for (; at < end; ++at)
        if (*at != ' ' && *at != '\t' && *at != '\n' && *at != '\r' && *at != ';') return false;
    return true;
}

} // namespace

StateDb& StateDb::Instance() {
    static StateDb* instance = new StateDb(); // lives as long as the process
    return *instance;
}

std::string StateDb::GetPath() { return FXPath::Join(TWPI_PlatformBase::GetStateRoot(), "state.db"); }

void StateDb::SetCreateMissing(bool allowed) { g_createMissing = allowed; }

CZuError StateDb::Get(StateDb*& db) { return Open(db, g_createMissing).Push(FXLOC); }

CZuError StateDb::Create(StateDb*& db) { return Open(db, true).Push(FXLOC); }

CZuError StateDb::Open(StateDb*& db, bool create) {
    db = nullptr;
    std::string root;
    CZuError err = TWPI_PlatformBase::GetExistingStateRoot(root);
    if (err) return err.Push(FXLOC);
    StateDb& instance = Instance();
    std::lock_guard<std::recursive_mutex> lock(instance.m_mutex);
    std::string path = FXPath::Join(root, "state.db");
    if (!instance.m_db || instance.m_path != path) {
        err = instance.OpenLocked(path, create);
        if (err) return err.Push(FXLOC);
    }
    db = &instance;
    return CZuError::Success();
}

void StateDb::Close() {
    StateDb& instance = Instance();
    std::lock_guard<std::recursive_mutex> lock(instance.m_mutex);
    instance.CloseLocked();
}

void StateDb::CloseLocked() {
    // A statement left unfinalized would keep the old database open as a
    // zombie behind a connection that now names another file.
    DropStatementsLocked();
    if (m_db) sqlite3_close_v2(m_db);
    m_db = nullptr;
    m_path.clear();
}

namespace {

// Refuses a file that cannot be a database of ours before SQLite touches it:
// SQLite would take an empty file for a new database and write a fresh one
// (and a WAL) over what may still be recoverable.
CZuError CheckDatabaseFile(const std::string& path) {
    static const char kHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return FXErrorUtil::ErrorErrNo(FXLOC, errno, "cannot read the state database [%s]", path.c_str());
    if (!S_ISREG(st.st_mode))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidData, "the state database [%s] is not a regular file",
                                       path.c_str());
    if (st.st_size == 0)
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidData,
                                       "the state database [%s] is empty (0 bytes): it was truncated or copied while "
                                       "written; restore it from a copy (the state root's records are not re-created)",
                                       path.c_str());
    char header[sizeof kHeader] = {};
    std::ifstream in(path, std::ios::binary);
    in.read(header, sizeof header);
    if (!in || std::memcmp(header, kHeader, sizeof kHeader) != 0)
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidData,
                                       "the state database [%s] is not an SQLite database (damaged or replaced); "
                                       "restore it from a copy",
                                       path.c_str());
    return CZuError::Success();
}

} // namespace

CZuError StateDb::OpenLocked(const std::string& path, bool create) {
    CloseLocked();
    bool isNew = !FXFile::Exists(path);
    // A WAL without its database holds the only copy of recent records.
    if (isNew && FXFile::Exists(path + "-wal"))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidData,
                                       "the state database [%s] is missing but its write-ahead log is there; "
                                       "restore the database instead of creating a new one",
                                       path.c_str());
    if (isNew && !create)
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::NotFound,
                                       "there is no state database [%s] (only \"kaxrun init\" creates one)",
                                       path.c_str());
    if (!isNew)
        if (CZuError err = CheckDatabaseFile(path)) return err.Push(FXLOC);
    sqlite3* handle = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &handle,
                             SQLITE_OPEN_READWRITE | (isNew ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        CZuError err = SqliteError(FXLOC, handle, "open", path);
        sqlite3_close_v2(handle);
        return err;
    }
    // The database holds protected passwords and job records: owner only.
    if (isNew) ::chmod(path.c_str(), 0600);
    sqlite3_busy_timeout(handle, kBusyTimeoutMs);
    m_db = handle;
    m_path = path;
    CZuError err = isNew ? RunLocked("PRAGMA application_id=" + std::to_string(kApplicationId), {}, nullptr, nullptr)
                         : CheckOwnSchemaLocked();
    if (err) {
        CloseLocked();
        return err.Push(FXLOC);
    }
    err =
        RunLocked("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;", {}, nullptr, nullptr);
    if (!err) err = ApplySchemasLocked();
    if (err) {
        CloseLocked();
        return err.Push(FXLOC, "cannot open the state database [%s]", path.c_str());
    }
    ZULOG(3, "Opened state database [%s]", path.c_str());
    return CZuError::Success();
}

CZuError StateDb::CheckOwnSchemaLocked() {
    std::vector<Row> rows;
    CZuError err = RunLocked("PRAGMA application_id", {}, &rows, nullptr);
    if (err)
        return err.Push(FXLOC, "the state database [%s] cannot be read (damaged?); restore it from a copy",
                        m_path.c_str());
    if (Int(rows.empty() ? Row{} : rows[0], 0) == kApplicationId) return CZuError::Success();
    // Roots made before the stamp: one of our tables is enough.
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> lock(Registry().mutex);
        for (const auto& entry : Registry().schemas) names.push_back(entry.first);
    }
    if ((err = RunLocked("SELECT name FROM sqlite_master WHERE type = 'table'", {}, &rows, nullptr)))
        return err.Push(FXLOC, "the state database [%s] cannot be read (damaged?); restore it from a copy",
                        m_path.c_str());
    for (const Row& row : rows)
        for (const std::string& name : names)
            if (Text(row, 0) == name) return CZuError::Success();
    return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidData,
                                   "[%s] is an SQLite database but not a state database of this system; "
                                   "nothing was changed",
                                   m_path.c_str());
}

CZuError StateDb::BackupTo(const std::string& target) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_db) return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed, "state database is not open");
    if (FXFile::Exists(target))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument, "[%s] exists already; name a new file",
                                       target.c_str());
    // The copy holds protected passwords too: owner only from its first byte.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return FXErrorUtil::ErrorErrNo(FXLOC, errno, "cannot create [%s]", target.c_str());
    ::close(fd);
    sqlite3* copy = nullptr;
    int rc = sqlite3_open_v2(target.c_str(), &copy, SQLITE_OPEN_READWRITE, nullptr);
    CZuError err;
    if (rc == SQLITE_OK) {
        sqlite3_backup* backup = sqlite3_backup_init(copy, "main", m_db, "main");
        if (!backup) {
            err = SqliteError(FXLOC, copy, "backup", target);
        } else {
            // One step copies every page under one read transaction, so the
            // copy is one consistent state whatever other processes write.
            rc = sqlite3_backup_step(backup, -1);
            sqlite3_backup_finish(backup);
            if (rc != SQLITE_DONE) err = SqliteError(FXLOC, copy, "backup", target);
        }
    } else {
        err = SqliteError(FXLOC, copy, "open", target);
    }
    sqlite3_close_v2(copy);
    if (err) {
        FXFile::Delete(target);
        return err.Push(FXLOC);
    }
    ZULOG_NORMAL("Copied the state database [%s] to [%s]", m_path.c_str(), target.c_str());
    return CZuError::Success();
}

CZuError StateDb::ApplySchemasLocked() {
    std::vector<std::pair<std::string, std::string>> schemas;
    {
        std::lock_guard<std::mutex> lock(Registry().mutex);
        schemas = Registry().schemas;
    }
    for (const auto& [name, ddl] : schemas) {
        CZuError err = RunLocked(ddl, {}, nullptr, nullptr);
        if (err) return err.Push(FXLOC, "schema [%s] could not be applied", name.c_str());
    }
    return CZuError::Success();
}

bool StateDb::RegisterSchema(const std::string& name, const std::string& ddl) {
    {
        std::lock_guard<std::mutex> lock(Registry().mutex);
        auto& schemas = Registry().schemas;
        bool replaced = false;
        for (auto& entry : schemas)
            if (entry.first == name) {
                entry.second = ddl;
                replaced = true;
            }
        if (!replaced) schemas.emplace_back(name, ddl);
    }
    // A library loaded after the database was opened still gets its tables.
    StateDb& instance = Instance();
    std::lock_guard<std::recursive_mutex> lock(instance.m_mutex);
    if (instance.m_db) {
        CZuError err = instance.RunLocked(ddl, {}, nullptr, nullptr);
        if (err) ZULOG_ERROR("Schema [%s] could not be applied: %s", name.c_str(), err.AsString().c_str());
    }
    return true;
}

void StateDb::DropStatementsLocked() {
    for (auto& kept : m_statements) sqlite3_finalize(kept.second.stmt);
    m_statements.clear();
}

void StateDb::KeepStatementLocked(const std::string& sql, sqlite3_stmt* stmt) {
    if (m_statements.size() >= kMaxKeptStatements) {
        auto oldest = m_statements.begin();
        for (auto it = m_statements.begin(); it != m_statements.end(); ++it)
            if (it->second.lastUse < oldest->second.lastUse) oldest = it;
        sqlite3_finalize(oldest->second.stmt);
        m_statements.erase(oldest);
    }
    m_statements[sql] = KeptStatement{stmt, ++m_useClock};
}

CZuError StateDb::StepLocked(sqlite3_stmt* stmt, const std::string& sql, const Params& params, std::vector<Row>* rows,
                             int64_t* changes) {
    StatementReset reset{stmt};
    int wanted = sqlite3_bind_parameter_count(stmt);
    if (wanted > static_cast<int>(params.size()))
        return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::InvalidArgument, "statement needs %d parameters, %zu given: [%s]",
                                       wanted, params.size(), sql.c_str());
    for (int i = 0; i < wanted; ++i) {
        const auto& value = params[static_cast<size_t>(i)];
        // The values outlive the run and the bindings are cleared at its
        // end: no copy is needed.
        int rc = value ? sqlite3_bind_text(stmt, i + 1, value->data(), static_cast<int>(value->size()), SQLITE_STATIC)
                       : sqlite3_bind_null(stmt, i + 1);
        if (rc != SQLITE_OK) return SqliteError(FXLOC, m_db, "bind", sql);
    }
    for (;;) {
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return SqliteError(FXLOC, m_db, "step", sql);
        if (!rows) continue;
        Row row;
        int columns = sqlite3_column_count(stmt);
        for (int c = 0; c < columns; ++c) {
            if (sqlite3_column_type(stmt, c) == SQLITE_NULL) {
                row.emplace_back(std::nullopt);
            } else {
                const unsigned char* text = sqlite3_column_text(stmt, c);
                int size = sqlite3_column_bytes(stmt, c);
                row.emplace_back(std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size)));
            }
        }
        rows->push_back(std::move(row));
    }
    if (changes && sqlite3_stmt_readonly(stmt) == 0) *changes = sqlite3_changes64(m_db);
    return CZuError::Success();
}

CZuError StateDb::RunLocked(const std::string& sql, const Params& params, std::vector<Row>* rows, int64_t* changes) {
    if (!m_db) return FXErrorUtil::ErrorWin32(FXLOC, ZuCode::FunctionFailed, "state database is not open");
    if (rows) rows->clear();
    if (changes) *changes = 0;
    auto kept = m_statements.find(sql);
    if (kept != m_statements.end()) {
        kept->second.lastUse = ++m_useClock;
        return StepLocked(kept->second.stmt, sql, params, rows, changes);
    }
    // A text may hold several statements (schemas); each takes the
    // parameters it names. Only a text of one statement is kept: keeping
    // the first of several would drop the others on the next run.
    const char* next = sql.c_str();
    const char* end = next + sql.size();
    bool first = true;
    while (next < end) {
        StatementGuard guard;
        const char* tail = nullptr;
        if (sqlite3_prepare_v2(m_db, next, static_cast<int>(end - next), &guard.stmt, &tail) != SQLITE_OK)
            return SqliteError(FXLOC, m_db, "prepare", sql);
        next = tail;
        if (!guard.stmt) continue; // blank or comment
        if (first && OnlyBlanks(next, end)) {
            sqlite3_stmt* stmt = guard.stmt;
            guard.stmt = nullptr;
            KeepStatementLocked(sql, stmt);
            return StepLocked(stmt, sql, params, rows, changes);
        }
        first = false;
        if (CZuError err = StepLocked(guard.stmt, sql, params, rows, changes)) return err;
    }
    return CZuError::Success();
}

CZuError StateDb::Exec(const std::string& sql, const Params& params, int64_t* changes) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return RunLocked(sql, params, nullptr, changes).Push(FXLOC);
}

CZuError StateDb::Insert(const std::string& sql, const Params& params, int64_t& rowId) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    CZuError err = RunLocked(sql, params, nullptr, nullptr);
    if (err) return err.Push(FXLOC);
    rowId = sqlite3_last_insert_rowid(m_db);
    return CZuError::Success();
}

CZuError StateDb::Query(const std::string& sql, const Params& params, std::vector<Row>& rows) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return RunLocked(sql, params, &rows, nullptr).Push(FXLOC);
}

std::string StateDb::Text(const Row& row, size_t column) {
    return column < row.size() && row[column] ? *row[column] : std::string();
}

int64_t StateDb::Int(const Row& row, size_t column) { return std::strtoll(Text(row, column).c_str(), nullptr, 10); }

int64_t StateDb::LastInsertId() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_db ? sqlite3_last_insert_rowid(m_db) : 0;
}

CZuError StateDb::Transaction(const std::function<CZuError()>& body) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const std::string savepoint = "nested_" + std::to_string(m_transactionDepth);
    const bool nested = m_transactionDepth > 0;
    const std::string begin = nested ? "SAVEPOINT " + savepoint : "BEGIN IMMEDIATE";
    const std::string commit = nested ? "RELEASE " + savepoint : "COMMIT";
    const std::string rollback = nested ? "ROLLBACK TO " + savepoint : "ROLLBACK";
    CZuError err = RunLocked(begin, {}, nullptr, nullptr);
    if (err) return err.Push(FXLOC);
    ++m_transactionDepth;
    auto undo = [&]() {
        RunLocked(rollback, {}, nullptr, nullptr);
        // ROLLBACK TO leaves the savepoint open; release it so the outer
        // transaction goes on without it.
        if (nested) RunLocked(commit, {}, nullptr, nullptr);
    };
    try {
        err = body();
    } catch (...) {
        --m_transactionDepth;
        undo();
        throw;
    }
    --m_transactionDepth;
    if (!err) err = RunLocked(commit, {}, nullptr, nullptr);
    if (err) {
        undo();
        return err.Push(FXLOC);
    }
    return CZuError::Success();
}
