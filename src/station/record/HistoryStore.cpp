#include "station/record/HistoryStore.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sqlite3.h>
#include <stdexcept>
#include <unistd.h>

#include "station/record/FlashOutbox.h"
#include "station/record/FlashRows.h"
#include "station/record/FlashUid.h"
#include "station/record/JournalLease.h"
#include "station/record/RecordCodec.h"
#include "station/record/RetryThread.h"
#include "station/record/SqliteStatement.h"
#include "station/record/UtcClock.h"

namespace {

using Statement = SqliteStatement;

constexpr int CSV_PAGE = 500;

} // namespace

HistoryStore::HistoryStore(const std::string& path, std::chrono::milliseconds busyTimeout,
                           const std::string& stationName)
    : mPath(path), mStation(stationName.empty() ? hostName() : stationName), mJournal(path + ".end-journal")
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
    sqlite3_busy_timeout(mDb, static_cast<int>(busyTimeout.count()));
    try {
        // SQLite opens a file it may not write read-only without a word.
        if (sqlite3_db_readonly(mDb, "main") == 1) {
            const std::string why = ::access(path.c_str(), W_OK) != 0 ? std::strerror(errno) : "opened read-only";
            throw std::runtime_error("it can only be read (" + why + ")");
        }
        JournalSchema::prepare(mDb, mStation);
        mLease = std::make_unique<JournalLease>(leasePath());
        // The proof that records can be written: a real write.
        {
            Statement probe(mDb, "INSERT OR REPLACE INTO stations (lease, pid, opened) VALUES (?, ?, ?)");
            probe.bind(1, static_cast<int64_t>(mLease->number())).bind(2, static_cast<int64_t>(::getpid()));
            probe.bind(3, UtcClock::now()).step();
        }
        replayJournal();
        markInterrupted();
        mWatch.remember(path);
        if (sqlite3_open_v2(path.c_str(), &mReadDb, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK)
            throw std::runtime_error(mReadDb != nullptr ? sqlite3_errmsg(mReadDb) : "out of memory");
        sqlite3_busy_timeout(mReadDb, static_cast<int>(busyTimeout.count()));
        if (sqlite3_open_v2(path.c_str(), &mCountDb, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr) !=
            SQLITE_OK)
            throw std::runtime_error(mCountDb != nullptr ? sqlite3_errmsg(mCountDb) : "out of memory");
        sqlite3_busy_timeout(mCountDb, static_cast<int>(busyTimeout.count()));
    } catch (const std::exception& e) {
        sqlite3_close(mCountDb);
        sqlite3_close(mReadDb);
        sqlite3_close(mDb);
        mDb = mReadDb = mCountDb = nullptr;
        mLease.reset();
        throw std::runtime_error("cannot use history database " + path + " : " + e.what());
    }
    mRetry = std::make_unique<RetryThread>(std::chrono::seconds(1), [this] {
        retry();
        checkPeers();
        // The one full count of the metrics, off the opening's path (a
        // scrape before it makes it itself); later scrapes count only the
        // ends written since.
        std::call_once(mCounted, [this] {
            try {
                tally(FlashTally::bounds());
            } catch (const std::exception&) {
            }
        });
    });
}

HistoryStore::~HistoryStore()
{
    mRetry.reset();
    retry();  // a last try: what still fails stays in the journal
    sqlite3_close(mReadDb);
    sqlite3_close(mDb);
}

int HistoryStore::lease() const { return mLease->number(); }

void HistoryStore::replayJournal()
{
    const std::vector<Flash> ends = mJournal.read();
    if (ends.empty() && ::access(mJournal.path().c_str(), F_OK) != 0) return;
    SqliteStatement::transaction(mDb, [&] {
        for (const Flash& f : ends) {
            Statement find(mDb, "SELECT result FROM flashes WHERE id = ? AND started = ? AND serial = ? AND path = ?");
            find.bind(1, f.id).bind(2, f.started).bind(3, f.serial).bind(4, f.path);
            if (find.step()) {
                const std::string result = find.text(0);
                if (result != "running" && result != "interrupted") continue;  // written already
                Statement update(mDb, "UPDATE flashes SET result = ?, failure = ?, duration_ms = ?, bytes = ?, "
                                      "code = ?, detail = ?, answer = ?, "
                                      "ended = (SELECT coalesce(max(ended), 0) + 1 FROM flashes) WHERE id = ?");
                update.bind(1, f.result).bind(2, f.failure).bind(3, f.durationMs).bind(4, f.bytes);
                update.bind(5, f.code).bind(6, f.detail).bind(7, f.answer).bind(8, f.id).step();
                ++mJournalReplayed;
                continue;
            }
            // Not in this database (it was replaced): the flash is added.
            Statement same(mDb, "SELECT 1 FROM flashes WHERE started = ? AND serial = ? AND path = ? AND result = ?");
            same.bind(1, f.started).bind(2, f.serial).bind(3, f.path).bind(4, f.result);
            if (same.step()) continue;
            Statement insert(mDb, "INSERT OR IGNORE INTO flashes (started, serial, model, path, packages, result, "
                                  "failure, duration_ms, lease, uid, station, code, detail, answer, ended) "
                                  "VALUES (?, ?, ?, ?, ?, ?, ?, ?, -1, ?, ?, ?, ?, ?, "
                                  "(SELECT coalesce(max(ended), 0) + 1 FROM flashes))");
            insert.bind(1, f.started).bind(2, f.serial).bind(3, f.model).bind(4, f.path);
            insert.bind(5, RecordCodec::packagesText(f.packages));
            insert.bind(6, f.result).bind(7, f.failure).bind(8, f.durationMs);
            insert.bind(9, f.uid.empty() ? FlashUid::make() : f.uid).bind(10, f.station.empty() ? mStation : f.station);
            insert.bind(11, f.code).bind(12, f.detail).bind(13, f.answer).step();
            ++mJournalReplayed;
        }
    });
    // Another station still running may add to the journal: it is removed
    // only by a station alone on the database.
    if (mLease->alone()) mJournal.remove();
}

void HistoryStore::markInterrupted()
{
    // A flash left running under a lease no station holds was cut off by
    // its station's end; so was one under our own lease (its former
    // holder ended) or under none (written by an older station).
    SqliteStatement::transaction(mDb, [&] {
        std::vector<int64_t> ids;
        {
            Statement select(mDb, "SELECT id, lease FROM flashes WHERE result = 'running'");
            while (select.step())
                if (!mLease->heldByAnother(select.integer(1))) ids.push_back(select.integer(0));
        }
        for (int64_t id : ids) {
            Statement update(mDb, "UPDATE flashes SET result = 'interrupted', "
                                  "failure = 'the station ended during the flash', "
                                  "ended = (SELECT coalesce(max(ended), 0) + 1 FROM flashes) WHERE id = ?");
            update.bind(1, id).step();
        }
        mInterruptedAtOpen = static_cast<int>(ids.size());
    });
}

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
    if (!mWatch.same(why)) {
        setProblem(why);
        throw std::runtime_error(why);
    }
    Flash f;
    f.started = UtcClock::now();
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
        insert.bind(1, f.started).bind(2, serial).bind(3, model).bind(4, path).bind(5, RecordCodec::packagesText(packages));
        insert.bind(6, static_cast<int64_t>(::getpid())).bind(7, static_cast<int64_t>(mLease->number()));
        f.uid = FlashUid::make();
        f.station = mStation;
        insert.bind(8, f.uid).bind(9, f.station);
        insert.step();
        f.id = sqlite3_last_insert_rowid(mDb);
    }
    std::lock_guard<std::mutex> lock(mStateMutex);
    mStarted[f.id] = f;
    return f.id;
}

bool HistoryStore::writeEnd(const Flash& f, std::string& why)
{
    if (!mWatch.same(why)) {
        setProblem(why);
        return false;
    }
    try {
        std::lock_guard<std::mutex> lock(mMutex);
        Statement update(mDb, "UPDATE flashes SET result = ?, failure = ?, duration_ms = ?, bytes = ?, "
                              "code = ?, detail = ?, answer = ?, "
                              "ended = (SELECT coalesce(max(ended), 0) + 1 FROM flashes) WHERE id = ?");
        update.bind(1, f.result).bind(2, f.failure).bind(3, f.durationMs).bind(4, f.bytes);
        update.bind(5, f.code).bind(6, f.detail).bind(7, f.answer).bind(8, f.id).step();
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
    std::string problem;
    if (mJournal.append(f, problem)) return;
    std::lock_guard<std::mutex> lock(mStateMutex);
    mJournalProblem = "the journal " + journalPath() + " cannot be written either (" + problem +
                      "): the end of flash " + std::to_string(f.id) + " is kept only in memory";
}

HistoryStore::Flash HistoryStore::flashById(int64_t id) const
{
    std::lock_guard<std::mutex> lock(mReadMutex);
    Statement select(mReadDb ? mReadDb : mDb, std::string(FlashRows::select()) + "WHERE id = ?");
    select.bind(1, id);
    Flash f;
    if (select.step()) f = FlashRows::read(select);
    f.id = id;
    return f;
}

bool HistoryStore::finish(int64_t id, bool ok, const std::string& failure, int64_t durationMs, int64_t bytes,
                          const tavi::Error& error)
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
    if (f.id == 0) f = flashById(id);
    f.result = ok ? "done" : "failed";
    f.failure = ok ? std::string() : failure;
    const tavi::Error cause = ok ? tavi::Error() : error.ok() ? tavi::Error(tavi::Cause::Unexpected) : error;
    f.code = cause.code();
    f.detail = cause.detail();
    f.answer = cause.answer();
    f.durationMs = durationMs;
    f.bytes = bytes;
    f.recorded = false;
    std::string why;
    if (writeEnd(f, why)) return true;
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        mPending[id] = {f, why};
    }
    journal(f);
    tellProblem();
    return false;
}

void HistoryStore::retry()
{
    std::string why;
    setProblem(mWatch.same(why) ? "" : why);
    std::map<int64_t, PendingEnd> pending;
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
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
        Statement select(mReadDb, std::string(FlashRows::select()) + FlashRows::filterWhere(filter) + "ORDER BY id DESC LIMIT ?7");
        FlashRows::bindFilter(select, filter).bind(7, static_cast<int64_t>(filter.limit));
        while (select.step()) flashes.push_back(FlashRows::read(select));
    }
    std::lock_guard<std::mutex> lock(mStateMutex);
    for (Flash& f : flashes) {
        const auto it = mPending.find(f.id);
        if (it == mPending.end()) continue;
        f.result = it->second.flash.result;
        f.failure = it->second.flash.failure;
        f.code = it->second.flash.code;
        f.detail = it->second.flash.detail;
        f.answer = it->second.flash.answer;
        f.durationMs = it->second.flash.durationMs;
        f.recorded = false;
    }
    return flashes;
}

const char* HistoryStore::csvHeader()
{
    static const std::string HEADER = RecordCodec::header(false);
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
        Statement select(mReadDb,
                         std::string(FlashRows::select()) + FlashRows::filterWhere(filter) + "AND id < ?7 ORDER BY id DESC LIMIT ?8");
        FlashRows::bindFilter(select, filter).bind(7, below).bind(8, static_cast<int64_t>(CSV_PAGE));
        while (select.step()) page.push_back(FlashRows::read(select));
    }
    std::string text;
    for (const Flash& f : page) text += RecordCodec::line(f, false);
    if (!page.empty()) below = page.back().id;
    return text;
}

void HistoryStore::csv(const std::string& serialFilter, const std::function<bool(const std::string&)>& write) const
{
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
    for (const std::string& line : lines) text += line + "\n";
    std::lock_guard<std::mutex> lock(mMutex);
    try {
        Statement insert(mDb, "INSERT OR REPLACE INTO flash_logs (id, lines) VALUES (?, ?)");
        insert.bind(1, id).bind(2, text).step();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool HistoryStore::log(int64_t id, std::string& text) const
{
    std::lock_guard<std::mutex> lock(mReadMutex);
    Statement select(mReadDb, "SELECT lines FROM flash_logs WHERE id = ?");
    select.bind(1, id);
    if (!select.step()) return false;
    text = select.text(0);
    return true;
}

std::string HistoryStore::hostName()
{
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "station";
    return name;
}

std::vector<HistoryStore::Flash> HistoryStore::unforwarded(int limit) const
{
    std::lock_guard<std::mutex> lock(mReadMutex);
    return FlashOutbox::unforwarded(mReadDb, limit);
}

void HistoryStore::markForwarded(const std::vector<std::string>& uids)
{
    std::lock_guard<std::mutex> lock(mMutex);
    FlashOutbox::markForwarded(mDb, uids);
}

size_t HistoryStore::waiting() const
{
    std::lock_guard<std::mutex> lock(mCountMutex);
    return FlashOutbox::waiting(mCountDb);
}

std::vector<HistoryStore::Tally> HistoryStore::tally(const std::vector<double>& boundsSeconds) const
{
    std::lock_guard<std::mutex> lock(mCountMutex);
    if (boundsSeconds != mTallyBounds) {
        mTally.clear();
        mTallyBounds = boundsSeconds;
        mTallyAfter = 0;
    }
    FlashTally::add(mTally, FlashTally::count(mCountDb, boundsSeconds, mTallyAfter));
    return mTally;
}

int HistoryStore::checkPeers()
{
    // A peer's flash left running under a lease nobody holds any more:
    // its station ended during the flash.
    std::vector<int64_t> ids;
    try {
        {
            std::lock_guard<std::mutex> lock(mReadMutex);
            Statement select(mReadDb, "SELECT id, lease FROM flashes WHERE result = 'running'");
            while (select.step()) {
                const int64_t lease = select.integer(1);
                if (lease < 0 || lease == mLease->number() || mLease->heldByAnother(lease)) continue;
                ids.push_back(select.integer(0));
            }
        }
        if (ids.empty()) return 0;
        std::lock_guard<std::mutex> lock(mMutex);
        SqliteStatement::transaction(mDb, [&] {
            for (int64_t id : ids) {
                Statement update(mDb, "UPDATE flashes SET result = 'interrupted', "
                                      "failure = 'the station ended during the flash', "
                                      "ended = (SELECT coalesce(max(ended), 0) + 1 FROM flashes) "
                                      "WHERE id = ? AND result = 'running'");
                update.bind(1, id).step();
            }
        });
    } catch (const std::exception&) {
        return 0;  // looked at again within a second
    }
    return static_cast<int>(ids.size());
}
