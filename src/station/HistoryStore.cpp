#include "station/HistoryStore.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <stdexcept>
#include <unistd.h>

namespace {

std::string nowUtc()
{
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// One prepared statement, finalised on every path out.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) : mDb(db)
    {
        if (sqlite3_prepare_v2(db, sql, -1, &mStmt, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("history: ") + sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(mStmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, const std::string& text)
    {
        sqlite3_bind_text(mStmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& bind(int index, int64_t value)
    {
        sqlite3_bind_int64(mStmt, index, value);
        return *this;
    }
    // True while there is a row.
    bool step()
    {
        const int rc = sqlite3_step(mStmt);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw std::runtime_error(std::string("history: ") + sqlite3_errmsg(mDb));
    }
    std::string text(int column) const
    {
        const unsigned char* value = sqlite3_column_text(mStmt, column);
        return value == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(value));
    }
    int64_t integer(int column) const { return sqlite3_column_int64(mStmt, column); }

private:
    sqlite3* mDb;
    sqlite3_stmt* mStmt = nullptr;
};

std::string packagesJson(const std::vector<HistoryStore::Package>& packages)
{
    nlohmann::json list = nlohmann::json::array();
    for (const auto& p : packages) list.push_back({{"slot", p.slot}, {"name", p.name}, {"sha256", p.sha256}});
    return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<HistoryStore::Package> packagesFromJson(const std::string& text)
{
    std::vector<HistoryStore::Package> packages;
    const nlohmann::json list = nlohmann::json::parse(text, nullptr, false);
    if (!list.is_array()) return packages;
    for (const auto& item : list) {
        if (!item.is_object()) continue;
        packages.push_back({item.value("slot", ""), item.value("name", ""), item.value("sha256", "")});
    }
    return packages;
}

// One CSV field: quoted when needed; a field that a spreadsheet would take
// for a formula gets a leading apostrophe, since serials and failure lines
// come from devices.
std::string csvField(const std::string& value)
{
    std::string text = value;
    if (!text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@' || text[0] == '\t' ||
                          text[0] == '\r'))
        text = "'" + text;
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

bool processAlive(int64_t pid)
{
    if (pid <= 0) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

} // namespace

HistoryStore::HistoryStore(const std::string& path) : mPath(path)
{
    std::error_code ignored;
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ignored);

    if (sqlite3_open_v2(path.c_str(), &mDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        std::string reason = mDb != nullptr ? sqlite3_errmsg(mDb) : "out of memory";
        sqlite3_close(mDb);
        mDb = nullptr;
        throw std::runtime_error("cannot open history database " + path + " : " + reason);
    }
    sqlite3_busy_timeout(mDb, 5000);
    try {
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=NORMAL");
        exec("CREATE TABLE IF NOT EXISTS flashes ("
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
        exec("CREATE INDEX IF NOT EXISTS flashes_serial ON flashes(serial)");
        markInterrupted();
    } catch (const std::exception& e) {
        sqlite3_close(mDb);
        mDb = nullptr;
        throw std::runtime_error("cannot use history database " + path + " : " + e.what());
    }
}

HistoryStore::~HistoryStore() { sqlite3_close(mDb); }

void HistoryStore::exec(const char* sql) const
{
    char* message = nullptr;
    if (sqlite3_exec(mDb, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        std::string reason = message != nullptr ? message : "unknown error";
        sqlite3_free(message);
        throw std::runtime_error(reason);
    }
}

void HistoryStore::markInterrupted()
{
    // A flash left running by a station that no longer runs was cut off
    // by its end. Flashes of a station still running (another one on the
    // same database) are left to it.
    std::vector<int64_t> ids;
    {
        Statement select(mDb, "SELECT id, station_pid FROM flashes WHERE result = 'running'");
        while (select.step()) {
            if (!processAlive(select.integer(1)) || select.integer(1) == ::getpid()) ids.push_back(select.integer(0));
        }
    }
    for (int64_t id : ids) {
        Statement update(mDb, "UPDATE flashes SET result = 'interrupted', "
                              "failure = 'the station ended during the flash' WHERE id = ?");
        update.bind(1, id).step();
    }
    mInterruptedAtOpen = static_cast<int>(ids.size());
}

int64_t HistoryStore::begin(const std::string& serial, const std::string& model, const std::string& path,
                            const std::vector<Package>& packages)
{
    std::lock_guard<std::mutex> lock(mMutex);
    Statement insert(mDb, "INSERT INTO flashes (started, serial, model, path, packages, result, station_pid) "
                          "VALUES (?, ?, ?, ?, ?, 'running', ?)");
    insert.bind(1, nowUtc()).bind(2, serial).bind(3, model).bind(4, path).bind(5, packagesJson(packages));
    insert.bind(6, static_cast<int64_t>(::getpid()));
    insert.step();
    return sqlite3_last_insert_rowid(mDb);
}

void HistoryStore::finish(int64_t id, bool ok, const std::string& failure, int64_t durationMs)
{
    std::lock_guard<std::mutex> lock(mMutex);
    Statement update(mDb, "UPDATE flashes SET result = ?, failure = ?, duration_ms = ? WHERE id = ?");
    update.bind(1, std::string(ok ? "done" : "failed")).bind(2, ok ? std::string() : failure);
    update.bind(3, durationMs).bind(4, id).step();
}

std::vector<HistoryStore::Flash> HistoryStore::list(const std::string& serialFilter, int limit) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    Statement select(mDb, "SELECT id, started, serial, model, path, packages, result, failure, duration_ms "
                          "FROM flashes WHERE (?1 = '' OR instr(serial, ?1) > 0) ORDER BY id DESC LIMIT ?2");
    select.bind(1, serialFilter).bind(2, static_cast<int64_t>(limit));
    std::vector<Flash> flashes;
    while (select.step()) {
        Flash f;
        f.id = select.integer(0);
        f.started = select.text(1);
        f.serial = select.text(2);
        f.model = select.text(3);
        f.path = select.text(4);
        f.packages = packagesFromJson(select.text(5));
        f.result = select.text(6);
        f.failure = select.text(7);
        f.durationMs = select.integer(8);
        flashes.push_back(std::move(f));
    }
    return flashes;
}

std::string HistoryStore::csv(const std::string& serialFilter) const
{
    std::string out = "id,started,serial,model,path,packages,result,failure,duration_ms\r\n";
    for (const Flash& f : list(serialFilter, -1)) {
        std::string packages;
        for (const Package& p : f.packages) {
            if (!packages.empty()) packages += "; ";
            packages += p.slot + "=" + p.name + " sha256:" + p.sha256;
        }
        out += std::to_string(f.id) + "," + csvField(f.started) + "," + csvField(f.serial) + "," + csvField(f.model) +
               "," + csvField(f.path) + "," + csvField(packages) + "," + csvField(f.result) + "," +
               csvField(f.failure) + "," + std::to_string(f.durationMs) + "\r\n";
    }
    return out;
}
