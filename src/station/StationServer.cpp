#include "station/StationServer.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "TaviConfig.h"
#include "station/DeviceBoard.h"
#include "station/EventHub.h"
#include "station/FlashJobs.h"
#include "station/HistoryStore.h"
#include "station/PackageShelf.h"
#include "station/WebAssets.h"

using nlohmann::json;

namespace {

constexpr int THREADS = 64;
constexpr auto KEEPALIVE = std::chrono::seconds(15);

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

void reply(httplib::Response& res, int status, const json& body)
{
    res.status = status;
    res.set_content(dump(body), "application/json");
}

void refuse(httplib::Response& res, int status, const std::string& why) { reply(res, status, {{"error", why}}); }

json slotsJson(const PackageShelf& shelf)
{
    json slots = json::array();
    for (const PackageShelf::Slot& slot : shelf.slots()) {
        slots.push_back({{"slot", slot.name},
                         {"package", slot.package},
                         {"state", slot.state},
                         {"lines", slot.lines},
                         {"sha256", slot.sha256}});
    }
    return slots;
}

json historyJson(const std::vector<HistoryStore::Flash>& flashes)
{
    json list = json::array();
    for (const HistoryStore::Flash& f : flashes) {
        json packages = json::array();
        for (const auto& p : f.packages) packages.push_back({{"slot", p.slot}, {"name", p.name}, {"sha256", p.sha256}});
        list.push_back({{"id", f.id},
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

// The body of a JSON call: an object, or null when the request is not one
// (a form post from elsewhere cannot send this content type without the
// browser asking first).
bool jsonBody(const httplib::Request& req, json& body)
{
    const std::string type = req.get_header_value("Content-Type");
    if (type.rfind("application/json", 0) != 0) return false;
    body = json::parse(req.body, nullptr, false);
    return body.is_object();
}

std::string textField(const json& body, const char* name)
{
    const auto it = body.find(name);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

StationServer::StationServer(Parts parts, AccessGuard guard)
    : mParts(parts), mGuard(std::move(guard)), mServer(std::make_unique<httplib::Server>())
{
    mServer->new_task_queue = [] { return new httplib::ThreadPool(THREADS); };
    // An idle browser connection holds a thread; let it go soon, so a
    // stopping server does not wait long for it.
    mServer->set_keep_alive_timeout(2);
    routes();
}

StationServer::~StationServer() = default;

bool StationServer::bind(const std::string& address, int port, std::string& error)
{
    if (port == 0) {
        mPort = mServer->bind_to_any_port(address.c_str());
    } else if (mServer->bind_to_port(address.c_str(), port)) {
        mPort = port;
    }
    if (mPort > 0) {
        mGuard.setPort(mPort);
        return true;
    }
    error = "cannot listen on " + address + ":" + std::to_string(port);
    return false;
}

void StationServer::serve() { mServer->listen_after_bind(); }

void StationServer::stop()
{
    mParts.events.closeAll();
    mServer->stop();
}

std::string StationServer::stateJson() const
{
    json devices = json::array();
    for (const DeviceBoard::Row& row : mParts.board.rows()) devices.push_back(json::parse(DeviceBoard::toJson(row)));
    return dump({{"version", TAVI_VERSION},
                 {"firmwareDir", mParts.shelf.directory()},
                 {"packages", mParts.shelf.packages()},
                 {"slots", slotsJson(mParts.shelf)},
                 {"devices", devices},
                 {"history", json::parse(historyStateJson(mParts.history))}});
}

std::string StationServer::historyStateJson(const HistoryStore& history)
{
    return dump({{"problem", history.problem()}, {"unrecorded", history.unrecorded()}});
}

void StationServer::routes()
{
    httplib::Server& server = *mServer;

    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("X-Frame-Options", "DENY");
        res.set_header("Referrer-Policy", "no-referrer");
        res.set_header("Content-Security-Policy",
                       "default-src 'self'; connect-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
        AccessGuard::Request check;
        check.host = req.get_header_value("Host");
        check.hasOrigin = req.has_header("Origin");
        check.origin = req.get_header_value("Origin");
        check.fetchSite = req.get_header_value("Sec-Fetch-Site");
        check.queryToken = req.get_param_value("token");
        check.cookies = req.get_header_value("Cookie");
        if (mGuard.allows(check)) {
            if (mGuard.tokenInUrl(check)) res.set_header("Set-Cookie", mGuard.cookieHeader());
            return httplib::Server::HandlerResponse::Unhandled;
        }
        res.status = 403;
        res.set_content("forbidden\n", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
    });

    server.Get("/", [this](const httplib::Request& req, httplib::Response& res) {
        if (req.has_param("token")) {
            // The token leaves the address bar: the cookie carries it now.
            res.status = 303;
            res.set_header("Location", "/");
            return;
        }
        const WebAsset* page = findWebAsset("index.html");
        res.set_content(reinterpret_cast<const char*>(page->data), page->size, page->contentType);
    });
    server.Get(R"(/(station\.css|station\.js))", [](const httplib::Request& req, httplib::Response& res) {
        const WebAsset* asset = findWebAsset(req.matches[1]);
        res.set_content(reinterpret_cast<const char*>(asset->data), asset->size, asset->contentType);
    });

    server.Get("/api/state", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(stateJson(), "application/json");
    });

    server.Get("/api/events", [this](const httplib::Request&, httplib::Response& res) {
        auto subscriber = mParts.events.subscribe();
        auto first = std::make_shared<std::string>(EventHub::frame("state", stateJson()));
        res.set_header("X-Accel-Buffering", "no");
        res.set_chunked_content_provider(
            "text/event-stream",
            [subscriber, first](size_t, httplib::DataSink& sink) {
                if (!first->empty()) {
                    const std::string frame = std::move(*first);
                    first->clear();
                    return sink.write(frame.data(), frame.size());
                }
                std::string message;
                if (!subscriber->next(message, KEEPALIVE)) {
                    sink.done();
                    return true;
                }
                if (message.empty()) message = ": keep-alive\n\n";
                return sink.write(message.data(), message.size());
            },
            [this, subscriber](bool) { mParts.events.unsubscribe(subscriber); });
    });

    server.Post("/api/choose", [this](const httplib::Request& req, httplib::Response& res) {
        json body;
        if (!jsonBody(req, body)) return refuse(res, 415, "a JSON object is expected");
        std::string error;
        if (!mParts.shelf.choose(textField(body, "slot"), textField(body, "package"), error))
            return refuse(res, 400, error);
        reply(res, 200, {{"slots", slotsJson(mParts.shelf)}});
    });

    server.Post("/api/flash", [this](const httplib::Request& req, httplib::Response& res) {
        json body;
        if (!jsonBody(req, body)) return refuse(res, 415, "a JSON object is expected");
        std::string reason;
        if (!mParts.jobs.flash(textField(body, "path"), reason)) return refuse(res, 409, reason);
        reply(res, 200, {{"started", json::array({textField(body, "path")})}});
    });

    server.Post("/api/flash-all", [this](const httplib::Request& req, httplib::Response& res) {
        json body;
        if (!jsonBody(req, body)) return refuse(res, 415, "a JSON object is expected");
        std::string reason;
        const std::vector<std::string> started = mParts.jobs.flashAllIdle(reason);
        if (started.empty()) return refuse(res, 409, reason.empty() ? "no idle device" : reason);
        reply(res, 200, {{"started", started}});
    });

    server.Post("/api/clear", [this](const httplib::Request& req, httplib::Response& res) {
        json body;
        if (!jsonBody(req, body)) return refuse(res, 415, "a JSON object is expected");
        mParts.board.clearGone();
        reply(res, 200, json::object());
    });

    server.Get("/api/history", [this](const httplib::Request& req, httplib::Response& res) {
        reply(res, 200, {{"flashes", historyJson(mParts.history.list(req.get_param_value("serial")))}});
    });

    server.Get("/api/history.csv", [this](const httplib::Request& req, httplib::Response& res) {
        res.set_header("Content-Disposition", "attachment; filename=\"tavi4-history.csv\"");
        res.set_content(mParts.history.csv(req.get_param_value("serial")), "text/csv; charset=utf-8");
    });
}
