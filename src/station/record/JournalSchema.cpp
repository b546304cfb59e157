#include "station/record/JournalSchema.h"

#include <stdexcept>

#include "station/record/SqliteStatement.h"

namespace tavi {

void JournalSchema::prepare(sqlite3* db, const std::string& station)
{
    SqliteStatement::exec(db, "PRAGMA journal_mode=WAL");
    SqliteStatement::exec(db, "PRAGMA synchronous=NORMAL");
    SqliteStatement::exec(db, "CREATE TABLE IF NOT EXISTS flashes ("
                              " id INTEGER PRIMARY KEY,"
                              " started TEXT NOT NULL,"
                              " serial TEXT NOT NULL,"
                              " model TEXT NOT NULL,"
                              " path TEXT NOT NULL,"
                              " packages TEXT NOT NULL,"
                              " result TEXT NOT NULL,"
                              " failure TEXT NOT NULL DEFAULT '',"
                              " duration_ms INTEGER NOT NULL DEFAULT 0,"
                              " station_pid INTEGER NOT NULL DEFAULT 0)");
    SqliteStatement::exec(db, "CREATE INDEX IF NOT EXISTS flashes_serial ON flashes(serial)");
    bool hasLease = false;
    {
        SqliteStatement columns(db, "PRAGMA table_info(flashes)");
        while (columns.step()) hasLease = hasLease || columns.text(1) == "lease";
    }
    if (!hasLease) SqliteStatement::exec(db, "ALTER TABLE flashes ADD COLUMN lease INTEGER NOT NULL DEFAULT -1");
    addCauseColumns(db);
    addTraceColumns(db);
    SqliteStatement::exec(db, "CREATE TABLE IF NOT EXISTS flash_logs (id INTEGER PRIMARY KEY, lines TEXT NOT NULL)");
    SqliteStatement::exec(db, "CREATE TABLE IF NOT EXISTS stations ("
                              " lease INTEGER PRIMARY KEY, pid INTEGER NOT NULL, opened TEXT NOT NULL)");
    migrate(db, station);
    // The ends in the order they were written (the metrics count from the
    // last one they saw) and the history's station filter.
    SqliteStatement::exec(db, "CREATE INDEX IF NOT EXISTS flashes_ended ON flashes(ended)");
    SqliteStatement::exec(db, "CREATE INDEX IF NOT EXISTS flashes_station ON flashes(station, id)");
    // The flashes running now, looked at every second for peers that ended.
    SqliteStatement::exec(db, "CREATE INDEX IF NOT EXISTS flashes_running ON flashes(lease) WHERE result = 'running'");
}

void JournalSchema::addCauseColumns(sqlite3* db)
{
    // Why a flash failed: added with defaults, so a journal written before
    // them opens (its rows read with an empty code) and a station that
    // does not know them still writes it. One transaction: stations
    // opening the file together add them once.
    SqliteStatement::transaction(db, [&] {
        bool hasCode = false;
        {
            SqliteStatement columns(db, "PRAGMA table_info(flashes)");
            while (columns.step()) hasCode = hasCode || columns.text(1) == "code";
        }
        if (hasCode) return;
        SqliteStatement::exec(db, "ALTER TABLE flashes ADD COLUMN code TEXT NOT NULL DEFAULT ''");
        SqliteStatement::exec(db, "ALTER TABLE flashes ADD COLUMN detail TEXT NOT NULL DEFAULT ''");
        SqliteStatement::exec(db, "ALTER TABLE flashes ADD COLUMN answer TEXT NOT NULL DEFAULT ''");
    });
}

void JournalSchema::addTraceColumns(sqlite3* db)
{
    // The release and the work order of each flash: added as the cause's
    // columns were, so older journals open (their rows read without them).
    SqliteStatement::transaction(db, [&] {
        bool hasRelease = false;
        {
            SqliteStatement columns(db, "PRAGMA table_info(flashes)");
            while (columns.step()) hasRelease = hasRelease || columns.text(1) == "release";
        }
        if (hasRelease) return;
        SqliteStatement::exec(db, "ALTER TABLE flashes ADD COLUMN release TEXT NOT NULL DEFAULT ''");
        SqliteStatement::exec(db, "ALTER TABLE flashes ADD COLUMN work_order TEXT NOT NULL DEFAULT ''");
    });
}

void JournalSchema::migrate(sqlite3* db, const std::string& station)
{
    // Version 1: flashes with their lease. Version 2: every record has a
    // unique id, its station's name and whether the line has it.
    SqliteStatement::transaction(db, [&] {
        auto exec = [db](const char* sql) { SqliteStatement::exec(db, sql); };
        exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
        int version = 1;
        {
            SqliteStatement select(db, "SELECT max(version) FROM schema_version");
            if (select.step() && select.integer(0) > 0) version = static_cast<int>(select.integer(0));
        }
        if (version > VERSION)
            throw std::runtime_error("it was written by a newer station (schema " + std::to_string(version) +
                                     ", this one knows " + std::to_string(VERSION) + ")");
        if (version < 2) {
            bool hasUid = false;
            {
                SqliteStatement columns(db, "PRAGMA table_info(flashes)");
                while (columns.step()) hasUid = hasUid || columns.text(1) == "uid";
            }
            if (!hasUid) {
                exec("ALTER TABLE flashes ADD COLUMN uid TEXT");
                exec("ALTER TABLE flashes ADD COLUMN station TEXT NOT NULL DEFAULT ''");
                exec("ALTER TABLE flashes ADD COLUMN forwarded INTEGER NOT NULL DEFAULT 0");
                exec("ALTER TABLE flashes ADD COLUMN bytes INTEGER NOT NULL DEFAULT 0");
                // The order in which ends were written: the order records
                // are forwarded in.
                exec("ALTER TABLE flashes ADD COLUMN ended INTEGER");
                exec("UPDATE flashes SET ended = id WHERE result <> 'running'");
            }
            exec("UPDATE flashes SET uid = lower(hex(randomblob(16))) WHERE uid IS NULL");
            SqliteStatement name(db, "UPDATE flashes SET station = ? WHERE station = ''");
            name.bind(1, station).step();
            exec("CREATE UNIQUE INDEX IF NOT EXISTS flashes_uid ON flashes(uid)");
            exec("CREATE INDEX IF NOT EXISTS flashes_forward ON flashes(forwarded, ended)");
            exec("DELETE FROM schema_version");
            exec("INSERT INTO schema_version (version) VALUES (2)");
        }
    });
}

} // namespace tavi
