// Writes a file of image-like data for the benchmarks: 4 KiB pages that are
// zero, random, or repeated small records, mixed so that LZ4 and gzip
// compress it to roughly half, as they do real partition images.
//   bench_make_image <path> <bytes> <seed>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct Random {
    uint64_t state;
    uint64_t next()
    {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 0x2545F4914F6CDD1DULL;
    }
};

constexpr size_t PAGE = 4096;

void fillPage(unsigned char* page, Random& random)
{
    uint64_t kind = random.next() % 20;
    if (kind < 5) {
        std::memset(page, 0, PAGE);
    } else if (kind < 12) {
        for (size_t i = 0; i < PAGE; i += 8) {
            uint64_t value = random.next();
            std::memcpy(page + i, &value, 8);
        }
    } else {
        // Records of 32 bytes: a counter, a few flags and a name that
        // repeats, with one random word.
        uint64_t counter = random.next() & 0xffff;
        for (size_t i = 0; i < PAGE; i += 32) {
            uint64_t noise = random.next() & 0xff00ff;
            std::memcpy(page + i, &counter, 8);
            std::memcpy(page + i + 8, "inode\0\0\x01", 8);
            std::memcpy(page + i + 16, &noise, 8);
            std::memcpy(page + i + 24, "blockmap", 8);
            ++counter;
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <path> <bytes> <seed>\n", argv[0]);
        return 2;
    }
    const uint64_t total = std::strtoull(argv[2], nullptr, 10);
    Random random{std::strtoull(argv[3], nullptr, 10) * 0x9E3779B97F4A7C15ULL + 1};
    std::FILE* out = std::fopen(argv[1], "wb");
    if (out == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    std::vector<unsigned char> chunk(1 << 20);
    for (uint64_t written = 0; written < total;) {
        for (size_t at = 0; at < chunk.size(); at += PAGE) fillPage(chunk.data() + at, random);
        size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), total - written));
        if (std::fwrite(chunk.data(), 1, n, out) != n) {
            std::perror(argv[1]);
            return 1;
        }
        written += n;
    }
    return std::fclose(out) == 0 ? 0 : 1;
}
