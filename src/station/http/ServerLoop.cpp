/*
 * Runs the HTTP server on libmicrohttpd's own polling thread while the calling thread ticks every
 * 100 ms until stop(). On its first callback a request is counted and checked by the guard, its
 * body is gathered on later calls, then it is dispatched: CSV exports and loop-lane routes are
 * answered at once, everything else is posted to the fast or slow worker pool while the connection
 * is suspended, then resumed to send what the Call holds. A per-connection table, filled by
 * onConnection and reset by onCompleted, lets tick shut connections slow to send a request; tick
 * also resumes parked event streams.
 */
#include "station/http/ServerLoop.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <vector>

#include "station/http/CsvExport.h"
#include "station/http/EventHub.h"
#include "station/http/EventStream.h"
#include "station/http/ResponseHeaders.h"
#include "station/http/StationApi.h"
#include "station/http/StationServer.h"
#include "station/http/Wire.h"

namespace tavi {

using Clock = std::chrono::steady_clock;

namespace {

// Request deadlines and parked streams are checked at this step, so either can act up to 100 ms
// late.
constexpr auto TICK = std::chrono::milliseconds(100);
// What one connection may hold while it reads a request: the request line
// and headers are refused well before this (and MHD answers 431 itself
// when they would not fit).
constexpr size_t CONNECTION_MEMORY = 32 * 1024;

// The remote port of fd, or 0 when it cannot be read or the family is neither IPv4 nor IPv6; tick
// compares it with the port saved at connect time to tell whether fd still belongs to the same
// connection.
uint16_t peerPort(int fd)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return 0;
}

} // namespace

ServerLoop::ServerLoop(StationServer& server)
    : server(server), mWorkers(server.mLimits.workers, server.mLimits.queuedCalls),
      mFastWorkers(server.mLimits.fastWorkers, server.mLimits.queuedCalls)
{
}

void ServerLoop::run()
{
    {
        std::lock_guard<std::mutex> lock(mStopMutex);
        // A stop requested before run() starts nothing.
        if (mStopRequested) return;
    }
    mWorkers.start();
    mFastWorkers.start();
    // Suspend and resume are enabled for parked workers and streams; the listening socket comes
    // from the server, and the library's 60 s idle timeout applies beside the loop's
    // requestDeadline.
    mDaemon = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr,
        &ServerLoop::onRequest, this, MHD_OPTION_LISTEN_SOCKET, server.mListenFd, MHD_OPTION_CONNECTION_LIMIT,
        server.mLimits.connections, MHD_OPTION_CONNECTION_MEMORY_LIMIT, CONNECTION_MEMORY, MHD_OPTION_CONNECTION_TIMEOUT,
        static_cast<unsigned>(60), MHD_OPTION_NOTIFY_COMPLETED, &ServerLoop::onCompleted, this,
        MHD_OPTION_NOTIFY_CONNECTION, &ServerLoop::onConnection, this, MHD_OPTION_END);
    if (mDaemon == nullptr) {
        std::fprintf(stderr, "tavi4-station: cannot start serving: %s\n", std::strerror(errno));
    } else {
        std::unique_lock<std::mutex> lock(mStopMutex);
        while (!mStopRequested) {
            lock.unlock();
            tick();
            lock.lock();
            // Sleeps up to one TICK, woken at once by stop().
            mStopWake.wait_for(lock, TICK, [this] { return mStopRequested; });
        }
    }

    // Stopping: no new connection; calls in progress are answered and
    // streams (their hub is closed) end, then the loop stops.
    if (mDaemon != nullptr) MHD_quiesce_daemon(mDaemon);
    mWorkers.stop();
    mFastWorkers.stop();
    // Draining is capped at 5 s; whatever is still busy then is ended by MHD_stop_daemon.
    const auto giveUp = Clock::now() + std::chrono::seconds(5);
    // tick keeps resuming parked streams so they can reach their end.
    while (mDaemon != nullptr && !idle() && Clock::now() < giveUp) {
        tick();
        std::this_thread::sleep_for(TICK);
    }
    if (mDaemon != nullptr) MHD_stop_daemon(mDaemon);
    mDaemon = nullptr;
}

void ServerLoop::stop()
{
    {
        std::lock_guard<std::mutex> lock(mStopMutex);
        mStopRequested = true;
    }
    mStopWake.notify_all();
}

// The library copies the body (MUST_COPY), so res may go away right after; res's own headers are
// added after the shared ones.
MHD_Result ServerLoop::answer(MHD_Connection* connection, const HttpResponse& res)
{
    MHD_Response* response =
        MHD_create_response_from_buffer(res.body.size(), const_cast<char*>(res.body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    ResponseHeaders::whole(response);
    if (!res.contentType.empty()) MHD_add_response_header(response, "Content-Type", res.contentType.c_str());
    for (const auto& [name, value] : res.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
    const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(res.status), response);
    MHD_destroy_response(response);
    return queued;
}

// libmicrohttpd calls this several times per request: once with headers only (*context still
// null), once per body chunk with *uploadSize nonzero, and then with no data, where the Call's
// stage decides; after a resume it is called again in that last form.
MHD_Result ServerLoop::onRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                                          const char* version, const char* upload, size_t* uploadSize, void** context)
{
    ServerLoop* impl = static_cast<ServerLoop*>(cls);
    StationServer& server = impl->server;
    auto* call = static_cast<Call*>(*context);
    if (call == nullptr) {
        // The request line and headers are in: count them before anything.
        call = new Call;
        *context = call;
        call->request.method = method;
        call->request.path = url;
        struct Counter {
            Call* call;
            size_t bytes = 0;
            size_t count = 0;
        } counter{call};
        // Separators are counted too: four for the request line's two spaces and CRLF, four per
        // header for ": " and CRLF; e.g. GET / HTTP/1.1 counts 3+1+8+4 = 16.
        counter.bytes = std::strlen(method) + std::strlen(url) + std::strlen(version) + 4;
        MHD_get_connection_values_n(
            connection, MHD_HEADER_KIND,
            [](void* cls, MHD_ValueKind, const char* key, size_t keySize, const char* value, size_t valueSize) {
                auto* c = static_cast<Counter*>(cls);
                c->bytes += keySize + valueSize + 4;
                ++c->count;
                std::string name(key, keySize);
                for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                // A repeated header is kept as its first value.
                std::string text = value == nullptr ? std::string() : std::string(value, valueSize);
                c->call->request.headers.emplace(std::move(name), std::move(text));
                return MHD_YES;
            },
            &counter);
        MHD_get_connection_values_n(
            connection, MHD_GET_ARGUMENT_KIND,
            [](void* cls, MHD_ValueKind, const char* key, size_t keySize, const char* value, size_t valueSize) {
                auto* c = static_cast<Counter*>(cls);
                // Query arguments share the byte budget, two extra each for = and &, but not the
                // header count.
                c->bytes += keySize + valueSize + 2;
                c->call->request.query.emplace(std::string(key, keySize),
                                               value == nullptr ? std::string() : std::string(value, valueSize));
                return MHD_YES;
            },
            &counter);
        // Checked before the token, so an oversized request gets 431 even without one.
        if (counter.bytes > server.mLimits.headerBytes || counter.count > server.mLimits.headerCount)
            return impl->answer(connection, HttpResponse::text(431, "request header fields too large\n"));

        const HttpRequest& req = call->request;
        AccessGuard::Request check;
        check.host = req.header("host");
        check.hasOrigin = req.headers.count("origin") != 0;
        check.origin = req.header("origin");
        check.fetchSite = req.header("sec-fetch-site");
        check.queryToken = req.param("token");
        check.headerToken = req.header("x-tavi4-token");
        // A scraper sends it as a bearer token.
        const std::string authorization = req.header("authorization");
        // An explicit token header wins over a bearer token; "Bearer abc" yields abc.
        if (check.headerToken.empty() && authorization.rfind("Bearer ", 0) == 0)
            check.headerToken = authorization.substr(7);
        const Route* route = server.mRoutes.find(req.method, req.path);
        // Unknown paths are checked with allows(), as API routes are.
        const bool pageFile = route != nullptr && route->page;
        if (!(pageFile ? server.mGuard.allowsPage(check) : server.mGuard.allows(check)))
            return impl->answer(connection,
                                HttpResponse::text(403, "forbidden\n"
                                          "This address carries no valid token. Open the address tavi4-station "
                                          "printed at start: the line \"tavi4-station: open http://...\" on its "
                                          "terminal (with --token-file it stays the same across restarts).\n"));

        const std::string length = req.header("content-length");
        if (!length.empty()) {
            errno = 0;
            char* end = nullptr;
            // A declared length over the limit, or one that is not a plain decimal number, is
            // refused before any body arrives.
            const unsigned long long declared = std::strtoull(length.c_str(), &end, 10);
            if (errno != 0 || *end != '\0' || declared > server.mLimits.bodyBytes)
                return impl->answer(connection, HttpResponse::refuse(413, "the body is too large"));
        }
        return MHD_YES;
    }

    if (*uploadSize != 0) {
        // The limit also holds while reading, since a chunked body declares no length; excess
        // chunks are discarded and the refusal waits for the body's end.
        if (call->request.body.size() + *uploadSize > server.mLimits.bodyBytes) {
            call->tooLarge = true;
        } else {
            call->request.body.append(upload, *uploadSize);
        }
        *uploadSize = 0;
        return MHD_YES;
    }

    switch (call->stage) {
    case Call::Stage::Reading:
        // The request is complete, so the slow-request deadline no longer applies to this
        // connection.
        impl->requestRead(connection);
        if (call->tooLarge) return impl->answer(connection, HttpResponse::refuse(413, "the body is too large"));
        return impl->dispatch(connection, call);
    case Call::Stage::Working:
        return MHD_YES;
    case Call::Stage::Ready:
        // Resumed by its worker: an event call becomes a stream that takes over the subscriber;
        // any other call sends the worker's response.
        if (call->events)
            return static_cast<MHD_Result>(EventStream::start(*impl, connection, std::move(call->firstFrame),
                                                                std::move(call->subscriber)));
        return impl->answer(connection, call->response);
    }
    return MHD_NO;
}

MHD_Result ServerLoop::dispatch(MHD_Connection* connection, Call* call)
{
    const HttpRequest& req = call->request;
    const Route* route = server.mRoutes.find(req.method, req.path);
    // CSV exports are started here, never through a worker, with the station column when the
    // history came from source "line".
    if (route != nullptr && route->body == Route::Body::CsvExport) {
        std::string source;
        const RecordStore& history = server.mApi->historySource(source);
        return static_cast<MHD_Result>(
            CsvExport::start(connection, history, StationApi::historyFilter(req), source == "line"));
    }
    // Loop-lane routes are handled here on the polling thread, holding up every other connection
    // meanwhile.
    if (route != nullptr && route->lane == Route::Lane::Loop) return answer(connection, server.handle(req));

    // Everything else may wait (the database, a folder listing): a worker
    // answers it, and the connection is parked meanwhile. The fast lane's
    // workers never wait behind the slow lane's.
    const bool events = route != nullptr && route->body == Route::Body::EventStream;
    // Unknown routes go to the slow pool, where handle() answers them.
    WorkerPool& pool = route != nullptr && route->lane == Route::Lane::Fast ? mFastWorkers : mWorkers;
    // The second function marks the call Working and suspends the connection; the job's own resume
    // then wakes it at stage Ready.
    const bool queued = pool.post(
        [this, connection, call, events] {
            try {
                if (events) {
                    call->events = true;
                    call->hub = &server.events();
                    call->subscriber = server.events().subscribe();
                    // The snapshot is taken after subscribing, so no event between the two is
                    // lost.
                    call->firstFrame = EventHub::frame(Wire::STATE, server.stateJson());
                } else {
                    call->response = server.handle(call->request);
                }
            } catch (const std::exception& e) {
                // Any handler exception becomes a 500 with its message, and an event call falls
                // back to this whole answer.
                call->response = HttpResponse::refuse(500, e.what());
                call->events = false;
            }
            call->stage = Call::Stage::Ready;
            MHD_resume_connection(connection);
        },
        [call, connection] {
            call->stage = Call::Stage::Working;
            MHD_suspend_connection(connection);
        });
    // A full queue is refused with 503 at once.
    if (!queued) return answer(connection, HttpResponse::text(503, "the station is busy; try again\n"));
    return MHD_YES;
}

void ServerLoop::onCompleted(void* cls, MHD_Connection* connection, void** context, MHD_RequestTerminationCode)
{
    ServerLoop* impl = static_cast<ServerLoop*>(cls);
    // Freed here once the request ends, however it ended.
    delete static_cast<Call*>(*context);
    *context = nullptr;
    // The next request on this connection has its own time to arrive.
    std::lock_guard<std::mutex> lock(impl->mConnectionMutex);
    const auto it = impl->mConnections.find(connection);
    if (it != impl->mConnections.end()) {
        // Keep-alive: the deadline restarts for the next request, which counts as reading again.
        it->second.since = Clock::now();
        it->second.reading = true;
    }
}

void ServerLoop::onConnection(void* cls, MHD_Connection* connection, void**,
                                       MHD_ConnectionNotificationCode code)
{
    ServerLoop* impl = static_cast<ServerLoop*>(cls);
    std::lock_guard<std::mutex> lock(impl->mConnectionMutex);
    // A closed connection leaves the table, so tick never reaches its descriptor through it.
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
        impl->mConnections.erase(connection);
        return;
    }
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    Tracked tracked;
    tracked.since = Clock::now();
    tracked.fd = info != nullptr ? info->connect_fd : -1;
    tracked.peer = tracked.fd >= 0 ? peerPort(tracked.fd) : 0;
    // Small answers go out at once, not after the peer's delayed ack.
    const int yes = 1;
    if (tracked.fd >= 0) ::setsockopt(tracked.fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    impl->mConnections[connection] = tracked;
}

void ServerLoop::requestRead(MHD_Connection* connection)
{
    std::lock_guard<std::mutex> lock(mConnectionMutex);
    const auto it = mConnections.find(connection);
    if (it != mConnections.end()) it->second.reading = false;
}

void ServerLoop::tick()
{
    const auto now = Clock::now();
    // A connection that takes too long to send a whole request is shut
    // (the event loop then closes it). The peer's port is checked, so a
    // descriptor already given to another connection is never touched.
    {
        std::lock_guard<std::mutex> lock(mConnectionMutex);
        for (auto& [connection, tracked] : mConnections) {
            // A connection still reading longer than requestDeadline since accept or its last
            // completed request is shut.
            if (!tracked.reading || tracked.fd < 0 || now - tracked.since < server.mLimits.requestDeadline) continue;
            // A different port means the descriptor was closed and reused; it is left alone.
            if (peerPort(tracked.fd) == tracked.peer) ::shutdown(tracked.fd, SHUT_RDWR);
            tracked.reading = false;  // once
        }
    }
    // Parked streams go on when there is something to send, when their
    // page went away, or for a keep-alive. They are resumed with no lock of
    // ours held (a parked connection stays until it is resumed).
    std::vector<MHD_Connection*> resume;
    {
        std::lock_guard<std::mutex> lock(streamMutex);
        std::vector<EventStream*> parked;
        std::vector<pollfd> fds;
        // Every stream is first checked for a dropped subscriber; only suspended ones are then
        // polled for hang-up.
        for (EventStream* stream : streams) {
            stream->cutIfDropped();
            if (!stream->suspended()) continue;
            parked.push_back(stream);
            fds.push_back({stream->fd(), POLLRDHUP, 0});
        }
        // Zero timeout: reports only what is already known, never waits.
        if (!fds.empty()) ::poll(fds.data(), fds.size(), 0);
        for (size_t i = 0; i < parked.size(); ++i) {
            // Any hang-up or error flag counts as the page gone; e.g. a closed tab raises
            // POLLRDHUP.
            const bool hungUp = fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL);
            if (parked[i]->due(now, hungUp)) resume.push_back(parked[i]->connection());
        }
    }
    for (MHD_Connection* connection : resume) MHD_resume_connection(connection);
}

bool ServerLoop::idle()
{
    // Idle means no worker busy and no stream parked; a stream that is sending does not hold up
    // the drain.
    if (mWorkers.busy() != 0 || mFastWorkers.busy() != 0) return false;
    std::lock_guard<std::mutex> lock(streamMutex);
    for (EventStream* stream : streams)
        if (stream->suspended()) return false;
    return true;
}

} // namespace tavi
