#include "station/record/DatabaseFileWatch.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>

void DatabaseFileWatch::remember(const std::string& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) throw std::runtime_error(std::string("stat: ") + std::strerror(errno));
    mPath = path;
    mDevice = info.st_dev;
    mInode = info.st_ino;
}

bool DatabaseFileWatch::same(std::string& why) const
{
    struct stat info {};
    if (::stat(mPath.c_str(), &info) != 0) {
        why = "history database " + mPath + " is gone (" + std::strerror(errno) +
              "): it was removed while the station ran; restart the station to record flashes";
        return false;
    }
    if (info.st_dev != mDevice || info.st_ino != mInode) {
        why = "history database " + mPath +
              " was replaced while the station ran; restart the station to record flashes";
        return false;
    }
    return true;
}
