/*
 * Runs posted jobs on mWorkers threads from a queue capped at mQueued. start() launches the
 * threads, and stop() lets them drain the queue before joining them.
 */
#include "station/http/WorkerPool.h"

namespace tavi {

void WorkerPool::start()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStopping = false;
    }
    for (unsigned i = 0; i < mWorkers; ++i) {
        mThreads.emplace_back([this] {
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock<std::mutex> lock(mMutex);
                    mReady.wait(lock, [this] { return mStopping || !mQueue.empty(); });
                    // A thread returns only once stopping is set and the queue is empty, so jobs
                    // queued before stop() still run.
                    if (mQueue.empty()) return;
                    job = std::move(mQueue.front());
                    mQueue.pop_front();
                }
                job();
                --mBusy;
            }
        });
    }
}

bool WorkerPool::post(std::function<void()> job, const std::function<void()>& accepted)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mQueue.size() >= mQueued || mStopping) return false;
        ++mBusy;
        // accepted runs under the lock and before the push, so it has finished before any worker
        // can take the job.
        if (accepted) accepted();
        mQueue.push_back(std::move(job));
    }
    mReady.notify_one();
    return true;
}

void WorkerPool::stop()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStopping = true;
    }
    mReady.notify_all();
    for (std::thread& thread : mThreads) thread.join();
    mThreads.clear();
}

} // namespace tavi
