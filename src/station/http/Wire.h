#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "station/flash/DeviceBoard.h"
#include "station/record/RecordStore.h"

namespace tavi {

class FlashJobs;
class HistoryStore;
class LineForwarder;
class PackageShelf;
class WorkOrder;
class ReleaseLock;

// What the page sees: every JSON shape the station sends it and the name of
// every event on its stream. Nothing else writes these.
class Wire {
public:
    // The event names.
    static constexpr const char* STATE = "state";
    static constexpr const char* DEVICE = "device";
    static constexpr const char* REMOVED = "removed";
    static constexpr const char* COUNTS = "counts";
    static constexpr const char* SLOTS = "slots";
    static constexpr const char* HISTORY = "history";
    static constexpr const char* LINE = "line";
    static constexpr const char* AUTO_FLASH = "autoFlash";
    static constexpr const char* STOPPING = "stopping";
    static constexpr const char* PORT = "port";
    static constexpr const char* RELEASE = "release";
    static constexpr const char* WORK_ORDER = "workOrder";

    // JSON as one line of text; invalid UTF-8 becomes U+FFFD.
    static std::string dump(const nlohmann::json& value);

    // A device's row.
    static nlohmann::json row(const DeviceBoard::Row& row);
    static std::string rowText(const DeviceBoard::Row& row) { return dump(Wire::row(row)); }
    // {"path": path}: a row that went away.
    static std::string removed(const std::string& path);
    // {"done", "failed", "retries"}: the devices flashed since the station
    // started by their latest flash's end, and the flashes after a
    // device's first.
    static nlohmann::json counts(const DeviceBoard::Counts& counts);
    static std::string countsText(const DeviceBoard::Counts& counts);
    // {"port", "done", "failed"}: one physical port's flashes since start.
    static nlohmann::json port(const PortBoard::Port& port);
    // Every port seen, in port order.
    static nlohmann::json ports(const std::vector<PortBoard::Port>& ports);
    // {"code", "pattern"}: the work order the next flashes are done under
    // ("" for none) and what a scanned work order looks like.
    static std::string workOrder(const std::string& current, const std::string& pattern);
    // The slots of the package shelf.
    static nlohmann::json slots(const PackageShelf& shelf);
    // Records as the history table shows them.
    static nlohmann::json history(const std::vector<RecordStore::Flash>& flashes);
    // What the page shows of the history's health: {"problem": text,
    // "unrecorded": count}.
    static std::string historyState(const HistoryStore& history);
    // What the page shows of the line's database: {"configured", "away",
    // "since", "reason", "waiting", "notice"}.
    static std::string lineState(const LineForwarder* forwarder);
    // {"running": n}: the station stops once its n flashes have ended.
    static std::string stopping(int running);
    // {"on": bool}
    static std::string autoFlash(bool on);
    // The release the station is locked to: {"locked": false} without
    // one; else {"locked": true, "release": {name, version, id, packages
    // [{slot, file, sha256, size}], models, notes, published, publishedBy}
    // or null, "problem": why there is none, "incomplete": why it cannot
    // be flashed now ("" when it can)}.
    static nlohmann::json release(const ReleaseLock& lock, const PackageShelf& shelf);
    // The station's state as the page loads it: devices, ports, slots,
    // packages, counts, history, line, release and work order.
    static std::string state(const DeviceBoard& board, const PackageShelf& shelf, FlashJobs& jobs,
                             const HistoryStore& history, const LineForwarder* forwarder,
                             const WorkOrder* workOrder = nullptr, const ReleaseLock* release = nullptr);
};

} // namespace tavi
