#pragma once
#include <cstdint>
#include <string>
struct sqlite3;
struct sqlite3_stmt;

namespace tavi {

// One prepared SQLite statement, finalised on every path out. A failure
// throws std::runtime_error with SQLite's message (and the system's reason
// where there is one): inside the record room only, caught by the call of
// the history that returns the tavi::Expected.
class SqliteStatement {
public:
    SqliteStatement(sqlite3* db, const char* sql);
    SqliteStatement(sqlite3* db, const std::string& sql) : SqliteStatement(db, sql.c_str()) {}
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    SqliteStatement& bind(int index, const std::string& text);
    SqliteStatement& bind(int index, int64_t value);
    // True while there is a row.
    bool step();
    std::string text(int column) const;
    int64_t integer(int column) const;

    // SQLite's message, with the system's reason when there is one ("disk
    // I/O error" says little; "No space left on device" says what to do).
    static std::string error(sqlite3* db);
    static std::string systemReason(sqlite3* db);
    // Runs statements without results; throws with the reason.
    static void exec(sqlite3* db, const char* sql);
    // Runs work in one BEGIN IMMEDIATE transaction, rolled back when it throws.
    template <typename Work> static void transaction(sqlite3* db, Work&& work)
    {
        exec(db, "BEGIN IMMEDIATE");
        try {
            work();
            exec(db, "COMMIT");
        } catch (...) {
            rollback(db);
            throw;
        }
    }

private:
    static void rollback(sqlite3* db);
    sqlite3* mDb;
    sqlite3_stmt* mStmt = nullptr;
};

} // namespace tavi
