#include "station/record/JournalLease.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace {

struct flock byteLock(short type, int byte, int length = 1)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = length;
    return lock;
}

} // namespace

JournalLease::JournalLease(const std::string& path) : mPath(path)
{
    mFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (mFd < 0) throw std::runtime_error("cannot open " + path + " : " + std::strerror(errno));
    for (int n = 0; n < MAX_LEASES; ++n) {
        struct flock lock = byteLock(F_WRLCK, n);
        if (::fcntl(mFd, F_OFD_SETLK, &lock) == 0) {
            mLease = n;
            return;
        }
        if (errno != EAGAIN && errno != EACCES) {
            const std::string why = std::strerror(errno);
            ::close(mFd);
            throw std::runtime_error("cannot lock " + path + " : " + why);
        }
    }
    ::close(mFd);
    throw std::runtime_error("every lease in " + path + " is held");
}

JournalLease::~JournalLease()
{
    if (mFd >= 0) ::close(mFd);
}

bool JournalLease::heldByAnother(int64_t lease) const
{
    if (lease < 0 || lease >= MAX_LEASES || lease == mLease) return false;
    struct flock probe = byteLock(F_WRLCK, static_cast<int>(lease));
    return ::fcntl(mFd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

bool JournalLease::alone() const
{
    struct flock others = byteLock(F_WRLCK, 0, MAX_LEASES);
    return ::fcntl(mFd, F_OFD_GETLK, &others) == 0 && others.l_type == F_UNLCK;
}
