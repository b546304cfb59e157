#pragma once
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "station/AccessGuard.h"
#include "station/RecordStore.h"

class DeviceBoard;
class EventHub;
class FlashJobs;
class HistoryStore;
class LineDatabase;
class LineForwarder;
class PackageShelf;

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
    };

    struct Limits {
        size_t headerBytes = 8 * 1024;  // request line and headers
        size_t headerCount = 100;
        size_t bodyBytes = 64 * 1024;
        std::chrono::milliseconds requestDeadline{10000};  // to read a whole request
        unsigned connections = 1000;
        unsigned workers = 4;
        size_t queuedCalls = 256;  // JSON calls waiting for a worker
        int backlog = 128;
    };

    // A request as the routes see it: header names in lower case.
    struct Request {
        std::string method;
        std::string path;
        std::map<std::string, std::string> query;
        std::map<std::string, std::string> headers;
        std::string body;
        std::string header(const std::string& lowerName) const;
        std::string param(const std::string& name) const;
    };
    struct Response {
        int status = 200;
        std::string contentType;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
    };

    StationServer(Parts parts, AccessGuard guard, Limits limits);
    StationServer(Parts parts, AccessGuard guard) : StationServer(parts, std::move(guard), Limits{}) {}
    ~StationServer();

    // Binds address:port (port 0: a free one) without sharing the port;
    // false with a reason (the system's, and who holds the port when it
    // is in use).
    bool bind(const std::string& address, int port, std::string& error);
    int port() const { return mPort; }
    // Serves until stop(); returns when stopped.
    void serve();
    void stop();

    // The station's state as the page loads it: devices, slots, packages.
    std::string stateJson() const;
    // What the page shows of the history's health: {"problem": text,
    // "unrecorded": count}.
    static std::string historyStateJson(const HistoryStore& history);
    // What the page shows of the line's database: {"configured", "away",
    // "since", "waiting", "notice"}.
    static std::string lineStateJson(const LineForwarder* forwarder);

    // The JSON calls and the page (not the event stream or the CSV, which
    // are streamed).
    Response handle(const Request& request);

    // Who listens on TCP port (from /proc): "another tavi4-station (pid N)",
    // "NAME (pid N)", or "" when it cannot be told.
    static std::string portHolder(int port);

    struct Impl;

private:
    // The line's history when there is one and it answers, else this
    // station's own; source says which ("line" or "local").
    const RecordStore& historySource(std::string& source) const;
    static RecordStore::Filter historyFilter(const Request& request);

    Parts mParts;
    AccessGuard mGuard;
    Limits mLimits;
    int mPort = 0;
    int mListenFd = -1;
    std::unique_ptr<Impl> mImpl;
};
