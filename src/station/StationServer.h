#pragma once
#include <memory>
#include <string>

#include "station/AccessGuard.h"

namespace httplib {
class Server;
}
class DeviceBoard;
class EventHub;
class FlashJobs;
class HistoryStore;
class PackageShelf;

// The station's HTTP side: the page, its JSON calls, the event stream and
// the history export, every request through the access guard.
class StationServer {
public:
    struct Parts {
        DeviceBoard& board;
        PackageShelf& shelf;
        FlashJobs& jobs;
        HistoryStore& history;
        EventHub& events;
    };

    StationServer(Parts parts, AccessGuard guard);
    ~StationServer();

    // Binds address:port (port 0: a free one); false with a reason.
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

private:
    void routes();

    Parts mParts;
    AccessGuard mGuard;
    std::unique_ptr<httplib::Server> mServer;
    int mPort = 0;
};
