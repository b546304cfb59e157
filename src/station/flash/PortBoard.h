#pragma once
#include <map>
#include <string>
#include <vector>

namespace tavi {

// The bench's physical USB ports (the kernel's bus-port chain, "1-1.4"):
// a port is a place that stays once a device has been seen in it, a device
// only its visitor. Keeps each port's flashes since the station started.
// Not locked: its owner (the device board) holds its own lock around it.
class PortBoard {
public:
    struct Port {
        std::string name;
        int done = 0;
        int failed = 0;
    };

    // A device was seen in port; true when the port is new. "" is no port.
    bool seen(const std::string& port);
    // A flash of the device in port ended; the port's counts after it.
    Port ended(const std::string& port, bool ok);
    // Every port seen, in port order (1-1.2 before 1-1.10).
    std::vector<Port> ports() const;
    Port port(const std::string& name) const;

    // Orders port names as the kernel numbers them: by each number of the
    // chain in turn, so 1-1.10 follows 1-1.9.
    static bool before(const std::string& a, const std::string& b);

private:
    struct Order {
        bool operator()(const std::string& a, const std::string& b) const { return before(a, b); }
    };
    std::map<std::string, Port, Order> mPorts;
};

} // namespace tavi
