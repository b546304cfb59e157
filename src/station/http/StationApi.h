#pragma once
#include <string>

#include "station/http/HttpRequest.h"
#include "station/http/HttpResponse.h"
#include "station/http/StationServer.h"
#include "station/record/RecordStore.h"

namespace tavi {

class RouteTable;

// The answers of the station's routes: the page and its files, the JSON
// calls, the metrics. The server loop decides who runs them (RouteTable).
class StationApi {
public:
    StationApi(const StationServer::Parts& parts, const AccessGuard& guard) : mParts(parts), mGuard(guard) {}

    // Adds every route to table.
    void addRoutes(RouteTable& table);

    std::string state() const;
    // The line's history when there is one and it answers, else this
    // station's own; source says which ("line" or "local").
    const RecordStore& historySource(std::string& source) const;
    static RecordStore::Filter historyFilter(const HttpRequest& request);

private:
    HttpResponse page(const HttpRequest& req) const;
    HttpResponse history(const HttpRequest& req) const;
    HttpResponse deviceLog(const HttpRequest& req) const;
    HttpResponse historyLog(const HttpRequest& req) const;
    // A flash's ticket: its header and timestamped log, as a file.
    HttpResponse ticket(const HttpRequest& req) const;
    HttpResponse metrics(const HttpRequest& req) const;
    HttpResponse choose(const HttpRequest& req);
    HttpResponse flash(const HttpRequest& req);
    HttpResponse flashAll(const HttpRequest& req);
    HttpResponse autoFlash(const HttpRequest& req);
    HttpResponse clear(const HttpRequest& req);
    HttpResponse scan(const HttpRequest& req);
    // {"workOrder": text}: the work order of the flashes that start next.
    HttpResponse workOrder(const HttpRequest& req);

    const StationServer::Parts& mParts;
    const AccessGuard& mGuard;
};

} // namespace tavi
