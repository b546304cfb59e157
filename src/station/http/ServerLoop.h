#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <microhttpd.h>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "station/http/EventHub.h"
#include "station/http/HttpRequest.h"
#include "station/http/HttpResponse.h"
#include "station/http/WorkerPool.h"

namespace tavi {

class EventStream;
class StationServer;

// The server's event loop (GNU libmicrohttpd, one thread, epoll): it reads
// requests within their limits, asks the access guard, looks the route up
// and answers it at once, streams it, or parks the connection while a
// worker answers. A tick a few times a second shuts connections that take
// too long to send a request and wakes parked streams.
class ServerLoop {
public:
    explicit ServerLoop(StationServer& server);

    // Starts the workers and the daemon on the server's socket, ticks until
    // stop(), then stops as the server's stop() says.
    void run();
    void stop();

    // For the streams: their lock, their set, the hub.
    std::mutex streamMutex;
    std::set<EventStream*> streams;
    StationServer& server;

private:
    // One request in progress.
    struct Call {
        HttpRequest request;
        bool tooLarge = false;
        enum class Stage { Reading, Working, Ready } stage = Stage::Reading;
        HttpResponse response;
        bool events = false;  // the response is the event stream
        // The stream's subscription, made before its first frame (the
        // state) is taken, so no event between the two is lost; handed to
        // the stream, or given back when the call ends without one.
        std::shared_ptr<EventHub::Subscriber> subscriber;
        EventHub* hub = nullptr;
        std::string firstFrame;
        ~Call()
        {
            if (subscriber && hub != nullptr) hub->unsubscribe(subscriber);
        }
    };

    struct Tracked {
        std::chrono::steady_clock::time_point since;  // when reading the current request began
        int fd = -1;
        uint16_t peer = 0;
        bool reading = true;  // false from a whole request read to its end
    };

    static MHD_Result onRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                                const char* version, const char* upload, size_t* uploadSize, void** context);
    static void onCompleted(void* cls, MHD_Connection* connection, void** context, MHD_RequestTerminationCode);
    static void onConnection(void* cls, MHD_Connection* connection, void** socketContext,
                             MHD_ConnectionNotificationCode code);

    MHD_Result begin(MHD_Connection* connection, Call* call, const char* method, const char* url, const char* version);
    MHD_Result answer(MHD_Connection* connection, const HttpResponse& response);
    MHD_Result dispatch(MHD_Connection* connection, Call* call);
    void requestRead(MHD_Connection* connection);
    void tick();
    bool idle();

    MHD_Daemon* mDaemon = nullptr;
    WorkerPool mWorkers;      // the slow lane
    WorkerPool mFastWorkers;  // the fast lane

    std::mutex mConnectionMutex;
    std::map<MHD_Connection*, Tracked> mConnections;

    std::mutex mStopMutex;
    std::condition_variable mStopWake;
    bool mStopRequested = false;
};

} // namespace tavi
