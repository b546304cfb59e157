/*
 * Keeps a map from port name to flash counts, sorted by before, which the map uses as its
 * comparator. seen registers a port, ended adds one flash outcome, and ports and port read the map
 * back. Nothing here locks, so callers must serialize access themselves.
 */
#include "station/flash/PortBoard.h"

#include <cctype>

namespace tavi {

bool PortBoard::seen(const std::string& port)
{
    if (port.empty()) return false;
    // try_emplace leaves an existing entry and its counts untouched, so a port seen twice keeps
    // its history and the second call returns false.
    auto [it, added] = mPorts.try_emplace(port);
    if (added) it->second.name = port;
    return added;
}

PortBoard::Port PortBoard::ended(const std::string& port, bool ok)
{
    if (port.empty()) return {};
    // operator[] creates the entry when ended arrives for a port never passed to seen, so no
    // outcome is dropped.
    Port& entry = mPorts[port];
    entry.name = port;
    // Picks the counter to bump; the returned copy carries the counts after this flash.
    ++(ok ? entry.done : entry.failed);
    return entry;
}

std::vector<PortBoard::Port> PortBoard::ports() const
{
    std::vector<Port> list;
    list.reserve(mPorts.size());
    for (const auto& entry : mPorts) list.push_back(entry.second);
    return list;
}

PortBoard::Port PortBoard::port(const std::string& name) const
{
    const auto it = mPorts.find(name);
    // An unknown port reads as zero counts under its own name rather than failing.
    if (it == mPorts.end()) return Port{name, 0, 0};
    return it->second;
}

bool PortBoard::before(const std::string& a, const std::string& b)
{
    // Runs of digits compare as numbers, anything else as characters.
    size_t i = 0;
    size_t j = 0;
    while (i < a.size() && j < b.size()) {
        const bool digitA = std::isdigit(static_cast<unsigned char>(a[i])) != 0;
        const bool digitB = std::isdigit(static_cast<unsigned char>(b[j])) != 0;
        if (digitA && digitB) {
            size_t endA = i;
            size_t endB = j;
            while (endA < a.size() && std::isdigit(static_cast<unsigned char>(a[endA]))) ++endA;
            while (endB < b.size() && std::isdigit(static_cast<unsigned char>(b[endB]))) ++endB;
            // Leading zeros aside, a longer run is a larger number.
            size_t startA = i;
            size_t startB = j;
            while (startA + 1 < endA && a[startA] == '0') ++startA;
            while (startB + 1 < endB && b[startB] == '0') ++startB;
            // Example: for "1-1.10" against "1-1.9", the runs "10" and "9" differ in length, so
            // "1-1.9" comes first.
            if (endA - startA != endB - startB) return endA - startA < endB - startB;
            const int order = a.compare(startA, endA - startA, b, startB, endB - startB);
            if (order != 0) return order < 0;
            i = endA;
            j = endB;
            continue;
        }
        if (a[i] != b[j]) return a[i] < b[j];
        ++i;
        ++j;
    }
    // When one name runs out first, the shorter remainder sorts first, e.g. "1-1" before "1-1.2".
    if (a.size() - i != b.size() - j) return a.size() - i < b.size() - j;
    return a < b;  // equal as numbers ("1-01" and "1-1"): still a strict order
}

} // namespace tavi
