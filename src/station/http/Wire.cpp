/*
 * Builds every JSON shape the page receives, from single device rows and counters up to the full
 * state snapshot. The builders that return text give event payloads ready to send. state() parses
 * several of those texts back into its object, so a state load and a later event have the same
 * shape.
 */
#include "station/http/Wire.h"

#include <chrono>

#include "TaviConfig.h"
#include "station/flash/FlashJobs.h"
#include "station/flash/PackageShelf.h"
#include "station/flash/WorkOrder.h"
#include "station/flash/ReleaseLock.h"
#include "station/line/LineForwarder.h"
#include "station/record/HistoryStore.h"
#include "station/record/RecordCodec.h"

namespace tavi {

using nlohmann::json;

namespace {

// Wall-clock milliseconds since the epoch, taken each time a row is built and sent as nowMs.
int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

std::string Wire::dump(const json& value) { return RecordCodec::dump(value); }

json Wire::row(const DeviceBoard::Row& row)
{
    // advice is looked up from the row's failure code each time. The log goes out only as its line
    // count (logLines), never its lines. nowMs is read per row, so rows built in one state() call
    // can differ by a few milliseconds.
    return {{"path", row.path},           {"model", row.model},         {"serial", row.serial},
            {"accessible", row.accessible}, {"note", row.note},         {"state", rowStateName(row.state)},
            {"progress", row.progress},   {"lastLine", row.lastLine},   {"failure", row.failure},
            {"code", row.code},           {"advice", RecordCodec::advice(row.code)},
            {"present", row.present},     {"record", row.record},       {"usbPort", row.port},
            {"leftMidFlash", row.leftMidFlash},
            {"key", row.key},             {"startedMs", row.startedMs}, {"endedMs", row.endedMs},
            {"bytesSent", row.bytesSent}, {"bytesTotal", row.bytesTotal}, {"bytesPerSecond", row.rate},
            {"timeLeftSeconds", row.secondsLeft}, {"logLines", row.log.size()}, {"historyId", row.historyId},
            {"nowMs", nowMs()}};
}

std::string Wire::removed(const std::string& path) { return dump(json{{"path", path}}); }

json Wire::counts(const DeviceBoard::Counts& counts)
{
    return {{"done", counts.done}, {"failed", counts.failed}, {"retries", counts.retries}};
}

std::string Wire::countsText(const DeviceBoard::Counts& c) { return counts(c).dump(); }

json Wire::port(const PortBoard::Port& port)
{
    return {{"port", port.name}, {"done", port.done}, {"failed", port.failed}};
}

json Wire::ports(const std::vector<PortBoard::Port>& ports)
{
    // An empty port list gives [] rather than null.
    json list = json::array();
    for (const PortBoard::Port& p : ports) list.push_back(port(p));
    return list;
}

std::string Wire::workOrder(const std::string& current, const std::string& pattern)
{
    return dump({{"code", current}, {"pattern", pattern}});
}

json Wire::slots(const PackageShelf& shelf)
{
    json slots = json::array();
    for (const PackageShelf::Slot& slot : shelf.slots()) {
        // One object per slot, in the order the shelf lists them, with each field as the shelf
        // reports it.
        slots.push_back({{"slot", slot.name},
                         {"package", slot.package},
                         {"state", slot.state},
                         {"lines", slot.lines},
                         {"sha256", slot.sha256},
                         {"verificationKey", slot.verificationKey}});
    }
    return slots;
}

json Wire::history(const std::vector<RecordStore::Flash>& flashes)
{
    json list = json::array();
    for (const RecordStore::Flash& f : flashes) list.push_back(RecordCodec::page(f));
    return list;
}

std::string Wire::historyState(const HistoryStore& history)
{
    return dump({{"problem", history.problem()}, {"unrecorded", history.unrecorded()}});
}

std::string Wire::lineState(const LineForwarder* forwarder)
{
    // Without a forwarder only configured:false goes out, and none of the other keys.
    if (forwarder == nullptr) return dump({{"configured", false}});
    // The state is read once, so away, stalled, since, reason and waiting come from one snapshot;
    // notice is read separately.
    const LineForwarder::State state = forwarder->state();
    return dump({{"configured", true},
                 {"away", state.away},
                 {"stalled", state.stalled},
                 {"since", state.since},
                 {"reason", state.reason},
                 {"waiting", state.waiting},
                 {"notice", forwarder->notice()}});
}

std::string Wire::stopping(int running) { return dump({{"running", running}}); }

std::string Wire::autoFlash(bool on) { return dump({{"on", on}}); }

json Wire::release(const ReleaseLock& lock, const PackageShelf& shelf)
{
    // A lock that is not engaged answers at once, without looking at the shelf.
    if (!lock.engaged()) return {{"locked", false}};
    const std::shared_ptr<const Release> release = lock.release();
    // release stays null when the lock is engaged but holds no release; problem then gives the
    // reason, and incomplete is an empty string.
    json item = nullptr;
    if (release) {
        // id is added to the release's own JSON, next to its name and version.
        item = release->toJson();
        item["id"] = release->id();
    }
    return {{"locked", true},
            {"release", item},
            {"problem", lock.problem()},
            {"incomplete", release ? ReleaseLock::incomplete(*release, shelf) : std::string()}};
}


std::string Wire::state(const DeviceBoard& board, const PackageShelf& shelf, FlashJobs& jobs,
                        const HistoryStore& history, const LineForwarder* forwarder, const WorkOrder* order,
                        const ReleaseLock* release)
{
    json devices = json::array();
    for (const DeviceBoard::Row& r : board.rows()) devices.push_back(row(r));
    // history, line, stopping and workOrder reuse the event builders' text, parsed back. stopping
    // is null while jobs are not stopping, and a missing ReleaseLock reads as not locked.
    json answer = {{"version", TAVI_VERSION},
                 {"firmwareDir", shelf.directory()},
                 {"packages", shelf.packages()},
                 {"slots", slots(shelf)},
                 {"devices", devices},
                 {"counts", counts(board.counts())},
                 {"autoFlash", jobs.autoFlash()},
                 {"history", json::parse(historyState(history))},
                 {"line", json::parse(lineState(forwarder))},
                 {"stopping", jobs.stopping() ? json::parse(stopping(jobs.running())) : json(nullptr)},
                 {"release", release != nullptr ? Wire::release(*release, shelf) : json{{"locked", false}}}};
    // ports and workOrder are set after the initializer; without a WorkOrder the pattern is empty.
    answer["ports"] = ports(board.ports());
    answer["workOrder"] = json::parse(workOrder(jobs.workOrder(), order != nullptr ? order->pattern() : ""));
    return dump(answer);
}

} // namespace tavi
