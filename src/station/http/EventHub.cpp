/*
 * Fans each published event out to per-subscriber queues under two levels of locking: the hub's
 * mutex guards the subscriber list and is taken before a subscriber's own mutex, in publish and
 * closeAll alike. The consumer of a subscriber pulls frames with next(), which waits on that
 * subscriber's condition variable, while publish pushes and notifies. A queue that would pass the
 * message or byte limit is emptied and closed rather than trimmed, so its reader sees the close
 * and can ask dropped(). After closeAll, each new subscriber starts out closed.
 */
#include "station/http/EventHub.h"

#include <algorithm>

namespace tavi {

bool EventHub::Subscriber::next(std::string& message, std::chrono::milliseconds wait)
{
    std::unique_lock<std::mutex> lock(mMutex);
    // Wakes early on a message or a close; a zero wait only polls.
    mReady.wait_for(lock, wait, [this] { return mClosed || !mMessages.empty(); });
    message.clear();
    if (!mMessages.empty()) {
        message = std::move(mMessages.front());
        mMessages.pop_front();
        mBytes -= message.size();
        return true;
    }
    // Queued messages drain before a close is reported, so true here means a timeout with message
    // left empty.
    return !mClosed;
}

bool EventHub::Subscriber::dropped()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mDropped;
}

bool EventHub::Subscriber::ready()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mClosed || !mMessages.empty();
}

std::string EventHub::frame(const std::string& event, const std::string& data)
{
    // data is one line of JSON: JSON text never holds a raw newline.
    return "event: " + event + "\ndata: " + data + "\n\n";
}

std::shared_ptr<EventHub::Subscriber> EventHub::subscribe()
{
    auto subscriber = std::make_shared<Subscriber>();
    std::lock_guard<std::mutex> lock(mMutex);
    if (mClosed) {
        subscriber->mClosed = true;
    } else {
        mSubscribers.push_back(subscriber);
    }
    return subscriber;
}

void EventHub::unsubscribe(const std::shared_ptr<Subscriber>& subscriber)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mSubscribers.erase(std::remove(mSubscribers.begin(), mSubscribers.end(), subscriber), mSubscribers.end());
}

void EventHub::publish(const std::string& event, const std::string& data)
{
    const std::string message = frame(event, data);
    std::lock_guard<std::mutex> lock(mMutex);
    for (const auto& subscriber : mSubscribers) {
        std::lock_guard<std::mutex> queue(subscriber->mMutex);
        if (subscriber->mClosed) continue;
        // E.g. 250 KiB already queued plus a 7 KiB frame passes the 256 KiB cap and drops the
        // page, though it holds far fewer than 20000 messages.
        if (subscriber->mMessages.size() >= MAX_QUEUED || subscriber->mBytes + message.size() > MAX_QUEUED_BYTES) {
            subscriber->mMessages.clear();
            subscriber->mBytes = 0;
            subscriber->mClosed = true;
            subscriber->mDropped = true;
        } else {
            subscriber->mMessages.push_back(message);
            subscriber->mBytes += message.size();
        }
        subscriber->mReady.notify_one();
    }
}

void EventHub::closeAll()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mClosed = true;
    for (const auto& subscriber : mSubscribers) {
        std::lock_guard<std::mutex> queue(subscriber->mMutex);
        subscriber->mClosed = true;
        subscriber->mReady.notify_one();
    }
    mSubscribers.clear();
}

} // namespace tavi
