#pragma once
#include <string>
#include <vector>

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
    // Where the token is kept across restarts; empty: a new one each start.
    std::string tokenFile;
    // The release the station is locked to: NAME@VERSION, "follow" (the
    // one the line activates for this station), "" none (the operator
    // chooses the packages).
    std::string release;
    // Where releases are kept for a station without the line's database.
    std::string releasesDir;
    bool help = false;
    bool version = false;

    // Reads argv; false with a message in error on a wrong command line.
    bool parse(int argc, char** argv, std::string& error);

    // The database path used when none is given: $XDG_DATA_HOME, else
    // ~/.local/share, then tavi4/station.sqlite.
    static std::string defaultDatabasePath();

    static const char* usage();
};
