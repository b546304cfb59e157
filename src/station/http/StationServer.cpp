/*
 * Owns the listening socket, the route table, the API and the loop. The constructor builds the API
 * over the server's own Parts and AccessGuard, fills the routes from it and then creates the loop
 * with this server. bind resolves, binds and listens, records the real port and gives it to the
 * guard; serve then runs the loop until stop, which closes the event streams before stopping the
 * loop. handle answers a request straight from the route table, without the loop.
 */
#include "station/http/StationServer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "station/http/EventHub.h"
#include "station/http/PortHolder.h"
#include "station/http/ServerLoop.h"
#include "station/http/StationApi.h"

namespace tavi {

StationServer::StationServer(Parts parts, AccessGuard guard, Limits limits)
    : mParts(parts), mGuard(std::move(guard)), mLimits(limits)
{
    // The API keeps references to mParts and mGuard, the server's own members, not to the
    // constructor's arguments.
    mApi = std::make_unique<StationApi>(mParts, mGuard);
    mApi->addRoutes(mRoutes);
    mLoop = std::make_unique<ServerLoop>(*this);
}

StationServer::~StationServer()
{
    if (mListenFd >= 0) ::close(mListenFd);
}

tavi::Status StationServer::bind(const std::string& address, int port)
{
    std::string error;
    // Captures error by reference, so it reports whatever message was set just before it is
    // called.
    const auto refused = [&error] { return tavi::fail(tavi::Cause::PortUnavailable, error); };
    const std::string where = "cannot listen on " + address + ":" + std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICSERV because the port is always numeric text; only the first address found is
    // tried.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int lookup = ::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (lookup != 0) {
        error = where + ": " + ::gai_strerror(lookup);
        return refused();
    }
    int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = where + ": " + std::strerror(errno);
        ::freeaddrinfo(found);
        return refused();
    }
    // SO_REUSEADDR lets a restarted station take its port back from
    // connections still closing; it never lets two listeners share a port
    // (SO_REUSEPORT would, and is not set).
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    const bool bound = ::bind(fd, found->ai_addr, found->ai_addrlen) == 0 && ::listen(fd, mLimits.backlog) == 0;
    // errno is saved before freeaddrinfo and close, either of which could change it.
    const int code = errno;
    ::freeaddrinfo(found);
    if (!bound) {
        ::close(fd);
        error = where + ": ";
        if (code == EADDRINUSE) {
            error += std::string("port in use (") + std::strerror(code) + ")";
            // When the port is taken, the message also names the process holding it, if one can be
            // found.
            const std::string holder = PortHolder::find(port);
            if (!holder.empty()) error += "; " + holder + " listens there";
        } else {
            error += std::strerror(code);
        }
        return refused();
    }
    // One station per port number: one on the same port of another address
    // family (127.0.0.1 beside ::1) would take half the page's calls.
    if (port != 0) {
        const std::string holder = PortHolder::find(port, static_cast<int>(::getpid()));
        // This station's own pid is passed, so only another station process on this port counts;
        // such a listener closes the socket just bound.
        if (holder.rfind("another tavi4-station", 0) == 0) {
            ::close(fd);
            error = where + ": " + holder + " listens on port " + std::to_string(port) +
                    " of another address; one station per port";
            return refused();
        }
    }
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    // Read back from the socket, so a request for port 0 records the port actually given.
    mPort = local.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port)
                                        : ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    mListenFd = fd;
    mGuard.setPort(mPort);
    return {};
}

void StationServer::serve() { mLoop->run(); }

void StationServer::stop()
{
    // Event streams are closed before the loop is stopped.
    mParts.events.closeAll();
    mLoop->stop();
}

std::string StationServer::stateJson() const { return mApi->state(); }

std::string StationServer::portHolder(int port) { return PortHolder::find(port); }

StationServer::Response StationServer::handle(const Request& req)
{
    const Route* route = mRoutes.find(req.method, req.path);
    // A route without a handler (events, CSV export) falls through: other methods get 405, while
    // GET and POST get 404.
    if (route != nullptr && route->handler) return route->handler(req);
    if (req.method != "GET" && req.method != "POST") return HttpResponse::text(405, "method not allowed\n");
    return HttpResponse::text(404, "not found\n");
}

} // namespace tavi
