#pragma once
#include <string>
#include <vector>

#include "station/record/RecordStore.h"

// The end journal (PATH.end-journal): a flash's end that the database did
// not take is appended here as one JSON line, synced, and written into the
// database at the next open.
class EndJournal {
public:
    explicit EndJournal(std::string path) : mPath(std::move(path)) {}

    const std::string& path() const { return mPath; }
    // Appends and syncs one end; false with the system's reason otherwise.
    bool append(const RecordStore::Flash& flash, std::string& problem) const;
    // The ends it holds; a torn last line is skipped.
    std::vector<RecordStore::Flash> read() const;
    void remove() const;

private:
    std::string mPath;
};
