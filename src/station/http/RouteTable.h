#pragma once
#include <functional>
#include <string>
#include <vector>

#include "station/http/HttpRequest.h"
#include "station/http/HttpResponse.h"

namespace tavi {

// Every request the station answers: method, path, how it is answered and
// by whom (the connection is parked while a worker answers). The server loop looks a request up here and nowhere else.
struct Route {
    enum class Body {
        Whole,        // the handler's answer, whole
        EventStream,  // the page's event stream
        CsvExport,    // the history as CSV, read a page at a time
    };
    enum class Lane {
        Loop,  // answered on the event loop at once (from memory)
        Fast,  // the fast workers: answered from memory or a short write,
               // never queued behind a history read, a check or a scrape
        Slow,  // the slow workers: database reads, scrapes
    };
    std::string method;
    std::string path;
    Body body = Body::Whole;
    Lane lane = Lane::Slow;
    bool page = false;  // a file of the page itself, loaded without a token
    std::function<HttpResponse(const HttpRequest&)> handler;  // for Body::Whole
};

class RouteTable {
public:
    void add(Route route) { mRoutes.push_back(std::move(route)); }
    // The route of method and path, or null.
    const Route* find(const std::string& method, const std::string& path) const;

private:
    std::vector<Route> mRoutes;
};

} // namespace tavi
