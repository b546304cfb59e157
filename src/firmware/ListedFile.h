#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>

// A package, raw image or PIT file as it was when the firmware set was
// listed: opened once, kept open for the whole run, and read only by
// position, so every device thread reads the file that was listed and the
// checks ran on, never whatever the path names later.
//
// Only regular files are taken. A directory, FIFO, socket or device node is
// refused without ever blocking: the file is opened non-blocking and
// examined before anything is read from it.
class ListedFile {
public:
    // The opened file, or null with the reason (the path and why) in
    // reason: "Can not read <path> : <why>".
    static std::shared_ptr<const ListedFile> open(const std::string& path, std::string& reason);

    ~ListedFile();
    ListedFile(const ListedFile&) = delete;
    ListedFile& operator=(const ListedFile&) = delete;

    const std::string& path() const { return mPath; }
    // Size when listed.
    int64_t size() const { return mSize; }

    // Reads up to length bytes at offset; the count read, or -1 (errno set).
    int64_t readAt(int64_t offset, char* to, int64_t length) const;

    // Empty while the path still names the listed file with the size and
    // modification time it was listed with; otherwise why not. For files
    // whose bytes nothing checked (raw images), this binds what is sent to
    // what was listed.
    std::string changeSinceListing() const;

private:
    ListedFile(std::string path, int fd);

    std::string mPath;
    int mFd = -1;
    dev_t mDevice = 0;
    ino_t mInode = 0;
    int64_t mSize = 0;
    int64_t mModifiedSeconds = 0;
    int64_t mModifiedNanoseconds = 0;
};
