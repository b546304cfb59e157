#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tavi {

class HistoryStore;
class LineDatabase;

// Sends the journal's ended records on to the line's database, in the
// order their ends were written, on a thread of its own: a flash never waits for it. A record is
// marked forwarded in the journal only after the database committed it;
// a record sent again (the station ended between the two) is one row
// there all the same. While the database is away it tries again, waiting
// longer each time (up to a few seconds).
class LineForwarder {
public:
    struct State {
        bool away = false;
        bool stalled = false;  // away because it takes no commit (a lock, a timeout)
        std::string since;   // local time the database went away, HH:MM
        std::string reason;  // why, as libpq said it
        size_t waiting = 0;  // ended records not in the line's database yet
    };

    // onChange (from the forwarder's thread) when the state changes.
    LineForwarder(HistoryStore& journal, LineDatabase& line, std::function<void(const LineForwarder&)> onChange = nullptr,
                  std::chrono::milliseconds poll = std::chrono::milliseconds(250));
    ~LineForwarder();
    LineForwarder(const LineForwarder&) = delete;
    LineForwarder& operator=(const LineForwarder&) = delete;

    State state() const;
    // True while the database is away (cheaper than state()).
    bool away() const;
    // What the page says while the database is away ("" when it is not).
    std::string notice() const;
    // Records forwarded since this forwarder started.
    uint64_t forwarded() const { return mForwarded.load(); }
    // Look at the journal now rather than at the next poll.
    void wake();

private:
    bool pass();  // one batch; false when the database refused
    void setAway(const std::string& reason, bool stalled);

    HistoryStore& mJournal;
    LineDatabase& mLine;
    std::function<void(const LineForwarder&)> mOnChange;
    std::chrono::milliseconds mPoll;
    std::atomic<uint64_t> mForwarded{0};
    std::chrono::steady_clock::time_point mLastAnswer{};  // the forwarder's thread only

    mutable std::mutex mStateMutex;
    bool mAway = false;
    bool mStalled = false;
    std::string mSince;
    std::string mReason;
    size_t mLastWaiting = SIZE_MAX;

    std::mutex mWakeMutex;
    std::condition_variable mWakeUp;
    bool mWoken = false;
    bool mStopping = false;
    std::thread mThread;
};

} // namespace tavi
