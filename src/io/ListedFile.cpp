/*
 * Opens a file once, takes only a regular file, and records its device, inode, size and
 * modification time so that later checks can tell whether it changed. open and openIn open without
 * blocking and describe a failed open through refuse; otherwise they hand the descriptor to adopt,
 * which examines the opened object itself before keeping it. Reads go by position on that one
 * descriptor. changeOfContent compares the descriptor with the recorded size and time, and
 * changeSinceListing adds that the path still names the same device and inode.
 */
#include "io/ListedFile.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavi {

namespace {

// A directory gets the system's own text for EISDIR; every other kind gets a fixed text.
std::string kindOf(mode_t mode)
{
    if (S_ISDIR(mode)) return std::strerror(EISDIR);
    if (S_ISFIFO(mode)) return "Not a regular file (a FIFO)";
    if (S_ISSOCK(mode)) return "Not a regular file (a socket)";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "Not a regular file (a device node)";
    return "Not a regular file";
}

// Why a path that could not be opened is refused: what it is, when it is
// no regular file (st, when known), else the error of the open. Null.
std::nullptr_t refuse(const std::string& path, const struct stat* st, int error, std::string& reason)
{
    // The kind is named only when stat succeeded and found no regular file; otherwise the open's
    // own error is given. errno is set to EISDIR for a directory and EINVAL for any other kind, so
    // callers that read it after the null see the kind.
    if (st && !S_ISREG(st->st_mode)) {
        reason = "Can not read " + path + " : " + kindOf(st->st_mode);
        errno = S_ISDIR(st->st_mode) ? EISDIR : EINVAL;
    } else {
        reason = "Can not read " + path + " : " + std::strerror(error);
        errno = error;
    }
    return nullptr;
}

} // namespace

std::shared_ptr<const ListedFile> ListedFile::open(const std::string& path, std::string& reason)
{
    // Non-blocking, so that a FIFO at the path cannot hold the open; what
    // the path names is then examined on the descriptor itself.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        const int error = errno;
        // A socket cannot be opened at all: say what it is.
        struct stat st {};
        // stat follows symbolic links, so the kind named is that of the target.
        const bool known = ::stat(path.c_str(), &st) == 0;
        return refuse(path, known ? &st : nullptr, error, reason);
    }
    return adopt(path, fd, reason);
}

std::shared_ptr<const ListedFile> ListedFile::openIn(int dirFd, const std::string& name, const std::string& path,
                                                     std::string& reason)
{
    int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
    if (fd < 0) {
        const int error = errno;
        struct stat st {};
        // O_NOFOLLOW makes the open fail when name is itself a symbolic link, and fstatat without
        // following is what tells that case apart from the others.
        const bool known = ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (known && S_ISLNK(st.st_mode)) {
            reason = "Can not read " + path + " : Not a regular file (a symbolic link)";
            errno = ELOOP;
            return nullptr;
        }
        return refuse(path, known ? &st : nullptr, error, reason);
    }
    return adopt(path, fd, reason);
}

std::shared_ptr<const ListedFile> ListedFile::adopt(const std::string& path, int fd, std::string& reason)
{
    struct stat st {};
    // fstat on the descriptor rather than stat on the path, so the checks and the recorded
    // identity belong to the object actually opened, even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0) {
        int error = errno;
        reason = "Can not read " + path + " : " + std::strerror(error);
        ::close(fd);
        errno = error;
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        reason = "Can not read " + path + " : " + kindOf(st.st_mode);
        ::close(fd);
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return nullptr;
    }
    // Regular files never block; reads are plain blocking reads again.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

    // The constructor is private, so the object is made with new rather than make_shared.
    std::shared_ptr<ListedFile> file(new ListedFile(path, fd));
    file->mDevice = st.st_dev;
    file->mInode = st.st_ino;
    file->mSize = static_cast<int64_t>(st.st_size);
    file->mModifiedSeconds = static_cast<int64_t>(st.st_mtim.tv_sec);
    file->mModifiedNanoseconds = static_cast<int64_t>(st.st_mtim.tv_nsec);
    return file;
}

ListedFile::ListedFile(std::string path, int fd) : mPath(std::move(path)), mFd(fd) {}

ListedFile::~ListedFile()
{
    if (mFd >= 0) ::close(mFd);
}

int64_t ListedFile::readAt(int64_t offset, char* to, int64_t length) const
{
    int64_t done = 0;
    while (done < length) {
        // pread carries its own position, so threads sharing the descriptor do not move an offset
        // for each other.
        ssize_t got = ::pread(mFd, to + done, static_cast<size_t>(length - done), static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // End of file: the count comes back short, e.g. 50 when 100 bytes are asked for 50 bytes
        // before the end.
        if (got == 0) break;
        done += got;
    }
    // The tap sees the whole range once, after the loop; it is not called when nothing was read or
    // when -1 is returned.
    if (mTap && done > 0) mTap(offset, to, done);
    return done;
}

std::string ListedFile::changeSinceListing() const
{
    std::string change = changeOfContent();
    if (!change.empty()) return change;
    struct stat named {};
    if (::stat(mPath.c_str(), &named) != 0) return std::strerror(errno);
    // Equal size and time are not enough: a rename over the path leaves the open file intact, and
    // only the device and inode show that the path now names another file.
    if (named.st_dev != mDevice || named.st_ino != mInode) return "another file took its place";
    return {};
}

std::string ListedFile::changeOfContent() const
{
    struct stat now {};
    // fstat on the kept descriptor still reaches the listed file after its path was removed or
    // replaced.
    if (::fstat(mFd, &now) != 0) return std::strerror(errno);
    if (static_cast<int64_t>(now.st_size) != mSize) return "its size changed";
    if (static_cast<int64_t>(now.st_mtim.tv_sec) != mModifiedSeconds
        || static_cast<int64_t>(now.st_mtim.tv_nsec) != mModifiedNanoseconds) {
        return "it was written to";
    }
    return {};
}

} // namespace tavi
