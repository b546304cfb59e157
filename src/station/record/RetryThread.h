#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace tavi {

// A thread that runs one piece of work at an interval until it is stopped
// (or destroyed).
class RetryThread {
public:
    RetryThread(std::chrono::milliseconds interval, std::function<void()> work);
    ~RetryThread();
    RetryThread(const RetryThread&) = delete;
    RetryThread& operator=(const RetryThread&) = delete;

    // Waits for a run in progress; the work does not run again.
    void stop();

private:
    std::chrono::milliseconds mInterval;
    std::function<void()> mWork;
    std::mutex mMutex;
    std::condition_variable mWake;
    bool mStopping = false;
    std::thread mThread;
};

} // namespace tavi
