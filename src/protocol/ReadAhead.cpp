/*
 * Runs each job it is handed on a worker thread that the first start() launches. mMutex guards
 * mJob, mPending, mResult and mError, and mChanged wakes both sides. start() posts a job and sets
 * mPending; work() runs it and clears mPending; take() waits for that, then returns the result or
 * rethrows. Without a thread, take() and settle() run or drop the job on the caller's thread.
 */
#include "protocol/ReadAhead.h"

#include <system_error>
#include <utility>

namespace tavi {

ReadAhead::ReadAhead() = default;

ReadAhead::~ReadAhead()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // The worker checks mStopping only between jobs, so a job that is already running finishes
        // before join returns.
        mStopping = true;
    }
    mChanged.notify_all();
    if (mThread.joinable()) mThread.join();
}

void ReadAhead::start(Job job)
{
    if (!mTriedThread) {
        // Started with the first job: an image of one packet needs none.
        mTriedThread = true;
        try {
            mThread = std::thread([this] { work(); });
        } catch (const std::system_error&) {
            // No thread to spare: take() runs each job itself.
        }
    }
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mJob = std::move(job);
        mPending = true;
        mResult = nullptr;
        mError = nullptr;
    }
    mChanged.notify_all();
}

char* ReadAhead::take()
{
    if (!mThread.joinable()) {
        mPending = false;
        // The job runs here, and anything it throws reaches the caller directly.
        return std::exchange(mJob, nullptr)();
    }
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait(lock, [this] { return !mPending; });
    if (mError) std::rethrow_exception(std::exchange(mError, nullptr));
    return mResult;
}

void ReadAhead::settle() noexcept
{
    if (!mThread.joinable()) {
        mPending = false;
        mJob = nullptr;
        return;
    }
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait(lock, [this] { return !mPending; });
    mError = nullptr;
}

void ReadAhead::work()
{
    std::unique_lock<std::mutex> lock(mMutex);
    for (;;) {
        mChanged.wait(lock, [this] { return mStopping || (mPending && mJob); });
        if (mStopping) return; // a job not begun is dropped
        Job job = std::exchange(mJob, nullptr);
        // The lock is released while the job runs, so take() and settle() can get it and wait on
        // mChanged.
        lock.unlock();
        char* result = nullptr;
        std::exception_ptr error;
        try {
            result = job();
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        mResult = result;
        mError = error;
        mPending = false;
        mChanged.notify_all();
    }
}

} // namespace tavi
