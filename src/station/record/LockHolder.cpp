/*
 * Turns each path that exists into the device and inode key that /proc/locks uses. It then scans
 * that file for a POSIX or FLOCK lock on one of those keys held by another process, and names the
 * first such holder with its name from /proc/PID/comm.
 */
#include "station/record/LockHolder.h"

#include <fstream>
#include <iomanip>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace tavi {

std::string LockHolder::find(const std::vector<std::string>& paths)
{
    std::vector<std::string> keys;  // "MAJOR:MINOR:INODE" as /proc/locks writes them (hexadecimal device)
    for (const std::string& path : paths) {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) continue;
        std::ostringstream key;
        // A device with major 8 and minor 1 and inode 5678 gives 08:01:5678: the device numbers
        // are two-digit hexadecimal and the inode is decimal.
        key << std::hex << std::setfill('0') << std::setw(2) << major(info.st_dev) << ':' << std::setw(2)
            << minor(info.st_dev) << ':' << std::dec << info.st_ino;
        keys.push_back(key.str());
    }
    if (keys.empty()) return "";
    std::ifstream locks("/proc/locks");
    std::string line;
    const long self = static_cast<long>(::getpid());
    while (std::getline(locks, line)) {
        // "1: POSIX  ADVISORY  READ 1234 08:01:5678 0 EOF", with "->" for a
        // waiter.
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, where;
        fields >> number >> kind;
        // A waiting request puts -> before its kind, and the fields after it line up only once
        // that marker is skipped.
        if (kind == "->") fields >> kind;
        fields >> mode >> access >> pid >> where;
        if (kind != "POSIX" && kind != "FLOCK") continue;
        long holder = 0;
        try {
            holder = std::stol(pid);
        } catch (...) {
            continue;
        }
        // A pid that is not positive, or that is this process's own, names no other holder.
        if (holder <= 0 || holder == self) continue;
        bool ours = false;
        for (const std::string& key : keys) ours = ours || where == key;
        if (!ours) continue;
        std::string name;
        std::ifstream("/proc/" + pid + "/comm") >> name;
        return "process " + pid + (name.empty() ? std::string() : " (" + name + ")");
    }
    return "";
}

} // namespace tavi
