#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct sqlite3;

// The lasting record of every flash, in an SQLite database (write-ahead
// log, so readers never wait for the writer and a killed server loses
// nothing it had written). A flash is written when it starts, as running,
// and completed when it ends; a flash still running when its server died
// is marked interrupted the next time a station opens the database.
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
    };

    // Opens (creating it and its folder when missing) the database at path;
    // throws std::runtime_error naming the file and the reason on failure.
    explicit HistoryStore(const std::string& path);
    ~HistoryStore();

    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    // Records the start of a flash; returns its id.
    int64_t begin(const std::string& serial, const std::string& model, const std::string& path,
                  const std::vector<Package>& packages);
    void finish(int64_t id, bool ok, const std::string& failure, int64_t durationMs);

    // The flashes, newest first; serialFilter (when not empty) keeps those
    // whose serial contains it.
    std::vector<Flash> list(const std::string& serialFilter, int limit = 1000) const;
    // The same as CSV (RFC 4180, a header line, every flash).
    std::string csv(const std::string& serialFilter) const;

    // How many flashes were found interrupted when the database was opened.
    int interruptedAtOpen() const { return mInterruptedAtOpen; }

private:
    void exec(const char* sql) const;
    void markInterrupted();

    sqlite3* mDb = nullptr;
    std::string mPath;
    mutable std::mutex mMutex;
    int mInterruptedAtOpen = 0;
};
