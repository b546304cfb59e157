#pragma once
#include "station/flash/DeviceBoard.h"

namespace tavi {

class EventHub;

// The board's news as events on the page's stream: "device" with a row,
// "removed" with a path, "counts", "port" with one port's counts.
class BoardEvents : public DeviceBoard::Listener {
public:
    explicit BoardEvents(EventHub& events) : mEvents(events) {}

    void changed(const DeviceBoard::Row& row) override;
    void removed(const std::string& path) override;
    void counted(const DeviceBoard::Counts& counts) override;
    void portCounted(const PortBoard::Port& port) override;

private:
    EventHub& mEvents;
};

} // namespace tavi
