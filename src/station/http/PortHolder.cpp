/*
 * Names the process holding a listening TCP port by reading Linux procfs: first the inodes of
 * listening sockets whose local port matches, from both the IPv4 and IPv6 tables, then each
 * numeric process directory's descriptor links, looking for one that points at one of those
 * sockets. The first match ends the scan and is described by the process's command name. No
 * matching socket, an unopenable /proc or no process found all yield an empty string.
 */
#include "station/http/PortHolder.h"

#include <dirent.h>
#include <fstream>
#include <set>
#include <sstream>
#include <unistd.h>

namespace tavi {

namespace {

// The inodes of the sockets listening on port, from /proc/net/tcp{,6}.
std::set<std::string> listeningInodes(int port)
{
    std::set<std::string> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            // Only the local address (hex ip:port), the hex state and the inode matter.
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            const size_t colon = local.rfind(':');
            if (colon == std::string::npos || state != "0A") continue;  // 0A: listening
            // The port is hex after the last colon; e.g. 1F90 is 8080.
            if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
        }
    }
    return inodes;
}

} // namespace

std::string PortHolder::find(int port, int exceptPid)
{
    const std::set<std::string> inodes = listeningInodes(port);
    if (inodes.empty()) return "";
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return "";
    std::string holder;
    while (holder.empty()) {
        const dirent* entry = ::readdir(proc);
        if (entry == nullptr) break;
        const std::string pid = entry->d_name;
        // Only numeric names are processes.
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        if (exceptPid > 0 && pid == std::to_string(exceptPid)) continue;
        const std::string fdDir = "/proc/" + pid + "/fd";
        DIR* fds = ::opendir(fdDir.c_str());
        // A process whose descriptors cannot be opened is skipped.
        if (fds == nullptr) continue;
        while (const dirent* fd = ::readdir(fds)) {
            char target[128];
            const ssize_t n = ::readlink((fdDir + "/" + fd->d_name).c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            const std::string link(target, static_cast<size_t>(n));
            // Socket links read socket:[INODE]; the inode lies between the 8-character prefix and
            // the closing bracket.
            if (link.rfind("socket:[", 0) != 0 || !inodes.count(link.substr(8, link.size() - 9))) continue;
            std::string name;
            std::ifstream(("/proc/" + pid + "/comm").c_str()) >> name;
            holder = name.rfind("tavi4-station", 0) == 0 ? "another tavi4-station (pid " + pid + ")"
                                                         : (name.empty() ? "a program" : name) + " (pid " + pid + ")";
            break;
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    return holder;
}

} // namespace tavi
