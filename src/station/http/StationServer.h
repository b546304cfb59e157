#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/Expected.h"
#include "station/http/AccessGuard.h"
#include "station/http/HttpRequest.h"
#include "station/http/HttpResponse.h"
#include "station/http/RouteTable.h"

namespace tavi {

class DeviceBoard;
class EventHub;
class FlashJobs;
class HistoryStore;
class LineDatabase;
class LineForwarder;
class PackageShelf;
class ReleaseLock;
class ServerLoop;
class StationApi;
class WorkOrder;

// The station's HTTP side: the page, its JSON calls, the event stream and
// the history export, every request through the access guard.
//
// One event-driven thread (GNU libmicrohttpd, epoll) reads and writes
// every connection, so a slow or idle client costs a socket and a few
// kilobytes, never a thread. Requests are bounded while they are read:
// request line and headers together (the connection's memory is capped,
// and what is read is counted), the number of headers, the body, and the
// time to read a whole request. The JSON calls run on a few workers with
// a bounded queue; event streams are parked while they have nothing to
// send and looked at a few times a second, so a closed one is noticed
// within a second.
//
// The pieces: ServerLoop (the event loop and its limits), WorkerPool,
// EventStream and CsvExport (the streamed answers), RouteTable and
// StationApi (what each request gets), Wire (every JSON shape and event
// name), PortHolder (who holds a port in use).
class StationServer {
public:
    struct Parts {
        DeviceBoard& board;
        PackageShelf& shelf;
        FlashJobs& jobs;
        HistoryStore& history;
        EventHub& events;
        // The line's shared database and its forwarder, when there is one.
        LineDatabase* line = nullptr;
        LineForwarder* forwarder = nullptr;
        // The current work order, set by a scan; none: scans take serials only.
        WorkOrder* workOrder = nullptr;
        // The release the station is locked to (none: packages are chosen).
        const ReleaseLock* release = nullptr;
    };

    struct Limits {
        size_t headerBytes = 8 * 1024;  // request line and headers
        size_t headerCount = 100;
        size_t bodyBytes = 64 * 1024;
        std::chrono::milliseconds requestDeadline{10000};  // to read a whole request
        unsigned connections = 1000;
        unsigned workers = 4;      // history reads, scrapes
        unsigned fastWorkers = 2;  // state, events, flash, choices: never behind the slow ones
        size_t queuedCalls = 256;  // JSON calls waiting for a worker
        int backlog = 128;
    };

    using Request = HttpRequest;
    using Response = HttpResponse;

    StationServer(Parts parts, AccessGuard guard, Limits limits);
    StationServer(Parts parts, AccessGuard guard) : StationServer(parts, std::move(guard), Limits{}) {}
    ~StationServer();

    // Binds address:port (port 0: a free one) without sharing the port;
    // port_unavailable with a reason (the system's, and who holds the port
    // when it is in use).
    tavi::Status bind(const std::string& address, int port);
    int port() const { return mPort; }
    // Serves until stop(); returns when stopped.
    void serve();
    void stop();

    // The station's state as the page loads it: devices, slots, packages.
    std::string stateJson() const;
    EventHub& events() const { return mParts.events; }

    // The JSON calls and the page (not the event stream or the CSV, which
    // are streamed).
    Response handle(const Request& request);

    // Who listens on TCP port (from /proc): "another tavi4-station (pid N)",
    // "NAME (pid N)", or "" when it cannot be told.
    static std::string portHolder(int port);

private:
    friend class ServerLoop;

    Parts mParts;
    AccessGuard mGuard;
    Limits mLimits;
    int mPort = 0;
    int mListenFd = -1;
    std::unique_ptr<StationApi> mApi;
    RouteTable mRoutes;
    std::unique_ptr<ServerLoop> mLoop;
};

} // namespace tavi
