/*
 * Tells whether a path still names the file first seen there by comparing stat's device and inode:
 * a removed file fails stat, and one put in its place normally has another inode.
 */
#include "station/record/DatabaseFileWatch.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace tavi {

tavi::Status DatabaseFileWatch::remember(const std::string& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return tavi::fail(tavi::Cause::RecordUnusable, std::string("stat: ") + std::strerror(errno));
    // The path is kept only after stat succeeds, so a failed remember leaves the earlier file
    // watched.
    mPath = path;
    mDevice = info.st_dev;
    mInode = info.st_ino;
    return {};
}

tavi::Status DatabaseFileWatch::same() const
{
    struct stat info {};
    if (::stat(mPath.c_str(), &info) != 0)
        return tavi::fail(tavi::Cause::RecordUnusable,
                          "history database " + mPath + " is gone (" + std::strerror(errno) +
                              "): it was removed while the station ran; restart the station to record flashes");
    if (info.st_dev != mDevice || info.st_ino != mInode)
        return tavi::fail(tavi::Cause::RecordUnusable,
                          "history database " + mPath +
                              " was replaced while the station ran; restart the station to record flashes");
    return {};
}

} // namespace tavi
