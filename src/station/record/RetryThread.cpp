/*
 * Runs the work on its own thread, first after one interval and then once per interval, until stop
 * sets the flag and wakes the wait.
 */
#include "station/record/RetryThread.h"

namespace tavi {

RetryThread::RetryThread(std::chrono::milliseconds interval, std::function<void()> work)
    : mInterval(interval), mWork(std::move(work))
{
    mThread = std::thread([this] {
        std::unique_lock<std::mutex> lock(mMutex);
        // wait_for returns true only once stopping. Otherwise the work runs with the mutex
        // released, so stop never waits on the lock.
        while (!mWake.wait_for(lock, mInterval, [this] { return mStopping; })) {
            lock.unlock();
            mWork();
            lock.lock();
        }
    });
}

RetryThread::~RetryThread() { stop(); }

void RetryThread::stop()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStopping = true;
    }
    mWake.notify_all();
    // joinable makes a second stop, such as the destructor's after an explicit one, a no-op.
    if (mThread.joinable()) mThread.join();
}

} // namespace tavi
