#pragma once
#include <atomic>
#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Expected.h"

namespace tavi {

class DeviceBoard;
class DeviceSource;
class HistoryStore;
class PackageShelf;
class ReleaseLock;

// Runs flashes: one thread per device, each with its own copy of the
// verified firmware set and its own engine, as the command line serves a
// bench of devices. A device is flashed by one job at a time. Every flash
// is written to the history when it starts and when it ends, with the
// failed step and reason of the run's result and the run's whole log.
//
// With auto-flash on, a device that appears is flashed at once, unless a
// flash of the same device (by serial, else path) ended within the last
// REFLASH_PAUSE: that one waits for an operator's click.
class FlashJobs {
public:
    // lock: the release the station is locked to (none: the operator's
    // choice of packages is flashed).
    FlashJobs(DeviceBoard& board, PackageShelf& shelf, HistoryStore& history, DeviceSource& source,
              const ReleaseLock* lock = nullptr);
    ~FlashJobs();

    FlashJobs(const FlashJobs&) = delete;
    FlashJobs& operator=(const FlashJobs&) = delete;

    // Starts flashing the device at path; fails with the reason when it
    // cannot start (no firmware set, no such device, already flashing):
    // flash_refused, or record_unusable when the history cannot record it.
    tavi::Status flash(const std::string& path);
    // Starts every idle device; the paths started, or (none started) why
    // not ("no idle device" when there was none).
    tavi::Expected<std::vector<std::string>> flashAllIdle();
    // Waits for every flash started so far.
    void waitAll();
    // From now on no flash starts (the station is stopping): flash() says so.
    void stopTaking();
    bool stopping() const { return mStopping.load(); }
    // Flashes running now.
    int running();

    static constexpr std::chrono::seconds REFLASH_PAUSE{60};
    void setAutoFlash(bool on);
    bool autoFlash() const;
    // A device appeared on the board: flashed when auto-flash is on and it
    // was not flashed within REFLASH_PAUSE; true when a flash started.
    bool arrived(const std::string& path, const std::string& key);

    // The work order the flashes that start from now on are done under
    // (recorded with each); "" for none. Leading and trailing blanks are
    // dropped; fails (flash_refused) with the reason for text that is no
    // work order (a control character, longer than MAX_WORK_ORDER).
    static constexpr size_t MAX_WORK_ORDER = 128;
    tavi::Status setWorkOrder(const std::string& workOrder);
    std::string workOrder() const;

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
    const ReleaseLock* mLock;
    mutable std::mutex mWorkOrderMutex;
    std::string mWorkOrder;
    std::mutex mMutex;
    std::list<std::unique_ptr<Job>> mJobs;
    std::atomic<bool> mAutoFlash{false};
    std::atomic<bool> mStopping{false};
    std::mutex mEndedMutex;
    std::map<std::string, std::chrono::steady_clock::time_point> mEnded;  // by row key
    std::map<std::string, int> mFlashing;  // flashes running, by row key
};

} // namespace tavi
