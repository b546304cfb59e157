// The floor of an upload's host cost: the image bytes read from a file
// through one 1 MiB buffer and copied once into another, as a transfer to
// a device would move them, and nothing else.
//   bench_copy_floor <file>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "BenchReport.h"

int main(int argc, char** argv)
{
    if (argc != 2) return 2;
    constexpr size_t BUFFER = 1048576;
    int fd = ::open(argv[1], O_RDONLY);
    if (fd < 0) return 1;
    std::unique_ptr<char[]> in(new char[BUFFER]);
    std::unique_ptr<char[]> out(new char[BUFFER]);
    unsigned long long sum = 0;
    for (;;) {
        ssize_t n = ::read(fd, in.get(), BUFFER);
        if (n < 0) return 1;
        if (n == 0) break;
        std::memcpy(out.get(), in.get(), static_cast<size_t>(n));
        sum += static_cast<unsigned char>(out[static_cast<size_t>(n) - 1]);
    }
    ::close(fd);
    std::printf("checksum %llu\n", sum);
    reportPeakRss();
    return 0;
}
