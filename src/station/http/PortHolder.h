#pragma once
#include <string>

namespace tavi {

// Who listens on a TCP port, from /proc.
class PortHolder {
public:
    // "another tavi4-station (pid N)", "NAME (pid N)", or "" when it cannot
    // be told.
    // A process other than exceptPid when that is given.
    static std::string find(int port, int exceptPid = 0);
};

} // namespace tavi
