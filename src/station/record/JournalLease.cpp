/*
 * Holds a station's lease on a shared lease file. lock() opens the file and claims the first of
 * MAX_LEASES bytes nobody else has locked with an open-file-description lock, keeping the
 * descriptor open so the lock lasts as long as the object. The same descriptor probes other
 * stations' bytes and reads and writes a table of lost flash ids per lease, which lies after the
 * lock bytes. The other methods rely on mFd and mLease, so they need a lease taken through take().
 */
#include "station/record/JournalLease.h"
#include "station/record/PrivateFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace tavi {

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

// Each lease's table sits after the MAX_LEASES lock bytes and holds LOST_PER_LEASE ids: lease 2
// starts at 4096 + 2 * 8 * 8 = 4224.
off_t lostOffset(int64_t lease)
{
    return JournalLease::MAX_LEASES + static_cast<off_t>(lease) * JournalLease::LOST_PER_LEASE * sizeof(int64_t);
}

} // namespace

tavi::Expected<std::unique_ptr<JournalLease>> JournalLease::take(const std::string& path)
{
    std::unique_ptr<JournalLease> lease(new JournalLease(path));
    const tavi::Status locked = lease->lock();
    if (!locked) return locked.error();
    return lease;
}

tavi::Status JournalLease::lock()
{
    const std::string& path = mPath;
    const auto refused = [](const std::string& why) { return tavi::fail(tavi::Cause::RecordUnusable, why); };
    const tavi::Expected<int> fd = PrivateFile::open(path, O_RDWR | O_CREAT, mNote);
    if (!fd) return refused("cannot open " + path + " : " + fd.error().detail());
    mFd = *fd;
    for (int n = 0; n < MAX_LEASES; ++n) {
        struct flock lock = byteLock(F_WRLCK, n);
        // A non-blocking attempt: a byte held by another station fails with EAGAIN or EACCES and
        // the scan moves to the next one.
        if (::fcntl(mFd, F_OFD_SETLK, &lock) == 0) {
            mLease = n;
            // The room for the ends this lease may lose, taken now: on a
            // full disk later, writing into it needs no new space.
            ::posix_fallocate(mFd, lostOffset(n), LOST_PER_LEASE * sizeof(int64_t));
            return {};
        }
        // Any other error ends the scan, since later bytes would fail the same way.
        if (errno != EAGAIN && errno != EACCES) {
            const std::string why = std::strerror(errno);
            ::close(mFd);
            mFd = -1;
            return refused("cannot lock " + path + " : " + why);
        }
    }
    // Who holds the first, where the system says (a lock taken by
    // process, not by open file).
    struct flock holder = byteLock(F_WRLCK, 0);
    std::string who;
    // The pid is only named when the system reports a positive one.
    if (::fcntl(mFd, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK && holder.l_pid > 0)
        who = " (the first by process " + std::to_string(holder.l_pid) + ")";
    ::close(mFd);
    mFd = -1;
    return refused("every lease in " + path + " is held" + who);
}

JournalLease::~JournalLease()
{
    if (mFd >= 0) ::close(mFd);
}

bool JournalLease::heldByAnother(int64_t lease) const
{
    // A lease out of range, or our own, is never held by another, so no probe is made.
    if (lease < 0 || lease >= MAX_LEASES || lease == mLease) return false;
    struct flock probe = byteLock(F_WRLCK, static_cast<int>(lease));
    return ::fcntl(mFd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

bool JournalLease::alone() const
{
    // One probe covers every lease byte; our own lock on this descriptor does not conflict, so
    // only other stations' locks count.
    struct flock others = byteLock(F_WRLCK, 0, MAX_LEASES);
    return ::fcntl(mFd, F_OFD_GETLK, &others) == 0 && others.l_type == F_UNLCK;
}

bool JournalLease::markLost(int64_t id) const
{
    int64_t ids[LOST_PER_LEASE] = {};
    const off_t at = lostOffset(mLease);
    const ssize_t got = ::pread(mFd, ids, sizeof ids, at);
    const int count = got > 0 ? static_cast<int>(got / static_cast<ssize_t>(sizeof(int64_t))) : 0;
    int slot = 0;
    while (slot < count && ids[slot] != 0 && ids[slot] != id) ++slot;
    if (slot >= LOST_PER_LEASE) return false;
    return ::pwrite(mFd, &id, sizeof id, at + slot * static_cast<off_t>(sizeof id)) == sizeof id && ::fdatasync(mFd) == 0;
}

std::vector<int64_t> JournalLease::lost(int64_t lease) const
{
    std::vector<int64_t> found;
    if (lease < 0 || lease >= MAX_LEASES) return found;
    int64_t ids[LOST_PER_LEASE] = {};
    const ssize_t got = ::pread(mFd, ids, sizeof ids, lostOffset(lease));
    for (ssize_t i = 0; got > 0 && i < got / static_cast<ssize_t>(sizeof(int64_t)); ++i)
        if (ids[i] != 0) found.push_back(ids[i]);
    return found;
}

void JournalLease::clearLost(int64_t lease) const
{
    // Nothing is written or synced when no id is named.
    if (lost(lease).empty()) return;
    const int64_t zeros[LOST_PER_LEASE] = {};
    if (::pwrite(mFd, zeros, sizeof zeros, lostOffset(lease)) == sizeof zeros) ::fdatasync(mFd);
}

} // namespace tavi
