/*
 * Checks each request for a Host header that names this server and port, and for an origin that is
 * not cross-site; allows also requires the token, while allowsPage skips it. The token comes from
 * randomToken or from tokenFromFile, which reads or creates a per-user file and retries briefly
 * when another process is creating it at the same moment. Allowed names are lowercased once at
 * construction, so each check lowercases only the request side.
 */
#include "station/http/AccessGuard.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <stdexcept>
#include <unistd.h>

#include "station/record/PrivateFile.h"

namespace tavi {

namespace {

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool isIpv4Literal(const std::string& name)
{
    in_addr address{};
    return inet_pton(AF_INET, name.c_str(), &address) == 1;
}

bool isIpv6Literal(const std::string& name)
{
    in6_addr address{};
    return inet_pton(AF_INET6, name.c_str(), &address) == 1;
}

// Splits "name:port" or "[v6]:port"; false when there is no port or the
// form is broken.
bool splitHost(const std::string& host, std::string& name, std::string& port)
{
    // A bracketed host must be a valid IPv6 literal followed by ":port"; "[::1]" without a port
    // fails.
    if (!host.empty() && host[0] == '[') {
        const size_t close = host.find(']');
        if (close == std::string::npos || close + 1 >= host.size() || host[close + 1] != ':') return false;
        name = host.substr(1, close - 1);
        if (!isIpv6Literal(name)) return false;
        port = host.substr(close + 2);
        return true;
    }
    // rfind takes the last colon, and a name still holding a colon (an unbracketed IPv6 address)
    // is refused; "host:8080" splits into "host" and "8080".
    const size_t colon = host.rfind(':');
    if (colon == std::string::npos) return false;
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    return !name.empty() && name.find(':') == std::string::npos;
}

} // namespace

AccessGuard::AccessGuard(std::string token, int port, std::vector<std::string> allowedHosts)
    : mToken(std::move(token)), mPort(port), mAllowedHosts(std::move(allowedHosts))
{
    for (std::string& name : mAllowedHosts) name = lower(name);
}

std::string AccessGuard::randomToken()
{
    std::random_device source("/dev/urandom");
    static const char digits[] = "0123456789abcdef";
    std::string token;
    // Four 32-bit words of eight hex digits each give 32 digits, taken low nibble first.
    for (int i = 0; i < 4; ++i) {
        uint32_t word = source();
        for (int j = 0; j < 8; ++j) {
            token += digits[word & 15];
            word >>= 4;
        }
    }
    return token;
}

tavi::Expected<std::string> AccessGuard::tokenFromFile(const std::string& file, int attempt)
{
    const auto fail = [&file](const std::string& why) {
        return tavi::fail(tavi::Cause::TokenUnusable, "token file " + file + " : " + why);
    };
    const auto valid = [](const std::string& text) {
        return text.size() >= 32 && text.size() <= 128 &&
               std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    };
    // A token drawn at random uses most of the sixteen digits; one that
    // uses few (32 zeros, "abab...") was typed, and is guessed as easily.
    const auto random = [](const std::string& text) {
        std::string digits;
        for (char c : text) digits += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::sort(digits.begin(), digits.end());
        // Counts distinct characters after lowercasing and sorting, so "A" and "a" count once; 8
        // of the 16 possible digits are required.
        return std::unique(digits.begin(), digits.end()) - digits.begin() >= 8;
    };
    // Never a link, never a FIFO that would hold the start: the file is
    // opened without following or waiting, then looked at.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    // fstat on the open descriptor inspects the very file that is then read, not whatever the path
    // names later.
    if (fd >= 0) {
        struct stat info {};
        std::string refusal;
        if (::fstat(fd, &info) != 0)
            refusal = std::strerror(errno);
        else if (!S_ISREG(info.st_mode))
            refusal = "it is not a regular file";
        else if (info.st_uid != ::geteuid())
            refusal = "it belongs to another user (uid " + std::to_string(info.st_uid) + "), who may know the token";
        else if ((info.st_mode & 077) != 0)
            refusal = "others may read or write it (mode " + PrivateFile::octal(info.st_mode & 0777) +
                      "): make a new one with mode 0600 (the token in it is known)";
        if (!refusal.empty()) {
            ::close(fd);
            return fail(refusal);
        }
        char buffer[256];
        // Only the first 256 bytes are read and judged.
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        ::close(fd);
        if (got < 0) return fail(std::strerror(errno));
        // Empty: another station is writing it this moment.
        if (got == 0 && attempt > 0 && attempt < 3) {
            ::usleep(50000);
            return tokenFromFile(file, attempt + 1);
        }
        std::string text(buffer, static_cast<size_t>(got));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
        if (!valid(text)) return fail("it holds no token (32 or more hexadecimal digits)");
        if (!random(text)) return fail("its token is not random (it uses fewer than 8 different digits)");
        return text;
    }
    // O_NOFOLLOW makes open fail with ELOOP on a symbolic link, which is reported rather than
    // followed.
    if (errno == ELOOP) return fail("it is a symbolic link");
    if (errno != ENOENT) return fail(std::strerror(errno));
    const std::string token = randomToken();
    // O_EXCL makes creation fail if the file appeared since the first open, so two processes never
    // both write a token.
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    // Another station of this user made it meanwhile: its token is read
    // (once it is written).
    if (fd < 0 && errno == EEXIST && attempt < 3) {
        ::usleep(50000);
        return tokenFromFile(file, attempt + 1);
    }
    if (fd < 0) return fail(std::strerror(errno));
    const std::string line = token + "\n";
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    // errno is saved before close, which may change it.
    const int writeError = errno;
    ::close(fd);
    if (!written) {
        ::unlink(file.c_str());
        return fail(std::strerror(writeError));
    }
    return token;
}

bool AccessGuard::hostAllowed(const std::string& host) const
{
    std::string name;
    std::string port;
    if (!splitHost(lower(host), name, port)) return false;
    // The port must match exactly as text, so "localhost:08080" or a host without a port is
    // refused.
    if (port != std::to_string(mPort)) return false;
    // Any literal address passes; only names must be in the allowed list.
    if (name == "localhost" || isIpv4Literal(name) || isIpv6Literal(name)) return true;
    return std::find(mAllowedHosts.begin(), mAllowedHosts.end(), name) != mAllowedHosts.end();
}

bool AccessGuard::originAllowed(const Request& request) const
{
    if (request.fetchSite == "cross-site") return false;
    // Without an Origin header, the request passes unless Sec-Fetch-Site says cross-site.
    if (!request.hasOrigin) return true;
    return lower(request.origin) == "http://" + lower(request.host);
}

bool AccessGuard::tokenMatches(const std::string& candidate) const
{
    // Every byte is compared, whatever the first difference, so the time
    // taken tells nothing about the token.
    if (candidate.size() != mToken.size()) return false;
    unsigned char difference = 0;
    // OR-ing the XOR of each byte pair leaves zero only when all bytes match.
    for (size_t i = 0; i < mToken.size(); ++i) difference |= static_cast<unsigned char>(candidate[i] ^ mToken[i]);
    return difference == 0;
}

bool AccessGuard::tokenInUrl(const Request& request) const { return tokenMatches(request.queryToken); }

bool AccessGuard::allows(const Request& request) const
{
    if (!hostAllowed(request.host)) return false;
    if (!originAllowed(request)) return false;
    // Either the header token or the query token suffices.
    return tokenMatches(request.headerToken) || tokenMatches(request.queryToken);
}

bool AccessGuard::allowsPage(const Request& request) const
{
    return hostAllowed(request.host) && originAllowed(request);
}

} // namespace tavi
