#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>

namespace tavi {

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
    // The same for name inside the folder open at dirFd, without following
    // a symbolic link (refused as one); path is how it is named.
    static std::shared_ptr<const ListedFile> openIn(int dirFd, const std::string& name, const std::string& path,
                                                     std::string& reason);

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
    // The same for the open file alone (its size and modification time),
    // whatever its path names now.
    std::string changeOfContent() const;

    // Called with every successful read (offset, bytes, count) until
    // cleared; set only while no other thread reads the file. A caller
    // that needs the file's digest takes it in the same pass as the
    // checks that read it.
    using ReadTap = std::function<void(int64_t, const char*, int64_t)>;
    void setReadTap(ReadTap tap) const { mTap = std::move(tap); }

private:
    ListedFile(std::string path, int fd);
    static std::shared_ptr<const ListedFile> adopt(const std::string& path, int fd, std::string& reason);

    std::string mPath;
    int mFd = -1;
    dev_t mDevice = 0;
    ino_t mInode = 0;
    int64_t mSize = 0;
    int64_t mModifiedSeconds = 0;
    int64_t mModifiedNanoseconds = 0;
    mutable ReadTap mTap;
};

} // namespace tavi
