/*
 * Serves the station's web page, its JSON calls, an event stream and a CSV history export over
 * HTTP, with libmicrohttpd running its own polling thread. onRequest first checks each request's
 * header size and count, its access token or page rule, and its declared body length. Static
 * assets and the CSV export are answered on the event loop. Every other call is queued to a pool
 * of worker threads, and its connection is suspended until the worker stores a response and
 * resumes it. Event streams park their connection when nothing is pending; the ticker loop in
 * serve resumes them and shuts connections that are too slow to send a request. stop closes the
 * event hub and wakes serve, which drains the workers and waits up to five seconds for calls and
 * parked streams before stopping the daemon.
 */
#include "station/StationServer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <microhttpd.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "TaviConfig.h"
#include "station/DeviceBoard.h"
#include "station/EventHub.h"
#include "station/FlashJobs.h"
#include "station/FlashCsv.h"
#include "station/HistoryStore.h"
#include "station/LineDatabase.h"
#include "station/LineForwarder.h"
#include "station/StationMetrics.h"
#include "station/PackageShelf.h"
#include "station/WebAssets.h"

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// The ticker's period: parked streams and slow requests are checked this often, so a new event
// reaches a parked stream within about this delay.
constexpr auto TICK = std::chrono::milliseconds(100);
// A stream that has written nothing for this long is sent a comment line to keep the connection
// open.
constexpr auto KEEPALIVE = std::chrono::seconds(15);
// What one connection may hold while it reads a request: the request line
// and headers are refused well before this (and MHD answers 431 itself
// when they would not fit).
constexpr size_t CONNECTION_MEMORY = 32 * 1024;

// Compact output; invalid UTF-8 in a string is replaced instead of making dump throw.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

StationServer::Response jsonReply(int status, const json& body)
{
    StationServer::Response res;
    res.status = status;
    res.contentType = "application/json";
    res.body = dump(body);
    return res;
}

// Every refusal has the shape {"error": why}.
StationServer::Response refuse(int status, const std::string& why) { return jsonReply(status, {{"error", why}}); }

StationServer::Response text(int status, const std::string& body)
{
    StationServer::Response res;
    res.status = status;
    res.contentType = "text/plain";
    res.body = body;
    return res;
}

json slotsJson(const PackageShelf& shelf)
{
    json slots = json::array();
    for (const PackageShelf::Slot& slot : shelf.slots()) {
        slots.push_back({{"slot", slot.name},
                         {"package", slot.package},
                         {"state", slot.state},
                         {"lines", slot.lines},
                         {"sha256", slot.sha256},
                         {"verificationKey", slot.verificationKey}});
    }
    return slots;
}

json historyJson(const std::vector<RecordStore::Flash>& flashes)
{
    json list = json::array();
    for (const RecordStore::Flash& f : flashes) {
        json packages = json::array();
        for (const auto& p : f.packages) packages.push_back({{"slot", p.slot}, {"name", p.name}, {"sha256", p.sha256}});
        list.push_back({{"id", f.id},
                        {"uid", f.uid},
                        {"station", f.station},
                        {"started", f.started},
                        {"serial", f.serial},
                        {"model", f.model},
                        {"path", f.path},
                        {"packages", packages},
                        {"result", f.result},
                        {"failure", f.failure},
                        {"durationMs", f.durationMs},
                        {"recorded", f.recorded}});
    }
    return list;
}

// The body of a JSON call. A request that is not JSON by its type is
// refused with 415 (a form post from elsewhere cannot send this content
// type without the browser asking first); one that is, but is not a JSON
// object, with 400.
bool jsonBody(const StationServer::Request& req, json& body, StationServer::Response& error)
{
    const std::string type = req.header("content-type");
    // rfind at position 0 is a prefix test, so a type with parameters such as "; charset=utf-8" is
    // accepted.
    if (type.rfind("application/json", 0) != 0) {
        error = refuse(415, "a JSON object is expected");
        return false;
    }
    // Parsed without exceptions: malformed text gives a discarded value, which is not an object
    // and so is refused below.
    body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) {
        error = refuse(400, "the body is not a JSON object");
        return false;
    }
    return true;
}

// A text field of a JSON call: absent is "", anything but text is refused.
bool textField(const json& body, const char* name, std::string& value, StationServer::Response& error)
{
    const auto it = body.find(name);
    value.clear();
    if (it == body.end()) return true;
    if (!it->is_string()) {
        error = refuse(400, std::string("\"") + name + "\" must be text");
        return false;
    }
    value = it->get<std::string>();
    return true;
}

// Only these two paths map to embedded files; every other path, including "/", is handled
// elsewhere.
const WebAsset* asset(const std::string& path)
{
    if (path == "/station.css") return findWebAsset("station.css");
    if (path == "/station.js") return findWebAsset("station.js");
    return nullptr;
}

// Returns 0 when the peer cannot be read or is neither IPv4 nor IPv6. tick compares this with the
// port recorded when the connection opened.
uint16_t peerPort(int fd)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return 0;
}

// The inodes of the sockets listening on port, from /proc/net/tcp{,6}.
std::set<std::string> listeningInodes(int port)
{
    std::set<std::string> inodes;
    // Each line's fields are read in order. The local address ends in ":PORT" written in hex, so a
    // local field ending in ":1F90" matches port 8080.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            const size_t colon = local.rfind(':');
            if (colon == std::string::npos || state != "0A") continue;  // 0A: listening
            if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
        }
    }
    return inodes;
}

} // namespace

// onRequest stores header names lower-cased, so callers pass the lower-case name; an absent header
// gives "".
std::string StationServer::Request::header(const std::string& lowerName) const
{
    const auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
}

std::string StationServer::Request::param(const std::string& name) const
{
    const auto it = query.find(name);
    return it == query.end() ? std::string() : it->second;
}

// Walks every numeric /proc entry and its fd links, looking for a link "socket:[INODE]" whose
// inode listens on the port. The first match is reported by its command name and pid. Processes
// whose fd directory cannot be opened are skipped, and "" means no holder was found.
std::string StationServer::portHolder(int port)
{
    const std::set<std::string> inodes = listeningInodes(port);
    if (inodes.empty()) return "";
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return "";
    std::string holder;
    while (holder.empty()) {
        const dirent* entry = ::readdir(proc);
        if (entry == nullptr) break;
        const std::string pid = entry->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string fdDir = "/proc/" + pid + "/fd";
        DIR* fds = ::opendir(fdDir.c_str());
        if (fds == nullptr) continue;
        while (const dirent* fd = ::readdir(fds)) {
            char target[128];
            // readlink does not add a terminator, so only the n bytes returned are used, at most
            // 127.
            const ssize_t n = ::readlink((fdDir + "/" + fd->d_name).c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            const std::string link(target, static_cast<size_t>(n));
            // substr(8, size - 9) strips the "socket:[" prefix and the closing "]" to leave the
            // inode.
            if (link.rfind("socket:[", 0) != 0 || !inodes.count(link.substr(8, link.size() - 9))) continue;
            std::string name;
            std::ifstream(("/proc/" + pid + "/comm").c_str()) >> name;
            // A holder whose command name starts with this program's own name is reported as
            // another copy of it.
            holder = name.rfind("tavi4-station", 0) == 0 ? "another tavi4-station (pid " + pid + ")"
                                                         : (name.empty() ? "a program" : name) + " (pid " + pid + ")";
            break;
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    return holder;
}

// ---- the event loop's side ---------------------------------------------------

struct StationServer::Impl {
    explicit Impl(StationServer& server) : server(server) {}

    // One request in progress.
    struct Call {
        Request request;
        // Set when an upload chunk would pass bodyBytes. Later chunks are still drained, and the
        // call is refused with 413 once the whole body has been read.
        bool tooLarge = false;
        // Reading lasts until the body is complete. Working means a worker holds the call while
        // its connection is suspended, and Ready means the worker has stored its result.
        enum class Stage { Reading, Working, Ready } stage = Stage::Reading;
        Response response;
        bool events = false;  // the response is the event stream
        // The initial "state" event, built by the worker and sent before any message from the hub.
        std::string firstFrame;
    };

    // One open event stream.
    struct Stream {
        Impl* impl = nullptr;
        MHD_Connection* connection = nullptr;
        std::shared_ptr<EventHub::Subscriber> subscriber;
        // Bytes of the current message not yet given to MHD; one message may span several reads.
        std::string pending;
        Clock::time_point lastWrite = Clock::now();
        // Set by readStream when it suspends the connection, and cleared by tick just before
        // resuming it.
        bool suspended = false;  // under impl->streamMutex
        // Set by tick when poll sees the peer hang up; readStream then ends the stream with an
        // error.
        bool hungUp = false;     // under impl->streamMutex
        // The socket that tick polls for a hang-up while the stream is parked.
        int fd = -1;
    };

    struct Tracked {
        Clock::time_point since;  // when reading the current request began
        int fd = -1;
        // The peer's port when the connection opened, so tick can tell whether the descriptor
        // still belongs to this connection.
        uint16_t peer = 0;
        bool reading = true;  // false from a whole request read to its end
    };

    StationServer& server;
    MHD_Daemon* daemon = nullptr;

    std::mutex queueMutex;
    std::condition_variable queueReady;
    // Jobs waiting for a worker; once the queue holds limits.queuedCalls jobs, new calls get 503.
    std::deque<std::function<void()>> queue;
    std::vector<std::thread> workers;
    // Set once on shutdown: workers finish the queue and exit, and dispatch refuses new calls.
    bool workersStopping = false;
    std::atomic<int> working{0};  // calls handed to a worker, not yet answered

    std::mutex connectionMutex;
    // Every open connection by its MHD handle, added and removed by onConnection and used by tick
    // for the request deadline.
    std::map<MHD_Connection*, Tracked> connections;

    std::mutex streamMutex;
    // Streams that exist between startStream and freeStream; tick polls the suspended ones.
    std::set<Stream*> streams;

    std::mutex stopMutex;
    std::condition_variable stopWake;
    bool stopRequested = false;
    std::thread ticker;

    static MHD_Result onRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                                const char* version, const char* upload, size_t* uploadSize, void** context);
    static void onCompleted(void* cls, MHD_Connection* connection, void** context, MHD_RequestTerminationCode);
    static void onConnection(void* cls, MHD_Connection* connection, void** socketContext,
                             MHD_ConnectionNotificationCode code);
    static ssize_t readStream(void* cls, uint64_t, char* buffer, size_t max);
    static void freeStream(void* cls);

    MHD_Result answer(MHD_Connection* connection, const Response& response);
    MHD_Result dispatch(MHD_Connection* connection, Call* call);
    MHD_Result startStream(MHD_Connection* connection, Call* call);
    MHD_Result startCsv(MHD_Connection* connection, Call* call);
    void requestRead(MHD_Connection* connection);
    void tick();
    bool idle();
};

// Builds a response that copies the body, so res may go away after the return. It adds the headers
// every non-stream reply carries, then the caller's headers, and queues the response. The local
// handle is released at once, because a queued response is held by MHD until sent.
MHD_Result StationServer::Impl::answer(MHD_Connection* connection, const Response& res)
{
    MHD_Response* response =
        MHD_create_response_from_buffer(res.body.size(), const_cast<char*>(res.body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, "Cache-Control", "no-store");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(response, "X-Frame-Options", "DENY");
    MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
    MHD_add_response_header(response, "Content-Security-Policy",
                            "default-src 'self'; connect-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
    if (!res.contentType.empty()) MHD_add_response_header(response, "Content-Type", res.contentType.c_str());
    for (const auto& [name, value] : res.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
    const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(res.status), response);
    MHD_destroy_response(response);
    return queued;
}

// MHD calls this several times per request. The first call has headers only and a null context.
// Then comes one call per upload chunk, then one with a zero upload size when the body is
// complete, and another after each resume. The Call kept in *context carries the request across
// these calls, and onCompleted deletes it.
MHD_Result StationServer::Impl::onRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                                          const char* version, const char* upload, size_t* uploadSize, void** context)
{
    Impl* impl = static_cast<Impl*>(cls);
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
        // The size counts the request line plus, for each header, name and value with 4 for ": "
        // and CRLF. For example, "GET / HTTP/1.1" counts 3 + 1 + 8 + 4 = 16 bytes.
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
                // Query arguments count toward the same limit, adding 2 for "=" and "&".
                c->bytes += keySize + valueSize + 2;
                c->call->request.query.emplace(std::string(key, keySize),
                                               value == nullptr ? std::string() : std::string(value, valueSize));
                return MHD_YES;
            },
            &counter);
        // Answering on this first call ends the request before any body is read.
        if (counter.bytes > server.mLimits.headerBytes || counter.count > server.mLimits.headerCount)
            return impl->answer(connection, text(431, "request header fields too large\n"));

        const Request& req = call->request;
        // The guard is given the host, origin, fetch-site and a token from the query, from
        // x-tavi4-token or from a bearer authorization.
        AccessGuard::Request check;
        check.host = req.header("host");
        check.hasOrigin = req.headers.count("origin") != 0;
        check.origin = req.header("origin");
        check.fetchSite = req.header("sec-fetch-site");
        check.queryToken = req.param("token");
        check.headerToken = req.header("x-tavi4-token");
        // A scraper sends it as a bearer token.
        const std::string authorization = req.header("authorization");
        if (check.headerToken.empty() && authorization.rfind("Bearer ", 0) == 0)
            check.headerToken = authorization.substr(7);
        // The page and its two assets are checked with allowsPage; every other request, including
        // /api and /metrics, is checked with allows.
        const bool pageFile = req.method == "GET" && (req.path == "/" || asset(req.path) != nullptr);
        if (!(pageFile ? server.mGuard.allowsPage(check) : server.mGuard.allows(check)))
            return impl->answer(connection,
                                text(403, "forbidden\n"
                                          "This address carries no valid token. Open the address tavi4-station "
                                          "printed at start: the line \"tavi4-station: open http://...\" on its "
                                          "terminal (with --token-file it stays the same across restarts).\n"));

        // A declared length is checked before any upload arrives. Non-numeric text, trailing
        // characters such as "12a", overflow (errno) or more than bodyBytes is refused with 413.
        const std::string length = req.header("content-length");
        if (!length.empty()) {
            errno = 0;
            char* end = nullptr;
            const unsigned long long declared = std::strtoull(length.c_str(), &end, 10);
            if (errno != 0 || *end != '\0' || declared > server.mLimits.bodyBytes)
                return impl->answer(connection, refuse(413, "the body is too large"));
        }
        return MHD_YES;
    }

    // Chunks are appended until the total would pass bodyBytes; later chunks are dropped. Each
    // chunk is still consumed by setting *uploadSize to 0, so MHD keeps reading.
    if (*uploadSize != 0) {
        if (call->request.body.size() + *uploadSize > server.mLimits.bodyBytes) {
            call->tooLarge = true;
        } else {
            call->request.body.append(upload, *uploadSize);
        }
        *uploadSize = 0;
        return MHD_YES;
    }

    // Reached with no upload pending, so in the Reading stage the body is complete.
    switch (call->stage) {
    case Call::Stage::Reading:
        // Marks the request as fully read, so tick's deadline no longer applies to it.
        impl->requestRead(connection);
        if (call->tooLarge) return impl->answer(connection, refuse(413, "the body is too large"));
        return impl->dispatch(connection, call);
    case Call::Stage::Working:
        // No answer yet; returning MHD_YES keeps the connection open.
        return MHD_YES;
    case Call::Stage::Ready:
        if (call->events) return impl->startStream(connection, call);
        return impl->answer(connection, call->response);
    }
    return MHD_NO;
}

MHD_Result StationServer::Impl::dispatch(MHD_Connection* connection, Call* call)
{
    const Request& req = call->request;
    // The CSV export and static assets are answered straight from the event loop; everything else
    // goes to a worker.
    if (req.method == "GET" && req.path == "/api/history.csv") return startCsv(connection, call);
    if (req.method == "GET" && asset(req.path) != nullptr)
        return answer(connection, server.handle(req));

    // Everything else may wait (a package check, the database, a folder
    // listing): a worker answers it, and the connection is parked meanwhile.
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        // The cap and the stopping flag are read under the queue lock, so no call is queued after
        // the workers have been told to stop.
        if (queue.size() >= server.mLimits.queuedCalls || workersStopping)
            return answer(connection, text(503, "the station is busy; try again\n"));
        // The stage, the counter and the suspend are all set before the job becomes visible to a
        // worker, so a worker's resume cannot come before the suspend.
        call->stage = Call::Stage::Working;
        ++working;
        MHD_suspend_connection(connection);
        // The worker writes only into the Call, then marks it Ready and resumes the connection.
        // MHD then calls onRequest again, which sends the answer or starts the stream.
        queue.push_back([this, connection, call] {
            try {
                // An event request takes its first state snapshot on the worker, and the stream
                // itself is set up back on the event loop.
                if (call->request.method == "GET" && call->request.path == "/api/events") {
                    call->events = true;
                    call->firstFrame = EventHub::frame("state", server.stateJson());
                } else {
                    call->response = server.handle(call->request);
                }
            } catch (const std::exception& e) {
                // Any exception from a handler becomes a 500 carrying its message.
                call->response = refuse(500, e.what());
                call->events = false;
            }
            call->stage = Call::Stage::Ready;
            MHD_resume_connection(connection);
            // Decremented only after the resume, so idle never sees zero while this call still
            // holds a suspended connection.
            --working;
        });
    }
    queueReady.notify_one();
    return MHD_YES;
}

// Subscribes to the event hub and gives MHD a reader of unknown length. The Stream belongs to the
// response, and freeStream releases it and unsubscribes.
MHD_Result StationServer::Impl::startStream(MHD_Connection* connection, Call* call)
{
    auto* stream = new Stream;
    stream->impl = this;
    stream->connection = connection;
    stream->subscriber = server.mParts.events.subscribe();
    stream->pending = std::move(call->firstFrame);
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    stream->fd = info != nullptr ? info->connect_fd : -1;
    {
        std::lock_guard<std::mutex> lock(streamMutex);
        streams.insert(stream);
    }
    MHD_Response* response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, readStream, stream, freeStream);
    if (response == nullptr) {
        // On failure, freeStream undoes the registration and the subscription.
        freeStream(stream);
        return MHD_NO;
    }
    MHD_add_response_header(response, "Content-Type", "text/event-stream");
    MHD_add_response_header(response, "Cache-Control", "no-store");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    // Asks any buffering proxy in front to pass events through at once.
    MHD_add_response_header(response, "X-Accel-Buffering", "no");
    const MHD_Result queued = MHD_queue_response(connection, 200, response);
    MHD_destroy_response(response);
    return queued;
}

// Called by MHD for more bytes, sending pending text first. When nothing is pending, the next hub
// message is taken without waiting. A false return from next ends the stream normally, as when the
// hub is closed, and an empty message means none is ready yet.
ssize_t StationServer::Impl::readStream(void* cls, uint64_t, char* buffer, size_t max)
{
    auto* stream = static_cast<Stream*>(cls);
    Impl* impl = stream->impl;
    if (stream->pending.empty()) {
        std::string message;
        if (!stream->subscriber->next(message, std::chrono::milliseconds(0))) return MHD_CONTENT_READER_END_OF_STREAM;
        if (message.empty()) {
            std::lock_guard<std::mutex> lock(impl->streamMutex);
            // A hang-up seen by tick ends the stream with an error, so MHD closes the connection.
            if (stream->hungUp) return MHD_CONTENT_READER_END_WITH_ERROR;
            if (Clock::now() - stream->lastWrite < KEEPALIVE) {
                // Nothing to send: parked until the ticker sees a message,
                // a closed stream or the time for a keep-alive.
                stream->suspended = true;
                MHD_suspend_connection(stream->connection);
                return 0;
            }
            // An event-stream comment line, which the browser ignores, sent after KEEPALIVE of
            // silence.
            message = ": keep-alive\n\n";
        }
        stream->pending = std::move(message);
    }
    // A message longer than max goes out over several calls. For example, a 10000-byte frame with
    // max 4096 is sent as 4096, 4096 and 1808 bytes.
    const size_t n = std::min(max, stream->pending.size());
    std::memcpy(buffer, stream->pending.data(), n);
    stream->pending.erase(0, n);
    // Updated on every write, so the keep-alive interval counts from the last bytes sent.
    stream->lastWrite = Clock::now();
    return static_cast<ssize_t>(n);
}

void StationServer::Impl::freeStream(void* cls)
{
    // Called by MHD when the response is destroyed, or directly when it could not be created. The
    // stream leaves the set under the lock, so tick stops polling it before it is deleted.
    auto* stream = static_cast<Stream*>(cls);
    {
        std::lock_guard<std::mutex> lock(stream->impl->streamMutex);
        stream->impl->streams.erase(stream);
    }
    stream->impl->server.mParts.events.unsubscribe(stream->subscriber);
    delete stream;
}

MHD_Result StationServer::Impl::startCsv(MHD_Connection* connection, Call* call)
{
    // Read a page at a time as the client takes it: neither the whole
    // export nor the history's lock is held.
    struct Export {
        const RecordStore* history;
        RecordStore::Filter filter;
        bool withStation = false;
        int64_t below = INT64_MAX;
        std::string pending;
        bool started = false;
    };
    auto* state = new Export;
    std::string source;
    state->history = &server.historySource(source);
    // withStation picks the header with a station column, used when the history comes from the
    // line.
    state->withStation = source == "line";
    state->filter = historyFilter(call->request);
    MHD_Response* response = MHD_create_response_from_callback(
        MHD_SIZE_UNKNOWN, 64 * 1024,
        [](void* cls, uint64_t, char* buffer, size_t max) -> ssize_t {
            auto* e = static_cast<Export*>(cls);
            // The first read yields the header and each later read one page from csvPage; an empty
            // page ends the export. An exception during the export ends the response with an
            // error, since the 200 has already been sent.
            if (e->pending.empty()) {
                try {
                    if (!e->started) {
                        e->pending = e->withStation ? FlashCsv::header(true) : HistoryStore::csvHeader();
                        e->started = true;
                    } else {
                        e->pending = e->history->csvPage(e->filter, e->below);
                    }
                } catch (const std::exception&) {
                    return MHD_CONTENT_READER_END_WITH_ERROR;
                }
                if (e->pending.empty()) return MHD_CONTENT_READER_END_OF_STREAM;
            }
            const size_t n = std::min(max, e->pending.size());
            std::memcpy(buffer, e->pending.data(), n);
            e->pending.erase(0, n);
            return static_cast<ssize_t>(n);
        },
        state, [](void* cls) { delete static_cast<Export*>(cls); });
    if (response == nullptr) {
        // MHD calls the free function when the response is done; if creating the response failed,
        // state is deleted here instead.
        delete state;
        return MHD_NO;
    }
    MHD_add_response_header(response, "Content-Type", "text/csv; charset=utf-8");
    MHD_add_response_header(response, "Content-Disposition", "attachment; filename=\"tavi4-history.csv\"");
    MHD_add_response_header(response, "Cache-Control", "no-store");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    const MHD_Result queued = MHD_queue_response(connection, 200, response);
    MHD_destroy_response(response);
    return queued;
}

void StationServer::Impl::onCompleted(void* cls, MHD_Connection* connection, void** context, MHD_RequestTerminationCode)
{
    // Runs once per request, after its answer is sent or its connection fails. It deletes the Call
    // and restarts the deadline for the next request on a connection that is kept open.
    Impl* impl = static_cast<Impl*>(cls);
    delete static_cast<Call*>(*context);
    *context = nullptr;
    // The next request on this connection has its own time to arrive.
    std::lock_guard<std::mutex> lock(impl->connectionMutex);
    const auto it = impl->connections.find(connection);
    if (it != impl->connections.end()) {
        it->second.since = Clock::now();
        it->second.reading = true;
    }
}

void StationServer::Impl::onConnection(void* cls, MHD_Connection* connection, void**,
                                       MHD_ConnectionNotificationCode code)
{
    // Records each new connection's descriptor, peer port and start time, and forgets the
    // connection when it closes.
    Impl* impl = static_cast<Impl*>(cls);
    std::lock_guard<std::mutex> lock(impl->connectionMutex);
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
        impl->connections.erase(connection);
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
    impl->connections[connection] = tracked;
}

void StationServer::Impl::requestRead(MHD_Connection* connection)
{
    std::lock_guard<std::mutex> lock(connectionMutex);
    const auto it = connections.find(connection);
    if (it != connections.end()) it->second.reading = false;
}

void StationServer::Impl::tick()
{
    const auto now = Clock::now();
    // A connection that takes too long to send a whole request is shut
    // (the event loop then closes it). The peer's port is checked, so a
    // descriptor already given to another connection is never touched.
    {
        std::lock_guard<std::mutex> lock(connectionMutex);
        for (auto& [connection, tracked] : connections) {
            // Only connections still reading whose deadline has passed are shut. For example, with
            // a 10 s deadline, a connection that opened at t and sent half its headers is shut at
            // the first tick after t + 10 s.
            if (!tracked.reading || tracked.fd < 0 || now - tracked.since < server.mLimits.requestDeadline) continue;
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
        std::vector<Stream*> parked;
        std::vector<pollfd> fds;
        for (Stream* stream : streams) {
            if (!stream->suspended) continue;
            parked.push_back(stream);
            fds.push_back({stream->fd, POLLRDHUP, 0});
        }
        // A zero timeout only samples the current state, so the ticker never blocks here.
        if (!fds.empty()) ::poll(fds.data(), fds.size(), 0);
        for (size_t i = 0; i < parked.size(); ++i) {
            Stream* stream = parked[i];
            // POLLRDHUP reports the peer closing its side, as when the page is closed.
            if (fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) stream->hungUp = true;
            if (stream->hungUp || stream->subscriber->ready() || now - stream->lastWrite >= KEEPALIVE) {
                stream->suspended = false;
                resume.push_back(stream->connection);
            }
        }
    }
    for (MHD_Connection* connection : resume) MHD_resume_connection(connection);
}

bool StationServer::Impl::idle()
{
    // True when no call is with a worker and no stream is parked; serve waits for this before
    // stopping the daemon.
    if (working.load() != 0) return false;
    std::lock_guard<std::mutex> lock(streamMutex);
    for (Stream* stream : streams)
        if (stream->suspended) return false;
    return true;
}

// ---- the server ----------------------------------------------------------------

StationServer::StationServer(Parts parts, AccessGuard guard, Limits limits)
    : mParts(parts), mGuard(std::move(guard)), mLimits(limits), mImpl(std::make_unique<Impl>(*this))
{
}

StationServer::~StationServer()
{
    if (mListenFd >= 0) ::close(mListenFd);
}

// Resolves the address with a numeric port and any family, then opens, binds and listens on the
// first result only. On success it records the actual port, which is what a port of 0 needs, since
// the system then picks one.
bool StationServer::bind(const std::string& address, int port, std::string& error)
{
    const std::string where = "cannot listen on " + address + ":" + std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int lookup = ::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (lookup != 0) {
        error = where + ": " + ::gai_strerror(lookup);
        return false;
    }
    int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = where + ": " + std::strerror(errno);
        ::freeaddrinfo(found);
        return false;
    }
    // SO_REUSEADDR lets a restarted station take its port back from
    // connections still closing; it never lets two listeners share a port
    // (SO_REUSEPORT would, and is not set).
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    const bool bound = ::bind(fd, found->ai_addr, found->ai_addrlen) == 0 && ::listen(fd, mLimits.backlog) == 0;
    // errno is saved before freeaddrinfo and close can change it.
    const int code = errno;
    ::freeaddrinfo(found);
    if (!bound) {
        ::close(fd);
        error = where + ": ";
        if (code == EADDRINUSE) {
            error += std::string("port in use (") + std::strerror(code) + ")";
            // For a port in use, the process holding it is looked up and named in the message when
            // found.
            const std::string holder = portHolder(port);
            if (!holder.empty()) error += "; " + holder + " listens there";
        } else {
            error += std::strerror(code);
        }
        return false;
    }
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    mPort = local.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port)
                                        : ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    mListenFd = fd;
    mGuard.setPort(mPort);
    return true;
}

// Blocks the caller. It starts the workers, starts MHD on the socket from bind, runs tick every
// TICK until stop, and then shuts down in order. It returns at once if stop has already run.
void StationServer::serve()
{
    Impl& impl = *mImpl;
    {
        std::lock_guard<std::mutex> lock(impl.stopMutex);
        if (impl.stopRequested) return;
    }
    for (unsigned i = 0; i < mLimits.workers; ++i) {
        impl.workers.emplace_back([&impl] {
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock<std::mutex> lock(impl.queueMutex);
                    // A worker exits only when stopping is set and the queue is empty, so jobs
                    // queued before stop still run.
                    impl.queueReady.wait(lock, [&impl] { return impl.workersStopping || !impl.queue.empty(); });
                    if (impl.queue.empty()) return;
                    job = std::move(impl.queue.front());
                    impl.queue.pop_front();
                }
                job();
            }
        });
    }
    // MHD runs its own polling thread with epoll. Suspend and resume are enabled for parked calls
    // and streams. The options pass the socket from bind, per-connection memory and count limits,
    // a 60 s idle timeout, and the completion and connection callbacks.
    impl.daemon = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr,
        &Impl::onRequest, &impl, MHD_OPTION_LISTEN_SOCKET, mListenFd, MHD_OPTION_CONNECTION_LIMIT,
        mLimits.connections, MHD_OPTION_CONNECTION_MEMORY_LIMIT, CONNECTION_MEMORY, MHD_OPTION_CONNECTION_TIMEOUT,
        static_cast<unsigned>(60), MHD_OPTION_NOTIFY_COMPLETED, &Impl::onCompleted, &impl,
        MHD_OPTION_NOTIFY_CONNECTION, &Impl::onConnection, &impl, MHD_OPTION_END);
    if (impl.daemon == nullptr) {
        std::fprintf(stderr, "tavi4-station: cannot start serving: %s\n", std::strerror(errno));
    } else {
        std::unique_lock<std::mutex> lock(impl.stopMutex);
        while (!impl.stopRequested) {
            lock.unlock();
            impl.tick();
            lock.lock();
            // Wakes early when stop sets stopRequested, so stopping is not delayed by a full tick.
            impl.stopWake.wait_for(lock, TICK, [&impl] { return impl.stopRequested; });
        }
    }

    // Stopping: no new connection; calls in progress are answered and
    // streams (their hub is closed) end, then the loop stops.
    if (impl.daemon != nullptr) MHD_quiesce_daemon(impl.daemon);
    {
        std::lock_guard<std::mutex> lock(impl.queueMutex);
        impl.workersStopping = true;
    }
    impl.queueReady.notify_all();
    // Joining first means every queued call has run and resumed its connection before the wait
    // below.
    for (std::thread& worker : impl.workers) worker.join();
    impl.workers.clear();
    // Waits up to five seconds for answers and parked streams to finish, with tick still resuming
    // streams so they see the closed hub and end.
    const auto giveUp = Clock::now() + std::chrono::seconds(5);
    while (impl.daemon != nullptr && !impl.idle() && Clock::now() < giveUp) {
        impl.tick();
        std::this_thread::sleep_for(TICK);
    }
    if (impl.daemon != nullptr) MHD_stop_daemon(impl.daemon);
    impl.daemon = nullptr;
}

void StationServer::stop()
{
    // The hub is closed first so open streams end. Then serve's loop is woken; this may run on
    // another thread before or during serve.
    mParts.events.closeAll();
    {
        std::lock_guard<std::mutex> lock(mImpl->stopMutex);
        mImpl->stopRequested = true;
    }
    mImpl->stopWake.notify_all();
}

std::string StationServer::stateJson() const
{
    json devices = json::array();
    // Device rows and counts arrive as JSON text and are parsed again, so they nest as objects and
    // not as strings.
    for (const DeviceBoard::Row& row : mParts.board.rows()) devices.push_back(json::parse(DeviceBoard::toJson(row)));
    return dump({{"version", TAVI_VERSION},
                 {"firmwareDir", mParts.shelf.directory()},
                 {"packages", mParts.shelf.packages()},
                 {"slots", slotsJson(mParts.shelf)},
                 {"devices", devices},
                 {"counts", json::parse(DeviceBoard::countsJson(mParts.board.counts()))},
                 {"autoFlash", mParts.jobs.autoFlash()},
                 {"history", json::parse(historyStateJson(mParts.history))},
                 {"line", json::parse(lineStateJson(mParts.forwarder))}});
}

std::string StationServer::lineStateJson(const LineForwarder* forwarder)
{
    // A null forwarder means no line is configured.
    if (forwarder == nullptr) return dump({{"configured", false}});
    const LineForwarder::State state = forwarder->state();
    return dump({{"configured", true},
                 {"away", state.away},
                 {"since", state.since},
                 {"reason", state.reason},
                 {"waiting", state.waiting},
                 {"notice", forwarder->notice()}});
}

const RecordStore& StationServer::historySource(std::string& source) const
{
    source = "local";
    // The line's store is used only when a line and a forwarder exist and the forwarder is not
    // away; otherwise this station's history is used. source names which one was picked.
    if (mParts.line == nullptr || mParts.forwarder == nullptr || mParts.forwarder->away())
        return mParts.history;
    source = "line";
    return *mParts.line;
}

RecordStore::Filter StationServer::historyFilter(const Request& req)
{
    RecordStore::Filter filter;
    filter.serial = req.param("serial");
    // Absent parameters become empty strings, and exact is on only for the text "1".
    filter.exactSerial = req.param("exact") == "1";
    filter.station = req.param("station");
    filter.result = req.param("result");
    filter.from = req.param("from");
    filter.to = req.param("to");
    return filter;
}

std::string StationServer::historyStateJson(const HistoryStore& history)
{
    return dump({{"problem", history.problem()}, {"unrecorded", history.unrecorded()}});
}

StationServer::Response StationServer::handle(const Request& req)
{
    Response error;
    json body;
    // GET paths are routed first. Any method but POST is refused with 405, and each POST call
    // reads a JSON object body. Workers run this for every call except the CSV export, and
    // dispatch also calls it for the two assets.
    if (req.method == "GET") {
        if (req.path == "/") {
            if (req.query.count("token")) {
                // An address of the older form: the token moves to the
                // fragment, which the browser never sends (a wrong one is
                // dropped).
                AccessGuard::Request check;
                check.queryToken = req.param("token");
                Response res = text(303, "");
                // A valid token redirects to "/#token=..." and any other token to plain "/".
                res.headers.emplace_back("Location", mGuard.tokenInUrl(check) ? "/#token=" + mGuard.token() : "/");
                return res;
            }
            const WebAsset* page = findWebAsset("index.html");
            Response res;
            res.contentType = page->contentType;
            res.body.assign(reinterpret_cast<const char*>(page->data), page->size);
            return res;
        }
        if (const WebAsset* file = asset(req.path)) {
            Response res;
            res.contentType = file->contentType;
            res.body.assign(reinterpret_cast<const char*>(file->data), file->size);
            return res;
        }
        if (req.path == "/api/state") {
            Response res;
            res.contentType = "application/json";
            res.body = stateJson();
            return res;
        }
        if (req.path == "/api/history") {
            const RecordStore::Filter filter = historyFilter(req);
            std::string source;
            const RecordStore& store = historySource(source);
            std::vector<RecordStore::Flash> flashes;
            try {
                flashes = store.list(filter);
            } catch (const std::exception&) {
                // A failure of the local history is passed on, and the worker turns it into a 500.
                // A failure of the line falls back to the local history.
                if (&store == &mParts.history) throw;
                // The line did not answer: this station's own record.
                source = "local";
                flashes = mParts.history.list(filter);
            }
            return jsonReply(200, {{"flashes", historyJson(flashes)}, {"source", source}});
        }
        if (req.path == "/api/device-log") {
            std::vector<std::string> lines;
            if (!mParts.board.log(req.param("path"), lines)) return text(404, "no such device\n");
            return jsonReply(200, {{"path", req.param("path")}, {"lines", lines}});
        }
        if (req.path == "/api/history-log") {
            char* end = nullptr;
            const std::string idText = req.param("id");
            const long long id = std::strtoll(idText.c_str(), &end, 10);
            std::string log;
            // An empty id, or one with trailing text such as "12x", gives the same 404 as an
            // unknown id.
            if (idText.empty() || *end != '\0' || !mParts.history.log(id, log))
                return text(404, "no log of that flash\n");
            Response res = text(200, log);
            res.contentType = "text/plain; charset=utf-8";
            res.headers.emplace_back("Content-Disposition",
                                     "attachment; filename=\"tavi4-flash-" + std::to_string(id) + ".log\"");
            return res;
        }
        if (req.path == "/metrics") {
            Response res;
            res.contentType = "text/plain; version=0.0.4; charset=utf-8";
            res.body = StationMetrics::text(mParts.board, mParts.history, mParts.forwarder);
            return res;
        }
        return text(404, "not found\n");
    }
    if (req.method != "POST") return text(405, "method not allowed\n");

    if (req.path == "/api/choose") {
        std::string slot, package;
        if (!jsonBody(req, body, error) || !textField(body, "slot", slot, error) ||
            !textField(body, "package", package, error))
            return error;
        std::string why;
        // An unknown slot or package is refused with 400. The call returns only after choose has
        // verified the package on this worker, and the reply carries every slot's state.
        if (!mParts.shelf.choose(slot, package, why)) return refuse(400, why);
        return jsonReply(200, {{"slots", slotsJson(mParts.shelf)}});
    }
    if (req.path == "/api/flash") {
        std::string path;
        if (!jsonBody(req, body, error) || !textField(body, "path", path, error)) return error;
        std::string reason;
        // 409 with flash's reason when the job cannot start.
        if (!mParts.jobs.flash(path, reason)) return refuse(409, reason);
        return jsonReply(200, {{"started", json::array({path})}});
    }
    if (req.path == "/api/flash-all") {
        if (!jsonBody(req, body, error)) return error;
        std::string reason;
        const std::vector<std::string> started = mParts.jobs.flashAllIdle(reason);
        // With no reason given, the refusal says there was no idle device.
        if (started.empty()) return refuse(409, reason.empty() ? "no idle device" : reason);
        return jsonReply(200, {{"started", started}});
    }
    if (req.path == "/api/auto-flash") {
        // Requiring a JSON body keeps this call under jsonBody's content-type rule even though it
        // reads no field.
        if (!jsonBody(req, body, error)) return error;
        if (!body.contains("on") || !body["on"].is_boolean()) return refuse(400, "\"on\" must be true or false");
        mParts.jobs.setAutoFlash(body["on"].get<bool>());
        // The change is published to every event stream, with the value read back from jobs.
        mParts.events.publish("autoFlash", dump({{"on", mParts.jobs.autoFlash()}}));
        return jsonReply(200, {{"on", mParts.jobs.autoFlash()}});
    }
    if (req.path == "/api/clear") {
        if (!jsonBody(req, body, error)) return error;
        // Requiring a JSON body keeps this call under jsonBody's content-type rule as well.
        mParts.board.clearGone();
        return jsonReply(200, json::object());
    }
    return text(404, "not found\n");
}
