// Interposes pread for the whole test program: the executable's definition
// wins over the C library's (and a sanitizer's), and forwards to the next
// one in the lookup order unless the read is of the armed file.
#include "ReadFault.h"

#include <cerrno>
#include <climits>
#include <dlfcn.h>
#include <filesystem>
#include <mutex>
#include <unistd.h>

namespace tavi {

namespace {

std::mutex mutex;
bool armed = false;
std::string armedPath;
int goodLeft = 0;
int armedError = 0;
int failed = 0;

using Pread = ssize_t (*)(int, void*, size_t, off_t);

Pread realPread()
{
    static const Pread next = reinterpret_cast<Pread>(dlsym(RTLD_NEXT, "pread"));
    return next;
}

// The error to give this read, or 0 to let it through.
int faultFor(int fd)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!armed) return 0;
    char target[PATH_MAX];
    ssize_t length = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    if (length < 0 || std::string(target, static_cast<size_t>(length)) != armedPath) return 0;
    if (goodLeft > 0) {
        --goodLeft;
        return 0;
    }
    ++failed;
    return armedError;
}

} // namespace

extern "C" ssize_t pread(int fd, void* buffer, size_t count, off_t offset)
{
    if (int error = faultFor(fd)) {
        errno = error;
        return -1;
    }
    return realPread()(fd, buffer, count, offset);
}

// The same call under its large-file name.
extern "C" ssize_t pread64(int fd, void* buffer, size_t count, off_t offset)
{
    return pread(fd, buffer, count, offset);
}

namespace readfault {

void failReadsOf(const std::string& path, int goodReads, int error)
{
    std::lock_guard<std::mutex> lock(mutex);
    armed = true;
    armedPath = std::filesystem::canonical(path).string();
    goodLeft = goodReads;
    armedError = error;
    failed = 0;
}

void reset()
{
    std::lock_guard<std::mutex> lock(mutex);
    armed = false;
    failed = 0;
}

int failedReads()
{
    std::lock_guard<std::mutex> lock(mutex);
    return failed;
}

} // namespace readfault

} // namespace tavi
