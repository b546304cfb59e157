#pragma once
// Shared by the fuzz targets: a private scratch folder for the files a
// target reads (packages, images, PITs), quiet standard output, a reader
// for structured inputs, and the check that turns a broken property into a
// finding.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace tavi {

namespace fuzz {

// A broken property: say which, then stop the way a crash does, so that
// libFuzzer keeps the input.
[[noreturn]] inline void finding(const char* file, int line, const std::string& what)
{
    std::fprintf(stderr, "\n==== FINDING (%s:%d): %s\n", file, line, what.c_str());
    std::fflush(stderr);
    std::abort();
}

#define FUZZ_CHECK(condition, what)                                                     \
    do {                                                                               \
        if (!(condition)) ::tavi::fuzz::finding(__FILE__, __LINE__, std::string(what));      \
    } while (0)

// The program reports through standard output; a target runs it thousands
// of times a second, so its lines go nowhere. libFuzzer reports on stderr.
inline void quietStdout()
{
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
}

// A folder of this process, in memory when /dev/shm is there, removed when
// the process ends normally. A target that stops at a finding cannot
// remove its folder; the next target to start removes the folders of
// processes that are gone.
inline const std::string& scratch()
{
    static const std::string dir = [] {
        std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
        const std::string prefix = "tavi4-fuzz-";
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(base, ignored)) {
            const std::string name = entry.path().filename().string();
            if (name.compare(0, prefix.size(), prefix) != 0) continue;
            const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
            if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
                std::filesystem::remove_all(entry.path(), ignored);
            }
        }
        std::string pattern = base + "/" + prefix + std::to_string(::getpid()) + "-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        static std::string removeAtExit = pattern;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(removeAtExit, ignored);
        });
        return pattern;
    }();
    return dir;
}

inline std::string scratchFile(const std::string& name)
{
    return scratch() + "/" + name;
}

inline std::string writeFile(const std::string& path, const void* data, size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (size > 0) out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.close();
    if (!out) std::abort();
    return path;
}

inline std::string writeFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    return writeFile(path, bytes.data(), bytes.size());
}

inline std::vector<uint8_t> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs a shell command line (the tools that make fixtures); aborts when it
// fails, since a target without its fixtures tests nothing.
inline void run(const std::string& command)
{
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "fuzz fixture command failed: %s\n", command.c_str());
        std::abort();
    }
}

inline std::string sourceDir()
{
    return TAVI_SOURCE_DIR;
}

// Reads a structured input from the front: fixed fields first, then
// whatever is left. A field past the end reads as zeros, so a short input
// (the empty one included) is a valid input that takes every default.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : mData(data), mSize(size) {}

    bool empty() const { return mPos >= mSize; }
    size_t left() const { return mPos < mSize ? mSize - mPos : 0; }

    uint8_t byte()
    {
        return mPos < mSize ? mData[mPos++] : 0;
    }
    uint16_t u16() { return static_cast<uint16_t>(byte() | byte() << 8); }
    uint32_t u32()
    {
        uint32_t low = u16();
        return low | static_cast<uint32_t>(u16()) << 16;
    }
    std::vector<uint8_t> bytes(size_t count)
    {
        size_t n = count < left() ? count : left();
        std::vector<uint8_t> out(mData + mPos, mData + mPos + n);
        mPos += n;
        return out;
    }
    std::vector<uint8_t> rest() { return bytes(left()); }
    // A length-prefixed field: one byte of length (at most max), then that
    // many bytes.
    std::string text(size_t max)
    {
        size_t n = byte();
        if (n > max) n = max;
        std::vector<uint8_t> b = bytes(n);
        return std::string(b.begin(), b.end());
    }

private:
    const uint8_t* mData;
    size_t mSize;
    size_t mPos = 0;
};

} // namespace fuzz

} // namespace tavi
