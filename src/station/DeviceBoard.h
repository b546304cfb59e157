#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "station/DeviceSource.h"

class EventHub;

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
        std::string state = "idle";  // idle, flashing, done, failed, unusable
        int progress = 0;
        std::string lastLine;
        std::string failure;
        bool present = true;
        int64_t historyId = 0;  // the history's id of the latest flash
        std::string record;     // "" when its record is written, else why not yet
    };

    static constexpr std::chrono::milliseconds POLL_INTERVAL{250};

    DeviceBoard(DeviceSource& source, EventHub& events);
    ~DeviceBoard();

    // The looking thread.
    void start();
    void stop();
    // One look (start() does this every POLL_INTERVAL).
    void poll();

    std::vector<Row> rows() const;

    // Marks the device at path as flashing and hands its row out; false
    // with a reason when it is not there, not usable or already flashing.
    bool beginFlash(const std::string& path, Row& row, std::string& reason);
    void progress(const std::string& path, int percent);
    void line(const std::string& path, const std::string& text);
    void endFlash(const std::string& path, bool ok, const std::string& failure);
    // The history's id of the device's flash and what is not recorded of it.
    void setRecord(const std::string& path, int64_t historyId, const std::string& record);
    // The end of history flash historyId is written now.
    void recorded(int64_t historyId);
    // Drops the rows of devices that left.
    void clearGone();

    static std::string toJson(const Row& row);

private:
    void publish(const Row& row);
    void publishRemoved(const std::string& path);

    DeviceSource& mSource;
    EventHub& mEvents;
    mutable std::mutex mMutex;
    std::map<std::string, Row> mRows;

    std::mutex mWakeMutex;
    std::condition_variable mWake;
    bool mStopping = false;
    std::thread mThread;
};
