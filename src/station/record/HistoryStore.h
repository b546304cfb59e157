#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/Error.h"
#include "base/Expected.h"
#include "station/record/DatabaseFileWatch.h"
#include "station/record/EndJournal.h"
#include "station/record/FlashTally.h"
#include "station/record/FlashTrace.h"
#include "station/record/JournalSchema.h"
#include "station/record/RecordStore.h"
struct sqlite3;

namespace tavi {

class JournalLease;
class RetryThread;

// The lasting record of every flash, in an SQLite database (write-ahead
// log, so readers never wait for the writer and a killed server loses
// nothing it had written).
//
// Record or refuse: the store proves the database writable when it opens
// (a real write), and a flash whose start cannot be written is refused by
// begin(). An end that cannot be written is kept: in memory, and in a
// journal beside the database (FILE.end-journal), and written again every
// second until it lands; a station that opens the database writes the
// ends a former station left in the journal before anything else.
//
// While a store is open it holds a lease: an fcntl lock on one byte of
// FILE.lease, whose number every flash it starts carries. A flash left
// running under a lease nobody holds any more was cut off when its station
// ended: it is marked interrupted when a store opens the database.
//
// The store checks every second that FILE is still the file it opened; a
// database deleted or replaced meanwhile is reported by problem() and
// refuses every later start.
//
// It is also the station's journal for the line: every record carries a
// unique id (uid) and the station's name, and a mark saying whether the
// line's shared database has it yet (unforwarded(), markForwarded()).
// The file carries its schema version and is migrated when opened.
class HistoryStore : public RecordStore {
public:
    // The schema this program writes (table schema_version).
    static constexpr int SCHEMA_VERSION = JournalSchema::VERSION;

    // Opens (creating it and its folder when missing) the database at path,
    // proves it writable and takes a lease; fails with record_unusable,
    // its detail naming the file and the reason. busyTimeout: how long a
    // write waits for another connection holding the database.
    // stationName is written into every record ("" : the host name).
    static tavi::Expected<std::unique_ptr<HistoryStore>> open(
        const std::string& path, std::chrono::milliseconds busyTimeout = std::chrono::milliseconds(5000),
        const std::string& stationName = "");
    ~HistoryStore();

    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    // Records the start of a flash; returns its id. Fails (record_unusable)
    // with the reason when the start is not written: the flash must not
    // start then. trace: the release and the work order
    // the flash is done under, kept with its record.
    tavi::Expected<int64_t> begin(const std::string& serial, const std::string& model, const std::string& path,
                  const std::vector<Package>& packages, const FlashTrace& trace = {});
    // Records the end of a flash. True when written; false when it is kept
    // (in memory and in the journal) to be written later: onRecorded is
    // called when it is. error: why it failed, as the run's result says
    // (its code, detail and the device's answer are kept; a failure
    // without a cause is kept as unexpected); a flash done keeps code ok.
    bool finish(int64_t id, bool ok, const std::string& failure, int64_t durationMs, int64_t bytes = 0,
                const tavi::Error& error = {});

    // Keeps the whole log of flash id (its lines, in order) beside its
    // record; false when it cannot be written (the flash's record stands
    // without it).
    bool keepLog(int64_t id, const std::vector<std::string>& lines);
    // The log kept of flash id, a line each; none when none is kept.
    tavi::Expected<std::optional<std::string>> log(int64_t id) const;
    // Flash id as kept now (an end not written yet as it will be); none
    // when there is no such flash.
    tavi::Expected<std::optional<Flash>> record(int64_t id) const;
    // The local id of the flash with this uid (a line record's own name
    // for it); 0 when this station did not flash it.
    tavi::Expected<int64_t> idOfUid(const std::string& uid) const;

    // Called (from the store's own thread) with the id of a flash whose end
    // was written late, and whenever problem() changes.
    void setListener(std::function<void(int64_t recordedId)> onRecorded, std::function<void()> onProblem);

    // Writes the ends still kept and checks the database file; the store's
    // thread does this every second.
    void retry();
    // Marks interrupted the flashes of peers sharing this journal whose
    // lease nobody holds any more (their station ended during the flash);
    // the store's thread does this every second. How many it marked.
    int checkPeers();
    // Why records are at risk now ("" when they are not): a database that
    // is gone, or ends not written yet and why.
    std::string problem() const;
    // How many ends are waiting to be written.
    size_t unrecorded() const;
    // Why the end of flash id is not written yet ("" when it is).
    std::string unrecordedReason(int64_t id) const;

    // The flashes, newest first; serialFilter (when not empty) keeps those
    // whose serial contains it.
    // (The overloads by serial alone, for tests and tools, throw
    // std::runtime_error with the reason.)
    std::vector<Flash> list(const std::string& serialFilter, int limit = 1000) const;
    tavi::Expected<std::vector<Flash>> list(const Filter& filter) const override;
    tavi::Expected<std::string> csvPage(const Filter& filter, int64_t& below) const override;
    // The same as CSV (RFC 4180, a header line, every flash), handed to
    // write a piece at a time, reading the database in pages so neither
    // the whole export nor a lock is held; write returns false to stop.
    void csv(const std::string& serialFilter, const std::function<bool(const std::string&)>& write) const;
    std::string csv(const std::string& serialFilter) const;
    // The same a page at a time: the CSV header line, then the lines of
    // the flashes older than below (start with INT64_MAX), below moved to
    // the last one; "" when there are no more.
    static const char* csvHeader();
    std::string csvPage(const std::string& serialFilter, int64_t& below) const;

    // The ended flashes the line's database does not have yet, in the
    // order their ends were written (at most limit).
    tavi::Expected<std::vector<Flash>> unforwarded(int limit) const;
    // Marks these records (by uid) as stored in the line's database.
    tavi::Status markForwarded(const std::vector<std::string>& uids);
    // How many ended flashes wait to be forwarded; fails (record_unusable)
    // when the journal cannot be read.
    tavi::Expected<size_t> waiting() const;
    // The ended flashes by station and result, for the metrics.
    using Tally = FlashTally::Row;
    tavi::Expected<std::vector<Tally>> tally(const std::vector<double>& boundsSeconds) const;
    // Whether the full count made at open is there (until then tally()
    // with FlashTally::bounds() gives none).
    bool countsReady() const;
    const std::string& stationName() const { return mStation; }
    // The host name, the default station name.
    static std::string hostName();

    // How many flashes were found interrupted when the database was opened.
    int interruptedAtOpen() const { return mInterruptedAtOpen; }
    // How many running flashes had ended with their end kept nowhere (shown
    // unrecorded), found when the database was opened.
    int unrecordedAtOpen() const { return mUnrecordedAtOpen; }
    // How many ends a former station had left in the journal, written when
    // the database was opened.
    int journalReplayedAtOpen() const { return mJournalReplayed; }
    // How many lines of the journal were no end of a flash this database
    // started (forged, foreign, or not a record at all): never written.
    int journalSkippedAtOpen() const { return mJournalSkipped; }
    // Lines to show about the opening: files or a folder made private,
    // journal lines skipped.
    const std::vector<std::string>& notes() const { return mNotes; }
    // The lease number this store holds.
    int lease() const;

    const std::string& path() const { return mPath; }
    std::string journalPath() const { return mPath + ".end-journal"; }
    std::string leasePath() const { return mPath + ".lease"; }

private:
    HistoryStore(const std::string& path, const std::string& stationName);
    // The opening itself; throws std::runtime_error naming the file and
    // the reason (caught by open()).
    void openFiles(std::chrono::milliseconds busyTimeout);

    struct PendingEnd {
        Flash flash;
        std::string reason;
    };
    void replayJournal();
    void markInterrupted();
    // The start written; throws std::runtime_error with the reason.
    int64_t writeStart(const std::string& serial, const std::string& model, const std::string& path,
                       const std::vector<Package>& packages, const FlashTrace& trace);
    tavi::Status writeEnd(const Flash& flash);
    // list() and csvPage(), throwing std::runtime_error with the reason.
    std::vector<Flash> listNow(const Filter& filter) const;
    std::string csvPageNow(const Filter& filter, int64_t& below) const;
    void journal(const Flash& flash);
    Flash flashById(int64_t id) const;
    void setProblem(const std::string& text);
    void tellProblem();
    // "; held by process N (NAME)" when error says the database is locked
    // and the holder can be told; "" otherwise.
    std::string heldBy(const std::string& error) const;

    sqlite3* mDb = nullptr;      // writes (under mMutex)
    sqlite3* mReadDb = nullptr;  // reads (under mReadMutex)
    std::string mPath;
    std::string mStation;
    EndJournal mJournal;
    DatabaseFileWatch mWatch;
    std::unique_ptr<JournalLease> mLease;
    mutable std::mutex mMutex;
    mutable std::mutex mReadMutex;
    int mInterruptedAtOpen = 0;
    int mUnrecordedAtOpen = 0;
    int mJournalReplayed = 0;
    int mJournalSkipped = 0;
    std::vector<std::string> mNotes;

    mutable std::mutex mStateMutex;  // below
    std::map<int64_t, PendingEnd> mPending;
    std::map<int64_t, Flash> mStarted;  // flashes begun and not yet ended
    std::string mDatabaseProblem;
    std::string mJournalProblem;
    std::mutex mListenerMutex;  // held while a listener runs
    std::function<void(int64_t)> mOnRecorded;
    std::function<void()> mOnProblem;

    // The counts of /metrics and of the records waiting for the line: a
    // connection of their own, never behind a history read.
    sqlite3* mCountDb = nullptr;
    mutable std::mutex mCountMutex;  // below
    mutable std::vector<Tally> mTally;
    mutable std::vector<double> mTallyBounds;
    mutable int64_t mTallyAfter = 0;
    bool mCounted = false;  // the full count is made
    std::thread mCounting;
    std::atomic<sqlite3*> mCountingDb{nullptr};

    std::unique_ptr<RetryThread> mRetry;
    bool mOpened = false;  // openFiles ended well
};

} // namespace tavi
