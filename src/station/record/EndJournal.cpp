/*
 * Keeps ends as newline-ended JSON lines: append writes one line and syncs it before reporting
 * success; read parses the file back in 64 KiB chunks up to MAX_BYTES, counting lines it cannot
 * use.
 */
#include "station/record/EndJournal.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include "station/record/PrivateFile.h"
#include "station/record/RecordCodec.h"

namespace tavi {

tavi::Status EndJournal::append(const RecordStore::Flash& flash) const
{
    const std::string line = RecordCodec::dump(RecordCodec::journal(flash)) + "\n";
    std::string note;
    const tavi::Expected<int> fd = PrivateFile::open(mPath, O_WRONLY | O_APPEND | O_CREAT, note);
    if (!fd) return fd.error();
    std::string problem;
    const ssize_t written = ::write(*fd, line.data(), line.size());
    // A short write or a failed fsync means the end is not reported as written; the file is closed
    // either way.
    if (written != static_cast<ssize_t>(line.size()) || ::fsync(*fd) != 0)
        problem = written < 0 || errno != 0 ? std::strerror(errno) : "short write";
    ::close(*fd);
    if (!problem.empty()) return tavi::fail(tavi::Cause::RecordUnusable, problem);
    return {};
}

EndJournal::Reading EndJournal::read() const
{
    Reading reading;
    std::string note;
    struct stat info {};
    // A missing file is an empty journal, not a problem.
    if (::lstat(mPath.c_str(), &info) != 0 && errno == ENOENT) return reading;
    const tavi::Expected<int> opened = PrivateFile::open(mPath, O_RDONLY, note);
    if (!opened) {
        reading.problem = opened.error().detail();
        return reading;
    }
    const int fd = *opened;
    std::string pending;
    size_t total = 0;
    bool overlong = false;
    const auto take = [&reading](const std::string& line) {
        const nlohmann::json item = nlohmann::json::parse(line, nullptr, false);
        if (!item.is_object()) {
            ++reading.skipped;
            return;
        }
        try {
            reading.ends.push_back(RecordCodec::fromJournal(item));
        } catch (const nlohmann::json::exception&) {
            ++reading.skipped;  // a field of the wrong type
        }
    };
    char buffer[64 * 1024];
    for (;;) {
        // At the bound one more byte is tried, so bounded is set only when the file really holds
        // more.
        if (total >= MAX_BYTES) {
            char probe = 0;
            reading.bounded = ::read(fd, &probe, 1) > 0;
            break;
        }
        const ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, MAX_BYTES - total));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (got < 0) reading.problem = std::strerror(errno);
            break;
        }
        total += static_cast<size_t>(got);
        for (ssize_t i = 0; i < got; ++i) {
            if (buffer[i] == '\n') {
                // Empty lines are ignored; a line over MAX_LINE counts as one skip however long it
                // runs, its bytes being dropped up to the next newline.
                if (overlong)
                    ++reading.skipped;
                else if (!pending.empty())
                    take(pending);
                pending.clear();
                overlong = false;
            } else if (!overlong) {
                pending += buffer[i];
                if (pending.size() > MAX_LINE) {
                    overlong = true;
                    pending.clear();
                }
            }
        }
    }
    ::close(fd);
    if (overlong) ++reading.skipped;
    // A last line without its newline was torn by a crash: an end whose
    // write did not finish was not synced, and is not counted.
    if (!pending.empty() && !reading.bounded) {
        // At the bound the tail is a cut-off line and is dropped; otherwise a tail that parses as
        // an object is kept, and one that does not is not counted as skipped.
        const nlohmann::json item = nlohmann::json::parse(pending, nullptr, false);
        if (item.is_object()) take(pending);
    }
    return reading;
}

void EndJournal::remove() const { ::unlink(mPath.c_str()); }

} // namespace tavi
