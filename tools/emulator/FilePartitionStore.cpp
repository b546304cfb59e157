/*
 * Stages partition images in a single file, ".incoming". mWritten counts the bytes written or
 * queued, and mCommitted the bytes accepted by commitPart. beginPart opens the file for the first
 * part of an image and rewinds it to mCommitted. writePart appends, either directly or through a
 * BackgroundWriter. commitPart waits for queued writes, advances mCommitted, cuts off surplus
 * bytes, and renames the file after the last part.
 */
#include "emulator/FilePartitionStore.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace tavi {

namespace {

[[noreturn]] void fail(const std::string& what)
{
    // Reads errno when throwing, so it must be called right after the call that failed.
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

} // namespace

FilePartitionStore::FilePartitionStore(const std::string& directory, Writes writes) : mDirectory(directory)
{
    if (writes == Writes::Background) mWriter = std::make_unique<BackgroundWriter>();
}

FilePartitionStore::~FilePartitionStore()
{
    // The writer is destroyed before the fd it writes to is closed.
    mWriter.reset();
    if (mFd >= 0) ::close(mFd);
}

void FilePartitionStore::settle()
{
    if (mWriter) mWriter->drain();
}

std::string FilePartitionStore::partitionPath(int32_t partitionId) const
{
    return mDirectory + "/partition-" + std::to_string(partitionId) + ".bin";
}

void FilePartitionStore::rewind()
{
    // A failed write is forgotten with the bytes it was to keep.
    try {
        settle();
    } catch (const std::exception&) {
    }
    // Drops every byte past the committed ones. For example, with 1000 committed and 1500 written,
    // the file is cut to 1000 and the offset set to 1000.
    if (::ftruncate(mFd, static_cast<off_t>(mCommitted)) != 0) fail("truncate staging file");
    if (::lseek(mFd, static_cast<off_t>(mCommitted), SEEK_SET) < 0) fail("seek staging file");
    mWritten = mCommitted;
}

void FilePartitionStore::beginPart()
{
    // Only the first part of an image creates or empties the file; later parts keep the committed
    // bytes.
    if (mFd < 0) {
        std::string path = mDirectory + "/.incoming";
        mFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (mFd < 0) fail("open " + path);
        mCommitted = 0;
    }
    rewind();
}

void FilePartitionStore::writePart(const uint8_t* data, size_t length)
{
    if (mFd < 0) throw std::runtime_error("no part begun");
    if (mWriter) {
        mWriter->write(mFd, data, length);
        // Counts bytes that are only queued; a write error surfaces later, when settle runs in
        // commitPart.
        mWritten += length;
        return;
    }
    while (length > 0) {
        ssize_t n = ::write(mFd, data, length);
        if (n < 0) {
            // Interrupted writes are retried, and partial writes loop until every byte is out.
            if (errno == EINTR) continue;
            fail("write staging file");
        }
        data += n;
        length -= static_cast<size_t>(n);
        mWritten += static_cast<uint64_t>(n);
    }
}

void FilePartitionStore::commitPart(const PartitionTarget& target, uint64_t size, bool lastPart)
{
    if (mFd >= 0) settle();
    // Size may be less than what was written, in which case rewind drops the surplus. Example:
    // with 0 committed, 5000 written and size 4096, mCommitted becomes 4096 and the file is cut to
    // 4096.
    if (mFd < 0 || mCommitted + size > mWritten) throw std::runtime_error("part is shorter than its size");
    mCommitted += size;
    rewind();
    if (!lastPart) return;
    ::close(mFd);
    mFd = -1;
    std::string from = mDirectory + "/.incoming";
    std::string to = partitionPath(target.partitionId);
    // rename replaces an existing file for the same partition.
    if (::rename(from.c_str(), to.c_str()) != 0) fail("rename " + from + " to " + to);
    mCommitted = 0;
    mWritten = 0;
}

void FilePartitionStore::discardPart()
{
    // Does nothing before any part has been begun.
    if (mFd >= 0) rewind();
}

void FilePartitionStore::eraseAll()
{
    DIR* dir = ::opendir(mDirectory.c_str());
    if (dir == nullptr) fail("open " + mDirectory);
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        // Only names starting with "partition-" and ending in ".bin" are deleted, so the staging
        // file survives; unlink errors are ignored.
        if (name.rfind("partition-", 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".bin") == 0) {
            ::unlink((mDirectory + "/" + name).c_str());
        }
    }
    ::closedir(dir);
}

} // namespace tavi
