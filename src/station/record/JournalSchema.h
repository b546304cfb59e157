#pragma once
#include <string>
struct sqlite3;

namespace tavi {

// The tables of the SQLite journal: made when missing and brought to the
// current version. Stations may open one file together: each step is one
// transaction.
class JournalSchema {
public:
    static constexpr int VERSION = 2;

    // Creates and migrates; records without a station name get station.
    // Throws with the reason.
    static void prepare(sqlite3* db, const std::string& station);

private:
    static void migrate(sqlite3* db, const std::string& station);
    static void addCauseColumns(sqlite3* db);
    static void addTraceColumns(sqlite3* db);
};

} // namespace tavi
