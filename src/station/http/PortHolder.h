#pragma once
#include <string>

// Who listens on a TCP port, from /proc.
class PortHolder {
public:
    // "another tavi4-station (pid N)", "NAME (pid N)", or "" when it cannot
    // be told.
    static std::string find(int port);
};
