#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Expected.h"
#include "station/flash/DeviceSource.h"
#include "station/flash/PortBoard.h"
#include "station/flash/RowState.h"

namespace tavi {

// One row per attached device: what it is and how its flash goes. Looks
// for devices a few times a second, so a device plugged in or pulled out
// shows within a second. A device that leaves after its flash ended keeps
// its row (marked gone) until the page clears finished rows, so its result
// stays in sight; a device that leaves while idle loses its row at once.
class DeviceBoard {
public:
    struct Row {
        std::string path;
        std::string model;
        std::string serial;
        bool accessible = true;
        std::string note;
        RowState state = RowState::Idle;
        int progress = 0;
        std::string lastLine;
        std::string failure;
        std::string code;  // the failure's cause code, "" unless failed
        bool present = true;
        // The device left while its flash ran, or its flash failed because
        // it left (not: it left after a flash that ended).
        bool leftMidFlash = false;
        int64_t historyId = 0;  // the history's id of the latest flash
        std::string record;     // "" when its record is written, else why not yet
        std::string port;       // physical USB port, "" when unknown
        // What the row is known by across re-plugging: the serial when the
        // device told it, else its path.
        std::string key;
        // The latest flash: when it began and ended (ms since the epoch,
        // 0 for not yet), image bytes sent of the total, and once the rate
        // is steady its bytes per second and the seconds left (-1 before).
        int64_t startedMs = 0;
        int64_t endedMs = 0;
        int64_t bytesSent = 0;
        int64_t bytesTotal = 0;
        double rate = -1;
        double secondsLeft = -1;
        // Every line of the latest flash (not part of the row's JSON).
        std::vector<std::string> log;
    };

    // The devices flashed since the board started, by the end of each
    // one's latest flash (a device known by its key: one that failed and
    // was then flashed again successfully is done), and the flashes of a
    // device after its first (retries).
    struct Counts {
        int done = 0;
        int failed = 0;
        int retries = 0;
    };

    // Told of every change as it happens (with the board's lock held: a
    // listener only passes the news on).
    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void changed(const Row& row) = 0;
        virtual void removed(const std::string& path) = 0;
        virtual void counted(const Counts& counts) = 0;
        // A flash ended on a physical port: that port's counts since start.
        virtual void portCounted(const PortBoard::Port&) {}
    };

    static constexpr std::chrono::milliseconds POLL_INTERVAL{250};

    DeviceBoard(DeviceSource& source, Listener& listener);
    ~DeviceBoard();

    // The looking thread.
    void start();
    void stop();
    // One look (start() does this every POLL_INTERVAL).
    void poll();

    std::vector<Row> rows() const;
    // The model the device at path told ("" when there is no such row).
    std::string model(const std::string& path) const;

    // Marks the device at path as flashing and hands its row out; fails
    // (flash_refused) when it is not there, not usable or already flashing.
    tavi::Expected<Row> beginFlash(const std::string& path);
    void progress(const std::string& path, int percent);
    // stamp: when the line was heard, put before it in the row's log.
    void line(const std::string& path, const std::string& text, const std::string& stamp = "");
    // Image bytes sent so far of total: the row's rate and time left come
    // from these, once a few seconds of them agree.
    void sent(const std::string& path, int64_t bytes, int64_t total);
    // The lines of the device's latest flash; false when there is no row.
    bool log(const std::string& path, std::vector<std::string>& lines) const;
    Counts counts() const;
    // Every physical port a device has been seen in, with its counts.
    std::vector<PortBoard::Port> ports() const;
    // Called (from the looking thread, outside the board's lock) with each
    // device that newly appears and can be opened.
    void setOnArrival(std::function<void(const Row&)> onArrival);
    // code: the failure's cause code (kept on a failed row).
    void endFlash(const std::string& path, bool ok, const std::string& failure, const std::string& code = "");
    // The history's id of the device's flash and what is not recorded of it.
    void setRecord(const std::string& path, int64_t historyId, const std::string& record);
    // The end of history flash historyId is written now.
    void recorded(int64_t historyId);
    // Drops the rows of devices that left.
    void clearGone();

private:
    struct Sample {
        std::chrono::steady_clock::time_point at;
        int64_t bytes;
    };
    struct Pace {
        std::deque<Sample> samples;
        std::chrono::steady_clock::time_point firstAt;
        std::chrono::steady_clock::time_point publishedAt;
    };
    void look(const std::vector<DeviceSource::Device>& attached, std::vector<Row>& arrived);
    void publish(const Row& row);
    void publishRemoved(const std::string& path);

    DeviceSource& mSource;
    Listener& mListener;
    mutable std::mutex mMutex;
    std::map<std::string, Row> mRows;
    std::map<std::string, Pace> mPace;
    Counts mCounts;
    PortBoard mPorts;
    std::map<std::string, bool> mEnded;  // key -> its latest flash went well
    std::function<void(const Row&)> mOnArrival;

    std::mutex mWakeMutex;
    std::condition_variable mWake;
    bool mStopping = false;
    std::thread mThread;
};

} // namespace tavi
