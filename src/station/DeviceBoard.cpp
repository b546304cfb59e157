/*
 * Keeps one row per device path in mRows, filled by poll() from the DeviceSource and changed by
 * the flash calls from beginFlash to recorded; every access takes mMutex. Each change is published
 * to the EventHub while the lock is held: a "device" event carrying the whole row as JSON, or a
 * "removed" event carrying only the path when a row is dropped. start() looks once on the caller's
 * thread, then a thread looks every POLL_INTERVAL until stop() sets mStopping and wakes it. The
 * destructor calls stop(), so the thread never outlives the board.
 */
#include "station/DeviceBoard.h"

#include <nlohmann/json.hpp>
#include <set>

#include "station/EventHub.h"

namespace {

// Every field of a row except historyId goes to the page; the record text travels but the history
// id does not.
nlohmann::json rowJson(const DeviceBoard::Row& row)
{
    return {{"path", row.path},         {"model", row.model},       {"serial", row.serial},
            {"accessible", row.accessible}, {"note", row.note},     {"state", row.state},
            {"progress", row.progress}, {"lastLine", row.lastLine}, {"failure", row.failure},
            {"present", row.present},   {"record", row.record}};
}

} // namespace

DeviceBoard::DeviceBoard(DeviceSource& source, EventHub& events) : mSource(source), mEvents(events) {}

DeviceBoard::~DeviceBoard() { stop(); }

std::string DeviceBoard::toJson(const Row& row)
{
    // With the replace handler, invalid UTF-8 in a model, serial or log line is written as U+FFFD
    // instead of making dump() throw inside a publish.
    return rowJson(row).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void DeviceBoard::publish(const Row& row) { mEvents.publish("device", toJson(row)); }

void DeviceBoard::publishRemoved(const std::string& path)
{
    mEvents.publish("removed", nlohmann::json{{"path", path}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void DeviceBoard::start()
{
    {
        std::lock_guard<std::mutex> lock(mWakeMutex);
        // Cleared under the wake mutex so that start() after stop() runs a new looking thread; the
        // old one was joined and is no longer joinable, so assigning mThread is allowed.
        mStopping = false;
    }
    // This first look runs before start() returns, so rows() already holds the devices attached at
    // start instead of waiting one POLL_INTERVAL.
    poll();
    mThread = std::thread([this] {
        std::unique_lock<std::mutex> lock(mWakeMutex);
        // The predicate makes wait_for return true only once mStopping is set; a timeout returns
        // false and leads to one more poll. The lock is dropped around poll() so stop() can set
        // the flag during a slow look instead of waiting for it to end.
        while (!mWake.wait_for(lock, POLL_INTERVAL, [this] { return mStopping; })) {
            lock.unlock();
            poll();
            lock.lock();
        }
    });
}

void DeviceBoard::stop()
{
    {
        std::lock_guard<std::mutex> lock(mWakeMutex);
        // Set under the mutex before notify_all, so the thread cannot test the predicate, miss the
        // flag and then sleep through the wake.
        mStopping = true;
    }
    mWake.notify_all();
    if (mThread.joinable()) mThread.join();
}

void DeviceBoard::poll()
{
    // The bus is read before mMutex is taken, so a slow scan does not hold up the progress and
    // line updates that the flash threads send.
    const std::vector<DeviceSource::Device> attached = mSource.attached();
    std::lock_guard<std::mutex> lock(mMutex);
    std::set<std::string> seen;
    for (const DeviceSource::Device& device : attached) {
        seen.insert(device.path);
        auto it = mRows.find(device.path);
        if (it != mRows.end() && it->second.present) {
            Row& row = it->second;
            // A flashing row keeps its details while it flashes, even if the scan reports a
            // change.
            if (row.state == "flashing") continue;
            if (row.model == device.model && row.serial == device.serial && row.accessible == device.accessible &&
                row.note == device.note)
                continue;
            row.model = device.model;
            row.serial = device.serial;
            row.accessible = device.accessible;
            row.note = device.note;
            // Only an idle or unusable row has its state recomputed: a device that udev opens up
            // later goes from unusable to idle, while a done or failed row keeps its result and
            // only refreshes its details.
            if (row.state == "idle" || row.state == "unusable") row.state = device.accessible ? "idle" : "unusable";
            publish(row);
            continue;
        }
        // A new device, or a new one on the path of one that left.
        if (it != mRows.end() && it->second.state == "flashing") continue;
        Row row;
        row.path = device.path;
        row.model = device.model;
        row.serial = device.serial;
        row.accessible = device.accessible;
        row.note = device.note;
        row.state = device.accessible ? "idle" : "unusable";
        mRows[device.path] = row;
        publish(row);
    }
    for (auto it = mRows.begin(); it != mRows.end();) {
        Row& row = it->second;
        // Rows seen in this look, and rows already marked gone, are skipped, so each departure is
        // published only once.
        if (seen.count(row.path) != 0 || !row.present) {
            ++it;
            continue;
        }
        if (row.state == "idle" || row.state == "unusable") {
            // An idle or unusable device has no result to show, so its row goes at once and the
            // page is told with a "removed" event.
            publishRemoved(row.path);
            it = mRows.erase(it);
            continue;
        }
        // Flashing (the flash will fail and say why) or finished: keep the
        // row in sight.
        row.present = false;
        publish(row);
        ++it;
    }
}

std::vector<DeviceBoard::Row> DeviceBoard::rows() const
{
    // The rows are copied under the lock, so the caller reads a snapshot without holding it.
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<Row> rows;
    rows.reserve(mRows.size());
    for (const auto& entry : mRows) rows.push_back(entry.second);
    return rows;
}

bool DeviceBoard::beginFlash(const std::string& path, Row& out, std::string& reason)
{
    // The checks and the switch to flashing happen under one lock, so of two requests for the same
    // path only the first succeeds; this keeps one job per device at a time.
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mRows.find(path);
    if (it == mRows.end() || !it->second.present) {
        reason = "no device at " + path;
        return false;
    }
    Row& row = it->second;
    if (row.state == "flashing") {
        reason = path + " is already flashing";
        return false;
    }
    if (!row.accessible) {
        reason = path + " cannot be opened by this user";
        return false;
    }
    row.state = "flashing";
    row.progress = 0;
    row.lastLine.clear();
    row.failure.clear();
    // historyId stays 0 until setRecord ties the row to its history entry; out is a copy taken
    // under the lock.
    row.historyId = 0;
    row.record.clear();
    out = row;
    publish(row);
    return true;
}

void DeviceBoard::progress(const std::string& path, int percent)
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mRows.find(path);
    // An unchanged percent publishes nothing, so repeated reports of the same value send no
    // events; no state check is made, so a gone row still takes updates.
    if (it == mRows.end() || it->second.progress == percent) return;
    it->second.progress = percent;
    publish(it->second);
}

void DeviceBoard::line(const std::string& path, const std::string& text)
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mRows.find(path);
    if (it == mRows.end()) return;
    it->second.lastLine = text;
    publish(it->second);
}

// On failure the progress stays where the flash stopped; on success it is set to 100. The failure
// text is kept only when the flash failed.
void DeviceBoard::endFlash(const std::string& path, bool ok, const std::string& failure)
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mRows.find(path);
    if (it == mRows.end()) return;
    Row& row = it->second;
    row.state = ok ? "done" : "failed";
    if (ok) row.progress = 100;
    row.failure = ok ? "" : failure;
    publish(row);
}

void DeviceBoard::clearGone()
{
    std::lock_guard<std::mutex> lock(mMutex);
    for (auto it = mRows.begin(); it != mRows.end();) {
        // A gone row that is still flashing is kept, because its flash thread will still call
        // progress, line and endFlash on it.
        if (!it->second.present && it->second.state != "flashing") {
            publishRemoved(it->first);
            it = mRows.erase(it);
        } else {
            ++it;
        }
    }
}

void DeviceBoard::setRecord(const std::string& path, int64_t historyId, const std::string& record)
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mRows.find(path);
    if (it == mRows.end()) return;
    it->second.historyId = historyId;
    it->second.record = record;
    publish(it->second);
}

// Only a row whose latest flash is historyId is touched; a row flashed again since then carries
// another id and keeps its own record text. A row whose record is already empty publishes nothing.
void DeviceBoard::recorded(int64_t historyId)
{
    std::lock_guard<std::mutex> lock(mMutex);
    for (auto& [path, row] : mRows) {
        if (row.historyId != historyId || row.record.empty()) continue;
        row.record.clear();
        publish(row);
    }
}
