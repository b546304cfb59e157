// The floor of an upload's host cost: the image bytes copied from a file
// into one 1 MiB buffer, a buffer at a time, and nothing else.
//   bench_copy_floor <file>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "BenchReport.h"

using namespace tavi;

int main(int argc, char** argv)
{
    if (argc != 2) return 2;
    constexpr size_t BUFFER = 1048576;
    int fd = ::open(argv[1], O_RDONLY);
    if (fd < 0) return 1;
    std::unique_ptr<char[]> buffer(new char[BUFFER]);
    unsigned long long sum = 0;
    for (;;) {
        ssize_t n = ::read(fd, buffer.get(), BUFFER);
        if (n < 0) return 1;
        if (n == 0) break;
        sum += static_cast<unsigned char>(buffer[static_cast<size_t>(n) - 1]);
    }
    ::close(fd);
    std::printf("checksum %llu\n", sum);
    reportPeakRss();
    return 0;
}
