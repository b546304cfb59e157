/*
 * Records flashes in an SQLite database that several stations may open together: begin() inserts a
 * "running" row, and finish() writes its end. An end that cannot be written stays in mPending and
 * is appended to a journal file; a thread retries every second, and the next opening replays the
 * journal. Each open store holds one byte of a lease file locked, so markInterrupted can tell a
 * flash whose station ended from one still running elsewhere. Writes go through mDb under mMutex
 * and reads through a second, read-only connection under mReadMutex; mStateMutex guards the
 * in-memory maps and problem texts, and mListenerMutex the callbacks.
 */
#include "station/HistoryStore.h"

#include "station/FlashCsv.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <stdexcept>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// SQLite's message, with the system's reason when there is one ("disk I/O
// error" says little; "No space left on device" says what to do).
std::string systemReason(sqlite3* db)
{
    // Example: SQLITE_FULL with ENOSPC gives " (No space left on device)". For other kinds of
    // error, or when SQLite has no system error number, nothing is added.
    const int kind = sqlite3_errcode(db);
    const int code = sqlite3_system_errno(db);
    const bool fromTheSystem =
        kind == SQLITE_IOERR || kind == SQLITE_FULL || kind == SQLITE_CANTOPEN || kind == SQLITE_READONLY;
    if (code == 0 || !fromTheSystem)
        return "";
    return std::string(" (") + std::strerror(code) + ")";
}

std::string sqliteError(sqlite3* db) { return sqlite3_errmsg(db) + systemReason(db); }

std::string nowUtc()
{
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    // The time is in UTC with whole seconds and fixed width, so comparing the texts orders them by
    // time; the started >= and < conditions of FILTER_WHERE rely on this.
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// One prepared statement, finalised on every path out.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) : mDb(db)
    {
        // On failure the constructor throws; since no object is built, its destructor does not
        // run.
        if (sqlite3_prepare_v2(db, sql, -1, &mStmt, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("history: ") + sqliteError(db));
    }
    ~Statement() { sqlite3_finalize(mStmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, const std::string& text)
    {
        // SQLITE_TRANSIENT makes SQLite copy the text, so temporaries such as the result of
        // packagesJson() can be bound.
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
        // Any other code throws, so the caller's catch rolls back the transaction it opened.
        if (rc == SQLITE_DONE) return false;
        throw std::runtime_error(std::string("history: ") + sqliteError(mDb));
    }
    std::string text(int column) const
    {
        const unsigned char* value = sqlite3_column_text(mStmt, column);
        // A NULL column, such as uid before migration, reads as an empty string.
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
    // Parsing without exceptions gives a discarded value for bad JSON, which is not an array, so a
    // damaged column gives an empty list; items that are not objects are skipped, and missing keys
    // read as "".
    const nlohmann::json list = nlohmann::json::parse(text, nullptr, false);
    if (!list.is_array()) return packages;
    for (const auto& item : list) {
        if (!item.is_object()) continue;
        packages.push_back({item.value("slot", ""), item.value("name", ""), item.value("sha256", "")});
    }
    return packages;
}

// The number of lease bytes, and so the number of stores that can have the database open at once.
constexpr int MAX_LEASES = 4096;

// A random (version 4) UUID: the record's name on every station.
std::string newUid()
{
    unsigned char bytes[16];
    size_t got = 0;
    // getrandom may return fewer bytes than asked for or be interrupted; the loop asks again for
    // the rest, and only other errors throw.
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error(std::string("no random numbers: ") + std::strerror(errno));
        got += static_cast<size_t>(n);
    }
    // Sets the version and variant bits that the UUID standard gives a random UUID; all other bits
    // stay random.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    static const char* DIGITS = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 layout of 36 characters.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += DIGITS[bytes[i] >> 4];
        text += DIGITS[bytes[i] & 15];
    }
    return text;
}
// Rows per page of the CSV export.
constexpr int CSV_PAGE = 500;

nlohmann::json flashJson(const HistoryStore::Flash& f)
{
    // One journal line: the packages are parsed back from their own JSON text so that they appear
    // as an array and not as a quoted string; recorded is not stored.
    return {{"id", f.id},
            {"uid", f.uid},
            {"station", f.station},
            {"started", f.started},
            {"serial", f.serial},
            {"model", f.model},
            {"path", f.path},
            {"packages", nlohmann::json::parse(packagesJson(f.packages))},
            {"result", f.result},
            {"failure", f.failure},
            {"durationMs", f.durationMs},
            {"bytes", f.bytes}};
}

HistoryStore::Flash flashFromJson(const nlohmann::json& item)
{
    HistoryStore::Flash f;
    f.id = item.value("id", int64_t{0});
    f.uid = item.value("uid", "");
    f.station = item.value("station", "");
    f.started = item.value("started", "");
    f.serial = item.value("serial", "");
    f.model = item.value("model", "");
    f.path = item.value("path", "");
    // Missing fields read as empty or 0; the packages are written out and parsed again by the same
    // reader the database column uses.
    if (item.contains("packages")) f.packages = packagesFromJson(item["packages"].dump());
    f.result = item.value("result", "");
    f.failure = item.value("failure", "");
    f.durationMs = item.value("durationMs", int64_t{0});
    f.bytes = item.value("bytes", int64_t{0});
    return f;
}

// A lock on exactly one byte at offset byte; lease n is byte n of the lease file.
struct flock byteLock(short type, int byte)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    return lock;
}

Statement& bindFilter(Statement& select, const RecordStore::Filter& filter)
{
    // The parameter numbers match ?1 to ?6 of FILTER_WHERE; exactSerial goes in as 1 or 0 for the
    // CASE.
    select.bind(1, filter.serial).bind(2, static_cast<int64_t>(filter.exactSerial ? 1 : 0));
    select.bind(3, filter.station).bind(4, filter.result).bind(5, filter.from).bind(6, filter.to);
    return select;
}

HistoryStore::Flash rowFlash(const Statement& row)
{
    HistoryStore::Flash f;
    // Column indexes follow the order of SELECT_FLASH.
    f.id = row.integer(0);
    f.started = row.text(1);
    f.serial = row.text(2);
    f.model = row.text(3);
    f.path = row.text(4);
    f.packages = packagesFromJson(row.text(5));
    f.result = row.text(6);
    f.failure = row.text(7);
    f.durationMs = row.integer(8);
    f.uid = row.text(9);
    f.station = row.text(10);
    f.bytes = row.integer(11);
    return f;
}

// Ends with a space, so a WHERE clause can be appended directly.
constexpr const char* SELECT_FLASH =
    "SELECT id, started, serial, model, path, packages, result, failure, duration_ms, uid, station, bytes FROM flashes ";

// The filter's conditions, parameters ?1 to ?6.
constexpr const char* FILTER_WHERE =
    "WHERE (?1 = '' OR (CASE WHEN ?2 THEN serial = ?1 ELSE instr(serial, ?1) > 0 END))"
    " AND (?3 = '' OR station = ?3) AND (?4 = '' OR result = ?4)"
    " AND (?5 = '' OR started >= ?5) AND (?6 = '' OR started < ?6) ";

} // namespace

HistoryStore::HistoryStore(const std::string& path, std::chrono::milliseconds busyTimeout,
                           const std::string& stationName)
    : mPath(path), mStation(stationName.empty() ? hostName() : stationName)
{
    std::error_code ignored;
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    // Errors are ignored here; if the directory cannot be made, the open below fails and reports
    // why.
    if (!parent.empty()) std::filesystem::create_directories(parent, ignored);

    if (sqlite3_open_v2(path.c_str(), &mDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        // SQLite may return a handle even when opening fails; it is closed, and a null handle
        // means the open could not allocate one.
        std::string reason = mDb != nullptr ? sqlite3_errmsg(mDb) : "out of memory";
        sqlite3_close(mDb);
        mDb = nullptr;
        throw std::runtime_error("cannot open history database " + path + " : " + reason);
    }
    // A write lock held by another station is waited for this long before SQLite reports the
    // database busy.
    sqlite3_busy_timeout(mDb, static_cast<int>(busyTimeout.count()));
    try {
        // SQLite opens a file it may not write read-only without a word.
        if (sqlite3_db_readonly(mDb, "main") == 1) {
            // access() gives the system's reason, such as a permission error; when the file is
            // writable, the open itself chose read-only.
            const std::string why = ::access(path.c_str(), W_OK) != 0 ? std::strerror(errno) : "opened read-only";
            throw std::runtime_error("it can only be read (" + why + ")");
        }
        // WAL lets the read connection read while another connection writes; NORMAL syncs less
        // often than FULL.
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
        bool hasLease = false;
        {
            Statement columns(mDb, "PRAGMA table_info(flashes)");
            while (columns.step()) hasLease = hasLease || columns.text(1) == "lease";
        }
        // Databases created before leases existed get the column here; their rows take -1, which
        // no station holds.
        if (!hasLease) exec("ALTER TABLE flashes ADD COLUMN lease INTEGER NOT NULL DEFAULT -1");
        exec("CREATE TABLE IF NOT EXISTS flash_logs (id INTEGER PRIMARY KEY, lines TEXT NOT NULL)");
        exec("CREATE TABLE IF NOT EXISTS stations ("
             " lease INTEGER PRIMARY KEY, pid INTEGER NOT NULL, opened TEXT NOT NULL)");
        migrate();
        // The lease must be held before the probe, which writes this store's row under that lease.
        takeLease();
        // The proof that records can be written: a real write.
        {
            // INSERT OR REPLACE keyed by the lease reuses the row of the lease's previous holder,
            // so the stations table never holds more than one row per lease.
            Statement probe(mDb, "INSERT OR REPLACE INTO stations (lease, pid, opened) VALUES (?, ?, ?)");
            probe.bind(1, static_cast<int64_t>(mLease)).bind(2, static_cast<int64_t>(::getpid()));
            probe.bind(3, nowUtc()).step();
        }
        // The journal is replayed before running rows are marked interrupted, so an end kept in
        // the journal is written as its real result and not as "interrupted".
        replayJournal();
        markInterrupted();
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) throw std::runtime_error(std::string("stat: ") + std::strerror(errno));
        // Device and inode are kept, so databaseIsOurs can tell when the file is removed or
        // replaced under the open connections.
        mDevice = info.st_dev;
        mInode = info.st_ino;
        // Reads use their own connection, so list, csv and log do not wait for mMutex while a
        // write is in progress.
        if (sqlite3_open_v2(path.c_str(), &mReadDb, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK)
            throw std::runtime_error(mReadDb != nullptr ? sqlite3_errmsg(mReadDb) : "out of memory");
        sqlite3_busy_timeout(mReadDb, static_cast<int>(busyTimeout.count()));
    } catch (const std::exception& e) {
        // sqlite3_close on a null handle does nothing, so this works however far the setup got;
        // the lease byte is freed when its descriptor is closed.
        sqlite3_close(mReadDb);
        sqlite3_close(mDb);
        mDb = mReadDb = nullptr;
        if (mLeaseFd >= 0) ::close(mLeaseFd);
        throw std::runtime_error("cannot use history database " + path + " : " + e.what());
    }
    // Retries pending ends and rechecks the database once a second, using the same wait pattern as
    // DeviceBoard's thread.
    mThread = std::thread([this] {
        std::unique_lock<std::mutex> lock(mWakeMutex);
        while (!mWake.wait_for(lock, std::chrono::seconds(1), [this] { return mStopping; })) {
            lock.unlock();
            retry();
            lock.lock();
        }
    });
}

HistoryStore::~HistoryStore()
{
    {
        std::lock_guard<std::mutex> lock(mWakeMutex);
        mStopping = true;
    }
    mWake.notify_all();
    // The thread is joined first, so the final retry never runs at the same time as a retry from
    // the thread.
    if (mThread.joinable()) mThread.join();
    retry();  // a last try: what still fails stays in the journal
    sqlite3_close(mReadDb);
    sqlite3_close(mDb);
    if (mLeaseFd >= 0) ::close(mLeaseFd);
}

void HistoryStore::exec(const char* sql) const
{
    char* message = nullptr;
    if (sqlite3_exec(mDb, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        std::string reason = message != nullptr ? message : sqlite3_errmsg(mDb);
        sqlite3_free(message);
        reason += systemReason(mDb);
        throw std::runtime_error(reason);
    }
}

void HistoryStore::takeLease()
{
    mLeaseFd = ::open(leasePath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (mLeaseFd < 0) throw std::runtime_error("cannot open " + leasePath() + " : " + std::strerror(errno));
    // Takes the first free byte: with bytes 0 and 1 held by two running stations, this store gets
    // lease 2. An open-file-description lock also conflicts with other stores in the same process,
    // and it stays held until mLeaseFd is closed.
    for (int n = 0; n < MAX_LEASES; ++n) {
        struct flock lock = byteLock(F_WRLCK, n);
        if (::fcntl(mLeaseFd, F_OFD_SETLK, &lock) == 0) {
            mLease = n;
            return;
        }
        // EAGAIN and EACCES mean another store holds the byte; any other error ends the search.
        if (errno != EAGAIN && errno != EACCES)
            throw std::runtime_error("cannot lock " + leasePath() + " : " + std::strerror(errno));
    }
    throw std::runtime_error("every lease in " + leasePath() + " is held");
}

void HistoryStore::replayJournal()
{
    std::ifstream in(journalPath());
    if (!in) return;
    std::string line;
    std::vector<Flash> ends;
    while (std::getline(in, line)) {
        const nlohmann::json item = nlohmann::json::parse(line, nullptr, false);
        // A journal line is complete only once its newline is written, so a line cut short by a
        // crash does not parse and is skipped.
        if (item.is_object()) ends.push_back(flashFromJson(item));  // a torn last line is skipped
    }
    // IMMEDIATE takes the write lock at once, so the whole replay is one transaction; any failure
    // rolls it back and the store fails to open, leaving the journal in place.
    exec("BEGIN IMMEDIATE");
    try {
        for (const Flash& f : ends) {
            // Besides the id, started, serial and path must match, so a flash with the same id in
            // a replaced database is not overwritten.
            Statement find(mDb, "SELECT result FROM flashes WHERE id = ? AND started = ? AND serial = ? AND path = ?");
            find.bind(1, f.id).bind(2, f.started).bind(3, f.serial).bind(4, f.path);
            if (find.step()) {
                const std::string result = find.text(0);
                if (result != "running" && result != "interrupted") continue;  // written already
                Statement update(mDb, "UPDATE flashes SET result = ?, failure = ?, duration_ms = ?, bytes = ?, "
                                      "ended = (SELECT coalesce(max(ended), 0) + 1 FROM flashes) WHERE id = ?");
                update.bind(1, f.result).bind(2, f.failure).bind(3, f.durationMs).bind(4, f.bytes).bind(5, f.id).step();
                ++mJournalReplayed;
                continue;
            }
            // Not in this database (it was replaced): the flash is added.
            Statement same(mDb, "SELECT 1 FROM flashes WHERE started = ? AND serial = ? AND path = ? AND result = ?");
            same.bind(1, f.started).bind(2, f.serial).bind(3, f.path).bind(4, f.result);
            // The same flash already added, by an earlier replay or another station, is not added
            // again.
            if (same.step()) continue;
            // lease -1 belongs to no station; OR IGNORE skips a uid already present under the
            // unique index.
            Statement insert(mDb, "INSERT OR IGNORE INTO flashes (started, serial, model, path, packages, result, "
                                  "failure, duration_ms, lease, uid, station, ended) VALUES (?, ?, ?, ?, ?, ?, ?, ?, -1, ?, ?, "
                                  "(SELECT coalesce(max(ended), 0) + 1 FROM flashes))");
            insert.bind(1, f.started).bind(2, f.serial).bind(3, f.model).bind(4, f.path);
            insert.bind(5, packagesJson(f.packages));
            insert.bind(6, f.result).bind(7, f.failure).bind(8, f.durationMs);
            insert.bind(9, f.uid.empty() ? newUid() : f.uid).bind(10, f.station.empty() ? mStation : f.station).step();
            ++mJournalReplayed;
        }
        exec("COMMIT");
    } catch (...) {
        sqlite3_exec(mDb, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    // Another station still running may add to the journal: it is removed
    // only by a station alone on the database.
    struct flock others = byteLock(F_WRLCK, 0);
    others.l_len = MAX_LEASES;
    if (::fcntl(mLeaseFd, F_OFD_GETLK, &others) == 0 && others.l_type == F_UNLCK) ::unlink(journalPath().c_str());
}

void HistoryStore::markInterrupted()
{
    // A flash left running under a lease no station holds was cut off by
    // its station's end; so was one under our own lease (its former
    // holder ended) or under none (written by an older station).
    exec("BEGIN IMMEDIATE");
    try {
        std::vector<int64_t> ids;
        {
            Statement select(mDb, "SELECT id, lease FROM flashes WHERE result = 'running'");
            while (select.step()) {
                const int64_t lease = select.integer(1);
                bool held = false;
                // Only a lease in range that is not our own is probed; a row under our lease,
                // under -1 or out of range counts as not held. Example: a running row under lease
                // 3 stays running while another station holds byte 3.
                if (lease >= 0 && lease < MAX_LEASES && lease != mLease) {
                    struct flock probe = byteLock(F_WRLCK, static_cast<int>(lease));
                    held = ::fcntl(mLeaseFd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
                }
                if (!held) ids.push_back(select.integer(0));
            }
        }
        for (int64_t id : ids) {
            Statement update(mDb, "UPDATE flashes SET result = 'interrupted', "
                                  "failure = 'the station ended during the flash', "
                                  "ended = (SELECT coalesce(max(ended), 0) + 1 FROM flashes) WHERE id = ?");
            update.bind(1, id).step();
        }
        exec("COMMIT");
        // Kept so that the number of flashes interrupted at open can be reported.
        mInterruptedAtOpen = static_cast<int>(ids.size());
    } catch (...) {
        sqlite3_exec(mDb, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

bool HistoryStore::databaseIsOurs(std::string& why) const
{
    struct stat info {};
    if (::stat(mPath.c_str(), &info) != 0) {
        // stat fails once the file has been unlinked, although the open connections still write to
        // the removed file.
        why = "history database " + mPath + " is gone (" + std::strerror(errno) +
              "): it was removed while the station ran; restart the station to record flashes";
        return false;
    }
    if (info.st_dev != mDevice || info.st_ino != mInode) {
        why = "history database " + mPath +
              " was replaced while the station ran; restart the station to record flashes";
        return false;
    }
    return true;
}

// mListenerMutex is taken before mStateMutex; elsewhere mStateMutex is always released before
// tellProblem or a listener call takes mListenerMutex.
void HistoryStore::setListener(std::function<void(int64_t)> onRecorded, std::function<void()> onProblem)
{
    std::lock_guard<std::mutex> listening(mListenerMutex);
    std::lock_guard<std::mutex> lock(mStateMutex);
    mOnRecorded = std::move(onRecorded);
    mOnProblem = std::move(onProblem);
}

void HistoryStore::setProblem(const std::string& text)
{
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        // An unchanged text tells nobody, so the retry every second does not call the listener
        // again and again; "" clears the problem.
        if (mDatabaseProblem == text) return;
        mDatabaseProblem = text;
    }
    tellProblem();
}

void HistoryStore::tellProblem()
{
    std::lock_guard<std::mutex> listening(mListenerMutex);
    if (mOnProblem) mOnProblem();
}

int64_t HistoryStore::begin(const std::string& serial, const std::string& model, const std::string& path,
                            const std::vector<Package>& packages)
{
    std::string why;
    if (!databaseIsOurs(why)) {
        setProblem(why);
        // A start is refused, not journalled: the flash is not started while the database is not
        // the one opened.
        throw std::runtime_error(why);
    }
    Flash f;
    f.started = nowUtc();
    f.serial = serial;
    f.model = model;
    f.path = path;
    f.packages = packages;
    f.result = "running";
    {
        std::lock_guard<std::mutex> lock(mMutex);
        Statement insert(mDb, "INSERT INTO flashes "
                              "(started, serial, model, path, packages, result, station_pid, lease, uid, station) "
                              "VALUES (?, ?, ?, ?, ?, 'running', ?, ?, ?, ?)");
        insert.bind(1, f.started).bind(2, serial).bind(3, model).bind(4, path).bind(5, packagesJson(packages));
        insert.bind(6, static_cast<int64_t>(::getpid())).bind(7, static_cast<int64_t>(mLease));
        f.uid = newUid();
        f.station = mStation;
        insert.bind(8, f.uid).bind(9, f.station);
        insert.step();
        // The row id is read under the same lock as the insert, so another thread's insert cannot
        // come between them.
        f.id = sqlite3_last_insert_rowid(mDb);
    }
    std::lock_guard<std::mutex> lock(mStateMutex);
    // The started flash is kept in memory, so finish() can write its end without reading the row
    // back.
    mStarted[f.id] = f;
    return f.id;
}

bool HistoryStore::writeEnd(const Flash& f, std::string& why)
{
    if (!databaseIsOurs(why)) {
        setProblem(why);
        return false;
    }
    try {
        std::lock_guard<std::mutex> lock(mMutex);
        Statement update(mDb, "UPDATE flashes SET result = ?, failure = ?, duration_ms = ?, bytes = ?, "
                                      "ended = (SELECT coalesce(max(ended), 0) + 1 FROM flashes) WHERE id = ?");
        update.bind(1, f.result).bind(2, f.failure).bind(3, f.durationMs).bind(4, f.bytes).bind(5, f.id).step();
        // An update that changes no row means the flash is not in this database; this counts as a
        // failure, so the end stays pending.
        if (sqlite3_changes(mDb) == 0)
            throw std::runtime_error("no flash " + std::to_string(f.id) + " in the database");
        return true;
    } catch (const std::exception& e) {
        why = e.what();
        return false;
    }
}

void HistoryStore::journal(const Flash& f)
{
    // The whole end goes on one line, appended with O_APPEND and synced before close, so a replay
    // can rebuild the flash even if its row is missing.
    const std::string line = flashJson(f).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::string problem;
    const int fd = ::open(journalPath().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        problem = std::strerror(errno);
    } else {
        const ssize_t written = ::write(fd, line.data(), line.size());
        if (written != static_cast<ssize_t>(line.size()) || ::fsync(fd) != 0)
            problem = written < 0 || errno != 0 ? std::strerror(errno) : "short write";
        ::close(fd);
    }
    if (problem.empty()) return;
    std::lock_guard<std::mutex> lock(mStateMutex);
    mJournalProblem = "the journal " + journalPath() + " cannot be written either (" + problem +
                      "): the end of flash " + std::to_string(f.id) + " is kept only in memory";
}

HistoryStore::Flash HistoryStore::flashById(int64_t id) const
{
    std::lock_guard<std::mutex> lock(mReadMutex);
    // The read connection is used when it exists; an unknown id returns an empty Flash carrying
    // only the id.
    Statement select(mReadDb ? mReadDb : mDb, (std::string(SELECT_FLASH) + "WHERE id = ?").c_str());
    select.bind(1, id);
    Flash f;
    if (select.step()) f = rowFlash(select);
    f.id = id;
    return f;
}

bool HistoryStore::finish(int64_t id, bool ok, const std::string& failure, int64_t durationMs, int64_t bytes)
{
    Flash f;
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        auto it = mStarted.find(id);
        if (it != mStarted.end()) {
            f = it->second;
            mStarted.erase(it);
        }
    }
    // f.id is 0 when begin() of this store did not record the flash, since SQLite row ids start at
    // 1; the row is then read from the database.
    if (f.id == 0) f = flashById(id);
    f.result = ok ? "done" : "failed";
    f.failure = ok ? std::string() : failure;
    f.durationMs = durationMs;
    f.bytes = bytes;
    f.recorded = false;
    std::string why;
    if (writeEnd(f, why)) return true;
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        // Kept in memory with its reason and in the journal file, and the listener is told that
        // the problem text changed.
        mPending[id] = {f, why};
    }
    journal(f);
    tellProblem();
    return false;
}

void HistoryStore::retry()
{
    std::string why;
    // The database check runs on every call, so a replaced or removed file is reported even when
    // nothing is pending.
    setProblem(databaseIsOurs(why) ? "" : why);
    std::map<int64_t, PendingEnd> pending;
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        // The writes run on a copy without mStateMutex, so problem() and list() do not wait for
        // the database.
        pending = mPending;
    }
    if (pending.empty()) return;
    std::vector<int64_t> written;
    for (auto& [id, end] : pending) {
        std::string reason;
        if (writeEnd(end.flash, reason)) {
            written.push_back(id);
        } else {
            std::lock_guard<std::mutex> lock(mStateMutex);
            // The reason is updated only if the end is still pending.
            if (mPending.count(id)) mPending[id].reason = reason;
        }
    }
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        for (int64_t id : written) mPending.erase(id);
        if (mPending.empty()) mJournalProblem.clear();
    }
    if (written.empty()) return;
    {
        std::lock_guard<std::mutex> listening(mListenerMutex);
        // Each end now written is reported once to mOnRecorded, by history id.
        for (int64_t id : written)
            if (mOnRecorded) mOnRecorded(id);
    }
    tellProblem();
}

std::string HistoryStore::problem() const
{
    std::lock_guard<std::mutex> lock(mStateMutex);
    std::string text = mDatabaseProblem;
    if (!mPending.empty()) {
        if (!text.empty()) text += "; ";
        // Example: "2 flash ends are not recorded yet (disk I/O error); kept in ... and written
        // again every second"; the reason shown is that of the lowest pending id.
        text += std::to_string(mPending.size()) + (mPending.size() == 1 ? " flash end is" : " flash ends are") +
                " not recorded yet (" + mPending.begin()->second.reason + "); kept in " + journalPath() +
                " and written again every second";
    }
    if (!mJournalProblem.empty()) text += "; " + mJournalProblem;
    return text;
}

size_t HistoryStore::unrecorded() const
{
    std::lock_guard<std::mutex> lock(mStateMutex);
    return mPending.size();
}

std::string HistoryStore::unrecordedReason(int64_t id) const
{
    std::lock_guard<std::mutex> lock(mStateMutex);
    const auto it = mPending.find(id);
    // "" for an id that is not pending, including one already written.
    return it == mPending.end() ? std::string() : "not recorded yet: " + it->second.reason;
}

std::vector<HistoryStore::Flash> HistoryStore::list(const std::string& serialFilter, int limit) const
{
    Filter filter;
    filter.serial = serialFilter;
    filter.limit = limit;
    return list(filter);
}

std::vector<HistoryStore::Flash> HistoryStore::list(const Filter& filter) const
{
    std::vector<Flash> flashes;
    {
        std::lock_guard<std::mutex> lock(mReadMutex);
        Statement select(mReadDb, (std::string(SELECT_FLASH) + FILTER_WHERE + "ORDER BY id DESC LIMIT ?7").c_str());
        bindFilter(select, filter).bind(7, static_cast<int64_t>(filter.limit));
        while (select.step()) flashes.push_back(rowFlash(select));
    }
    // A pending end replaces the "running" row from the database, so the page shows the result
    // before it is written, with recorded false.
    std::lock_guard<std::mutex> lock(mStateMutex);
    for (Flash& f : flashes) {
        const auto it = mPending.find(f.id);
        if (it == mPending.end()) continue;
        f.result = it->second.flash.result;
        f.failure = it->second.flash.failure;
        f.durationMs = it->second.flash.durationMs;
        f.recorded = false;
    }
    return flashes;
}

const char* HistoryStore::csvHeader()
{
    // The header is built once, on the first call, and kept for the life of the program.
    static const std::string HEADER = FlashCsv::header(false);
    return HEADER.c_str();
}

std::string HistoryStore::csvPage(const std::string& serialFilter, int64_t& below) const
{
    Filter filter;
    filter.serial = serialFilter;
    return csvPage(filter, below);
}

std::string HistoryStore::csvPage(const Filter& filter, int64_t& below) const
{
    std::vector<Flash> page;
    {
        std::lock_guard<std::mutex> lock(mReadMutex);
        // Pages go newest first by id, with ids below below; this needs no offset and stays
        // correct while rows are added. Example: with ids 1 to 1200, below INT64_MAX gives ids
        // 1200 to 701 and sets below to 701, the next call gives 700 to 201, then 200 to 1, then
        // an empty page.
        Statement select(mReadDb,
                         (std::string(SELECT_FLASH) + FILTER_WHERE + "AND id < ?7 ORDER BY id DESC LIMIT ?8").c_str());
        bindFilter(select, filter).bind(7, below).bind(8, static_cast<int64_t>(CSV_PAGE));
        while (select.step()) page.push_back(rowFlash(select));
    }
    std::string text;
    for (const Flash& f : page) text += FlashCsv::line(f, false);
    if (!page.empty()) below = page.back().id;
    return text;
}

void HistoryStore::csv(const std::string& serialFilter, const std::function<bool(const std::string&)>& write) const
{
    // A write that returns false, such as a client gone, stops the export between pages.
    if (!write(csvHeader())) return;
    int64_t below = INT64_MAX;
    for (std::string page = csvPage(serialFilter, below); !page.empty(); page = csvPage(serialFilter, below))
        if (!write(page)) return;
}

std::string HistoryStore::csv(const std::string& serialFilter) const
{
    std::string out;
    csv(serialFilter, [&out](const std::string& piece) {
        out += piece;
        return true;
    });
    return out;
}

bool HistoryStore::keepLog(int64_t id, const std::vector<std::string>& lines)
{
    std::string text;
    // Each line ends with a newline; a later log for the same id replaces the earlier one.
    for (const std::string& line : lines) text += line + "\n";
    std::lock_guard<std::mutex> lock(mMutex);
    try {
        Statement insert(mDb, "INSERT OR REPLACE INTO flash_logs (id, lines) VALUES (?, ?)");
        insert.bind(1, id).bind(2, text).step();
        return true;
    } catch (const std::exception&) {
        // A failed write only returns false; the flash record itself does not depend on its log.
        return false;
    }
}

bool HistoryStore::log(int64_t id, std::string& text) const
{
    std::lock_guard<std::mutex> lock(mReadMutex);
    Statement select(mReadDb, "SELECT lines FROM flash_logs WHERE id = ?");
    select.bind(1, id);
    // false when no log was kept for the id.
    if (!select.step()) return false;
    text = select.text(0);
    return true;
}

std::string HistoryStore::hostName()
{
    char name[256] = {};
    // One byte is left for the terminator, since gethostname need not end a cut-off name with one;
    // a failure or an empty name gives "station".
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "station";
    return name;
}

void HistoryStore::migrate()
{
    // Version 1: flashes with their lease. Version 2: every record has a
    // unique id, its station's name and whether the line has it. Stations
    // may open one file together: the migration is one transaction.
    exec("BEGIN IMMEDIATE");
    try {
        exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
        int version = 1;
        {
            Statement select(mDb, "SELECT max(version) FROM schema_version");
            // An empty schema_version makes max() NULL, which reads as 0, so the database counts
            // as version 1.
            if (select.step() && select.integer(0) > 0) version = static_cast<int>(select.integer(0));
        }
        // A newer schema is refused before anything is changed, so an older station does not write
        // records it does not know.
        if (version > SCHEMA_VERSION)
            throw std::runtime_error("it was written by a newer station (schema " + std::to_string(version) +
                                     ", this one knows " + std::to_string(SCHEMA_VERSION) + ")");
        if (version < 2) {
            bool hasUid = false;
            {
                Statement columns(mDb, "PRAGMA table_info(flashes)");
                while (columns.step()) hasUid = hasUid || columns.text(1) == "uid";
            }
            // The uid column marks a database whose columns were already added, so the ALTER
            // statements are not run twice.
            if (!hasUid) {
                exec("ALTER TABLE flashes ADD COLUMN uid TEXT");
                exec("ALTER TABLE flashes ADD COLUMN station TEXT NOT NULL DEFAULT ''");
                exec("ALTER TABLE flashes ADD COLUMN forwarded INTEGER NOT NULL DEFAULT 0");
                exec("ALTER TABLE flashes ADD COLUMN bytes INTEGER NOT NULL DEFAULT 0");
                // The order in which ends were written: the order records
                // are forwarded in.
                exec("ALTER TABLE flashes ADD COLUMN ended INTEGER");
                // Finished rows get ended = id, so older records are forwarded in id order; a
                // running row gets ended when its end is written.
                exec("UPDATE flashes SET ended = id WHERE result <> 'running'");
            }
            // Older rows get 32 random hex digits as uid, not the hyphenated form of newUid; the
            // unique index below needs every uid set and distinct.
            exec("UPDATE flashes SET uid = lower(hex(randomblob(16))) WHERE uid IS NULL");
            Statement name(mDb, "UPDATE flashes SET station = ? WHERE station = ''");
            name.bind(1, mStation).step();
            exec("CREATE UNIQUE INDEX IF NOT EXISTS flashes_uid ON flashes(uid)");
            exec("CREATE INDEX IF NOT EXISTS flashes_forward ON flashes(forwarded, ended)");
            exec("DELETE FROM schema_version");
            exec("INSERT INTO schema_version (version) VALUES (2)");
        }
        exec("COMMIT");
    } catch (...) {
        sqlite3_exec(mDb, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

std::vector<HistoryStore::Flash> HistoryStore::unforwarded(int limit) const
{
    std::vector<Flash> flashes;
    std::lock_guard<std::mutex> lock(mReadMutex);
    Statement select(mReadDb, (std::string(SELECT_FLASH) +
                               "WHERE forwarded = 0 AND result <> 'running' ORDER BY ended LIMIT ?1").c_str());
    select.bind(1, static_cast<int64_t>(limit));
    while (select.step()) flashes.push_back(rowFlash(select));
    return flashes;
}

void HistoryStore::markForwarded(const std::vector<std::string>& uids)
{
    if (uids.empty()) return;
    std::lock_guard<std::mutex> lock(mMutex);
    // All uids are marked in one transaction, so a failure leaves none marked; a uid not in the
    // database changes nothing.
    exec("BEGIN IMMEDIATE");
    try {
        for (const std::string& uid : uids) {
            Statement update(mDb, "UPDATE flashes SET forwarded = 1 WHERE uid = ?");
            update.bind(1, uid).step();
        }
        exec("COMMIT");
    } catch (...) {
        sqlite3_exec(mDb, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

size_t HistoryStore::waiting() const
{
    std::lock_guard<std::mutex> lock(mReadMutex);
    Statement select(mReadDb, "SELECT count(*) FROM flashes WHERE forwarded = 0 AND result <> 'running'");
    return select.step() ? static_cast<size_t>(select.integer(0)) : 0;
}

std::vector<HistoryStore::Tally> HistoryStore::tally(const std::vector<double>& boundsSeconds) const
{
    std::string sql = "SELECT station, result, count(*), coalesce(sum(bytes), 0), coalesce(sum(duration_ms), 0)";
    for (size_t i = 0; i < boundsSeconds.size(); ++i)
        sql += ", coalesce(sum(duration_ms <= " + std::to_string(static_cast<int64_t>(boundsSeconds[i] * 1000)) + "), 0)";
    // Running flashes are left out; one tally is returned per station and result, ordered by both.
    sql += " FROM flashes WHERE result <> 'running' GROUP BY station, result ORDER BY station, result";
    std::vector<Tally> tallies;
    std::lock_guard<std::mutex> lock(mReadMutex);
    Statement select(mReadDb, sql.c_str());
    while (select.step()) {
        Tally t;
        t.station = select.text(0);
        t.result = select.text(1);
        t.count = select.integer(2);
        t.bytes = select.integer(3);
        t.seconds = static_cast<double>(select.integer(4)) / 1000.0;
        for (size_t i = 0; i < boundsSeconds.size(); ++i) t.atMost.push_back(select.integer(5 + static_cast<int>(i)));
        tallies.push_back(std::move(t));
    }
    return tallies;
}
