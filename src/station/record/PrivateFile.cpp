#include "station/record/PrivateFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace tavi {

namespace {

// The reason a file found at path is not one the station may use; "" when
// it may.
std::string refusal(const struct stat& info)
{
    if (S_ISLNK(info.st_mode)) return "it is a symbolic link";
    if (!S_ISREG(info.st_mode)) return "it is not a regular file";
    if (info.st_uid != ::geteuid())
        return "it belongs to another user (uid " + std::to_string(info.st_uid) + ")";
    return "";
}

std::string tightened(const std::string& path, mode_t before, mode_t after)
{
    return path + " could be read or written by other users (mode " + PrivateFile::octal(before & 07777) +
           "): now " + PrivateFile::octal(after & 07777);
}

} // namespace

std::string PrivateFile::octal(unsigned mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode);
    return text;
}

namespace {

// The three checks, each saying what it refused in problem.

int openPrivate(const std::string& path, int flags, std::string& problem, std::string& note)
{
    problem.clear();
    note.clear();
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        problem = errno == ELOOP ? "it is a symbolic link"
                  : errno == ENXIO ? "it is not a regular file"
                                   : std::strerror(errno);
        return -1;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        problem = std::strerror(errno);
    } else {
        problem = refusal(info);
        if (problem.empty() && (info.st_mode & 077) != 0) {
            if (::fchmod(fd, info.st_mode & 07700) == 0)
                note = tightened(path, info.st_mode, info.st_mode & 07700);
            else
                problem = std::string("other users may read or write it and it cannot be changed (") +
                          std::strerror(errno) + ")";
        }
    }
    if (!problem.empty()) {
        ::close(fd);
        return -1;
    }
    // Back to blocking reads and writes: it is a regular file.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool tightenPrivate(const std::string& path, std::string& problem, std::string& note)
{
    problem.clear();
    note.clear();
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return true;
        problem = std::strerror(errno);
        return false;
    }
    problem = refusal(info);
    if (!problem.empty()) return false;
    const int fd = openPrivate(path, O_RDONLY, problem, note);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool privateFolder(const std::string& path, std::string& problem, std::string& note)
{
    problem.clear();
    note.clear();
    if (path.empty()) return true;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno != ENOENT) {
            problem = std::strerror(errno);
            return false;
        }
        std::error_code ignored;
        const std::filesystem::path parent = std::filesystem::path(path).parent_path();
        if (!parent.empty()) std::filesystem::create_directories(parent, ignored);
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
            problem = std::strerror(errno);
            return false;
        }
        if (::lstat(path.c_str(), &info) != 0) {
            problem = std::strerror(errno);
            return false;
        }
    }
    if (S_ISLNK(info.st_mode)) {
        // A link to a folder is followed (a home on another disk); the
        // folder it names is what is checked.
        if (::stat(path.c_str(), &info) != 0) {
            problem = std::strerror(errno);
            return false;
        }
    }
    if (!S_ISDIR(info.st_mode)) {
        problem = "it is not a folder";
        return false;
    }
    if ((info.st_mode & 077) == 0) return true;
    // Others may write in it: they could plant or replace a file the
    // station keeps. Made private when it is ours and not shared (sticky),
    // refused otherwise.
    if ((info.st_mode & 022) != 0) {
        const bool ours = info.st_uid == ::geteuid();
        const bool shared = (info.st_mode & S_ISVTX) != 0;
        if (ours && !shared && ::chmod(path.c_str(), info.st_mode & 07700) == 0) {
            note = tightened(path, info.st_mode, info.st_mode & 07700);
            return true;
        }
        problem = "other users may write in it (mode " + PrivateFile::octal(info.st_mode & 07777) +
                  "): keep the database in a folder of your own";
        return false;
    }
    // Others may only look in it (a home folder, a folder shared on
    // purpose): it is left as it is, and said; the files in it are private.
    note = path + " can be looked into by other users (mode " + PrivateFile::octal(info.st_mode & 07777) +
           "): the station's files in it are private (0600)";
    return true;
}

} // namespace

tavi::Expected<int> PrivateFile::open(const std::string& path, int flags, std::string& note)
{
    std::string problem;
    const int fd = openPrivate(path, flags, problem, note);
    if (fd < 0) return tavi::fail(tavi::Cause::RecordUnusable, problem);
    return fd;
}

tavi::Status PrivateFile::tighten(const std::string& path, std::string& note)
{
    std::string problem;
    if (!tightenPrivate(path, problem, note)) return tavi::fail(tavi::Cause::RecordUnusable, problem);
    return {};
}

tavi::Status PrivateFile::folder(const std::string& path, std::string& note)
{
    std::string problem;
    if (!privateFolder(path, problem, note)) return tavi::fail(tavi::Cause::RecordUnusable, problem);
    return {};
}

} // namespace tavi
