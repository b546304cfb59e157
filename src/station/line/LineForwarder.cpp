/*
 * Moves journal records to the line database on a thread of its own: each pass takes up to 200
 * unforwarded records, stores them, then marks them forwarded in the journal. An exception from a
 * pass marks the line away (stalled for LineDatabase::Stalled) and a clean pass clears that; these
 * changes and a changed waiting count fire onChange from that thread. The wake mutex guards the
 * stop and wake flags, the state mutex what other threads read.
 */
#include "station/line/LineForwarder.h"

#include <ctime>
#include <exception>
#include <vector>

#include "station/record/HistoryStore.h"
#include "station/line/LineDatabase.h"
#include "station/record/UtcClock.h"

namespace tavi {

namespace {

constexpr int BATCH = 200;
constexpr std::chrono::milliseconds FIRST_RETRY{250};
constexpr std::chrono::milliseconds LAST_RETRY{4000};
// With nothing to send, the database is asked this often whether it is
// there, so the page knows before a record waits.
constexpr std::chrono::seconds IDLE_CHECK{5};

} // namespace

LineForwarder::LineForwarder(HistoryStore& journal, LineDatabase& line, std::function<void(const LineForwarder&)> onChange,
                             std::chrono::milliseconds poll)
    : mJournal(journal), mLine(line), mOnChange(std::move(onChange)), mPoll(poll)
{
    mThread = std::thread([this] {
        std::chrono::milliseconds retry = FIRST_RETRY;
        // The wake mutex is released for the length of a pass, so wake() and the destructor never
        // wait on the database.
        std::unique_lock<std::mutex> lock(mWakeMutex);
        while (!mStopping) {
            lock.unlock();
            bool more = false;
            bool ok = true;
            try {
                more = pass();
            } catch (const LineDatabase::Stalled& e) {
                ok = false;
                setAway(e.what(), true);
            } catch (const std::exception& e) {
                ok = false;
                setAway(e.what(), false);
            }
            const size_t waiting = mJournal.waiting().valueOr(0);
            bool changed = false;
            {
                std::lock_guard<std::mutex> state(mStateMutex);
                if (ok && mAway) {
                    mAway = false;
                    mStalled = false;
                    mSince.clear();
                    mReason.clear();
                    changed = true;
                }
                // mLastWaiting starts at SIZE_MAX, so the first pass always counts as a change and
                // reports the count once.
                changed = changed || waiting != mLastWaiting;
                mLastWaiting = waiting;
            }
            if (changed && mOnChange) mOnChange(*this);
            lock.lock();
            if (mStopping) break;
            if (more) continue;  // a full batch went: the next one at once
            const auto pause = ok ? mPoll : retry;
            // The pause uses retry before it doubles: failures wait 250, 500, 1000, 2000, then
            // 4000 ms; one clean pass restores 250.
            retry = ok ? FIRST_RETRY : std::min(retry * 2, LAST_RETRY);
            // A wake() during a pass leaves mWoken set, so this wait returns at once instead of
            // losing it.
            mWakeUp.wait_for(lock, pause, [this] { return mStopping || mWoken; });
            mWoken = false;
        }
    });
}

LineForwarder::~LineForwarder()
{
    {
        // Setting mStopping under the wake mutex means the thread cannot miss it between its check
        // and its wait; the join waits out any pass in progress.
        std::lock_guard<std::mutex> lock(mWakeMutex);
        mStopping = true;
    }
    mWakeUp.notify_all();
    if (mThread.joinable()) mThread.join();
}

void LineForwarder::wake()
{
    {
        std::lock_guard<std::mutex> lock(mWakeMutex);
        mWoken = true;
    }
    mWakeUp.notify_all();
}

bool LineForwarder::pass()
{
    // The journal's own failure is said as the line's would be: the
    // records wait either way.
    const tavi::Expected<std::vector<HistoryStore::Flash>> waiting = mJournal.unforwarded(BATCH);
    if (!waiting) throw std::runtime_error(waiting.error().detail());
    const std::vector<HistoryStore::Flash>& batch = *waiting;
    const auto now = std::chrono::steady_clock::now();
    if (batch.empty()) {
        // Nothing to send: a cheap question now and then shows whether the
        // database is there (or came back) all the same.
        bool away = false;
        {
            std::lock_guard<std::mutex> state(mStateMutex);
            away = mAway;
        }
        // A zero time point means no answer yet; while away the database is asked on every retry,
        // so its return shows at once.
        if (away || mLastAnswer == std::chrono::steady_clock::time_point{} || now - mLastAnswer >= IDLE_CHECK) {
            mLine.schemaVersion();
            mLastAnswer = now;
        }
        return false;
    }
    mLine.store(batch);
    mLastAnswer = now;
    std::vector<std::string> uids;
    uids.reserve(batch.size());
    for (const HistoryStore::Flash& f : batch) uids.push_back(f.uid);
    // Marking only after the commit means a failure here leaves the batch to be stored again,
    // which the uid key keeps to one row.
    const tavi::Status marked = mJournal.markForwarded(uids);
    if (!marked) throw std::runtime_error(marked.error().detail());
    mForwarded += batch.size();
    // A full batch of 200 hints that more wait, so the loop goes again without pausing.
    return batch.size() == static_cast<size_t>(BATCH);
}

void LineForwarder::setAway(const std::string& reason, bool stalled)
{
    bool changed = false;
    {
        std::lock_guard<std::mutex> state(mStateMutex);
        if (!mAway) {
            mAway = true;
            // mSince changes only on going away, so it keeps the first failure's time while later
            // failures update stalled and reason.
            mSince = UtcClock::localHourMinute();
            changed = true;
        }
        changed = changed || stalled != mStalled;
        mStalled = stalled;
        changed = changed || reason != mReason;
        mReason = reason;
    }
    // onChange runs after the lock is released, so a callback may call state() or notice().
    if (changed && mOnChange) mOnChange(*this);
}

bool LineForwarder::away() const
{
    std::lock_guard<std::mutex> lock(mStateMutex);
    return mAway;
}

LineForwarder::State LineForwarder::state() const
{
    State state;
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        state.away = mAway;
        state.stalled = mStalled;
        state.since = mSince;
        state.reason = mReason;
    }
    if (tavi::Expected<size_t> waiting = mJournal.waiting()) {
        state.waiting = *waiting;
    } else {
        std::lock_guard<std::mutex> lock(mStateMutex);
        // When the journal cannot count, the thread's last count is used, or 0 before the first
        // pass.
        state.waiting = mLastWaiting == SIZE_MAX ? 0 : mLastWaiting;
    }
    return state;
}

std::string LineForwarder::notice() const
{
    const State s = state();
    if (!s.away) return "";
    if (s.stalled)
        return "line database stalled since " + s.since + " (it takes no commit within " +
               std::to_string(LineDatabase::LOCK_TIMEOUT_MS / 1000) + " s), " + std::to_string(s.waiting) +
               (s.waiting == 1 ? " record waiting" : " records waiting");
    return "line database away since " + s.since + ", " + std::to_string(s.waiting) +
           (s.waiting == 1 ? " record waiting" : " records waiting");
}

} // namespace tavi
