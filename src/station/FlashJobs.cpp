/*
 * flash() checks the selected firmware set, claims the device's row on the DeviceBoard and writes
 * the start to the HistoryStore before it starts a thread. That thread copies the firmware, opens
 * an engine through the DeviceSource and runs the download while LogCapture passes lines and
 * percents to the board. It then writes the end to the history, the record state and result to the
 * board, and last marks its Job finished. Finished jobs are joined and dropped the next time a
 * flash starts, and waitAll joins the rest.
 */
#include "station/FlashJobs.h"

#include <chrono>
#include <exception>

#include "package/FirmwareData.h"
#include "protocol/DownloadEngine.h"
#include "station/DeviceBoard.h"
#include "station/DeviceSource.h"
#include "station/HistoryStore.h"
#include "station/LogCapture.h"
#include "station/PackageShelf.h"

namespace {

// The failure text is cut to this many characters, and "..." is added.
constexpr size_t MAX_FAILURE_LENGTH = 600;
// Only this many lines of a run are kept for failureLine; later lines still reach the board. An
// escaping exception's message is appended even past the cap, so it is always the last line.
constexpr size_t MAX_KEPT_LINES = 64;

bool reportsFailure(const std::string& line)
{
    // Matches the three spellings only: "Download Failed" and "FAILED" count, while a mixed case
    // such as "fAIL" does not.
    return line.find("Fail") != std::string::npos || line.find("fail") != std::string::npos ||
           line.find("FAIL") != std::string::npos;
}

// A line that says why a run failed without the word: "X changed after
// it was verified", "Can not read X : ...", an error.
bool explainsFailure(const std::string& line)
{
    // The leading space in " changed" keeps words like "unchanged" from counting.
    for (const char* word : {" changed", "Can not", "cannot", "error", "Error", "ERROR"})
        if (line.find(word) != std::string::npos) return true;
    return false;
}

} // namespace

FlashJobs::FlashJobs(DeviceBoard& board, PackageShelf& shelf, HistoryStore& history, DeviceSource& source)
    : mBoard(board), mShelf(shelf), mHistory(history), mSource(source)
{
}

FlashJobs::~FlashJobs() { waitAll(); }

std::string FlashJobs::failureLine(const std::vector<std::string>& lines)
{
    // Example: {"Sending boot", "Can not read X : EIO", "Download failed"} starts at the second
    // line and gives "Can not read X : EIO | Download failed". With no match the last line is
    // returned, and an empty run gives "failed".
    size_t first = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (reportsFailure(lines[i]) || explainsFailure(lines[i])) {
            first = i;
            break;
        }
    }
    if (first == lines.size()) return lines.empty() ? "failed" : lines.back();
    std::string text;
    for (size_t i = first; i < lines.size(); ++i) {
        if (!text.empty()) text += " | ";
        text += lines[i];
    }
    if (text.size() > MAX_FAILURE_LENGTH) text = text.substr(0, MAX_FAILURE_LENGTH) + "...";
    return text;
}

void FlashJobs::reapFinished()
{
    for (auto it = mJobs.begin(); it != mJobs.end();) {
        // Called under mMutex from flash(). finished is the thread's last step, so the join waits
        // only for the thread to return.
        if ((*it)->finished.load()) {
            (*it)->thread.join();
            it = mJobs.erase(it);
        } else {
            ++it;
        }
    }
}

bool FlashJobs::flash(const std::string& path, std::string& reason)
{
    PackageShelf::Selection selection;
    // The firmware set is checked before the row is claimed. After beginFlash succeeds, every way
    // out that fails calls endFlash, so no row is left showing flashing.
    if (!mShelf.selection(selection, reason)) return false;
    DeviceBoard::Row row;
    if (!mBoard.beginFlash(path, row, reason)) return false;

    // Record or refuse: a flash whose start cannot be written is not
    // started, and its row says why.
    int64_t id = 0;
    try {
        id = mHistory.begin(row.serial, row.model, row.path, selection.packages);
    } catch (const std::exception& e) {
        reason = std::string("not started: the history cannot record it: ") + e.what();
        mBoard.endFlash(path, false, reason);
        return false;
    }
    // Ties the row to its history id, so recorded(id) can later find the row and clear its record
    // text.
    mBoard.setRecord(path, id, "");

    std::lock_guard<std::mutex> lock(mMutex);
    reapFinished();
    auto job = std::make_unique<Job>();
    // The thread marks its Job through this pointer. The unique_ptr in the list keeps the Job at
    // one address until it is reaped after finishing, or joined by waitAll.
    Job* self = job.get();
    try {
        // The row and the selection are captured by value, so the thread works on its own copies
        // and not on the board's row.
        job->thread = std::thread([this, self, row, selection, id] {
            const auto start = std::chrono::steady_clock::now();
            std::vector<std::string> lines;
            bool ok = false;
            int64_t bytes = 0;
            {
                // The capture exists only for the run, so it is destroyed before lines is read to
                // build the failure text.
                LogCapture capture(
                    row.path,
                    [&](const std::string& line) {
                        if (lines.size() < MAX_KEPT_LINES) lines.push_back(line);
                        mBoard.line(row.path, line);
                    },
                    [&](int percent) { mBoard.progress(row.path, percent); });
                // Whatever goes wrong with this device ends its flash only.
                try {
                    // Each thread flashes its own copy of the verified set, so sentBytes counts
                    // only this device.
                    FirmwareData copy(*selection.firmware);
                    std::unique_ptr<DownloadEngine> engine = mSource.openEngine(row.path, &copy);
                    // An engine that could not be opened counts as a failed flash.
                    ok = engine && runDownload(engine.get());
                    bytes = copy.sentBytes();
                } catch (const std::exception& e) {
                    const std::string what = e.what();
                    lines.push_back(what.empty() ? "unexpected error" : what);
                    mBoard.line(row.path, lines.back());
                }
            }
            const std::string failure = ok ? "" : failureLine(lines);
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            // An end that cannot be written now is kept and written later;
            // until then the row says so.
            const bool recorded = mHistory.finish(id, ok, failure, ms.count(), bytes);
            mBoard.setRecord(row.path, id, recorded ? "" : mHistory.unrecordedReason(id));
            mBoard.endFlash(row.path, ok, failure);
            self->finished.store(true);
        });
    } catch (const std::system_error& e) {
        // The start is already in the history, so a thread that cannot start is still written as a
        // failed end; the row is released with the same text.
        mHistory.finish(id, false, std::string("cannot start a thread for the flash: ") + e.what(), 0);
        mBoard.endFlash(path, false, std::string("cannot start a thread for the flash: ") + e.what());
        reason = "cannot start a thread for the flash";
        return false;
    }
    mJobs.push_back(std::move(job));
    return true;
}

std::vector<std::string> FlashJobs::flashAllIdle(std::string& reason)
{
    std::vector<std::string> started;
    PackageShelf::Selection selection;
    // The firmware set is checked once, so a missing set is reported in reason. The reasons of
    // single devices are dropped, and a row that changed since the snapshot is refused by
    // beginFlash and left out of started.
    if (!mShelf.selection(selection, reason)) return started;
    for (const DeviceBoard::Row& row : mBoard.rows()) {
        if (row.state != "idle" || !row.present) continue;
        std::string ignored;
        if (flash(row.path, ignored)) started.push_back(row.path);
    }
    return started;
}

void FlashJobs::waitAll()
{
    std::list<std::unique_ptr<Job>> jobs;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // The jobs are taken out under the lock and joined without it, so flash() is not blocked
        // during the joins. Jobs started after the swap are not waited for.
        jobs.swap(mJobs);
    }
    for (auto& job : jobs) {
        if (job->thread.joinable()) job->thread.join();
    }
}
