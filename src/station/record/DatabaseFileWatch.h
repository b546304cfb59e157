#pragma once
#include <cstdint>
#include <string>

// Whether the database file is still the one the station opened: one that
// was removed or replaced while the station ran takes no more records.
class DatabaseFileWatch {
public:
    // Remembers the file at path as it is now; throws when it cannot.
    void remember(const std::string& path);
    // True while the file at the path is the one remembered; why otherwise.
    bool same(std::string& why) const;

private:
    std::string mPath;
    uint64_t mDevice = 0;
    uint64_t mInode = 0;
};
