#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>

#include "station/http/EventHub.h"
struct MHD_Connection;

namespace tavi {

class ServerLoop;

// One open event stream: the page's subscription to the hub, written as the
// connection takes it. A stream with nothing to send is parked (its
// connection suspended) until the loop's tick sees a message, a page that
// went away, or the time for a keep-alive.
class EventStream {
public:
    static constexpr std::chrono::seconds KEEPALIVE{15};

    // The stream's answer, queued on connection with its first frame.
    static int start(ServerLoop& loop, MHD_Connection* connection, std::string firstFrame,
                     std::shared_ptr<EventHub::Subscriber> subscriber);

    // Whether the loop should resume it now (called with the loop's stream
    // lock held, with whether its page hung up).
    bool due(std::chrono::steady_clock::time_point now, bool pageHungUp);
    bool suspended() const { return mSuspended; }
    // A stream whose page stopped reading (its queue overflowed): its
    // connection is cut once, rather than left to fill its socket until the
    // connection's timeout (under the loop's stream lock).
    bool cutIfDropped();
    int fd() const { return mFd; }
    MHD_Connection* connection() const { return mConnection; }

private:
    static ssize_t read(void* cls, uint64_t, char* buffer, size_t max);
    static void release(void* cls);

    ServerLoop* mLoop = nullptr;
    MHD_Connection* mConnection = nullptr;
    std::shared_ptr<EventHub::Subscriber> mSubscriber;
    std::string mPending;
    std::chrono::steady_clock::time_point mLastWrite = std::chrono::steady_clock::now();
    bool mSuspended = false;  // under the loop's stream lock
    bool mHungUp = false;     // under the loop's stream lock
    bool mCut = false;        // under the loop's stream lock
    int mFd = -1;
};

} // namespace tavi
