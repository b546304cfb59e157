#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tavi {

// A few threads taking jobs from a bounded queue.
class WorkerPool {
public:
    WorkerPool(unsigned workers, size_t queued) : mWorkers(workers), mQueued(queued) {}
    ~WorkerPool() { stop(); }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void start();
    // Queues a job; false when the queue is full or the pool stopping.
    // accepted (when given) runs before the job can start, under the
    // queue's lock.
    bool post(std::function<void()> job, const std::function<void()>& accepted = {});
    // Takes no more jobs, runs those queued and joins the threads.
    void stop();
    // Jobs posted and not yet finished.
    int busy() const { return mBusy.load(); }

private:
    unsigned mWorkers;
    size_t mQueued;
    std::mutex mMutex;
    std::condition_variable mReady;
    std::deque<std::function<void()>> mQueue;
    std::vector<std::thread> mThreads;
    bool mStopping = false;
    std::atomic<int> mBusy{0};
};

} // namespace tavi
