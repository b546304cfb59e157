/*
 * Turns the station's command line into a StationOptions and fills in what was not given. parse
 * walks argv once. It takes each long option's value either as "--name=value" or from the next
 * argument, checks every value as it is read and stops at the first bad one. After the loop it
 * checks how the options combine (--journal only beside a PostgreSQL --database, --release only
 * with a source of releases). It then fills in the database path, station name and work-order
 * pattern.
 */
#include "station/app/StationOptions.h"

#include <cstdlib>

#include "station/record/HistoryStore.h"
#include "station/flash/WorkOrder.h"
#include "station/line/LineDatabase.h"
#include "station/record/Release.h"
#include <string_view>

namespace tavi {

namespace {

// Accepts only 1 to 5 ASCII digits, so value stays at most 99999 and cannot overflow; "08480"
// gives 8480, while "", "-1", "+80" and "123456" are refused and port is left as it was.
bool parsePort(const std::string& text, int& port)
{
    if (text.empty() || text.size() > 5) return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value > 65535) return false;
    port = value;
    return true;
}

} // namespace

const char* StationOptions::usage()
{
    return "Usage: tavi4-station --firmware-dir DIR [options]\n"
           "Serves the flashing station: a local web page that shows the attached devices\n"
           "in download mode, flashes them with packages from DIR and keeps a history.\n"
           "\n"
           "  --firmware-dir DIR   the packages the page may choose from (by name)\n"
           "  --port N             TCP port (default 8480; 0 picks a free one)\n"
           "  --bind ADDRESS       address to listen on (default 127.0.0.1, loopback only)\n"
           "  --allow-host NAME    also accept requests for this host name (repeatable)\n"
           "  --database FILE      history database (default $XDG_DATA_HOME/tavi4/station.sqlite)\n"
           "  --token-file FILE    keep the address's token in FILE (created mode 0600 when missing),\n"
           "                       so the address stays the same across restarts\n"
           "                       (default $XDG_STATE_HOME/tavi4/token, made on the first start)\n"
           "  --database postgresql://...\n"
           "                       also record into the line's shared PostgreSQL database (a libpq\n"
           "                       connection string or URI; the password from PGPASSWORD or\n"
           "                       ~/.pgpass); flashes are committed to the local file first\n"
           "  --journal FILE       the local file when --database names PostgreSQL\n"
           "                       (default $XDG_DATA_HOME/tavi4/station.sqlite)\n"
           "  --station-name NAME  the name every record carries (default: the host name)\n"
           "  --work-order-pattern REGEX\n"
           "                       what a scanned work order looks like (default ^WO[-_A-Za-z0-9]+$);\n"
           "                       a scanned code that is no serial on the bench and matches it\n"
           "                       becomes the station's current work order\n"
           "  --release NAME@VERSION\n"
           "                       flash only this release: its packages (found by name in DIR and\n"
           "                       checked by SHA-256 and size) on the models it names; no package\n"
           "                       is chosen on the page\n"
           "  --release follow     flash the release the line activates for this station (or for\n"
           "                       every station); a new one applies to the flashes that start after it\n"
           "  --releases DIR       the releases of a station without the line's database (a file per\n"
           "                       release, as tavi4-line --releases DIR publishes them)\n"
           "  --help               this text\n"
           "  --version            the version\n"
           "\n"
           "The address printed at start carries a random token; open it in a browser.\n"
           "The token is kept, so the address stays the same from one start to the next.\n"
           "The packages chosen on the page are chosen (and verified) again at the next start.\n";
}

// The XDG variable counts only when it is an absolute path; otherwise HOME is used, or "." when
// HOME is unset or empty. With XDG_DATA_HOME unset or relative and HOME=/h, the result is
// /h/.local/share/tavi4/station.sqlite.
std::string StationOptions::defaultDatabasePath()
{
    const char* data = std::getenv("XDG_DATA_HOME");
    std::string base;
    if (data != nullptr && data[0] == '/') {
        base = data;
    } else {
        const char* home = std::getenv("HOME");
        base = std::string(home != nullptr && home[0] != '\0' ? home : ".") + "/.local/share";
    }
    return base + "/tavi4/station.sqlite";
}

// Same rule with XDG_STATE_HOME and .local/state; parse leaves an empty tokenFile empty.
std::string StationOptions::defaultTokenPath()
{
    const char* state = std::getenv("XDG_STATE_HOME");
    std::string base;
    if (state != nullptr && state[0] == '/') {
        base = state;
    } else {
        const char* home = std::getenv("HOME");
        base = std::string(home != nullptr && home[0] != '\0' ? home : ".") + "/.local/state";
    }
    return base + "/tavi4/token";
}

tavi::Status StationOptions::parse(int argc, char** argv)
{
    // What takeValue found missing, or what is wrong with an option.
    std::string error;
    const auto bad = [](const std::string& why) { return tavi::fail(tavi::Cause::BadOption, why); };
    // Kept apart from databasePath until after the loop, because whether it is allowed depends on
    // --database options that may come later on the line.
    std::string journal;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool inlineValue = false;
        // Only "--" arguments are split, at the first '=': "--port=0" gives arg "--port" and value
        // "0", and "--bind=a=b" gives value "a=b"; short forms never carry an inline value.
        if (arg.rfind("--", 0) == 0) {
            const size_t eq = arg.find('=');
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
                inlineValue = true;
            }
        }
        // Without an inline value the next argument is consumed whatever it looks like ("--bind
        // --port" binds to "--port") and i advances past it; at the end of argv the message goes
        // to error and the lambda returns false.
        auto takeValue = [&](std::string& out) {
            if (inlineValue) {
                out = value;
                return true;
            }
            if (i + 1 >= argc) {
                error = "option " + arg + " needs a value";
                return false;
            }
            out = argv[++i];
            return true;
        };

        if (arg == "--help" || arg == "-h") {
            help = true;
        } else if (arg == "--version" || arg == "-v") {
            version = true;
        } else if (arg == "--firmware-dir") {
            if (!takeValue(firmwareDir)) return bad(error);
        } else if (arg == "--port") {
            std::string text;
            if (!takeValue(text)) return bad(error);
            if (!parsePort(text, port))
                return bad("--port takes a number from 0 to 65535, not \"" + text + "\"");
        } else if (arg == "--bind") {
            if (!takeValue(bindAddress)) return bad(error);
        } else if (arg == "--allow-host") {
            std::string name;
            if (!takeValue(name)) return bad(error);
            allowedHosts.push_back(name);
        } else if (arg == "--database") {
            std::string text;
            if (!takeValue(text)) return bad(error);
            // The one option fills lineDatabase or databasePath, depending on whether LineDatabase
            // reads it as a connection string, so giving it twice (a URI and a file) sets both; an
            // error from the check itself is returned with its own cause.
            const tavi::Expected<bool> conninfo = LineDatabase::isConninfo(text);
            if (!conninfo) return conninfo.error();
            if (*conninfo) {
                lineDatabase = text;
            } else {
                databasePath = text;
            }
        } else if (arg == "--token-file") {
            if (!takeValue(tokenFile)) return bad(error);
        } else if (arg == "--release") {
            if (!takeValue(release)) return bad(error);
            std::string name, version;
            // Only the form is checked; the parsed name and version are discarded and the release
            // itself is not looked up here.
            if (release != "follow" && !Release::parseId(release, name, version))
                return bad("--release takes NAME@VERSION or follow, not \"" + release + "\"");
        } else if (arg == "--releases") {
            if (!takeValue(releasesDir)) return bad(error);
        } else if (arg == "--journal") {
            if (!takeValue(journal)) return bad(error);
        } else if (arg == "--station-name") {
            if (!takeValue(stationName)) return bad(error);
            if (stationName.empty() || stationName.size() > 100)
                return bad("--station-name takes a name of 1 to 100 characters");
        } else if (arg == "--work-order-pattern") {
            if (!takeValue(workOrderPattern)) return bad(error);
            const tavi::Status pattern = WorkOrder::checkPattern(workOrderPattern);
            // The pattern's own error is returned with the option as context, keeping its cause.
            if (!pattern) return pattern.error().within("--work-order-pattern " + workOrderPattern);
        } else {
            return bad("unknown option " + arg);
        }
    }
    // Help and version return before the required-option checks and before any default is filled
    // in, so "--help" alone succeeds.
    if (help || version) return {};
    if (firmwareDir.empty())
        return bad("--firmware-dir DIR is required");
    if (!journal.empty()) {
        if (lineDatabase.empty())
            return bad("--journal FILE goes with --database postgresql://...; for the local history alone use "
                       "--database FILE");
        if (!databasePath.empty())
            return bad("--journal and --database FILE name the same thing: give one");
        databasePath = journal;
    }
    if (!release.empty() && lineDatabase.empty() && releasesDir.empty())
        return bad("--release needs the line's database (--database postgresql://...) or --releases DIR");
    // Defaults come after the checks, so a defaulted databasePath never counts as given.
    if (databasePath.empty()) databasePath = defaultDatabasePath();
    if (stationName.empty()) stationName = HistoryStore::hostName();
    if (workOrderPattern.empty()) workOrderPattern = WorkOrder::DEFAULT_PATTERN;
    return {};
}

} // namespace tavi
