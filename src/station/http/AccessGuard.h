#pragma once
#include <string>
#include <vector>

#include "base/Expected.h"

namespace tavi {

// Decides whether a request may reach the station. Three checks, all
// required:
//  - the Host header names this server: localhost, a literal address, or a
//    name the user allowed, with the server's port. A page of another site
//    whose name was rebound to this address (DNS rebinding) is refused.
//  - an Origin header, when the browser sends one, is this server's own
//    (no cross-site request), and a Sec-Fetch-Site header does not say
//    cross-site.
//  - a call to the station carries the token printed at start: in its
//    X-Tavi4-Token header (the page takes the token from the address's
//    fragment, which the browser never sends, and keeps it in the tab) or,
//    for scripts, in ?token=. Never in a cookie: cookies are not kept
//    apart by port, so every other service on this host would receive it,
//    and could set one of the same name.
// The page itself (its HTML, script and style, which hold nothing secret)
// needs the first two checks only.
class AccessGuard {
public:
    struct Request {
        std::string host;        // Host header
        std::string origin;      // Origin header, "" when absent
        bool hasOrigin = false;
        std::string fetchSite;   // Sec-Fetch-Site header, "" when absent
        std::string queryToken;   // ?token=, "" when absent
        std::string headerToken;  // X-Tavi4-Token header, "" when absent
    };

    static constexpr const char* TOKEN_HEADER = "X-Tavi4-Token";

    AccessGuard(std::string token, int port, std::vector<std::string> allowedHosts);

    // A fresh random token: 32 hexadecimal digits from the system's
    // random source.
    static std::string randomToken();
    // The token kept in file, so that the station's address stays the
    // same across restarts: read when the file holds one, else a fresh one
    // written there (the file created with mode 0600). Fails
    // (token_unusable) naming the file and the reason.
    static tavi::Expected<std::string> tokenFromFile(const std::string& file, int attempt = 0);

    // A call to the station: host, origin and token.
    bool allows(const Request& request) const;
    // The page's own files: host and origin.
    bool allowsPage(const Request& request) const;
    // True when the URL carries the right token.
    bool tokenInUrl(const Request& request) const;

    const std::string& token() const { return mToken; }

    bool hostAllowed(const std::string& host) const;

    // The port the server listens on, once bound.
    void setPort(int port) { mPort = port; }

private:
    bool originAllowed(const Request& request) const;
    bool tokenMatches(const std::string& candidate) const;

    std::string mToken;
    int mPort;
    std::vector<std::string> mAllowedHosts;
};

} // namespace tavi
