#pragma once
#include <cstdint>
#include <string>

#include "base/Expected.h"

namespace tavi {

// Whether the database file is still the one the station opened: one that
// was removed or replaced while the station ran takes no more records.
class DatabaseFileWatch {
public:
    // Remembers the file at path as it is now; record_unusable with the
    // reason when it cannot.
    tavi::Status remember(const std::string& path);
    // Success while the file at the path is the one remembered; why not
    // otherwise (record_unusable).
    tavi::Status same() const;

private:
    std::string mPath;
    uint64_t mDevice = 0;
    uint64_t mInode = 0;
};

} // namespace tavi
