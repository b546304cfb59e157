/*
 * Turns each board listener callback into one event on the page's stream: Wire formats the
 * payload, which is published under the matching event name.
 */
#include "station/http/BoardEvents.h"

#include "station/http/EventHub.h"
#include "station/http/Wire.h"

namespace tavi {

void BoardEvents::changed(const DeviceBoard::Row& row) { mEvents.publish(Wire::DEVICE, Wire::rowText(row)); }

void BoardEvents::removed(const std::string& path) { mEvents.publish(Wire::REMOVED, Wire::removed(path)); }

void BoardEvents::counted(const DeviceBoard::Counts& counts) { mEvents.publish(Wire::COUNTS, Wire::countsText(counts)); }

void BoardEvents::portCounted(const PortBoard::Port& port)
{
    mEvents.publish(Wire::PORT, Wire::dump(Wire::port(port)));
}

} // namespace tavi
