#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tavi {

// Hands the station's events to every open page (server-sent events). Each
// page has its own queue; a page that falls far behind is dropped (its
// browser reconnects and starts again from a fresh snapshot).
class EventHub {
public:
    class Subscriber {
    public:
        // The next message (an SSE frame), waiting at most wait. False once
        // the subscriber was closed; true with an empty message on timeout.
        bool next(std::string& message, std::chrono::milliseconds wait);
        // True when next() would not wait: a message is queued or the
        // subscriber was closed.
        bool ready();
        // True once it was dropped for falling behind (its queue full).
        bool dropped();

    private:
        friend class EventHub;
        std::mutex mMutex;
        std::condition_variable mReady;
        std::deque<std::string> mMessages;
        size_t mBytes = 0;  // held in mMessages
        bool mClosed = false;
        bool mDropped = false;
    };

    static constexpr size_t MAX_QUEUED = 20000;
    // A page that does not read is dropped once this much waits for it.
    static constexpr size_t MAX_QUEUED_BYTES = 256 * 1024;

    std::shared_ptr<Subscriber> subscribe();
    void unsubscribe(const std::shared_ptr<Subscriber>& subscriber);
    // Sends event with its JSON data to every subscriber.
    void publish(const std::string& event, const std::string& data);
    // Ends every subscription (the server is stopping).
    void closeAll();

    // One SSE frame.
    static std::string frame(const std::string& event, const std::string& data);

private:
    std::mutex mMutex;
    std::vector<std::shared_ptr<Subscriber>> mSubscribers;
    bool mClosed = false;
};

} // namespace tavi
