/*
 * Checks the guard put in front of the station's HTTP requests. allows passes a request only when
 * all of these hold: its Host names this server on the configured port (8480 here), its Origin and
 * fetch-site values, when given, point at that same server, and it carries the 32-character token
 * in a header or in the URL. allowsPage applies the host and site checks without the token. The
 * last two tests make and read a token file. The file must be private to its owner, hold a
 * random-looking token, and be a regular file that is neither followed as a link nor blocked on.
 */
#include <gtest/gtest.h>

#include "station/http/AccessGuard.h"
#include "support/TempDir.h"

#include <fstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace tavi;

namespace {

const std::string TOKEN = "0123456789abcdef0123456789abcdef";

// Every host case carries the right token in the header, so only the host decides the result.
AccessGuard::Request withToken(const std::string& host)
{
    AccessGuard::Request request;
    request.host = host;
    request.headerToken = TOKEN;
    return request;
}

struct HostCase {
    const char* host;
    bool allowed;
};

TEST(AccessGuardTest, HostMustNameThisServer)
{
    // Accepted hosts are loopback names (localhost in any case), an IP literal, or the extra names
    // given here, each with exactly port 8480. A missing port, another port, a doubled port, or a
    // name that merely starts or ends with an allowed one is refused.
    const AccessGuard guard(TOKEN, 8480, {"bench.local"});
    const HostCase cases[] = {
        {"127.0.0.1:8480", true},    {"localhost:8480", true},     {"LOCALHOST:8480", true},
        {"[::1]:8480", true},        {"192.168.1.20:8480", true},  {"bench.local:8480", true},
        {"127.0.0.1:8481", false},   {"127.0.0.1", false},         {"evil.example:8480", false},
        {"localhost.evil:8480", false}, {"", false},               {"[::1]", false},
        {"[nonsense]:8480", false},  {"127.0.0.1:8480:8480", false}, {"bench.local.evil:8480", false},
    };
    for (const HostCase& c : cases) EXPECT_EQ(guard.allows(withToken(c.host)), c.allowed) << c.host;
}

TEST(AccessGuardTest, OriginAndFetchSiteMustBeOurOwn)
{
    // An absent Origin passes. A present one must match scheme, host and port exactly, so https,
    // another port, the text null and an empty value all fail. Of the fetch-site values tried,
    // only cross-site is refused.
    const AccessGuard guard(TOKEN, 8480, {});
    struct Case {
        const char* origin;  // null: no Origin header
        const char* fetchSite;
        bool allowed;
    } cases[] = {
        {nullptr, "", true},
        {"http://127.0.0.1:8480", "same-origin", true},
        {"http://evil.example", "", false},
        {"http://127.0.0.1:9999", "", false},
        {"https://127.0.0.1:8480", "", false},
        {"null", "", false},
        {"", "", false},
        {nullptr, "cross-site", false},
        {nullptr, "none", true},
    };
    for (const Case& c : cases) {
        AccessGuard::Request request = withToken("127.0.0.1:8480");
        request.hasOrigin = c.origin != nullptr;
        request.origin = c.origin ? c.origin : "";
        request.fetchSite = c.fetchSite;
        EXPECT_EQ(guard.allows(request), c.allowed) << (c.origin ? c.origin : "(none)") << " " << c.fetchSite;
    }
}

TEST(AccessGuardTest, TokenFromHeaderOrUrlNeverFromACookie)
{
    const AccessGuard guard(TOKEN, 8480, {});
    AccessGuard::Request request;
    request.host = "127.0.0.1:8480";
    // With no token allows fails, while allowsPage still passes.
    EXPECT_FALSE(guard.allows(request));
    EXPECT_TRUE(guard.allowsPage(request));  // the page's files hold nothing secret
    // Both token sources are tried in turn. The token must match in full, so one character short
    // (31) or one too many (33) is refused. Each field is cleared before the other source is
    // tried.
    for (std::string* field : {&request.queryToken, &request.headerToken}) {
        *field = TOKEN;
        EXPECT_TRUE(guard.allows(request));
        *field = TOKEN.substr(0, 31);
        EXPECT_FALSE(guard.allows(request));
        *field = TOKEN + "0";
        EXPECT_FALSE(guard.allows(request));
        field->clear();
    }
    request.queryToken = TOKEN;
    // tokenInUrl reports only a token from the query, not one from the header.
    EXPECT_TRUE(guard.tokenInUrl(request));
    request.queryToken.clear();
    request.headerToken = TOKEN;
    EXPECT_FALSE(guard.tokenInUrl(request));
    // The page's files still need this host and no other site.
    request.host = "evil.example:8480";
    EXPECT_FALSE(guard.allowsPage(request));
    request.host = "127.0.0.1:8480";
    request.fetchSite = "cross-site";
    EXPECT_FALSE(guard.allowsPage(request));
}

TEST(AccessGuardTest, RandomTokensAreLongAndDiffer)
{
    const std::string a = AccessGuard::randomToken();
    const std::string b = AccessGuard::randomToken();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
}

// The token kept in a file: made once with mode 0600, the same at every
// later start; a file that holds no token is refused, not overwritten.
TEST(AccessGuardTest, ATokenFileKeepsTheTokenAcrossStarts)
{
    TempDir dir;
    const std::string file = dir.file("token");
    // The file does not exist yet, so tokenFromFile creates it with a fresh token. The second call
    // must read that token back rather than make another.
    const tavi::Expected<std::string> made = AccessGuard::tokenFromFile(file);
    ASSERT_TRUE(made.ok()) << made.error().detail();
    const std::string first = *made;
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(first.size(), 32u);
    EXPECT_EQ(AccessGuard::tokenFromFile(file).valueOr(""), first);

    // Three contents are refused: an empty file, text that is not a token, and a 31-character
    // token. Each gets code token_unusable and a detail starting with the file's path, and the
    // file's content is left as it was.
    for (const std::string& content : {std::string(""), std::string("not a token\n"), std::string(31, 'a')}) {
        const std::string bad = dir.write("bad", content);
        const tavi::Expected<std::string> refused = AccessGuard::tokenFromFile(bad);
        ASSERT_FALSE(refused.ok()) << content;
        EXPECT_EQ(refused.error().code(), "token_unusable");
        EXPECT_EQ(refused.error().detail().rfind("token file " + bad + " : ", 0), 0u) << refused.error().detail();
        std::ifstream in(bad);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
    }
    // A path inside a missing folder fails; the folder is not created.
    EXPECT_FALSE(AccessGuard::tokenFromFile(dir.file("no-such-folder/token")).ok());
}

// A token file that others could have read, written or planted is refused
// with its reason, and never waited on (a FIFO) or followed (a link).
TEST(AccessGuardTest, ATokenFileOthersCouldKnowIsRefused)
{
    TempDir dir;
    const std::string good = "3f9a0c71d2b84e65a17c09fd3b6e2458";
    struct Case {
        std::string name;
        std::string content;
        mode_t mode;
        std::string reason;
    };
    // Any group or other permission bit refuses the file, even group read alone as in 0640. A
    // token of one repeated character, or a repeated two-character pattern, is refused as not
    // random.
    const std::vector<Case> cases = {
        {"readable", good, 0644, "others may read or write it (mode 0644)"},
        {"writable", good, 0666, "others may read or write it (mode 0666)"},
        {"group", good, 0640, "others may read or write it (mode 0640)"},
        {"zeros", std::string(32, '0'), 0600, "its token is not random"},
        {"pattern", "abababababababababababababababab", 0600, "its token is not random"},
    };
    for (const Case& c : cases) {
        const std::string file = dir.write(c.name, c.content);
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        const tavi::Expected<std::string> refused = AccessGuard::tokenFromFile(file);
        if (refused.ok()) {
            ADD_FAILURE() << c.name << " was taken";
        } else {
            const std::string why = refused.error().detail();
            EXPECT_NE(why.find(c.reason), std::string::npos) << c.name << ": " << why;
            // The detail must never echo the file's content, so a refused token does not end up in
            // messages.
            EXPECT_EQ(why.find(c.content), std::string::npos) << "the token is shown: " << why;
        }
    }
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A FIFO is refused at once; opening it for reading with no writer would otherwise block the
    // call.
    EXPECT_FALSE(AccessGuard::tokenFromFile(fifo).ok());  // at once, not blocked on the FIFO
    const std::string target = dir.write("target", good + "\n");
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    // A trailing newline after the token is accepted.
    EXPECT_EQ(AccessGuard::tokenFromFile(target).valueOr(""), good);
    const std::string link = dir.file("link");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    // The link points at a file that is accepted when named directly, so the refusal comes from
    // the link alone.
    EXPECT_FALSE(AccessGuard::tokenFromFile(link).ok());
    // Owned by another user (nobody), mode 0600: that user knows the token.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
        const tavi::Expected<std::string> refused = AccessGuard::tokenFromFile(target);
        if (refused.ok()) {
            ADD_FAILURE() << "a token file of another user was taken";
        } else {
            EXPECT_NE(refused.error().detail().find("belongs to another user"), std::string::npos)
                << refused.error().detail();
        }
    }
}

} // namespace
