/*
 * Serves one page's server-sent events as a libmicrohttpd callback response whose context is a
 * heap EventStream, kept in the loop's stream set until release() removes it, unsubscribes it and
 * frees it. read() first sends the pending bytes (at first the snapshot frame), then takes from
 * the subscriber without waiting; with nothing queued and no keep-alive due it suspends the
 * connection and marks itself suspended. The loop's tick, under the same stream lock, calls
 * cutIfDropped and due() to decide which parked streams to resume.
 */
#include "station/http/EventStream.h"

#include <algorithm>
#include <cstring>
#include <microhttpd.h>
#include <sys/socket.h>

#include "station/http/ResponseHeaders.h"
#include "station/http/ServerLoop.h"
#include "station/http/StationServer.h"

namespace tavi {

using Clock = std::chrono::steady_clock;

int EventStream::start(ServerLoop& loop, MHD_Connection* connection, std::string firstFrame,
                       std::shared_ptr<EventHub::Subscriber> subscriber)
{
    auto* stream = new EventStream;
    stream->mLoop = &loop;
    stream->mConnection = connection;
    // Subscribed before firstFrame was taken: every event after that
    // state comes next.
    stream->mSubscriber = subscriber ? std::move(subscriber) : loop.server.events().subscribe();
    stream->mPending = std::move(firstFrame);
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    // With -1 the stream is never cut by cutIfDropped.
    stream->mFd = info != nullptr ? info->connect_fd : -1;
    {
        std::lock_guard<std::mutex> lock(loop.streamMutex);
        loop.streams.insert(stream);
    }
    MHD_Response* response =
        MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, &EventStream::read, stream, &EventStream::release);
    if (response == nullptr) {
        // release() also takes the stream back out of the set above, so a failed response leaves
        // no stale pointer there.
        release(stream);
        return MHD_NO;
    }
    ResponseHeaders::streamed(response, "text/event-stream");
    MHD_add_response_header(response, "X-Accel-Buffering", "no");
    const MHD_Result queued = MHD_queue_response(connection, 200, response);
    // The queued response keeps its own reference, so dropping ours is safe to do here; release
    // runs once the connection is finished with it.
    MHD_destroy_response(response);
    return queued;
}

bool EventStream::cutIfDropped()
{
    // A parked stream is skipped, and mCut makes the cut happen only once.
    if (mCut || mSuspended || mFd < 0 || !mSubscriber->dropped()) return false;
    mCut = true;
    ::shutdown(mFd, SHUT_RDWR);
    return true;
}

bool EventStream::due(Clock::time_point now, bool pageHungUp)
{
    if (pageHungUp) mHungUp = true;
    // Resumed when the page hung up, a message or close is waiting, or KEEPALIVE has passed since
    // the last write; e.g. last written 14 s ago, it stays parked until the first tick after 15 s.
    if (!mHungUp && !mSubscriber->ready() && now - mLastWrite < KEEPALIVE) return false;
    // Cleared here, under the lock, so idle() and the next tick no longer count it as parked.
    mSuspended = false;
    return true;
}

ssize_t EventStream::read(void* cls, uint64_t, char* buffer, size_t max)
{
    auto* stream = static_cast<EventStream*>(cls);
    ServerLoop* loop = stream->mLoop;
    if (stream->mPending.empty()) {
        std::string message;
        // A closed subscription, dropped or ended by the hub, ends the response once its queue is
        // drained.
        if (!stream->mSubscriber->next(message, std::chrono::milliseconds(0))) return MHD_CONTENT_READER_END_OF_STREAM;
        if (message.empty()) {
            // Taken so this check is ordered against due(), which sets mHungUp and clears
            // mSuspended under the same lock.
            std::lock_guard<std::mutex> lock(loop->streamMutex);
            // A hung-up page ends the response with an error instead of another suspend.
            if (stream->mHungUp) return MHD_CONTENT_READER_END_WITH_ERROR;
            if (Clock::now() - stream->mLastWrite < KEEPALIVE) {
                // Nothing to send: parked until the ticker sees a message,
                // a closed stream or the time for a keep-alive.
                stream->mSuspended = true;
                MHD_suspend_connection(stream->mConnection);
                return 0;
            }
            // An SSE comment line: the browser ignores it, but the write keeps the connection from
            // sitting silent.
            message = ": keep-alive\n\n";
        }
        stream->mPending = std::move(message);
    }
    // Copies what fits in the library's buffer; the rest stays pending for the next call.
    const size_t n = std::min(max, stream->mPending.size());
    std::memcpy(buffer, stream->mPending.data(), n);
    stream->mPending.erase(0, n);
    // Any write, a frame or a keep-alive, restarts the keep-alive clock.
    stream->mLastWrite = Clock::now();
    return static_cast<ssize_t>(n);
}

void EventStream::release(void* cls)
{
    auto* stream = static_cast<EventStream*>(cls);
    {
        std::lock_guard<std::mutex> lock(stream->mLoop->streamMutex);
        stream->mLoop->streams.erase(stream);
    }
    stream->mLoop->server.events().unsubscribe(stream->mSubscriber);
    delete stream;
}

} // namespace tavi
