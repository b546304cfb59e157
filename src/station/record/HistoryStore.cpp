/*
 * Keeps the station's flash history in SQLite and holds on to flash ends whose write fails. open()
 * sets private file modes, prepares the schema, takes a lease, replays the end journal and marks
 * flashes left running, then starts a one-off full metrics count and a retry thread that runs
 * every second. Writes go through mDb under mMutex, reads through mReadDb under mReadMutex, and
 * counts through mCountDb under mCountMutex, while mStateMutex guards cached starts, pending ends
 * and problem text. begin() inserts a running row, and finish() writes its end or keeps it pending
 * in memory and in the journal until retry() succeeds.
 */
#include "station/record/HistoryStore.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <set>
#include <sqlite3.h>
#include <stdexcept>

#include "base/Expected.h"
#include <sys/stat.h>
#include <unistd.h>

#include "station/record/FlashOutbox.h"
#include "station/record/FlashRows.h"
#include "station/record/FlashUid.h"
#include "station/record/JournalLease.h"
#include "station/record/LockHolder.h"
#include "station/record/PrivateFile.h"
#include "station/record/RecordCodec.h"
#include "station/record/RetryThread.h"
#include "station/record/SqliteStatement.h"
#include "station/record/UtcClock.h"

namespace tavi {

namespace {

using Statement = SqliteStatement;

// The number of rows read per CSV page by csvPageNow.
constexpr int CSV_PAGE = 500;

} // namespace

// An empty station name falls back to the host name; the end journal lives beside the database.
HistoryStore::HistoryStore(const std::string& path, const std::string& stationName)
    : mPath(path), mStation(stationName.empty() ? hostName() : stationName), mJournal(path + ".end-journal")
{
}

tavi::Expected<std::unique_ptr<HistoryStore>> HistoryStore::open(const std::string& path,
                                                                 std::chrono::milliseconds busyTimeout,
                                                                 const std::string& stationName)
{
    // Any exception thrown while opening becomes a single RecordUnusable failure, and the
    // half-made store is freed on return.
    std::unique_ptr<HistoryStore> store(new HistoryStore(path, stationName));
    // The files, SQLite and the lease say what went wrong by throwing,
    // inside this room only: here it becomes the store's one failure.
    try {
        store->openFiles(busyTimeout);
    } catch (const std::exception& e) {
        return tavi::fail(tavi::Cause::RecordUnusable, e.what());
    }
    return store;
}

// The steps run in this order: file modes, SQLite open, schema, lease, a probe write, journal
// replay, marking interrupted flashes, then the extra connections and threads. A failure after
// SQLite has opened closes every handle and drops the lease.
void HistoryStore::openFiles(std::chrono::milliseconds busyTimeout)
{
    const std::string& path = mPath;
    // The folder 0700 and the database with its WAL and SHM 0600 before
    // SQLite opens them (it gives the WAL and SHM the database's mode):
    // another user holding a lock on one would stop every record.
    std::string note;
    const std::string folder = std::filesystem::path(path).parent_path().string();
    const tavi::Status privateFolder = PrivateFile::folder(folder, note);
    if (!privateFolder)
        throw std::runtime_error("cannot use the folder " + folder + " for the history: " +
                                 privateFolder.error().detail());
    if (!note.empty()) mNotes.push_back(note);
    // The database file is created here with the private mode, then closed, so it already exists
    // when SQLite opens it.
    const tavi::Expected<int> fd = PrivateFile::open(path, O_RDONLY | O_CREAT, note);
    if (!fd) throw std::runtime_error("cannot open history database " + path + " : " + fd.error().detail());
    ::close(*fd);
    if (!note.empty()) mNotes.push_back(note);
    // Side files that already exist are brought to the same mode, and each step's note is kept in
    // mNotes.
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        const tavi::Status tightened = PrivateFile::tighten(path + suffix, note);
        if (!tightened)
            throw std::runtime_error("cannot use history database " + path + " : " + path + suffix + " : " +
                                     tightened.error().detail());
        if (!note.empty()) mNotes.push_back(note);
    }

    // NOFOLLOW refuses a path that is a symbolic link, and FULLMUTEX opens the connection in
    // serialized mode.
    if (sqlite3_open_v2(path.c_str(), &mDb,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
                        nullptr) != SQLITE_OK) {
        // A handle may exist even when opening failed, and it must still be closed; a null handle
        // means SQLite could not allocate one.
        std::string reason = mDb != nullptr ? sqlite3_errmsg(mDb) : "out of memory";
        sqlite3_close(mDb);
        mDb = nullptr;
        throw std::runtime_error("cannot open history database " + path + " : " + reason);
    }
    sqlite3_busy_timeout(mDb, static_cast<int>(busyTimeout.count()));
    try {
        // SQLite opens a file it may not write read-only without a word.
        if (sqlite3_db_readonly(mDb, "main") == 1) {
            // access() tells whether the file's mode denies writing; if it does not, SQLite chose
            // read-only on its own.
            const std::string why = ::access(path.c_str(), W_OK) != 0 ? std::strerror(errno) : "opened read-only";
            throw std::runtime_error("it can only be read (" + why + ")");
        }
        JournalSchema::prepare(mDb, mStation);
        // The lease is taken once the schema exists, and its number tags every start this store
        // writes.
        tavi::Expected<std::unique_ptr<JournalLease>> lease = JournalLease::take(leasePath());
        if (!lease) throw std::runtime_error(lease.error().detail());
        mLease = std::move(*lease);
        if (!mLease->note().empty()) mNotes.push_back(mLease->note());
        // The proof that records can be written: a real write.
        {
            // INSERT OR REPLACE keeps one stations row per lease number.
            Statement probe(mDb, "INSERT OR REPLACE INTO stations (lease, pid, opened) VALUES (?, ?, ?)");
            probe.bind(1, static_cast<int64_t>(mLease->number())).bind(2, static_cast<int64_t>(::getpid()));
            probe.bind(3, UtcClock::now()).step();
        }
        // Replay runs before markInterrupted, so a journaled end of a flash still marked running
        // is written as done or failed rather than turned into interrupted.
        replayJournal();
        markInterrupted();
        // begin, writeEnd and retry later compare against what is remembered here, through
        // mWatch.same().
        const tavi::Status remembered = mWatch.remember(path);
        if (!remembered) throw std::runtime_error(remembered.error().detail());
        // A separate read-only connection serves list, record, log, CSV and outbox reads, so these
        // wait on mReadMutex rather than behind writes on mMutex.
        if (sqlite3_open_v2(path.c_str(), &mReadDb, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
                            nullptr) != SQLITE_OK)
            throw std::runtime_error(mReadDb != nullptr ? sqlite3_errmsg(mReadDb) : "out of memory");
        sqlite3_busy_timeout(mReadDb, static_cast<int>(busyTimeout.count()));
        // A third read-only connection serves waiting() and tally() under mCountMutex.
        if (sqlite3_open_v2(path.c_str(), &mCountDb, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr) !=
            SQLITE_OK)
            throw std::runtime_error(mCountDb != nullptr ? sqlite3_errmsg(mCountDb) : "out of memory");
        sqlite3_busy_timeout(mCountDb, static_cast<int>(busyTimeout.count()));
    } catch (const std::exception& e) {
        // sqlite3_close on a null handle does nothing, so handles not opened yet are harmless
        // here.
        sqlite3_close(mCountDb);
        sqlite3_close(mReadDb);
        sqlite3_close(mDb);
        mDb = mReadDb = mCountDb = nullptr;
        mLease.reset();
        // heldBy adds who holds the files when the error speaks of a locked or busy database.
        throw std::runtime_error("cannot use history database " + path + " : " + e.what() + heldBy(e.what()));
    }
    // The one full count of the metrics, off the opening's path and on a
    // connection of its own: later scrapes count only the ends written
    // since (until it is made, a scrape shows no flashes).
    mTallyBounds = FlashTally::bounds();
    mCounting = std::thread([this] {
        sqlite3* db = nullptr;
        try {
            if (sqlite3_open_v2(mPath.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK)
                throw std::runtime_error("cannot open");
            sqlite3_busy_timeout(db, 5000);
            // Published so that the destructor can interrupt a long count.
            mCountingDb.store(db);
            int64_t after = 0;
            std::vector<Tally> counted = FlashTally::count(db, FlashTally::bounds(), after);
            std::lock_guard<std::mutex> lock(mCountMutex);
            // The full count is kept only if the bounds are still the defaults; otherwise tally()
            // has already reset its totals and counted from the start on its own.
            if (!mCounted && mTallyBounds == FlashTally::bounds()) {
                mTally = std::move(counted);
                mTallyAfter = after;
            }
        } catch (const std::exception&) {
            // counted in full at the first scrape
        }
        {
            std::lock_guard<std::mutex> lock(mCountMutex);
            // Cleared under the same lock the destructor takes, so sqlite3_interrupt is never
            // called on a handle that is about to be closed.
            mCountingDb.store(nullptr);
            // Set even after a failed count, so that tally() stops returning the unfinished totals
            // and counts on mCountDb itself.
            mCounted = true;
        }
        sqlite3_close(db);
    });
    // Every second the thread writes pending ends again and marks flashes left running by stations
    // that have ended.
    mRetry = std::make_unique<RetryThread>(std::chrono::seconds(1), [this] {
        retry();
        checkPeers();
    });
    // The destructor tears down only a store that opened fully.
    mOpened = true;
}

HistoryStore::~HistoryStore()
{
    if (!mOpened) return;  // openFiles closed what it had opened
    {
        // A full count still running is cut short.
        std::lock_guard<std::mutex> lock(mCountMutex);
        if (sqlite3* db = mCountingDb.load()) sqlite3_interrupt(db);
    }
    // The count thread is joined before any connection closes.
    if (mCounting.joinable()) mCounting.join();
    // The retry thread is stopped before the last retry() call, so the two never run at the same
    // time.
    mRetry.reset();
    retry();  // a last try: what still fails stays in the journal
    sqlite3_close(mCountDb);
    sqlite3_close(mReadDb);
    sqlite3_close(mDb);
}

int HistoryStore::lease() const { return mLease->number(); }

// A holder is looked for only after a lock or busy error; LockHolder is asked about the database,
// its WAL and its SHM.
std::string HistoryStore::heldBy(const std::string& error) const
{
    if (error.find("locked") == std::string::npos && error.find("busy") == std::string::npos) return "";
    const std::string holder = LockHolder::find({mPath, mPath + "-wal", mPath + "-shm"});
    return holder.empty() ? "" : "; held by " + holder;
}

void HistoryStore::replayJournal()
{
    // A journal that cannot be read stops the open instead of being passed over.
    const EndJournal::Reading reading = mJournal.read();
    if (!reading.problem.empty()) throw std::runtime_error("the journal " + mJournal.path() + " : " + reading.problem);
    struct stat info {};
    // When nothing was read, nothing was skipped and no file exists, there is no journal to replay
    // or remove.
    if (reading.ends.empty() && reading.skipped == 0 && ::lstat(mJournal.path().c_str(), &info) != 0) return;
    int skipped = reading.skipped;
    SqliteStatement::transaction(mDb, [&] {
        for (const Flash& f : reading.ends) {
            // Only the end of a flash this database started, named by all
            // it was started with; anything else is not taken on its word.
            const bool end = f.result == "done" || f.result == "failed";
            Statement find(mDb, "SELECT result FROM flashes WHERE id = ? AND started = ? AND serial = ? AND path = ? "
                                "AND (? = '' OR uid = ?)");
            // An empty uid in the journal line matches any stored uid, so lines written without
            // one are still accepted.
            find.bind(1, f.id).bind(2, f.started).bind(3, f.serial).bind(4, f.path).bind(5, f.uid).bind(6, f.uid);
            if (!end || !find.step()) {
                ++skipped;
                continue;
            }
            const std::string result = find.text(0);
            // An end already written is left as it is and not counted as skipped; an interrupted
            // row is overwritten with its real end.
            if (result != "running" && result != "interrupted") continue;  // written already
            // Each end takes the number after the highest so far, so 41 becomes 42; FlashTally
            // counts ends past a cursor by these numbers.
            Statement update(mDb, "UPDATE flashes SET result = ?, failure = ?, duration_ms = ?, bytes = ?, "
                                  "code = ?, detail = ?, answer = ?, "
                                  "ended = (SELECT coalesce(max(ended), 0) + 1 FROM flashes) WHERE id = ?");
            update.bind(1, f.result).bind(2, f.failure).bind(3, f.durationMs).bind(4, f.bytes);
            update.bind(5, f.code).bind(6, f.detail).bind(7, f.answer).bind(8, f.id).step();
            ++mJournalReplayed;
        }
    });
    mJournalSkipped = skipped;
    if (skipped != 0)
        mNotes.push_back(std::to_string(skipped) + (skipped == 1 ? " line" : " lines") + " of the journal " +
                         mJournal.path() + " skipped: not the end of a flash this history started");
    // A bounded reading means only the first EndJournal::MAX_BYTES of the journal were read.
    if (reading.bounded)
        mNotes.push_back("the journal " + mJournal.path() + " is longer than " +
                         std::to_string(EndJournal::MAX_BYTES / (1024 * 1024)) + " MiB: the rest is not read");
    // Another station still running may add to the journal: it is removed
    // only by a station alone on the database.
    if (mLease->alone()) mJournal.remove();
}

void HistoryStore::markInterrupted()
{
    // A flash left running under a lease no station holds was cut off by
    // its station's end; so was one under our own lease (its former
    // holder ended) or under none (written by an older station). One whose
    // end its station could keep nowhere (named lost in the lease file)
    // ended, and is shown not recorded.
    std::set<int64_t> leases;
    SqliteStatement::transaction(mDb, [&] {
        std::vector<std::pair<int64_t, bool>> ids;
        {
            Statement select(mDb, "SELECT id, lease FROM flashes WHERE result = 'running'");
            std::map<int64_t, std::vector<int64_t>> lost;
            while (select.step()) {
                const int64_t lease = select.integer(1);
                // The flash of a lease that another live station holds may still be running, so it
                // is left alone.
                if (mLease->heldByAnother(lease)) continue;
                // The lost list is fetched once for each lease and cached in lost.
                if (!lost.count(lease)) lost[lease] = mLease->lost(lease);
                const std::vector<int64_t>& named = lost[lease];
                const int64_t id = select.integer(0);
                // A flash is marked unrecorded when its id is in its lease's lost list, and
                // interrupted otherwise.
                ids.emplace_back(id, std::find(named.begin(), named.end(), id) != named.end());
                leases.insert(lease);
            }
        }
        for (const auto& [id, lostEnd] : ids) {
            Statement update(mDb, "UPDATE flashes SET result = ?, failure = ?, "
                                  "ended = (SELECT coalesce(max(ended), 0) + 1 FROM flashes) WHERE id = ?");
            update.bind(1, std::string(lostEnd ? "unrecorded" : "interrupted"));
            update.bind(2, std::string(lostEnd ? "not recorded: the flash ended, but its end could be kept neither in "
                                                 "the database nor in the end journal (a full disk?)"
                                               : "the station ended during the flash"));
            update.bind(3, id).step();
            if (lostEnd)
                ++mUnrecordedAtOpen;
            else
                ++mInterruptedAtOpen;
        }
    });
    // Our own lease is cleared even when it has no running flash, so lost ids left by a former
    // holder do not carry over to this store.
    leases.insert(mLease->number());
    // Lost lists are cleared only after the updates have committed; a failed transaction throws
    // before this line and leaves them in place.
    for (int64_t lease : leases) mLease->clearLost(lease);
}

void HistoryStore::setListener(std::function<void(int64_t)> onRecorded, std::function<void()> onProblem)
{
    // Holding mListenerMutex means a listener is not replaced while tellProblem or retry is
    // calling it.
    std::lock_guard<std::mutex> listening(mListenerMutex);
    std::lock_guard<std::mutex> lock(mStateMutex);
    mOnRecorded = std::move(onRecorded);
    mOnProblem = std::move(onProblem);
}

void HistoryStore::setProblem(const std::string& text)
{
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        // Only a change of text tells the listener, so retry's call every second with the same
        // text stays silent.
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

tavi::Expected<int64_t> HistoryStore::begin(const std::string& serial, const std::string& model,
                                            const std::string& path, const std::vector<Package>& packages,
                                            const FlashTrace& trace)
{
    // A failed watch check is recorded as the store's problem and returned without touching the
    // database.
    const tavi::Status same = mWatch.same();
    if (!same) {
        setProblem(same.error().detail());
        return same.error();
    }
    try {
        return writeStart(serial, model, path, packages, trace);
    } catch (const std::exception& e) {
        return tavi::fail(tavi::Cause::RecordUnusable, e.what());
    }
}

int64_t HistoryStore::writeStart(const std::string& serial, const std::string& model, const std::string& path,
                                 const std::vector<Package>& packages, const FlashTrace& trace)
{
    Flash f;
    f.started = UtcClock::now();
    f.serial = serial;
    f.model = model;
    f.path = path;
    f.packages = packages;
    f.result = "running";
    f.release = trace.release;
    f.workOrder = trace.workOrder;
    {
        // The insert and sqlite3_last_insert_rowid run under one hold of mMutex, so no other write
        // on mDb can come between them.
        std::lock_guard<std::mutex> lock(mMutex);
        Statement insert(mDb, "INSERT INTO flashes "
                              "(started, serial, model, path, packages, result, station_pid, lease, uid, station, release, "
                              "work_order) VALUES (?, ?, ?, ?, ?, 'running', ?, ?, ?, ?, ?, ?)");
        insert.bind(1, f.started).bind(2, serial).bind(3, model).bind(4, path).bind(5, RecordCodec::packagesText(packages));
        insert.bind(6, static_cast<int64_t>(::getpid())).bind(7, static_cast<int64_t>(mLease->number()));
        // A fresh uid is made for each start. make() throws when no random bytes can be had, and
        // begin() turns that into a failure.
        f.uid = FlashUid::make();
        f.station = mStation;
        insert.bind(8, f.uid).bind(9, f.station).bind(10, f.release).bind(11, f.workOrder);
        try {
            insert.step();
        } catch (const std::runtime_error& e) {
            // A lock or busy error gets the holder appended; any other error is rethrown
            // unchanged.
            const std::string holder = heldBy(e.what());
            if (holder.empty()) throw;
            throw std::runtime_error(e.what() + holder);
        }
        f.id = sqlite3_last_insert_rowid(mDb);
    }
    std::lock_guard<std::mutex> lock(mStateMutex);
    // The start is cached so that finish() can build the end without reading the row back.
    mStarted[f.id] = f;
    return f.id;
}

tavi::Status HistoryStore::writeEnd(const Flash& f)
{
    const tavi::Status same = mWatch.same();
    if (!same) {
        setProblem(same.error().detail());
        return same;
    }
    try {
        std::lock_guard<std::mutex> lock(mMutex);
        Statement update(mDb, "UPDATE flashes SET result = ?, failure = ?, duration_ms = ?, bytes = ?, "
                              "code = ?, detail = ?, answer = ?, "
                              "ended = (SELECT coalesce(max(ended), 0) + 1 FROM flashes) WHERE id = ?");
        update.bind(1, f.result).bind(2, f.failure).bind(3, f.durationMs).bind(4, f.bytes);
        update.bind(5, f.code).bind(6, f.detail).bind(7, f.answer).bind(8, f.id).step();
        // SQLite treats an UPDATE that matches no row as a success. Zero changes is turned into an
        // error here so that the end is kept pending.
        if (sqlite3_changes(mDb) == 0)
            throw std::runtime_error("no flash " + std::to_string(f.id) + " in the database");
        return {};
    } catch (const std::exception& e) {
        return tavi::fail(tavi::Cause::RecordUnusable, e.what());
    }
}

// Appends the end to the journal. When that also fails, the id is named lost in the lease and the
// failure is kept for problem().
void HistoryStore::journal(const Flash& f)
{
    const tavi::Status appended = mJournal.append(f);
    if (appended) return;
    const std::string& problem = appended.error().detail();
    // Named in the room the lease set aside: the next station says this
    // flash ended unrecorded rather than that it was cut off.
    mLease->markLost(f.id);
    std::lock_guard<std::mutex> lock(mStateMutex);
    // problem() shows this text until retry() has written every pending end.
    mJournalProblem = "the journal " + journalPath() + " cannot be written either (" + problem +
                      "): the end of flash " + std::to_string(f.id) + " is kept only in memory";
}

tavi::Expected<std::optional<HistoryStore::Flash>> HistoryStore::record(int64_t id) const
{
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        const auto pending = mPending.find(id);
        // A pending end held in memory is newer than the database row, so it is returned first.
        if (pending != mPending.end()) return std::optional<Flash>(pending->second.flash);
    }
    try {
        std::lock_guard<std::mutex> lock(mReadMutex);
        // Falls back to the write connection when no read connection is open.
        Statement select(mReadDb ? mReadDb : mDb, std::string(FlashRows::select()) + "WHERE id = ?");
        select.bind(1, id);
        if (!select.step()) return std::optional<Flash>();
        Flash flash = FlashRows::read(select);
        flash.id = id;
        return std::optional<Flash>(std::move(flash));
    } catch (const std::exception& e) {
        return tavi::fail(tavi::Cause::RecordUnusable, e.what());
    }
}

HistoryStore::Flash HistoryStore::flashById(int64_t id) const
{
    std::lock_guard<std::mutex> lock(mReadMutex);
    Statement select(mReadDb ? mReadDb : mDb, std::string(FlashRows::select()) + "WHERE id = ?");
    select.bind(1, id);
    Flash f;
    // A missing row gives an empty Flash that carries only its id, so finish() can still write and
    // journal an end for it.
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
    // An id that is still 0 means no start was cached, so the record is read back from the
    // database.
    if (f.id == 0) f = flashById(id);
    f.result = ok ? "done" : "failed";
    f.failure = ok ? std::string() : failure;
    // A failure reported with an ok error is recorded as Unexpected. A success keeps a default
    // Error, whose code, detail and answer fill the end.
    const tavi::Error cause = ok ? tavi::Error() : error.ok() ? tavi::Error(tavi::Cause::Unexpected) : error;
    f.code = cause.code();
    f.detail = cause.detail();
    f.answer = cause.answer();
    f.durationMs = durationMs;
    f.bytes = bytes;
    f.recorded = false;
    const tavi::Status written = writeEnd(f);
    // When the write fails, the end is kept pending with its reason, appended to the journal, and
    // the listener is told. The return of false tells the caller the end is not in the database
    // yet.
    if (written) return true;
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        mPending[id] = {f, written.error().detail()};
    }
    journal(f);
    tellProblem();
    return false;
}

void HistoryStore::retry()
{
    const tavi::Status same = mWatch.same();
    // Runs every second, so a failed watch check shows up, and clears, without waiting for the
    // next flash.
    setProblem(same ? "" : same.error().detail());
    std::map<int64_t, PendingEnd> pending;
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        // A copy is written from, so mStateMutex is not held across database writes.
        pending = mPending;
    }
    if (pending.empty()) return;
    std::vector<int64_t> written;
    for (auto& [id, end] : pending) {
        const tavi::Status endWritten = writeEnd(end.flash);
        if (endWritten) {
            written.push_back(id);
        } else {
            std::lock_guard<std::mutex> lock(mStateMutex);
            // Only an entry that is still pending gets its reason refreshed.
            if (mPending.count(id)) mPending[id].reason = endWritten.error().detail();
        }
    }
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        for (int64_t id : written) mPending.erase(id);
        // The journal's own problem is dropped once every end is in the database.
        if (mPending.empty()) mJournalProblem.clear();
    }
    if (written.empty()) return;
    {
        std::lock_guard<std::mutex> listening(mListenerMutex);
        // onRecorded is called for each written id, then the problem text, which has now changed,
        // is told.
        for (int64_t id : written)
            if (mOnRecorded) mOnRecorded(id);
    }
    tellProblem();
}

std::string HistoryStore::problem() const
{
    std::lock_guard<std::mutex> lock(mStateMutex);
    std::string text = mDatabaseProblem;
    // The text reads like "2 flash ends are not recorded yet (<reason>); kept in ...", using the
    // reason of the lowest pending id.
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

// Here, database exceptions reach the caller; the Filter overload turns them into a failure.
std::vector<HistoryStore::Flash> HistoryStore::list(const std::string& serialFilter, int limit) const
{
    Filter filter;
    filter.serial = serialFilter;
    filter.limit = limit;
    return listNow(filter);
}

tavi::Expected<std::vector<HistoryStore::Flash>> HistoryStore::list(const Filter& filter) const
{
    try {
        return listNow(filter);
    } catch (const std::exception& e) {
        return tavi::fail(tavi::Cause::RecordUnusable, e.what());
    }
}

std::vector<HistoryStore::Flash> HistoryStore::listNow(const Filter& filter) const
{
    std::vector<Flash> flashes;
    {
        std::lock_guard<std::mutex> lock(mReadMutex);
        // Rows come newest first. LIMIT takes ?7 because the filter already uses ?1 to ?6, ?9 and
        // ?10.
        Statement select(mReadDb, std::string(FlashRows::select()) + FlashRows::filterWhere(filter) + "ORDER BY id DESC LIMIT ?7");
        FlashRows::bindFilter(select, filter).bind(7, static_cast<int64_t>(filter.limit));
        while (select.step()) flashes.push_back(FlashRows::read(select));
    }
    std::lock_guard<std::mutex> lock(mStateMutex);
    // Rows whose end is still pending show that end's result, failure, code, detail, answer and
    // duration, with recorded set to false.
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
    // The header is built once, on first use.
    static const std::string HEADER = RecordCodec::header(false);
    return HEADER.c_str();
}

// below is a cursor: rows with an id below it are read, and it moves to the smallest id returned.
std::string HistoryStore::csvPage(const std::string& serialFilter, int64_t& below) const
{
    Filter filter;
    filter.serial = serialFilter;
    return csvPageNow(filter, below);
}

tavi::Expected<std::string> HistoryStore::csvPage(const Filter& filter, int64_t& below) const
{
    try {
        return csvPageNow(filter, below);
    } catch (const std::exception& e) {
        return tavi::fail(tavi::Cause::RecordUnusable, e.what());
    }
}

std::string HistoryStore::csvPageNow(const Filter& filter, int64_t& below) const
{
    std::vector<Flash> page;
    {
        std::lock_guard<std::mutex> lock(mReadMutex);
        Statement select(mReadDb,
                         std::string(FlashRows::select()) + FlashRows::filterWhere(filter) + "AND id < ?7 ORDER BY id DESC LIMIT ?8");
        // With ids 1 to 1200 and below at INT64_MAX, the first page holds ids 1200 down to 701 and
        // sets below to 701; the next page holds 700 down to 201.
        FlashRows::bindFilter(select, filter).bind(7, below).bind(8, static_cast<int64_t>(CSV_PAGE));
        while (select.step()) page.push_back(FlashRows::read(select));
    }
    std::string text;
    for (const Flash& f : page) text += RecordCodec::line(f, false);
    // An empty page leaves below unchanged and ends the paging loop in csv().
    if (!page.empty()) below = page.back().id;
    return text;
}

void HistoryStore::csv(const std::string& serialFilter, const std::function<bool(const std::string&)>& write) const
{
    // write returning false stops the export after any piece.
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
    // Each line is stored followed by a newline.
    for (const std::string& line : lines) text += line + "\n";
    std::lock_guard<std::mutex> lock(mMutex);
    try {
        // A second call for the same id replaces the log that was kept before.
        Statement insert(mDb, "INSERT OR REPLACE INTO flash_logs (id, lines) VALUES (?, ?)");
        insert.bind(1, id).bind(2, text).step();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

tavi::Expected<std::optional<std::string>> HistoryStore::log(int64_t id) const
{
    try {
        std::lock_guard<std::mutex> lock(mReadMutex);
        Statement select(mReadDb, "SELECT lines FROM flash_logs WHERE id = ?");
        select.bind(1, id);
        // An id with no log row gives an empty optional, not a failure.
        if (!select.step()) return std::optional<std::string>();
        return std::optional<std::string>(select.text(0));
    } catch (const std::exception& e) {
        return tavi::fail(tavi::Cause::RecordUnusable, e.what());
    }
}

tavi::Expected<int64_t> HistoryStore::idOfUid(const std::string& uid) const
{
    // 0 means no record, both for an empty uid and for a uid that no row has.
    if (uid.empty()) return int64_t{0};
    try {
        std::lock_guard<std::mutex> lock(mReadMutex);
        Statement select(mReadDb, "SELECT id FROM flashes WHERE uid = ?");
        select.bind(1, uid);
        return select.step() ? select.integer(0) : int64_t{0};
    } catch (const std::exception& e) {
        return tavi::fail(tavi::Cause::RecordUnusable, e.what());
    }
}

std::string HistoryStore::hostName()
{
    char name[256] = {};
    // The buffer's last byte stays zero, so the name is terminated even when it is cut short. A
    // failed or empty lookup gives "station".
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "station";
    return name;
}

tavi::Expected<std::vector<HistoryStore::Flash>> HistoryStore::unforwarded(int limit) const
{
    try {
        std::lock_guard<std::mutex> lock(mReadMutex);
        // The outbox is read on the read connection here, and markForwarded marks it on the write
        // connection.
        return FlashOutbox::unforwarded(mReadDb, limit);
    } catch (const std::exception& e) {
        return tavi::fail(tavi::Cause::RecordUnusable, e.what());
    }
}

tavi::Status HistoryStore::markForwarded(const std::vector<std::string>& uids)
{
    try {
        std::lock_guard<std::mutex> lock(mMutex);
        FlashOutbox::markForwarded(mDb, uids);
        return {};
    } catch (const std::exception& e) {
        return tavi::fail(tavi::Cause::RecordUnusable, e.what());
    }
}

tavi::Expected<size_t> HistoryStore::waiting() const
{
    // waiting() shares mCountDb and its mutex with tally().
    std::lock_guard<std::mutex> lock(mCountMutex);
    try {
        return FlashOutbox::waiting(mCountDb);
    } catch (const std::exception& e) {
        return tavi::fail(tavi::Cause::RecordUnusable, e.what());
    }
}

bool HistoryStore::countsReady() const
{
    std::lock_guard<std::mutex> lock(mCountMutex);
    return mCounted;
}

tavi::Expected<std::vector<HistoryStore::Tally>> HistoryStore::tally(const std::vector<double>& boundsSeconds) const
{
    std::lock_guard<std::mutex> lock(mCountMutex);
    // New bounds throw the totals away and count from end 0 on this call.
    if (boundsSeconds != mTallyBounds) {
        mTally.clear();
        mTallyBounds = boundsSeconds;
        mTallyAfter = 0;
    } else if (!mCounted) {
        return mTally;  // the full count is still being made
    }
    try {
        // Ends numbered after mTallyAfter are counted and merged, and mTallyAfter moves to the
        // last one, so each end is counted once.
        FlashTally::add(mTally, FlashTally::count(mCountDb, boundsSeconds, mTallyAfter));
    } catch (const std::exception& e) {
        return tavi::fail(tavi::Cause::RecordUnusable, e.what());
    }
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
                // Skips negative leases, our own lease (whose running flashes are live in this
                // store) and leases that another station holds.
                if (lease < 0 || lease == mLease->number() || mLease->heldByAnother(lease)) continue;
                ids.push_back(select.integer(0));
            }
        }
        if (ids.empty()) return 0;
        std::lock_guard<std::mutex> lock(mMutex);
        SqliteStatement::transaction(mDb, [&] {
            for (int64_t id : ids) {
                // result = 'running' is checked again, so a flash whose end was written after the
                // select is not overwritten.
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
    // The number returned is of flashes found, including any whose end arrived before its update
    // ran.
    return static_cast<int>(ids.size());
}

} // namespace tavi
