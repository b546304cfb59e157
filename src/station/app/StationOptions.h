#pragma once
#include <string>
#include <vector>

#include "base/Expected.h"

namespace tavi {

// The command line of tavi4-station.
struct StationOptions {
    static constexpr int DEFAULT_PORT = 8480;

    std::string firmwareDir;
    std::string bindAddress = "127.0.0.1";
    int port = DEFAULT_PORT;
    // The history database; empty: the default under the user's data
    // directory.
    std::string databasePath;
    // The line's shared PostgreSQL database (a libpq connection string or
    // URI) when --database names one; databasePath is then the journal.
    std::string lineDatabase;
    // The name every record carries (default: the host name).
    std::string stationName;
    // Host names, besides localhost and literal addresses, under which the
    // page may be reached (a name that resolves to a bound address).
    std::vector<std::string> allowedHosts;
    // Where the token is kept across restarts; empty: the default file
    // (defaultTokenPath()).
    std::string tokenFile;
    // What a scanned work order looks like (an ECMAScript regular
    // expression); a scanned code that matches becomes the current one.
    std::string workOrderPattern;
    // The release the station is locked to: NAME@VERSION, "follow" (the
    // one the line activates for this station), "" none (the operator
    // chooses the packages).
    std::string release;
    // Where releases are kept for a station without the line's database.
    std::string releasesDir;
    bool help = false;
    bool version = false;

    // Reads argv; bad_option with the message on a wrong command line.
    tavi::Status parse(int argc, char** argv);

    // The database path used when none is given: $XDG_DATA_HOME, else
    // ~/.local/share, then tavi4/station.sqlite.
    static std::string defaultDatabasePath();
    // The token file used when none is given: $XDG_STATE_HOME, else
    // ~/.local/state, then tavi4/token.
    static std::string defaultTokenPath();

    static const char* usage();
};

} // namespace tavi
