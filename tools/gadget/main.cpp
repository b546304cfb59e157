// tavi-gadget: serves one emulated device over a FunctionFS function, for
// the system tests that run the real tavi4 on a real Linux USB stack.
//
//   tavi-gadget --ffs DIR --sink FILE --bytes N [--read-size S]
//       takes N bytes from the host, in reads of S bytes (default 1 MiB),
//       writes them to FILE and answers "DONE": the counterpart of the bare
//       usbfs writer that the upload is measured against.
#include "FfsFunction.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: tavi-gadget --ffs DIR --sink FILE --bytes N [--read-size S]\n");
    std::exit(2);
}

void onUnbind()
{
    // The gadget was taken off its UDC: the device is gone for the host.
    std::_Exit(0);
}

int runSink(FfsFunction& ffs, const std::string& path, long long total, size_t readSize)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        std::perror(path.c_str());
        return 1;
    }
    std::vector<char> buf(readSize);
    long long got = 0;
    while (got < total) {
        size_t want = static_cast<size_t>(std::min<long long>(static_cast<long long>(readSize), total - got));
        ssize_t n = ffs.readOut(buf.data(), want);
        if (n < 0) {
            std::perror("sink read");
            return 1;
        }
        if (n > 0 && ::write(fd, buf.data(), static_cast<size_t>(n)) != n) {
            std::perror("sink write");
            return 1;
        }
        got += n;
    }
    ::close(fd);
    return ffs.writeIn("DONE", 4) ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    std::string ffsDir, sinkPath;
    long long bytes = -1;
    size_t readSize = 1 << 20;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (a == "--ffs") ffsDir = value();
        else if (a == "--sink") sinkPath = value();
        else if (a == "--bytes") bytes = std::atoll(value().c_str());
        else if (a == "--read-size") readSize = static_cast<size_t>(std::atoll(value().c_str()));
        else usage();
    }
    if (ffsDir.empty() || sinkPath.empty() || bytes < 0 || readSize == 0) usage();

    try {
        FfsFunction ffs(ffsDir);
        ffs.startEvents(onUnbind);
        int status = runSink(ffs, sinkPath, bytes, readSize);
        if (status != 0) return status;
        // Ending the process would close the function and pull the device
        // off the bus while the host may still be reading the answer: stay
        // until the gadget is unbound or the program is stopped.
        for (;;) ::pause();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tavi-gadget: %s\n", e.what());
        return 1;
    }
}
