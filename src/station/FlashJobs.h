#pragma once
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class DeviceBoard;
class DeviceSource;
class HistoryStore;
class PackageShelf;

// Runs flashes: one thread per device, each with its own copy of the
// verified firmware set and its own engine, as the command line serves a
// bench of devices. A device is flashed by one job at a time. Every flash
// is written to the history when it starts and when it ends.
class FlashJobs {
public:
    FlashJobs(DeviceBoard& board, PackageShelf& shelf, HistoryStore& history, DeviceSource& source);
    ~FlashJobs();

    FlashJobs(const FlashJobs&) = delete;
    FlashJobs& operator=(const FlashJobs&) = delete;

    // Starts flashing the device at path; false with a reason when it
    // cannot start (no firmware set, no such device, already flashing).
    bool flash(const std::string& path, std::string& reason);
    // Starts every idle device; returns the paths started.
    std::vector<std::string> flashAllIdle(std::string& reason);
    // Waits for every flash started so far.
    void waitAll();

    // The failure line of a run: from its first failure report (or the
    // line before it that says why) to its end.
    static std::string failureLine(const std::vector<std::string>& lines);

private:
    struct Job {
        std::thread thread;
        std::atomic<bool> finished{false};
    };
    void reapFinished();

    DeviceBoard& mBoard;
    PackageShelf& mShelf;
    HistoryStore& mHistory;
    DeviceSource& mSource;
    std::mutex mMutex;
    std::list<std::unique_ptr<Job>> mJobs;
};
