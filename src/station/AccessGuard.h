#pragma once
#include <string>
#include <vector>

// Decides whether a request may reach the station. Three checks, all
// required:
//  - the Host header names this server: localhost, a literal address, or a
//    name the user allowed, with the server's port. A page of another site
//    whose name was rebound to this address (DNS rebinding) is refused.
//  - an Origin header, when the browser sends one, is this server's own
//    (no cross-site request), and a Sec-Fetch-Site header does not say
//    cross-site.
//  - the request carries the token printed at start: in the URL (the
//    address the user opened) or in the cookie set from it.
class AccessGuard {
public:
    struct Request {
        std::string host;        // Host header
        std::string origin;      // Origin header, "" when absent
        bool hasOrigin = false;
        std::string fetchSite;   // Sec-Fetch-Site header, "" when absent
        std::string queryToken;  // ?token=, "" when absent
        std::string cookies;     // Cookie header
    };

    AccessGuard(std::string token, int port, std::vector<std::string> allowedHosts);

    // A fresh random token: 32 hexadecimal digits from the system's
    // random source.
    static std::string randomToken();

    bool allows(const Request& request) const;
    // True when the request was let in by the token in its URL (the page
    // then sets the cookie).
    bool tokenInUrl(const Request& request) const;

    const std::string& token() const { return mToken; }
    // The cookie's name; it carries the port, so stations on several ports
    // of one host keep their own.
    std::string cookieName() const;
    // The Set-Cookie value that keeps the token for the page's requests.
    std::string cookieHeader() const;

    bool hostAllowed(const std::string& host) const;

    // The port the server listens on, once bound.
    void setPort(int port) { mPort = port; }

private:
    bool originAllowed(const Request& request) const;
    bool tokenMatches(const std::string& candidate) const;
    std::string cookieToken(const std::string& cookies) const;

    std::string mToken;
    int mPort;
    std::vector<std::string> mAllowedHosts;
};
