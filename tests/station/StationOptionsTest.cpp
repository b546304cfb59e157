#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "station/app/StationOptions.h"

using namespace tavi;

namespace {

bool parse(std::vector<std::string> args, StationOptions& options, std::string& error)
{
    args.insert(args.begin(), "tavi4-station");
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    const tavi::Status parsed = options.parse(static_cast<int>(argv.size()), argv.data());
    if (parsed) return true;
    EXPECT_EQ(parsed.error().code(), "bad_option");
    error = parsed.error().detail();
    return false;
}

TEST(StationOptionsTest, TokenFileIsTakenInBothFormsAndDocumented)
{
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--firmware-dir", "/fw", "--token-file", "/run/tok"},
          std::vector<std::string>{"--firmware-dir=/fw", "--token-file=/run/tok"}}) {
        StationOptions options;
        std::string error;
        ASSERT_TRUE(parse(args, options, error)) << error;
        EXPECT_EQ(options.tokenFile, "/run/tok");
    }
    StationOptions options;
    std::string error;
    EXPECT_TRUE(parse({"--firmware-dir", "/fw"}, options, error));
    EXPECT_EQ(options.tokenFile, "");
    EXPECT_FALSE(parse({"--firmware-dir", "/fw", "--token-file"}, options, error));
    EXPECT_EQ(error, "option --token-file needs a value");
    EXPECT_NE(std::string(StationOptions::usage()).find("--token-file FILE"), std::string::npos);
}

struct Parsed {
    bool ok = false;
    std::string error;
    StationOptions options;
};

Parsed parse(std::vector<std::string> args)
{
    args.insert(args.begin(), {"tavi4-station", "--firmware-dir", "/fw"});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    Parsed p;
    const tavi::Status parsed = p.options.parse(static_cast<int>(argv.size()), argv.data());
    p.ok = parsed.ok();
    if (!p.ok) {
        EXPECT_EQ(parsed.error().code(), "bad_option");
        p.error = parsed.error().detail();
    }
    return p;
}

TEST(StationOptionsTest, DatabaseNamesAFileOrTheLinesPostgresql)
{
    struct Case {
        std::string value;
        std::string file;  // expected databasePath ("" : the default)
        std::string line;  // expected lineDatabase
    };
    const std::vector<Case> cases = {
        {"/var/lib/tavi4/bench.sqlite", "/var/lib/tavi4/bench.sqlite", ""},
        {"weird=name.sqlite", "weird=name.sqlite", ""},  // a relative file, not key=value pairs
        {"postgresql://tavi@db.line/line", "", "postgresql://tavi@db.line/line"},
        {"postgres:///line?host=/run/postgresql", "", "postgres:///line?host=/run/postgresql"},
        {"host=db.line dbname=line user=tavi", "", "host=db.line dbname=line user=tavi"},
    };
    for (const Case& c : cases) {
        const Parsed p = parse({"--database", c.value});
        ASSERT_TRUE(p.ok) << c.value << ": " << p.error;
        EXPECT_EQ(p.options.lineDatabase, c.line) << c.value;
        EXPECT_EQ(p.options.databasePath, c.file.empty() ? StationOptions::defaultDatabasePath() : c.file) << c.value;
        EXPECT_FALSE(p.options.stationName.empty());
    }
}

TEST(StationOptionsTest, TheDefaultTokenFileIsUnderTheUsersStateFolder)
{
    struct Case {
        std::optional<std::string> state;  // XDG_STATE_HOME, unset when none
        std::string want;
    };
    // A relative XDG_STATE_HOME is ignored, as the base directory rules say.
    const Case cases[] = {
        {std::nullopt, "/home/op/.local/state/tavi4/token"},
        {std::string("/var/lib/op-state"), "/var/lib/op-state/tavi4/token"},
        {std::string(""), "/home/op/.local/state/tavi4/token"},
        {std::string("relative/state"), "/home/op/.local/state/tavi4/token"},
    };
    const char* home = std::getenv("HOME");
    const char* state = std::getenv("XDG_STATE_HOME");
    const std::string savedHome = home ? home : "";
    const std::optional<std::string> savedState = state ? std::optional<std::string>(state) : std::nullopt;
    ::setenv("HOME", "/home/op", 1);
    for (const Case& c : cases) {
        if (c.state) ::setenv("XDG_STATE_HOME", c.state->c_str(), 1);
        else ::unsetenv("XDG_STATE_HOME");
        EXPECT_EQ(StationOptions::defaultTokenPath(), c.want) << c.state.value_or("(unset)");
    }
    if (home) ::setenv("HOME", savedHome.c_str(), 1); else ::unsetenv("HOME");
    if (savedState) ::setenv("XDG_STATE_HOME", savedState->c_str(), 1); else ::unsetenv("XDG_STATE_HOME");
    // Without --token-file the option stays empty: the station takes the default.
    StationOptions options;
    std::string error;
    ASSERT_TRUE(parse({"--firmware-dir", "/fw"}, options, error)) << error;
    EXPECT_EQ(options.tokenFile, "");
    EXPECT_NE(std::string(StationOptions::usage()).find("default $XDG_STATE_HOME/tavi4/token"), std::string::npos);
}

TEST(StationOptionsTest, APasswordOnTheCommandLineIsRefused)
{
    for (const std::string value : {"postgresql://tavi:secret@db.line/line", "host=db.line password=secret dbname=line",
                                    "postgresql://tavi@db.line/line?password=secret"}) {
        const Parsed p = parse({"--database", value});
        EXPECT_FALSE(p.ok) << value;
        EXPECT_NE(p.error.find("PGPASSWORD"), std::string::npos) << p.error;
        EXPECT_EQ(p.error.find("secret"), std::string::npos) << "the password is repeated: " << p.error;
    }
    EXPECT_FALSE(parse({"--database", "host='unterminated"}).ok);
}

TEST(StationOptionsTest, NoPieceOfAConnectionStringIsRepeated)
{
    // Strings libpq cannot parse: its message quotes them, ours does not.
    for (const std::string value : {"postgresql://u:SECRET@[::1/line", "postgresql://u:S3%zzCRET@host/line",
                                    "host=db.line password='SECRET", "postgresql://h/line?SECRET=1",
                                    "host=db.line SECRET"}) {
        const Parsed p = parse({"--database", value});
        EXPECT_FALSE(p.ok) << value;
        EXPECT_NE(p.error.find("not a connection string libpq understands"), std::string::npos) << p.error;
        EXPECT_EQ(p.error.find("SECRET"), std::string::npos) << p.error;
        EXPECT_EQ(p.error.find("S3"), std::string::npos) << p.error;
    }
    // Every password-like key is refused, whatever form it comes in.
    for (const std::string value : {"host=db.line sslpassword=SECRET dbname=line",
                                    "postgresql://tavi@db.line/line?sslpassword=SECRET",
                                    "host=db.line password=SECRET"}) {
        const Parsed p = parse({"--database", value});
        EXPECT_FALSE(p.ok) << value;
        EXPECT_NE(p.error.find("PGPASSWORD"), std::string::npos) << p.error;
        EXPECT_EQ(p.error.find("SECRET"), std::string::npos) << p.error;
    }
}

TEST(StationOptionsTest, JournalAndStationName)
{
    const Parsed p = parse({"--database", "postgresql:///line", "--journal", "/tmp/j.sqlite", "--station-name", "bench-7"});
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.options.databasePath, "/tmp/j.sqlite");
    EXPECT_EQ(p.options.stationName, "bench-7");
    EXPECT_FALSE(parse({"--journal", "/tmp/j.sqlite"}).ok);  // a journal without a line
    EXPECT_FALSE(parse({"--station-name", ""}).ok);
}

} // namespace

namespace {

TEST(StationOptionsTest, AReleaseIsNameAtVersionOrFollowAndNeedsWhereReleasesAre)
{
    const struct {
        std::vector<std::string> args;
        std::string release;  // expected, when accepted
        std::string error;    // expected, when refused
    } cases[] = {
        {{"--release", "phone@1", "--releases", "/srv/releases"}, "phone@1", ""},
        {{"--release=follow", "--database", "postgresql://tavi@db/line"}, "follow", ""},
        {{"--release", "phone"}, "", "--release takes NAME@VERSION or follow, not \"phone\""},
        {{"--release", "../x@1", "--releases", "/r"}, "", "--release takes NAME@VERSION or follow, not \"../x@1\""},
        {{"--release", "follow"}, "",
         "--release needs the line's database (--database postgresql://...) or --releases DIR"},
        {{"--release", "phone@1", "--database", "/var/lib/station.sqlite"}, "",
         "--release needs the line's database (--database postgresql://...) or --releases DIR"},
    };
    for (const auto& c : cases) {
        const Parsed p = parse(c.args);
        EXPECT_EQ(p.ok, c.error.empty()) << c.args[1];
        EXPECT_EQ(p.error, c.error) << c.args[1];
        if (p.ok) {
            EXPECT_EQ(p.options.release, c.release);
        }
    }
    EXPECT_NE(std::string(StationOptions::usage()).find("--release follow"), std::string::npos);
}

} // namespace
