/*
 * Keeps flash records and the line's releases in a shared PostgreSQL database through libpq. It
 * uses three connections, each with its own timed mutex: the writer (store), the reader (list,
 * csvPage) and the releases (publish, find, activate, active). open() connects lazily, sets
 * timeouts and, while mSchemaReady is false, checks or creates the schema under mSchemaMutex.
 * Every statement goes through Result, which turns a failed status into Stalled for lock or
 * statement timeouts and into runtime_error otherwise. A failure closes that connection so the
 * next call reconnects; the public read and release calls return errors rather than throwing.
 */
#include "station/line/LineDatabase.h"

#include <chrono>
#include <cstdlib>
#include <libpq-fe.h>
#include <memory>
#include <set>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "station/record/RecordCodec.h"

namespace tavi {

namespace {

// Rows fetched per csvPage call; each page continues below the smallest seq of the page before it.
constexpr int CSV_PAGE = 500;
// An arbitrary number both stations take as the schema's lock.
constexpr const char* SCHEMA_LOCK = "SELECT pg_advisory_xact_lock(4711240)";

// Turns libpq's connection error into one line: trailing newlines and spaces are cut and inner
// newlines become spaces. A null connection means PQconnectdbParams could not allocate one.
std::string connectionError(PGconn* conn)
{
    std::string text = conn != nullptr ? PQerrorMessage(conn) : "out of memory";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    for (char& c : text)
        if (c == '\n') c = ' ';
    return "line database: " + text;
}

// One result, cleared on every path out.
class Result {
public:
    // Any status other than command-ok or tuples-ok clears the result and throws. mResult is set
    // to null first, so the destructor does not clear it a second time. A null result counts as a
    // failure (PQresultStatus reports it as fatal), and its text then comes from the connection.
    Result(PGconn* conn, PGresult* result) : mResult(result)
    {
        const ExecStatusType status = PQresultStatus(result);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            std::string why = result != nullptr ? PQresultErrorMessage(result) : "";
            if (why.empty()) why = PQerrorMessage(conn);
            const char* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
            // 55P03: lock_timeout; 57014: statement_timeout (or a cancel).
            const bool stalled = state != nullptr && (std::string(state) == "55P03" || std::string(state) == "57014");
            PQclear(result);
            mResult = nullptr;
            while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
            // A timeout throws Stalled and every other failure a runtime_error; both carry
            // PostgreSQL's text with trailing newlines and spaces cut.
            if (stalled) throw LineDatabase::Stalled("line database: " + why);
            throw std::runtime_error("line database: " + why);
        }
    }
    ~Result() { PQclear(mResult); }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    int rows() const { return PQntuples(mResult); }
    std::string text(int row, int column) const { return PQgetvalue(mResult, row, column); }
    // A NULL or non-numeric field reads as 0: PQgetvalue gives an empty string for NULL, and
    // strtoll parses no digits from it.
    int64_t integer(int row, int column) const { return std::strtoll(PQgetvalue(mResult, row, column), nullptr, 10); }

private:
    PGresult* mResult;
};

// Runs a statement only for its effect: the temporary Result throws on failure and clears the
// result at once.
void run(PGconn* conn, const char* sql) { Result(conn, PQexec(conn, sql)); }

// Sends values as text parameters with no declared types, so the server infers each type from how
// the SQL uses it. The pointers stay valid because values outlives this synchronous call.
PGresult* runWith(PGconn* conn, const char* sql, const std::vector<std::string>& values)
{
    std::vector<const char*> pointers;
    for (const std::string& v : values) pointers.push_back(v.c_str());
    return PQexecParams(conn, sql, static_cast<int>(pointers.size()), nullptr, pointers.data(), nullptr, nullptr, 0);
}

// PostgreSQL text takes neither a NUL byte nor invalid UTF-8: device text
// is made safe the way the JSON of the packages is.
std::string cleaned(const std::string& value)
{
    const std::string json = nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string text = nlohmann::json::parse(json).get<std::string>();
    std::erase(text, '\0');
    return text;
}

// libpq's words about a connection string it cannot parse, without the
// pieces of the string it quotes (they may hold a password): every quoted
// part, and whatever follows an unclosed quote, is left out.
std::string scrubbed(const std::string& message)
{
    // Example: 'missing "=" after "host=db port=x" in connection info string' becomes 'missing
    // (...) after (...) in connection info string'. With an unclosed quote, 'bad option: "pass'
    // first becomes 'bad option: (...)', and the tail check then cuts it to 'bad option'.
    std::string text;
    bool quoted = false;
    for (char c : message) {
        if (c == '"') {
            if (!quoted) text += "(...)";
            quoted = !quoted;
        } else if (!quoted) {
            text += c == '\n' ? ' ' : c;
        }
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == ':')) text.pop_back();
    const std::string tail = ": (...)";
    if (text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0)
        text.erase(text.size() - tail.size());
    return text;
}

// Every key libpq shows only as stars (dispchar "*"), and the two it has
// for passwords whatever its version says.
std::set<std::string> secretKeys()
{
    std::set<std::string> keys = {"password", "sslpassword"};
    // PQconndefaults may return null; the loop then adds nothing, and only the two fixed keys
    // remain.
    PQconninfoOption* known = PQconndefaults();
    for (PQconninfoOption* o = known; o != nullptr && o->keyword != nullptr; ++o)
        if (o->dispchar != nullptr && std::string(o->dispchar).find('*') != std::string::npos) keys.insert(o->keyword);
    PQconninfoFree(known);
    return keys;
}

} // namespace

LineDatabase::LineDatabase(std::string conninfo) : mConninfo(std::move(conninfo)) {}

// Each drop takes that connection's mutex first, so a call still running on it finishes before the
// connection is closed.
LineDatabase::~LineDatabase()
{
    drop(mWriter);
    drop(mReader);
    drop(mReleases);
}

// Tells whether text is meant as a connection string at all. It returns false for anything else,
// such as a file name, and true when libpq parses it and it holds no password. It fails with
// BadOption when the text looks like a connection string but cannot be parsed, or when it carries
// a secret.
tavi::Expected<bool> LineDatabase::isConninfo(const std::string& text)
{
    const bool uri = text.rfind("postgresql://", 0) == 0 || text.rfind("postgres://", 0) == 0;
    // key=value pairs: the first key is one libpq knows (a file name may
    // hold a '=' too).
    bool pairs = false;
    // Example: 'host=db dbname=line' gives the key 'host', which libpq knows. 'build=2.txt' gives
    // 'build', which it does not, so that text is not taken for a connection string.
    const size_t eq = text.find('=');
    if (!uri && eq != std::string::npos) {
        std::string key = text.substr(0, eq);
        while (!key.empty() && key.back() == ' ') key.pop_back();
        while (!key.empty() && key.front() == ' ') key.erase(0, 1);
        PQconninfoOption* known = PQconndefaults();
        for (PQconninfoOption* o = known; o != nullptr && o->keyword != nullptr; ++o)
            pairs = pairs || key == o->keyword;
        PQconninfoFree(known);
    }
    if (!uri && !pairs) return false;
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(text.c_str(), &error);
    // libpq's parse message quotes the string it failed on, so it is scrubbed before it is shown.
    if (options == nullptr) {
        const std::string why = "--database: not a connection string libpq understands: " +
                                (error != nullptr ? scrubbed(error) : std::string("out of memory"));
        PQfreemem(error);
        return tavi::fail(tavi::Cause::BadOption, why);
    }
    std::string why;
    const std::set<std::string> secret = secretKeys();
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
        // Every key is checked, not only the first. An empty value counts as no password, so
        // 'password=' alone passes.
        if (secret.count(o->keyword) != 0 && o->val != nullptr && o->val[0] != '\0')
            why = "--database: a password does not go on the command line (where every user of this machine can "
                  "read it): give it in the PGPASSWORD environment variable or in ~/.pgpass";
    }
    PQconninfoFree(options);
    if (!why.empty()) return tavi::fail(tavi::Cause::BadOption, why);
    return true;
}

// PQfinish on a null connection does nothing, so dropping a connection that was never opened just
// leaves it null.
void LineDatabase::drop(Connection& connection) const
{
    std::lock_guard<std::timed_mutex> lock(connection.mutex);
    PQfinish(connection.conn);
    connection.conn = nullptr;
}

// Callers hold connection.mutex. A connection whose status is OK is returned as it is. Otherwise
// it reconnects, applies the session timeouts and, until mSchemaReady is set, makes sure the
// schema is at SCHEMA_VERSION. mSchemaReady is cleared again when store fails.
PGconn* LineDatabase::open(Connection& connection) const
{
    if (connection.conn != nullptr && PQstatus(connection.conn) == CONNECTION_OK) return connection.conn;
    PQfinish(connection.conn);
    // Defaults first: what the connection string says wins. A database
    // that is away is found out within seconds, and a link that is cut
    // mid-query too.
    const char* keys[] = {"connect_timeout", "tcp_user_timeout", "keepalives_idle", "keepalives_interval",
                          "keepalives_count", "application_name", "dbname", nullptr};
    // With expand_dbname set to 1, the dbname value is read as the whole connection string. With
    // keepalives idle 5 s, interval 2 s and count 2, a silent link is given up after about 5 + 2 ×
    // 2 = 9 seconds; unacknowledged data waits at most 5000 ms.
    const char* values[] = {"3", "5000", "5", "2", "2", "tavi4-station", mConninfo.c_str(), nullptr};
    connection.conn = PQconnectdbParams(keys, values, 1);
    if (PQstatus(connection.conn) != CONNECTION_OK) {
        const std::string why = connectionError(connection.conn);
        PQfinish(connection.conn);
        connection.conn = nullptr;
        throw std::runtime_error(why);
    }
    // Server notices, such as those from IF NOT EXISTS on objects already there, are dropped
    // instead of going to libpq's default processor, which prints them to stderr.
    PQsetNoticeProcessor(connection.conn, [](void*, const char*) {}, nullptr);
    try {
        // Session timeouts bound every later statement. One that runs past them fails with a
        // SQLSTATE that Result turns into Stalled.
        run(connection.conn, ("SET statement_timeout = " + std::to_string(STATEMENT_TIMEOUT_MS)).c_str());
        run(connection.conn, ("SET lock_timeout = " + std::to_string(LOCK_TIMEOUT_MS)).c_str());
    } catch (...) {
        PQfinish(connection.conn);
        connection.conn = nullptr;
        throw;
    }
    // The flag and the schema work are serialized across the three connections, so one connection
    // checks or creates the schema while the others wait.
    std::lock_guard<std::mutex> lock(mSchemaMutex);
    if (mSchemaReady) return connection.conn;
    PGconn* conn = connection.conn;
    try {
        // A schema that is current is used as it is: nothing to create,
        // so a role that may create nothing connects too.
        Result current(conn, PQexec(conn, "SELECT CASE WHEN to_regclass('tavi4_schema') IS NULL THEN -1"
                                          " ELSE 0 END"));
        // 0 means tavi4_schema exists; -1 goes straight to createSchema.
        if (current.integer(0, 0) == 0) {
            Result version(conn, PQexec(conn, "SELECT coalesce(max(version), 0) FROM tavi4_schema"));
            if (version.integer(0, 0) == SCHEMA_VERSION) {
                mSchemaReady = true;
                return conn;
            }
        }
        // Reached for a missing table or any other recorded version; createSchema refuses a
        // version newer than this station knows.
        createSchema(conn);
    } catch (...) {
        // Closing the connection also discards createSchema's open transaction on the server, and
        // mSchemaReady stays false for the next try.
        PQfinish(conn);
        connection.conn = nullptr;
        throw;
    }
    mSchemaReady = true;
    return conn;
}

void LineDatabase::createSchema(PGconn* conn) const
{
    // All schema changes run in one transaction under the advisory lock, which the server releases
    // at COMMIT or when the connection ends. A second station waits on the lock and then reads the
    // version the first one committed.
    run(conn, "BEGIN");
    {
        run(conn, SCHEMA_LOCK);
        run(conn, "CREATE TABLE IF NOT EXISTS tavi4_schema (version integer NOT NULL)");
        int version = 0;
        {
            Result current(conn, PQexec(conn, "SELECT coalesce(max(version), 0) FROM tavi4_schema"));
            version = static_cast<int>(current.integer(0, 0));
        }
        if (version > SCHEMA_VERSION)
            throw std::runtime_error("line database: its schema (version " + std::to_string(version) +
                                     ") is newer than this station knows (" + std::to_string(SCHEMA_VERSION) + ")");
        // A new database gets the first schema. The version < 2 step below still runs, because the
        // local version keeps the value read before.
        if (version < 1) {
            run(conn, "CREATE TABLE IF NOT EXISTS flashes ("
                      " seq bigserial UNIQUE,"
                      " id text PRIMARY KEY,"
                      " station text NOT NULL,"
                      " local_id bigint NOT NULL,"
                      " started text NOT NULL,"
                      " serial text NOT NULL,"
                      " model text NOT NULL,"
                      " path text NOT NULL,"
                      " packages text NOT NULL,"
                      " result text NOT NULL,"
                      " failure text NOT NULL DEFAULT '',"
                      " duration_ms bigint NOT NULL DEFAULT 0,"
                      " bytes bigint NOT NULL DEFAULT 0,"
                      " stored timestamptz NOT NULL DEFAULT now())");
            run(conn, "CREATE INDEX IF NOT EXISTS flashes_serial ON flashes (serial)");
            run(conn, "CREATE INDEX IF NOT EXISTS flashes_station ON flashes (station, seq)");
            // tavi4_schema holds a single row: the old row is deleted before the new version goes
            // in.
            run(conn, "DELETE FROM tavi4_schema");
            run(conn, "INSERT INTO tavi4_schema (version) VALUES (1)");
        }
        // Why a flash failed, added to a line made before it was kept: with
        // defaults, so older stations still store and its rows read with an
        // empty code. Looked up first: an ALTER would lock the table each
        // time a station connects.
        {
            Result has(conn, PQexec(conn, "SELECT count(*) FROM information_schema.columns"
                                          " WHERE table_schema = current_schema() AND table_name = 'flashes'"
                                          " AND column_name IN ('code', 'detail', 'answer')"));
            // Fewer than three of the columns means at least one is missing; ADD COLUMN IF NOT
            // EXISTS leaves any column already present as it is.
            if (has.integer(0, 0) < 3) {
                run(conn, "ALTER TABLE flashes ADD COLUMN IF NOT EXISTS code text NOT NULL DEFAULT ''");
                run(conn, "ALTER TABLE flashes ADD COLUMN IF NOT EXISTS detail text NOT NULL DEFAULT ''");
                run(conn, "ALTER TABLE flashes ADD COLUMN IF NOT EXISTS answer text NOT NULL DEFAULT ''");
            }
        }
        if (version < 2) {
            // The release and the work order of each flash (older records
            // read without them), and the releases: one row each, which
            // nobody updates or deletes once it is there.
            run(conn, "ALTER TABLE flashes ADD COLUMN IF NOT EXISTS release text NOT NULL DEFAULT ''");
            run(conn, "ALTER TABLE flashes ADD COLUMN IF NOT EXISTS work_order text NOT NULL DEFAULT ''");
            run(conn, "CREATE INDEX IF NOT EXISTS flashes_release ON flashes (release, seq)");
            run(conn, "CREATE TABLE IF NOT EXISTS releases ("
                      " name text NOT NULL,"
                      " version text NOT NULL,"
                      " packages text NOT NULL,"
                      " models text NOT NULL,"
                      " notes text NOT NULL DEFAULT '',"
                      " published timestamptz NOT NULL DEFAULT now(),"
                      " published_by text NOT NULL DEFAULT session_user,"
                      " PRIMARY KEY (name, version))");
            run(conn, "CREATE TABLE IF NOT EXISTS release_activations ("
                      " station text PRIMARY KEY,"
                      " name text NOT NULL,"
                      " version text NOT NULL,"
                      " activated timestamptz NOT NULL DEFAULT now(),"
                      " activated_by text NOT NULL DEFAULT session_user,"
                      " FOREIGN KEY (name, version) REFERENCES releases (name, version))");
            // The trigger function raises object_not_in_prerequisite_state, so any update, delete
            // or truncate of releases fails.
            run(conn, "CREATE OR REPLACE FUNCTION tavi4_release_is_published() RETURNS trigger LANGUAGE plpgsql AS $$"
                      " BEGIN RAISE EXCEPTION 'a published release never changes: publish a new version instead'"
                      " USING ERRCODE = 'object_not_in_prerequisite_state'; END $$");
            // Each trigger is dropped and created again, so the step can run a second time without
            // an already-exists error.
            run(conn, "DROP TRIGGER IF EXISTS releases_never_change ON releases");
            run(conn, "CREATE TRIGGER releases_never_change BEFORE UPDATE OR DELETE ON releases"
                      " FOR EACH ROW EXECUTE FUNCTION tavi4_release_is_published()");
            run(conn, "DROP TRIGGER IF EXISTS releases_never_truncated ON releases");
            run(conn, "CREATE TRIGGER releases_never_truncated BEFORE TRUNCATE ON releases"
                      " FOR EACH STATEMENT EXECUTE FUNCTION tavi4_release_is_published()");
            run(conn, "DELETE FROM tavi4_schema");
            run(conn, "INSERT INTO tavi4_schema (version) VALUES (2)");
        }
        run(conn, "COMMIT");
    }
}

// Reads the recorded version on the reader connection. Opening that connection first may create or
// upgrade the schema.
int LineDatabase::schemaVersion() const
{
    std::lock_guard<std::timed_mutex> lock(mReader.mutex);
    PGconn* conn = open(mReader);
    Result version(conn, PQexec(conn, "SELECT coalesce(max(version), 0) FROM tavi4_schema"));
    return static_cast<int>(version.integer(0, 0));
}

void LineDatabase::store(const std::vector<Flash>& flashes)
{
    // An empty batch returns without connecting.
    if (flashes.empty()) return;
    std::lock_guard<std::timed_mutex> lock(mWriter.mutex);
    PGconn* conn = open(mWriter);
    try {
        run(conn, "BEGIN");
        for (const Flash& f : flashes) {
            // The whole batch is one transaction, so either every row is stored or none. ON
            // CONFLICT (id) skips a uid that is stored already, so sending a batch again adds no
            // row twice.
            Result(conn, runWith(conn,
                                 "INSERT INTO flashes (id, station, local_id, started, serial, model, path, packages,"
                                 " result, failure, duration_ms, bytes, code, detail, answer, release, work_order)"
                                 " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17)"
                                 " ON CONFLICT (id) DO NOTHING",
                                 {f.uid, cleaned(f.station), std::to_string(f.id), f.started, cleaned(f.serial),
                                  cleaned(f.model), cleaned(f.path), RecordCodec::packagesText(f.packages), f.result,
                                  cleaned(f.failure), std::to_string(f.durationMs),
                                  std::to_string(f.bytes), cleaned(f.code), cleaned(f.detail),
                                  cleaned(f.answer), cleaned(f.release), cleaned(f.workOrder)}));
        }
        run(conn, "COMMIT");
    } catch (...) {
        // The connection may be gone, or the database made anew: the
        // next call connects again and looks at the schema.
        PQfinish(mWriter.conn);
        mWriter.conn = nullptr;
        std::lock_guard<std::mutex> schema(mSchemaMutex);
        mSchemaReady = false;
        throw;
    }
}

// Returns up to limit rows with seq below `below`, newest first, matching every non-empty field of
// filter.
std::vector<LineDatabase::Flash> LineDatabase::select(const Filter& filter, int64_t below, int limit) const
{
    std::unique_lock<std::timed_mutex> lock(mReader.mutex, std::defer_lock);
    // A second reader waits at most READ_QUEUE_MS for the connection and then gets Stalled, rather
    // than queueing behind a slow query.
    if (!lock.try_lock_for(std::chrono::milliseconds(READ_QUEUE_MS)))
        throw Stalled("line database: another read still waits for its answer");
    std::vector<Flash> flashes;
    try {
        PGconn* conn = open(mReader);
        // Only the conditions the filter sets, so an exact serial or a
        // station is looked up by its index; every parameter is named once.
        std::string sql = "SELECT seq, id, station, started, serial, model, path, packages, result, failure,"
                          " duration_ms, bytes, code, detail, answer, release, work_order FROM flashes"
                          " WHERE $1::text IS NOT NULL AND $2::text IS NOT NULL"
                          " AND $3::text IS NOT NULL AND $4::text IS NOT NULL AND $5::text IS NOT NULL"
                          " AND $6::text IS NOT NULL AND $9::text IS NOT NULL AND $10::text IS NOT NULL";
        // The IS NOT NULL terms name all ten parameters, so the server can type each one even when
        // its condition is left out. No parameter is ever null here, so those terms exclude no
        // row. A serial matches exactly, or anywhere within the stored serial through strpos.
        if (!filter.serial.empty()) sql += filter.exactSerial ? " AND serial = $1" : " AND strpos(serial, $1) > 0";
        if (!filter.station.empty()) sql += " AND station = $3";
        if (!filter.result.empty()) sql += " AND result = $4";
        if (!filter.from.empty()) sql += " AND started >= $5";
        if (!filter.to.empty()) sql += " AND started < $6";
        if (!filter.release.empty()) sql += " AND release = $9";
        if (!filter.workOrder.empty()) sql += " AND work_order = $10";
        // Paging by seq: list passes INT64_MAX, and csvPage passes the smallest seq of its
        // previous page. Example with seqs 1 to 1200 and CSV_PAGE 500: the pages hold 1200–701,
        // 700–201 and 200–1, then none.
        sql += " AND seq < $7::bigint ORDER BY seq DESC LIMIT $8::bigint";
        Result rows(conn, runWith(conn, sql.c_str(),
                                  {filter.serial, filter.exactSerial ? "1" : "0", filter.station, filter.result,
                                   filter.from, filter.to, std::to_string(below), std::to_string(limit), filter.release,
                                   filter.workOrder}));
        for (int r = 0; r < rows.rows(); ++r) {
            Flash f;
            // The record's id is the database's seq, not local_id, which select does not read;
            // csvPage uses it as the next page's bound.
            f.id = rows.integer(r, 0);
            f.uid = rows.text(r, 1);
            f.station = rows.text(r, 2);
            f.started = rows.text(r, 3);
            f.serial = rows.text(r, 4);
            f.model = rows.text(r, 5);
            f.path = rows.text(r, 6);
            f.packages = RecordCodec::packagesFromText(rows.text(r, 7));
            f.result = rows.text(r, 8);
            f.failure = rows.text(r, 9);
            f.durationMs = rows.integer(r, 10);
            f.bytes = rows.integer(r, 11);
            f.code = rows.text(r, 12);
            f.detail = rows.text(r, 13);
            f.answer = rows.text(r, 14);
            f.release = rows.text(r, 15);
            f.workOrder = rows.text(r, 16);
            flashes.push_back(std::move(f));
        }
    } catch (...) {
        // Any failure, a Stalled read included, drops the reader connection so the next call
        // starts with a fresh one.
        PQfinish(mReader.conn);
        mReader.conn = nullptr;
        throw;
    }
    return flashes;
}

tavi::Expected<std::vector<LineDatabase::Flash>> LineDatabase::list(const Filter& filter) const
{
    try {
        // INT64_MAX as the bound excludes no seq, so this returns the newest filter.limit rows.
        return select(filter, INT64_MAX, filter.limit);
    } catch (const std::exception& e) {
        return tavi::fail(tavi::Cause::LineUnreachable, e.what());
    }
}

tavi::Expected<std::string> LineDatabase::csvPage(const Filter& filter, int64_t& below) const
{
    try {
        const std::vector<Flash> page = select(filter, below, CSV_PAGE);
        std::string text;
        for (const Flash& f : page) text += RecordCodec::line(f, true);
        // below moves to this page's smallest seq. An empty page returns empty text and leaves
        // below as it was.
        if (!page.empty()) below = page.back().id;
        return text;
    } catch (const std::exception& e) {
        return tavi::fail(tavi::Cause::LineUnreachable, e.what());
    }
}

namespace {

// selectReleases reads these columns by index, in this order. published is formatted as UTC text
// ending in Z.
const char* RELEASE_COLUMNS = "SELECT name, version, packages, models, notes,"
                              " to_char(published AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), published_by"
                              " FROM releases ";

// Whether a failure's text (PostgreSQL's own words, as Result threw it)
// says this.
bool says(const std::exception& e, const char* words) { return std::string(e.what()).find(words) != std::string::npos; }

} // namespace

// where is appended directly after RELEASE_COLUMNS, so it starts with a clause such as WHERE or
// JOIN, and its parameters are numbered from $1 in the order of values.
std::vector<Release> LineDatabase::selectReleases(const std::string& where, const std::vector<std::string>& values) const
{
    std::lock_guard<std::timed_mutex> lock(mReleases.mutex);
    std::vector<Release> list;
    try {
        PGconn* conn = open(mReleases);
        Result rows(conn, runWith(conn, (std::string(RELEASE_COLUMNS) + where).c_str(), values));
        for (int r = 0; r < rows.rows(); ++r) {
            Release release;
            release.name = rows.text(r, 0);
            release.version = rows.text(r, 1);
            release.packages = Release::packagesFromText(rows.text(r, 2));
            // models is parsed without exceptions: invalid JSON, or anything but an array, leaves
            // the list empty, and entries that are not strings are skipped.
            const nlohmann::json models = nlohmann::json::parse(rows.text(r, 3), nullptr, false);
            if (models.is_array())
                for (const auto& m : models)
                    if (m.is_string()) release.models.push_back(m.get<std::string>());
            release.notes = rows.text(r, 4);
            release.published = rows.text(r, 5);
            release.publishedBy = rows.text(r, 6);
            list.push_back(std::move(release));
        }
    } catch (...) {
        PQfinish(mReleases.conn);
        mReleases.conn = nullptr;
        throw;
    }
    return list;
}

namespace {

// The line's database did not answer, or failed the request.
tavi::Error unreachable(const std::exception& e) { return tavi::fail(tavi::Cause::LineUnreachable, e.what()); }

} // namespace

tavi::Status LineDatabase::publish(const Release& release)
{
    std::lock_guard<std::timed_mutex> lock(mReleases.mutex);
    try {
        PGconn* conn = open(mReleases);
        // Looked up first, so the answer does not hang on the server's
        // language; the key still refuses one published meanwhile.
        if (Result(conn, runWith(conn, "SELECT 1 FROM releases WHERE name = $1 AND version = $2",
                                 {cleaned(release.name), cleaned(release.version)})).rows() > 0)
            throw std::runtime_error("duplicate key");
        Result(conn, runWith(conn, "INSERT INTO releases (name, version, packages, models, notes) VALUES ($1, $2, $3, $4, $5)",
                             {cleaned(release.name), cleaned(release.version), Release::packagesText(release.packages),
                              nlohmann::json(release.models).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                              cleaned(release.notes)}));
        return {};
    } catch (const std::exception& e) {
        // Every failure, the refusal of a duplicate too, closes the releases connection.
        PQfinish(mReleases.conn);
        mReleases.conn = nullptr;
        if (says(e, "duplicate key"))
            return tavi::fail(tavi::Cause::ReleaseUnusable,
                              "release " + release.id() +
                                  " is published already: a published release never changes (publish a new "
                                  "version instead)");
        return unreachable(e);
    }
}

tavi::Expected<std::vector<Release>> LineDatabase::releases() const
{
    try {
        // The single parameter is never null, so every release is listed, oldest published first.
        return selectReleases("WHERE $1::text IS NOT NULL ORDER BY published, name, version", {""});
    } catch (const std::exception& e) {
        return unreachable(e);
    }
}

tavi::Expected<std::optional<Release>> LineDatabase::find(const std::string& name, const std::string& version) const
{
    try {
        const std::vector<Release> found = selectReleases("WHERE name = $1 AND version = $2", {name, version});
        // A missing release is a success holding an empty optional, kept apart from a failure to
        // reach the database.
        if (found.empty()) return std::optional<Release>();
        return std::optional<Release>(found.front());
    } catch (const std::exception& e) {
        return unreachable(e);
    }
}

tavi::Status LineDatabase::activate(const std::string& name, const std::string& version, const std::string& station)
{
    std::lock_guard<std::timed_mutex> lock(mReleases.mutex);
    try {
        PGconn* conn = open(mReleases);
        // A missing release throws with the words that says() looks for, so it is answered as
        // ReleaseUnusable, like a foreign-key refusal from the insert.
        if (Result(conn, runWith(conn, "SELECT 1 FROM releases WHERE name = $1 AND version = $2", {name, version}))
                .rows() == 0)
            throw std::runtime_error("foreign key");
        // There is one row per station: activating again replaces the name and version and stamps
        // the time and role anew.
        Result(conn, runWith(conn,
                             "INSERT INTO release_activations (station, name, version) VALUES ($1, $2, $3)"
                             " ON CONFLICT (station) DO UPDATE SET name = excluded.name, version = excluded.version,"
                             " activated = now(), activated_by = session_user",
                             {cleaned(station), name, version}));
        return {};
    } catch (const std::exception& e) {
        PQfinish(mReleases.conn);
        mReleases.conn = nullptr;
        if (says(e, "foreign key"))
            return tavi::fail(tavi::Cause::ReleaseUnusable, "no release " + name + "@" + version);
        return unreachable(e);
    }
}

tavi::Expected<std::optional<Release>> LineDatabase::active(const std::string& station) const
{
    try {
        // A station's own activation wins over the one stored with an empty station, because false
        // sorts before true in the ORDER BY. Example: with rows for "A" and for the empty station,
        // "A" gets its own release and every other station gets the other one.
        const std::vector<Release> found = selectReleases(
            "JOIN release_activations a USING (name, version) WHERE a.station IN ($1, '') ORDER BY a.station = '' "
            "LIMIT 1",
            {station});
        if (found.empty()) return std::optional<Release>();
        return std::optional<Release>(found.front());
    } catch (const std::exception& e) {
        return unreachable(e);
    }
}

} // namespace tavi
