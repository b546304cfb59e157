/*
 * Wraps one prepared statement so that errors become exceptions carrying SQLite's message plus,
 * for system-caused errors, the OS reason; static helpers run plain SQL and transactions.
 */
#include "station/record/SqliteStatement.h"

#include <cstring>
#include <sqlite3.h>
#include <stdexcept>

namespace tavi {

SqliteStatement::SqliteStatement(sqlite3* db, const char* sql) : mDb(db)
{
    if (sqlite3_prepare_v2(db, sql, -1, &mStmt, nullptr) != SQLITE_OK)
        throw std::runtime_error(std::string("history: ") + error(db));
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(mStmt); }

SqliteStatement& SqliteStatement::bind(int index, const std::string& text)
{
    // SQLITE_TRANSIENT makes SQLite copy the text, so the string may go away right after bind.
    sqlite3_bind_text(mStmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
}

SqliteStatement& SqliteStatement::bind(int index, int64_t value)
{
    sqlite3_bind_int64(mStmt, index, value);
    return *this;
}

bool SqliteStatement::step()
{
    const int rc = sqlite3_step(mStmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw std::runtime_error(std::string("history: ") + error(mDb));
}

std::string SqliteStatement::text(int column) const
{
    const unsigned char* value = sqlite3_column_text(mStmt, column);
    // A NULL column comes back as an empty string.
    return value == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(value));
}

int64_t SqliteStatement::integer(int column) const { return sqlite3_column_int64(mStmt, column); }

// The OS errno is added only for I/O, full-disk, cannot-open and read-only errors, e.g. " (No
// space left on device)"; otherwise it adds nothing.
std::string SqliteStatement::systemReason(sqlite3* db)
{
    const int kind = sqlite3_errcode(db);
    const int code = sqlite3_system_errno(db);
    const bool fromTheSystem =
        kind == SQLITE_IOERR || kind == SQLITE_FULL || kind == SQLITE_CANTOPEN || kind == SQLITE_READONLY;
    if (code == 0 || !fromTheSystem)
        return "";
    return std::string(" (") + std::strerror(code) + ")";
}

std::string SqliteStatement::error(sqlite3* db) { return sqlite3_errmsg(db) + systemReason(db); }

void SqliteStatement::exec(sqlite3* db, const char* sql)
{
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        // sqlite3_exec's own message is preferred; it is freed before the throw.
        std::string reason = message != nullptr ? message : sqlite3_errmsg(db);
        sqlite3_free(message);
        reason += systemReason(db);
        throw std::runtime_error(reason);
    }
}

// The result is ignored, so the exception that caused the rollback is the one that propagates.
void SqliteStatement::rollback(sqlite3* db) { sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr); }

} // namespace tavi
