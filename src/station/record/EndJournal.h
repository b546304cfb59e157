#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "base/Expected.h"
#include "station/record/RecordStore.h"

namespace tavi {

// The end journal (PATH.end-journal): a flash's end that the database did
// not take is appended here as one JSON line, synced, and written into the
// database at the next open.
class EndJournal {
public:
    explicit EndJournal(std::string path) : mPath(std::move(path)) {}

    const std::string& path() const { return mPath; }
    // Appends and syncs one end; record_unusable with the system's reason
    // otherwise.
    tavi::Status append(const RecordStore::Flash& flash) const;
    // What a read found: the ends, how many lines were not ends (not JSON,
    // a field of the wrong type, too long), whether it stopped at its bound,
    // and why the file could not be read at all.
    struct Reading {
        std::vector<RecordStore::Flash> ends;
        int skipped = 0;
        bool bounded = false;
        std::string problem;
    };
    // The longest line and the most bytes read: a journal holds ends of a
    // few hundred bytes each, written while a database could not take them.
    static constexpr size_t MAX_LINE = 64 * 1024;
    static constexpr size_t MAX_BYTES = 16 * 1024 * 1024;
    // The ends it holds, read from a private regular file (never through a
    // link, never waiting on a FIFO) up to MAX_BYTES; a torn last line is
    // skipped without a word, every other line that is no end is counted.
    Reading read() const;
    void remove() const;

private:
    std::string mPath;
};

} // namespace tavi
