#include "station/flash/FlashJobs.h"

#include <chrono>
#include <exception>

#include "log/Reporter.h"
#include "package/FirmwareData.h"
#include "runner/DeviceRun.h"
#include "protocol/DownloadEngine.h"
#include "station/flash/DeviceBoard.h"
#include "station/flash/DeviceSource.h"
#include "station/record/HistoryStore.h"
#include "station/record/UtcClock.h"
#include "station/flash/PackageShelf.h"
#include "station/flash/ReleaseLock.h"

namespace tavi {

namespace {

// The station's reporter for one run: its lines (information and failure
// lines alike), progress and bytes sent go to the board row, and every line
// is kept for the history.
class BoardReporter : public Reporter {
public:
    BoardReporter(DeviceBoard& board, const std::string& path) : mBoard(board), mPath(path) {}

    void info(const std::string&, const std::string& message) override { line(message); }
    void print(const std::string&, const std::string& message) override { line(message); }
    void progress(int percent, bool) override { mBoard.progress(mPath, percent); }
    void sent(int64_t bytes, int64_t total) override { mBoard.sent(mPath, bytes, total); }

    // The log's lines carry the time the station heard them (UTC, to the
    // millisecond); the row's last line is shown as it came.
    void line(const std::string& text)
    {
        const std::string stamp = UtcClock::stamp();
        if (mLines.size() < MAX_KEPT_LINES) mLines.push_back(stamp + " " + text);
        mBoard.line(mPath, text, stamp);
    }

    const std::vector<std::string>& lines() const { return mLines; }

private:
    static constexpr size_t MAX_KEPT_LINES = 5000;
    DeviceBoard& mBoard;
    std::string mPath;
    std::vector<std::string> mLines;
};

} // namespace

FlashJobs::FlashJobs(DeviceBoard& board, PackageShelf& shelf, HistoryStore& history, DeviceSource& source,
                     const ReleaseLock* lock)
    : mBoard(board), mShelf(shelf), mHistory(history), mSource(source), mLock(lock)
{
}

tavi::Status FlashJobs::setWorkOrder(const std::string& workOrder)
{
    const size_t first = workOrder.find_first_not_of(" \t");
    const size_t last = workOrder.find_last_not_of(" \t");
    const std::string text = first == std::string::npos ? std::string() : workOrder.substr(first, last - first + 1);
    if (text.size() > MAX_WORK_ORDER)
        return tavi::fail(tavi::Cause::FlashRefused,
                          "a work order is at most " + std::to_string(MAX_WORK_ORDER) + " characters");
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return tavi::fail(tavi::Cause::FlashRefused, "a work order holds no control characters");
    std::lock_guard<std::mutex> lock(mWorkOrderMutex);
    mWorkOrder = text;
    return {};
}

std::string FlashJobs::workOrder() const
{
    std::lock_guard<std::mutex> lock(mWorkOrderMutex);
    return mWorkOrder;
}

FlashJobs::~FlashJobs() { waitAll(); }

void FlashJobs::reapFinished()
{
    for (auto it = mJobs.begin(); it != mJobs.end();) {
        if ((*it)->finished.load()) {
            (*it)->thread.join();
            it = mJobs.erase(it);
        } else {
            ++it;
        }
    }
}

tavi::Status FlashJobs::flash(const std::string& path)
{
    if (mStopping.load()) return tavi::fail(tavi::Cause::FlashRefused, "the station is stopping");
    PackageShelf::Selection selection;
    FlashTrace trace;
    trace.workOrder = workOrder();
    if (mLock != nullptr && mLock->engaged()) {
        // The release and its set are taken now, once: the flash keeps
        // them whatever is activated while it runs.
        const tavi::Status admitted = mLock->admit(mShelf, mBoard.model(path), selection, trace.release);
        if (!admitted) return admitted;
    } else {
        tavi::Expected<PackageShelf::Selection> chosen = mShelf.selection();
        if (!chosen) return chosen.error();
        selection = std::move(*chosen);
    }
    tavi::Expected<DeviceBoard::Row> taken = mBoard.beginFlash(path);
    if (!taken) return taken.error();
    const DeviceBoard::Row row = std::move(*taken);
    {
        std::lock_guard<std::mutex> lock(mEndedMutex);
        ++mFlashing[row.key];
    }
    const auto done = [this](const std::string& key) {
        auto it = mFlashing.find(key);
        if (it != mFlashing.end() && --it->second == 0) mFlashing.erase(it);
    };

    // Record or refuse: a flash whose start cannot be written is not
    // started, and its row says why.
    const tavi::Expected<int64_t> begun = mHistory.begin(row.serial, row.model, row.path, selection.packages, trace);
    if (!begun) {
        const tavi::Error refused = begun.error().within("not started: the history cannot record it");
        mBoard.endFlash(path, false, refused.detail());
        std::lock_guard<std::mutex> lock(mEndedMutex);
        done(row.key);
        return refused;
    }
    const int64_t id = *begun;
    mBoard.setRecord(path, id, "");

    std::lock_guard<std::mutex> lock(mMutex);
    reapFinished();
    auto job = std::make_unique<Job>();
    Job* self = job.get();
    try {
        job->thread = std::thread([this, self, row, selection, id, done] {
            BoardReporter reporter(mBoard, row.path);
            DeviceRunResult result;
            {
                // Whatever goes wrong with this device ends its flash only.
                try {
                    // The selection holds the set for as long as the run reads it.
                    result = runDevice(
                        row.path, *selection.firmware, false,
                        [this](const std::string& path, const FirmwareData& firmware, Reporter& opening) {
                            return mSource.openEngine(path, firmware, opening);
                        },
                        reporter);
                } catch (const std::exception& e) {
                    const std::string what = e.what();
                    result.success = false;
                    result.reason = {what.empty() ? "unexpected error" : what};
                    result.error = tavi::Error(tavi::Cause::Unexpected, result.reason.back());
                    reporter.line(result.reason.back());
                }
            }
            const std::string failure = result.failureText();
            // An end that cannot be written now is kept and written later;
            // until then the row says so.
            const bool recorded =
                mHistory.finish(id, result.success, failure, result.duration.count(), result.bytesSent, result.error);
            // The log goes beside the record; when the database would not
            // take the end, the row is not held up waiting for it again.
            if (recorded) mHistory.keepLog(id, reporter.lines());
            mBoard.setRecord(row.path, id, recorded ? "" : mHistory.unrecordedReason(id));
            mBoard.endFlash(row.path, result.success, failure,
                            result.success ? ""
                            : result.error.ok() ? tavi::Error(tavi::Cause::Unexpected).code()
                                                : result.code());
            if (!recorded) mHistory.keepLog(id, reporter.lines());
            {
                std::lock_guard<std::mutex> lock(mEndedMutex);
                mEnded[row.key] = std::chrono::steady_clock::now();
                done(row.key);
            }
            self->finished.store(true);
        });
    } catch (const std::system_error& e) {
        const tavi::Error error(tavi::Cause::Unexpected, std::string("cannot start a thread for the flash: ") + e.what());
        mHistory.finish(id, false, error.detail(), 0, 0, error);
        mBoard.endFlash(path, false, error.detail(), error.code());
        std::lock_guard<std::mutex> lock(mEndedMutex);
        done(row.key);
        return tavi::fail(tavi::Cause::Unexpected, "cannot start a thread for the flash");
    }
    mJobs.push_back(std::move(job));
    return {};
}

tavi::Expected<std::vector<std::string>> FlashJobs::flashAllIdle()
{
    std::vector<std::string> started;
    if (mLock == nullptr || !mLock->engaged()) {
        // No set to flash: refused for all with the shelf's reason.
        const tavi::Expected<PackageShelf::Selection> chosen = mShelf.selection();
        if (!chosen) return chosen.error();
    }
    tavi::Error first;
    for (const DeviceBoard::Row& row : mBoard.rows()) {
        if (row.state != RowState::Idle || !row.present) continue;
        const tavi::Status flashed = flash(row.path);
        if (flashed)
            started.push_back(row.path);
        else if (first.ok())
            first = flashed.error();  // in release mode: the release, or a model it is not for
    }
    if (!started.empty()) return started;
    if (!first.ok()) return first;
    return tavi::fail(tavi::Cause::FlashRefused, "no idle device");
}

void FlashJobs::waitAll()
{
    std::list<std::unique_ptr<Job>> jobs;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        jobs.swap(mJobs);
    }
    for (auto& job : jobs) {
        if (job->thread.joinable()) job->thread.join();
    }
}

void FlashJobs::stopTaking() { mStopping.store(true); }

int FlashJobs::running()
{
    std::lock_guard<std::mutex> lock(mMutex);
    int n = 0;
    for (const auto& job : mJobs) n += job->finished.load() ? 0 : 1;
    return n;
}

void FlashJobs::setAutoFlash(bool on) { mAutoFlash.store(on); }

bool FlashJobs::autoFlash() const { return mAutoFlash.load(); }

bool FlashJobs::arrived(const std::string& path, const std::string& key)
{
    if (!mAutoFlash.load()) return false;
    {
        std::lock_guard<std::mutex> lock(mEndedMutex);
        // A device that is flashing and shows up on another path (it
        // re-enumerated, or a second cable) is not flashed twice at once.
        if (mFlashing.count(key) != 0) return false;
        auto it = mEnded.find(key);
        if (it != mEnded.end() && std::chrono::steady_clock::now() - it->second < REFLASH_PAUSE) return false;
    }
    return flash(path).ok();
}

} // namespace tavi
