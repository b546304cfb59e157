#pragma once
#include <string>
#include <vector>

namespace tavi {

// Who holds a lock on a file, from /proc/locks: the database, its WAL and
// SHM when SQLite answers "database is locked".
class LockHolder {
public:
    // "process N (NAME)" for the first process other than this one holding
    // a lock on one of paths; "" when none can be told (a lock taken by
    // open file description names no process).
    static std::string find(const std::vector<std::string>& paths);
};

} // namespace tavi
