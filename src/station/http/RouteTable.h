#pragma once
#include <functional>
#include <string>
#include <vector>

#include "station/http/HttpRequest.h"
#include "station/http/HttpResponse.h"

// Every request the station answers: method, path, how it is answered and
// by whom. The server loop looks a request up here and nowhere else.
struct Route {
    enum class Body {
        Whole,        // the handler's answer, whole
        EventStream,  // the page's event stream
        CsvExport,    // the history as CSV, read a page at a time
    };
    enum class Lane {
        Loop,    // answered on the event loop at once (from memory)
        Worker,  // handed to a worker; the connection is parked meanwhile
    };
    std::string method;
    std::string path;
    Body body = Body::Whole;
    Lane lane = Lane::Worker;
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
