/*
 * Keeps one row per device path, fed from two sides: poll() asks the DeviceSource what is attached
 * and reconciles the rows in look(), while a flash reports through beginFlash, progress, line,
 * sent, endFlash and setRecord. Rows, pacing samples and counts sit behind mMutex, and each change
 * reaches the Listener with that lock held; only the arrival callback runs outside it. start()
 * repeats poll() on its own thread until stop() wakes it through mWake.
 */
#include "station/flash/DeviceBoard.h"

#include <set>

#include "base/Cause.h"

namespace tavi {

namespace {

// Rate and time left are shown once the transfer has run this long, over
// the bytes of the last RATE_WINDOW.
constexpr auto STEADY_AFTER = std::chrono::seconds(2);
constexpr auto RATE_WINDOW = std::chrono::seconds(3);
// A row's byte count is sent to the page at most this often.
constexpr auto PUBLISH_EVERY = std::chrono::milliseconds(250);
// A runaway run cannot grow a row's log without bound.
constexpr size_t MAX_LOG_LINES = 5000;

int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

DeviceBoard::DeviceBoard(DeviceSource& source, Listener& listener) : mSource(source), mListener(listener) {}

DeviceBoard::~DeviceBoard() { stop(); }

void DeviceBoard::publish(const Row& row) { mListener.changed(row); }

void DeviceBoard::publishRemoved(const std::string& path)
{
    mListener.removed(path);
}

// Clearing mStopping lets a stopped board start again; the first poll runs on the caller's thread,
// so rows exist when start returns.
void DeviceBoard::start()
{
    {
        std::lock_guard<std::mutex> lock(mWakeMutex);
        mStopping = false;
    }
    poll();
    mThread = std::thread([this] {
        std::unique_lock<std::mutex> lock(mWakeMutex);
        // wait_for is true only once the predicate sees mStopping, which ends the loop; a timeout
        // gives false and the next poll. The wake lock is dropped around poll so stop() is not
        // held up by a running poll.
        while (!mWake.wait_for(lock, POLL_INTERVAL, [this] { return mStopping; })) {
            lock.unlock();
            poll();
            lock.lock();
        }
    });
}

// Setting the flag under the wake lock before notifying keeps the thread from missing it between
// its check and its wait; with no thread started only the flag is set.
void DeviceBoard::stop()
{
    {
        std::lock_guard<std::mutex> lock(mWakeMutex);
        mStopping = true;
    }
    mWake.notify_all();
    if (mThread.joinable()) mThread.join();
}

void DeviceBoard::poll()
{
    // Asked outside the board lock, so a slow source does not block readers of the rows.
    const std::vector<DeviceSource::Device> attached = mSource.attached();
    std::vector<Row> arrived;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        look(attached, arrived);
    }
    // Copied under the lock and called after it is released, so the callback can use board methods
    // that take mMutex, which is not recursive.
    std::function<void(const Row&)> onArrival;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        onArrival = mOnArrival;
    }
    if (onArrival)
        for (const Row& row : arrived) onArrival(row);
}

void DeviceBoard::setOnArrival(std::function<void(const Row&)> onArrival)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mOnArrival = std::move(onArrival);
}

void DeviceBoard::look(const std::vector<DeviceSource::Device>& attached, std::vector<Row>& arrived)
{
    std::set<std::string> seen;
    for (const DeviceSource::Device& device : attached) {
        seen.insert(device.path);
        mPorts.seen(device.port);
        auto it = mRows.find(device.path);
        if (it != mRows.end() && it->second.present) {
            Row& row = it->second;
            // A flashing row keeps the fields it began with, whatever the source reports now.
            if (row.state == RowState::Flashing) continue;
            if (row.model == device.model && row.serial == device.serial && row.accessible == device.accessible &&
                row.note == device.note && row.port == device.port)
                continue;
            row.model = device.model;
            row.serial = device.serial;
            row.port = device.port;
            row.key = device.serial.empty() ? device.path : device.serial;
            row.accessible = device.accessible;
            row.note = device.note;
            // Only Idle and Unusable follow accessibility; a Done or Failed row keeps its result.
            if (row.state == RowState::Idle || row.state == RowState::Unusable) row.state = device.accessible ? RowState::Idle : RowState::Unusable;
            publish(row);
            continue;
        }
        // A new device, or a new one on the path of one that left.
        if (it != mRows.end() && it->second.state == RowState::Flashing) continue;
        // Reached with no row at this path or a gone one not flashing; a gone row still flashing
        // keeps its path, and a later look replaces it once its flash ended.
        Row row;
        row.path = device.path;
        row.model = device.model;
        row.serial = device.serial;
        row.accessible = device.accessible;
        row.note = device.note;
        row.port = device.port;
        row.key = device.serial.empty() ? device.path : device.serial;
        row.state = device.accessible ? RowState::Idle : RowState::Unusable;
        // The same device plugged in again: its row of before (gone, with
        // its result) gives way to this one.
        if (!device.serial.empty()) {
            // Only a serial ties a device across paths; without one the key is the path, and the
            // gone row at that path is overwritten below anyway.
            for (auto old = mRows.begin(); old != mRows.end();) {
                if (old->first != device.path && !old->second.present && old->second.key == row.key &&
                    old->second.state != RowState::Flashing) {
                    publishRemoved(old->first);
                    old = mRows.erase(old);
                } else {
                    ++old;
                }
            }
        }
        mRows[device.path] = row;
        publish(row);
        if (row.accessible) arrived.push_back(row);
    }
    for (auto it = mRows.begin(); it != mRows.end();) {
        Row& row = it->second;
        // Rows already gone are skipped, so each is published as gone once, not on every look.
        if (seen.count(row.path) != 0 || !row.present) {
            ++it;
            continue;
        }
        if (row.state == RowState::Idle || row.state == RowState::Unusable) {
            publishRemoved(row.path);
            it = mRows.erase(it);
            continue;
        }
        // Flashing (the flash will fail and say why) or finished: keep the
        // row in sight.
        row.present = false;
        // Its flash ran, or had just failed because the device went away
        // (the run may notice before this look does).
        if (row.state == RowState::Flashing ||
            (row.state == RowState::Failed && row.code == tavi::causeCode(tavi::Cause::DeviceUnplugged)))
            row.leftMidFlash = true;
        publish(row);
        ++it;
    }
}

std::vector<DeviceBoard::Row> DeviceBoard::rows() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<Row> rows;
    rows.reserve(mRows.size());
    for (const auto& entry : mRows) rows.push_back(entry.second);
    return rows;
}

// Refuses only missing, gone, flashing or unopenable rows, so a Done or Failed row can be flashed
// again; every per-flash field is reset and the row is returned by copy.
tavi::Expected<DeviceBoard::Row> DeviceBoard::beginFlash(const std::string& path)
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mRows.find(path);
    if (it == mRows.end() || !it->second.present) return tavi::fail(tavi::Cause::FlashRefused, "no device at " + path);
    Row& row = it->second;
    if (row.state == RowState::Flashing) return tavi::fail(tavi::Cause::FlashRefused, path + " is already flashing");
    if (!row.accessible) return tavi::fail(tavi::Cause::FlashRefused, path + " cannot be opened by this user");
    row.state = RowState::Flashing;
    row.leftMidFlash = false;
    row.progress = 0;
    row.lastLine.clear();
    row.failure.clear();
    row.code.clear();
    row.historyId = 0;
    row.record.clear();
    row.startedMs = nowMs();
    row.endedMs = 0;
    row.bytesSent = 0;
    row.bytesTotal = 0;
    row.rate = -1;
    row.secondsLeft = -1;
    row.log.clear();
    mPace[path] = Pace{};
    publish(row);
    return row;
}

void DeviceBoard::progress(const std::string& path, int percent)
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mRows.find(path);
    if (it == mRows.end() || it->second.progress == percent) return;
    it->second.progress = percent;
    publish(it->second);
}

void DeviceBoard::line(const std::string& path, const std::string& text, const std::string& stamp)
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mRows.find(path);
    if (it == mRows.end()) return;
    it->second.lastLine = text;
    // Past MAX_LOG_LINES the log stops growing, but lastLine still follows the run.
    if (it->second.log.size() < MAX_LOG_LINES) it->second.log.push_back(stamp.empty() ? text : stamp + " " + text);
    publish(it->second);
}

void DeviceBoard::sent(const std::string& path, int64_t bytes, int64_t total)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mRows.find(path);
    if (it == mRows.end()) return;
    Row& row = it->second;
    row.bytesSent = bytes;
    row.bytesTotal = total;
    Pace& pace = mPace[path];
    if (pace.samples.empty()) pace.firstAt = now;
    // Pruning stops at two samples; with one sample per second, at 4 s the 0 s sample (4 s old)
    // goes and the 1 s one (exactly RATE_WINDOW old) stays.
    pace.samples.push_back({now, bytes});
    while (pace.samples.size() > 2 && now - pace.samples.front().at > RATE_WINDOW) pace.samples.pop_front();
    const Sample& first = pace.samples.front();
    const double seconds = std::chrono::duration<double>(now - first.at).count();
    // With samples at 0 s (0 B), 1 s (1 MB) and 2 s (2 MB) of a 10 MB image, the 2 s call has run
    // STEADY_AFTER with three samples: rate = 2 MB / 2 s = 1 MB/s, secondsLeft = 8 MB / 1 MB/s =
    // 8.
    if (now - pace.firstAt >= STEADY_AFTER && pace.samples.size() >= 3 && seconds > 0) {
        row.rate = static_cast<double>(bytes - first.bytes) / seconds;
        row.secondsLeft = row.rate > 0 ? static_cast<double>(total - bytes) / row.rate : -1;
    }
    // Calls within PUBLISH_EVERY of the last publish are not passed on, except the one reaching
    // total, so the final count always shows; the row still holds the latest values.
    if (now - pace.publishedAt < PUBLISH_EVERY && bytes < total) return;
    pace.publishedAt = now;
    publish(row);
}

bool DeviceBoard::log(const std::string& path, std::vector<std::string>& lines) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mRows.find(path);
    if (it == mRows.end()) return false;
    lines = it->second.log;
    return true;
}

DeviceBoard::Counts DeviceBoard::counts() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mCounts;
}

std::vector<PortBoard::Port> DeviceBoard::ports() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mPorts.ports();
}

void DeviceBoard::endFlash(const std::string& path, bool ok, const std::string& failure, const std::string& code)
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mRows.find(path);
    if (it == mRows.end()) return;
    Row& row = it->second;
    row.state = ok ? RowState::Done : RowState::Failed;
    if (ok) row.progress = 100;
    row.failure = ok ? "" : failure;
    row.code = ok ? "" : code;
    row.endedMs = nowMs();
    row.secondsLeft = ok ? 0 : -1;
    mPace.erase(path);
    // mEnded holds each key's latest outcome, so counts are per device: key S failing gives failed
    // 1; flashing S again with success adds a retry and moves it to done (done 1, failed 0,
    // retries 1).
    const std::string key = row.key.empty() ? row.path : row.key;
    const auto before = mEnded.find(key);
    if (before != mEnded.end()) {
        ++mCounts.retries;
        --(before->second ? mCounts.done : mCounts.failed);
    }
    mEnded[key] = ok;
    ++(ok ? mCounts.done : mCounts.failed);
    publish(row);
    mListener.counted(mCounts);
    if (!row.port.empty()) mListener.portCounted(mPorts.ended(row.port, ok));
}

// A gone row whose flash still runs is kept, since its run still ends it through endFlash.
void DeviceBoard::clearGone()
{
    std::lock_guard<std::mutex> lock(mMutex);
    for (auto it = mRows.begin(); it != mRows.end();) {
        if (!it->second.present && it->second.state != RowState::Flashing) {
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

// Touches only rows whose latest flash has this id and still carry a reason; beginFlash resets
// historyId, so a row flashed again is not cleared by the older id.
void DeviceBoard::recorded(int64_t historyId)
{
    std::lock_guard<std::mutex> lock(mMutex);
    for (auto& [path, row] : mRows) {
        if (row.historyId != historyId || row.record.empty()) continue;
        row.record.clear();
        publish(row);
    }
}

std::string DeviceBoard::model(const std::string& path) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    const auto it = mRows.find(path);
    return it == mRows.end() ? std::string() : it->second.model;
}

} // namespace tavi
