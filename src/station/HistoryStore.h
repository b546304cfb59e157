#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct sqlite3;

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
class HistoryStore {
public:
    struct Package {
        std::string slot;    // BL, AP, CP, CSC, UMS
        std::string name;    // file name in the firmware directory
        std::string sha256;  // digest of the file as verified
    };

    struct Flash {
        int64_t id = 0;
        std::string started;  // UTC, ISO 8601
        std::string serial;
        std::string model;
        std::string path;
        std::vector<Package> packages;
        std::string result;   // running, done, failed, interrupted
        std::string failure;  // the failure line, empty when done
        int64_t durationMs = 0;
        // False while the end of this flash (result, failure, duration as
        // shown) is known but not yet written to the database.
        bool recorded = true;
    };

    // Opens (creating it and its folder when missing) the database at path,
    // proves it writable and takes a lease; throws std::runtime_error
    // naming the file and the reason on failure. busyTimeout: how long a
    // write waits for another connection holding the database.
    explicit HistoryStore(const std::string& path,
                          std::chrono::milliseconds busyTimeout = std::chrono::milliseconds(5000));
    ~HistoryStore();

    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    // Records the start of a flash; returns its id. Throws
    // std::runtime_error with the reason when the start is not written:
    // the flash must not start then.
    int64_t begin(const std::string& serial, const std::string& model, const std::string& path,
                  const std::vector<Package>& packages);
    // Records the end of a flash. True when written; false when it is kept
    // (in memory and in the journal) to be written later: onRecorded is
    // called when it is.
    bool finish(int64_t id, bool ok, const std::string& failure, int64_t durationMs);

    // Keeps the whole log of flash id (its lines, in order) beside its
    // record; false when it cannot be written (the flash's record stands
    // without it).
    bool keepLog(int64_t id, const std::vector<std::string>& lines);
    // The log kept of flash id, a line each; false when none is kept.
    bool log(int64_t id, std::string& text) const;

    // Called (from the store's own thread) with the id of a flash whose end
    // was written late, and whenever problem() changes.
    void setListener(std::function<void(int64_t recordedId)> onRecorded, std::function<void()> onProblem);

    // Writes the ends still kept and checks the database file; the store's
    // thread does this every second.
    void retry();
    // Why records are at risk now ("" when they are not): a database that
    // is gone, or ends not written yet and why.
    std::string problem() const;
    // How many ends are waiting to be written.
    size_t unrecorded() const;
    // Why the end of flash id is not written yet ("" when it is).
    std::string unrecordedReason(int64_t id) const;

    // The flashes, newest first; serialFilter (when not empty) keeps those
    // whose serial contains it.
    std::vector<Flash> list(const std::string& serialFilter, int limit = 1000) const;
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

    // How many flashes were found interrupted when the database was opened.
    int interruptedAtOpen() const { return mInterruptedAtOpen; }
    // How many ends a former station had left in the journal, written when
    // the database was opened.
    int journalReplayedAtOpen() const { return mJournalReplayed; }
    // The lease number this store holds.
    int lease() const { return mLease; }

    const std::string& path() const { return mPath; }
    std::string journalPath() const { return mPath + ".end-journal"; }
    std::string leasePath() const { return mPath + ".lease"; }

private:
    struct PendingEnd {
        Flash flash;
        std::string reason;
    };
    void exec(const char* sql) const;
    void takeLease();
    void replayJournal();
    void markInterrupted();
    bool databaseIsOurs(std::string& why) const;
    bool writeEnd(const Flash& flash, std::string& why);
    void journal(const Flash& flash);
    Flash flashById(int64_t id) const;
    void setProblem(const std::string& text);
    void tellProblem();

    sqlite3* mDb = nullptr;      // writes (under mMutex)
    sqlite3* mReadDb = nullptr;  // reads (under mReadMutex)
    std::string mPath;
    mutable std::mutex mMutex;
    mutable std::mutex mReadMutex;
    int mInterruptedAtOpen = 0;
    int mJournalReplayed = 0;
    int mLeaseFd = -1;
    int mLease = -1;
    uint64_t mDevice = 0;
    uint64_t mInode = 0;

    mutable std::mutex mStateMutex;  // below
    std::map<int64_t, PendingEnd> mPending;
    std::map<int64_t, Flash> mStarted;  // flashes begun and not yet ended
    std::string mDatabaseProblem;
    std::string mJournalProblem;
    std::mutex mListenerMutex;  // held while a listener runs
    std::function<void(int64_t)> mOnRecorded;
    std::function<void()> mOnProblem;

    std::mutex mWakeMutex;
    std::condition_variable mWake;
    bool mStopping = false;
    std::thread mThread;
};
