#pragma once
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace tavi {

// Runs one job at a time on a thread of its own while the caller does
// something else: the upload reads the next data packet while the current
// one is on the wire. The thread starts with the first job and lives as
// long as the object; when it cannot be started, jobs run on the caller's
// thread when taken.
class ReadAhead {
public:
    using Job = std::function<char*()>;

    ReadAhead();
    // Waits for the job in progress and ends the thread.
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Hands over the next job; the one before it must have been taken.
    void start(Job job);
    // Waits for the job and returns its result, or throws what it threw.
    char* take();
    // Waits for a job handed over and not taken, and drops what it gave.
    void settle() noexcept;

private:
    void work();

    std::mutex mMutex;
    std::condition_variable mChanged;
    Job mJob;
    bool mPending = false; // a job waits for the thread or runs
    bool mStopping = false;
    char* mResult = nullptr;
    std::exception_ptr mError;
    bool mTriedThread = false;
    std::thread mThread;
};

} // namespace tavi
