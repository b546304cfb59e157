/*
 * Builds the station's route table and answers each route by reading or changing the shared parts
 * (board, shelf, jobs, history, forwarder, work order, release lock), which it holds by reference.
 * addRoutes wraps member handlers in closures over this object and tags each route with a method,
 * a path, a body kind and a lane; the event stream and CSV export are added with a null handler
 * and only declare their body kind. Every JSON POST handler runs jsonBody and then textField first
 * and returns the first error they set. It then calls one part and maps that part's refusal to a
 * status: 409 for a refused flash, 400 or 422 for bad input. History, log and ticket reads pick
 * between the line's store and this station's own, naming a record by uid or by numeric id.
 */
#include "station/http/StationApi.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "station/flash/DeviceBoard.h"
#include "station/flash/FlashJobs.h"
#include "station/flash/PackageShelf.h"
#include "station/flash/ScanDecision.h"
#include "station/flash/WorkOrder.h"
#include "station/flash/ReleaseLock.h"
#include "station/http/EventHub.h"
#include "station/http/RouteTable.h"
#include "station/http/StationMetrics.h"
#include "station/http/WebAssets.h"
#include "station/http/Wire.h"
#include "station/line/LineDatabase.h"
#include "station/line/LineForwarder.h"
#include "station/record/FlashTicket.h"
#include "station/record/HistoryStore.h"

namespace tavi {

using nlohmann::json;

namespace {

// Short names for HttpResponse's builders, used by every handler below.
HttpResponse refuse(int status, const std::string& why) { return HttpResponse::refuse(status, why); }
HttpResponse text(int status, const std::string& body) { return HttpResponse::text(status, body); }
HttpResponse jsonReply(int status, const json& body) { return HttpResponse::json(status, body); }

// The body of a JSON call. A request that is not JSON by its type is
// refused with 415 (a form post from elsewhere cannot send this content
// type without the browser asking first); one that is, but is not a JSON
// object, with 400.
bool jsonBody(const HttpRequest& req, json& body, HttpResponse& error)
{
    const std::string type = req.header("content-type");
    // A prefix match, so "application/json; charset=utf-8" passes while "text/plain" or a missing
    // header (an empty string) gets 415.
    if (type.rfind("application/json", 0) != 0) {
        error = HttpResponse::refuse(415, "a JSON object is expected");
        return false;
    }
    // Parsing with exceptions off turns malformed text or an empty body into a discarded value,
    // which is not an object, so it gets 400, as does valid JSON such as [1] or "x".
    body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) {
        error = HttpResponse::refuse(400, "the body is not a JSON object");
        return false;
    }
    return true;
}

// A text field of a JSON call: absent is "", anything but text is refused.
bool textField(const json& body, const char* name, std::string& value, HttpResponse& error)
{
    const auto it = body.find(name);
    // Cleared first so a name reused across calls never keeps an earlier value when the field is
    // absent.
    value.clear();
    if (it == body.end()) return true;
    // A number, null or object in the field is refused, and the message names the field.
    if (!it->is_string()) {
        error = HttpResponse::refuse(400, std::string("\"") + name + "\" must be text");
        return false;
    }
    value = it->get<std::string>();
    return true;
}

// Serves an embedded asset's bytes as the whole body, under the asset's own content type.
HttpResponse file(const WebAsset& asset)
{
    HttpResponse res;
    res.contentType = asset.contentType;
    res.body.assign(reinterpret_cast<const char*>(asset.data), asset.size);
    return res;
}

} // namespace

void StationApi::addRoutes(RouteTable& table)
{
    using Body = Route::Body;
    using Lane = Route::Lane;
    // Member handlers become closures that capture this, so the table's routes call into this
    // StationApi for as long as they are used; const and non-const member pointers are different
    // types, hence two binders.
    auto bind = [this](HttpResponse (StationApi::*handler)(const HttpRequest&)) {
        return [this, handler](const HttpRequest& req) { return (this->*handler)(req); };
    };
    auto bindConst = [this](HttpResponse (StationApi::*handler)(const HttpRequest&) const) {
        return [this, handler](const HttpRequest& req) { return (this->*handler)(req); };
    };
    table.add({"GET", "/", Body::Whole, Lane::Loop, true, bindConst(&StationApi::page)});
    // index.html is skipped here, so the page is reachable only through "/", where page can first
    // redirect an old token address.
    for (const WebAsset& asset : webAssets()) {
        if (std::string(asset.name) == "index.html") continue;
        const WebAsset* served = &asset;
        table.add({"GET", std::string("/") + asset.name, Body::Whole, Lane::Loop, true,
                   [served](const HttpRequest&) { return file(*served); }});
    }
    // The state is Wire's JSON text, sent as it is rather than rebuilt through a json value.
    table.add({"GET", "/api/state", Body::Whole, Lane::Fast, false, [this](const HttpRequest&) {
                   HttpResponse res;
                   res.contentType = "application/json";
                   res.body = state();
                   return res;
               }});
    // These two have no handler: StationServer::handle finds no callable for them and, both being
    // GET, answers 404.
    table.add({"GET", "/api/events", Body::EventStream, Lane::Fast, false, nullptr});
    table.add({"GET", "/api/history", Body::Whole, Lane::Slow, false, bindConst(&StationApi::history)});
    table.add({"GET", "/api/history.csv", Body::CsvExport, Lane::Loop, false, nullptr});
    table.add({"GET", "/api/device-log", Body::Whole, Lane::Fast, false, bindConst(&StationApi::deviceLog)});
    table.add({"GET", "/api/history-log", Body::Whole, Lane::Slow, false, bindConst(&StationApi::historyLog)});
    table.add({"GET", "/api/ticket", Body::Whole, Lane::Slow, false, bindConst(&StationApi::ticket)});
    table.add({"GET", "/metrics", Body::Whole, Lane::Fast, false, bindConst(&StationApi::metrics)});
    table.add({"POST", "/api/choose", Body::Whole, Lane::Fast, false, bind(&StationApi::choose)});
    table.add({"POST", "/api/flash", Body::Whole, Lane::Fast, false, bind(&StationApi::flash)});
    table.add({"POST", "/api/flash-all", Body::Whole, Lane::Fast, false, bind(&StationApi::flashAll)});
    table.add({"POST", "/api/auto-flash", Body::Whole, Lane::Fast, false, bind(&StationApi::autoFlash)});
    table.add({"POST", "/api/clear", Body::Whole, Lane::Fast, false, bind(&StationApi::clear)});
    table.add({"POST", "/api/scan", Body::Whole, Lane::Fast, false, bind(&StationApi::scan)});
    table.add({"POST", "/api/work-order", Body::Whole, Lane::Fast, false, bind(&StationApi::workOrder)});
}

std::string StationApi::state() const
{
    // Every part goes into one snapshot, the same text the server's stateJson returns.
    return Wire::state(mParts.board, mParts.shelf, mParts.jobs, mParts.history, mParts.forwarder, mParts.workOrder,
                       mParts.release);
}

const RecordStore& StationApi::historySource(std::string& source) const
{
    // Set to "local" first so the early return leaves the right source; the line is used only when
    // both the line store and the forwarder exist and the forwarder is not away.
    source = "local";
    if (mParts.line == nullptr || mParts.forwarder == nullptr || mParts.forwarder->away())
        return mParts.history;
    source = "line";
    return *mParts.line;
}

RecordStore::Filter StationApi::historyFilter(const HttpRequest& req)
{
    RecordStore::Filter filter;
    filter.serial = req.param("serial");
    // Only exact=1 asks for an exact serial; "true" or "yes" leave it off.
    filter.exactSerial = req.param("exact") == "1";
    filter.station = req.param("station");
    filter.result = req.param("result");
    filter.from = req.param("from");
    filter.to = req.param("to");
    filter.release = req.param("release");
    filter.workOrder = req.param("work_order");
    return filter;
}

HttpResponse StationApi::page(const HttpRequest& req) const
{
    // Only the presence of the token key counts; even ?token= with no value is redirected.
    if (req.query.count("token")) {
        // An address of the older form: the token moves to the
        // fragment, which the browser never sends (a wrong one is
        // dropped).
        AccessGuard::Request check;
        check.queryToken = req.param("token");
        HttpResponse res = text(303, "");
        // With a good token the browser goes to /#token=<token>; with a wrong one it goes to bare
        // "/", so the wrong token is not carried forward.
        res.headers.emplace_back("Location", mGuard.tokenInUrl(check) ? "/#token=" + mGuard.token() : "/");
        return res;
    }
    return file(*findWebAsset("index.html"));
}

HttpResponse StationApi::history(const HttpRequest& req) const
{
    const RecordStore::Filter filter = historyFilter(req);
    std::string source;
    const RecordStore& store = historySource(source);
    std::string notice;
    tavi::Expected<std::vector<RecordStore::Flash>> flashes = store.list(filter);
    // Falls back only when the line store was the one asked (compared by address) and it failed; a
    // failure of the local store itself goes straight to 500.
    if (!flashes && &store != &mParts.history) {
        // The line did not answer (in time): this station's own record.
        source = "local";
        notice = "the line's history did not answer (" + flashes.error().detail() + "): this station's own flashes";
        flashes = mParts.history.list(filter);
    }
    if (!flashes) return refuse(500, flashes.error().detail());
    json answer = {{"flashes", Wire::history(*flashes)}, {"source", source}};
    if (!notice.empty()) answer["notice"] = notice;
    return jsonReply(200, answer);
}

HttpResponse StationApi::deviceLog(const HttpRequest& req) const
{
    std::vector<std::string> lines;
    // The board says whether it knows the path; an unknown one gets 404 rather than an empty list.
    if (!mParts.board.log(req.param("path"), lines)) return text(404, "no such device\n");
    return jsonReply(200, {{"path", req.param("path")}, {"lines", lines}});
}

HttpResponse StationApi::historyLog(const HttpRequest& req) const
{
    // A line record is named by its uid (its id is the line database's):
    // its log is here when this station flashed it, else on the station
    // that did.
    long long id = 0;
    const std::string uid = req.param("uid");
    if (!uid.empty()) {
        // The uid maps to this station's own id; a failed lookup is a 500, while a result of 0
        // means no local record and gives the 404 below.
        const tavi::Expected<int64_t> local = mParts.history.idOfUid(uid);
        if (!local) return refuse(500, local.error().detail());
        id = *local;
        if (id == 0) return text(404, "the log of that flash is kept on the station that flashed it\n");
    } else {
        char* end = nullptr;
        const std::string idText = req.param("id");
        // The whole text must be digits: "42" gives id 42 and the file tavi4-flash-42.log, while
        // "42x" stops at x and gives 404, as an empty id does.
        id = std::strtoll(idText.c_str(), &end, 10);
        if (idText.empty() || *end != '\0') return text(404, "no log of that flash\n");
    }
    const tavi::Expected<std::optional<std::string>> log = mParts.history.log(id);
    if (!log) return refuse(500, log.error().detail());
    // A known lookup that finds no log is 404; only a store error is 500.
    if (!log->has_value()) return text(404, "no log of that flash\n");
    HttpResponse res = text(200, **log);
    res.contentType = "text/plain; charset=utf-8";
    // Content-Disposition makes the browser save the log as a file instead of showing it.
    res.headers.emplace_back("Content-Disposition",
                             "attachment; filename=\"tavi4-flash-" + std::to_string(id) + ".log\"");
    return res;
}

HttpResponse StationApi::ticket(const HttpRequest& req) const
{
    // Named as a log is: by uid for a line record, else by id.
    long long id = 0;
    const std::string uid = req.param("uid");
    if (!uid.empty()) {
        // Same uid-or-id lookup as historyLog, with this route's own 404 messages.
        const tavi::Expected<int64_t> local = mParts.history.idOfUid(uid);
        if (!local) return refuse(500, local.error().detail());
        id = *local;
        if (id == 0) return text(404, "the ticket of that flash is made on the station that flashed it\n");
    } else {
        char* end = nullptr;
        const std::string idText = req.param("id");
        id = std::strtoll(idText.c_str(), &end, 10);
        if (idText.empty() || *end != '\0') return text(404, "no such flash\n");
    }
    const tavi::Expected<std::optional<RecordStore::Flash>> kept = mParts.history.record(id);
    if (!kept) return refuse(500, kept.error().detail());
    if (!kept->has_value()) return text(404, "no such flash\n");
    const RecordStore::Flash& flash = **kept;
    const tavi::Expected<std::optional<std::string>> logged = mParts.history.log(id);
    if (!logged) return refuse(500, logged.error().detail());
    // A flash with no kept log still gets a ticket, with an empty log.
    const std::string log = logged->value_or("");
    FlashTicket::Facts facts;
    facts.release = flash.release;
    facts.workOrder = flash.workOrder;
    // The port is the board's: known while the device's row shows this flash.
    for (const DeviceBoard::Row& row : mParts.board.rows())
        if (row.historyId == id) facts.port = row.port;
    HttpResponse res = text(200, FlashTicket::text(flash, log, facts));
    res.contentType = "text/plain; charset=utf-8";
    res.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + FlashTicket::fileName(flash) + "\"");
    return res;
}

HttpResponse StationApi::metrics(const HttpRequest&) const
{
    // The journal's tally is the step that can fail, and its detail is returned as a 500.
    tavi::Expected<std::string> text = StationMetrics::text(mParts.board, mParts.history, mParts.forwarder);
    if (!text) return refuse(500, text.error().detail());
    HttpResponse res;
    // The content type of the Prometheus text exposition format, version 0.0.4.
    res.contentType = "text/plain; version=0.0.4; charset=utf-8";
    res.body = std::move(*text);
    return res;
}

HttpResponse StationApi::choose(const HttpRequest& req)
{
    HttpResponse error;
    json body;
    std::string slot, package;
    // The || chain stops at the first failing step, so error holds only that step's refusal;
    // fields that are absent arrive as "".
    if (!jsonBody(req, body, error) || !textField(body, "slot", slot, error) ||
        !textField(body, "package", package, error))
        return error;
    // Checked before the shelf is touched: while a release lock is engaged, no slot can be
    // changed.
    if (mParts.release != nullptr && mParts.release->engaged())
        return refuse(409, "the station is locked to a release: its packages are the release's");
    const tavi::Status chosen = mParts.shelf.chooseLater(slot, package);
    if (!chosen) return refuse(400, chosen.error().detail());
    return jsonReply(200, {{"slots", Wire::slots(mParts.shelf)}});
}

HttpResponse StationApi::flash(const HttpRequest& req)
{
    HttpResponse error;
    json body;
    std::string path;
    if (!jsonBody(req, body, error) || !textField(body, "path", path, error)) return error;
    const tavi::Status flashed = mParts.jobs.flash(path);
    // A refused flash (device busy, unknown path and the like, per jobs.flash) is a conflict, 409.
    if (!flashed) return refuse(409, flashed.error().detail());
    return jsonReply(200, {{"started", json::array({path})}});
}

HttpResponse StationApi::flashAll(const HttpRequest& req)
{
    HttpResponse error;
    json body;
    // The body carries nothing used, yet must still be a JSON object, which keeps the 415 check on
    // this call.
    if (!jsonBody(req, body, error)) return error;
    const tavi::Expected<std::vector<std::string>> started = mParts.jobs.flashAllIdle();
    if (!started) return refuse(409, started.error().detail());
    return jsonReply(200, {{"started", *started}});
}

HttpResponse StationApi::autoFlash(const HttpRequest& req)
{
    HttpResponse error;
    json body;
    if (!jsonBody(req, body, error)) return error;
    // {"on": 1} or {"on": "true"} is refused; only a JSON boolean is taken.
    if (!body.contains("on") || !body["on"].is_boolean()) return refuse(400, "\"on\" must be true or false");
    mParts.jobs.setAutoFlash(body["on"].get<bool>());
    // Both the event and the answer carry the value read back from the jobs, not the one sent.
    mParts.events.publish(Wire::AUTO_FLASH, Wire::autoFlash(mParts.jobs.autoFlash()));
    return jsonReply(200, {{"on", mParts.jobs.autoFlash()}});
}

HttpResponse StationApi::clear(const HttpRequest& req)
{
    HttpResponse error;
    json body;
    if (!jsonBody(req, body, error)) return error;
    // Takes no fields; clearGone acts on the board and the answer is an empty object.
    mParts.board.clearGone();
    return jsonReply(200, json::object());
}

HttpResponse StationApi::scan(const HttpRequest& req)
{
    HttpResponse error;
    json body;
    std::string code;
    if (!jsonBody(req, body, error) || !textField(body, "code", code, error)) return error;
    static const WorkOrder NO_WORK_ORDERS("$^");  // a station without one takes serials only
    // The decision always gets a WorkOrder to test against, even on a station configured without
    // one.
    const WorkOrder& orders = mParts.workOrder != nullptr ? *mParts.workOrder : NO_WORK_ORDERS;
    // decide sorts the scanned code into one of three kinds, using the board's current rows and
    // the work-order pattern.
    const ScanDecision decision = ScanDecision::decide(code, mParts.board.rows(), orders);
    switch (decision.kind) {
    case ScanDecision::Kind::Flash: {
        // As the device's Flash button: the same checks, the same refusal.
        const tavi::Status flashed = mParts.jobs.flash(decision.path);
        // The refusal is prefixed with the scanned code, so the operator sees which scan failed.
        if (!flashed) return refuse(409, decision.code + ": " + flashed.error().detail());
        return jsonReply(200, {{"kind", "flash"}, {"code", decision.code}, {"path", decision.path},
                               {"port", decision.port}, {"message", decision.message}});
    }
    case ScanDecision::Kind::WorkOrder:
    {
        // The work order of the flashes that start next, kept by the jobs.
        const tavi::Status taken = mParts.jobs.setWorkOrder(decision.code);
        // The jobs keep the work order; the shared WorkOrder is set to the value the jobs
        // accepted, and that is what gets published.
        if (!taken) return refuse(422, decision.code + ": " + taken.error().detail());
        mParts.workOrder->set(mParts.jobs.workOrder());
        mParts.events.publish(Wire::WORK_ORDER, Wire::workOrder(mParts.jobs.workOrder(), mParts.workOrder->pattern()));
        return jsonReply(200, {{"kind", "workOrder"}, {"code", decision.code}, {"message", decision.message}});
    }
    case ScanDecision::Kind::Unknown: break;
    }
    // Unknown, the only kind left, falls through to 422 with the decision's own message.
    return refuse(422, decision.message);
}

HttpResponse StationApi::workOrder(const HttpRequest& req)
{
    HttpResponse error;
    json body;
    std::string workOrder;
    if (!jsonBody(req, body, error) || !textField(body, "workOrder", workOrder, error)) return error;
    // An empty text goes to setWorkOrder as it is, since an absent field arrives as "".
    const tavi::Status taken = mParts.jobs.setWorkOrder(workOrder);
    if (!taken) return refuse(400, taken.error().detail());
    // On a station without a WorkOrder part, the event still goes out, with an empty pattern.
    if (mParts.workOrder != nullptr) mParts.workOrder->set(mParts.jobs.workOrder());
    mParts.events.publish(Wire::WORK_ORDER, Wire::workOrder(mParts.jobs.workOrder(), mParts.workOrder != nullptr
                                                                                        ? mParts.workOrder->pattern()
                                                                                        : std::string()));
    return jsonReply(200, {{"workOrder", mParts.jobs.workOrder()}});
}

} // namespace tavi
