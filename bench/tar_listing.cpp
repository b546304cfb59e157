// Listing a tar package reads its headers only: the time per member stays
// the same whatever the members' sizes. The packages are sparse files (the
// member data are holes), so a package of a terabyte costs no disk space.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <map>
#include <string>
#include <unistd.h>

#include "Console.h"
#include "log/Log.h"
#include "package/FirmwareBuilder.h"
#include "package/FirmwareData.h"

using namespace tavi;

namespace {

// A ustar header with its checksum, so that GNU tar lists the package too.
void writeHeader(int fd, off_t at, const std::string& name, int64_t size)
{
    char block[512] = {};
    std::snprintf(block, 100, "%s", name.c_str());
    std::memcpy(block + 100, "0000644", 8);
    std::memcpy(block + 108, "0000000", 8);
    std::memcpy(block + 116, "0000000", 8);
    if (size < 077777777777LL) {
        std::snprintf(block + 124, 12, "%011llo", static_cast<long long>(size));
    } else {
        block[124] = static_cast<char>(0x80);
        for (int i = 0; i < 8; ++i) block[135 - i] = static_cast<char>(size >> (8 * i));
    }
    std::memcpy(block + 136, "14000000000", 12);
    block[156] = '0';
    std::memcpy(block + 257, "ustar\0" "00", 8);
    std::memset(block + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : block) sum += c;
    std::snprintf(block + 148, 8, "%06o", sum);
    if (::pwrite(fd, block, sizeof block, at) != static_cast<ssize_t>(sizeof block)) std::abort();
}

class Packages {
public:
    ~Packages()
    {
        std::error_code ignored;
        if (!mDir.empty()) std::filesystem::remove_all(mDir, ignored);
    }

    const std::string& get(int members, int64_t memberSize)
    {
        auto key = std::make_pair(members, memberSize);
        auto found = mPaths.find(key);
        if (found != mPaths.end()) return found->second;
        if (mDir.empty()) {
            std::string pattern = (std::filesystem::temp_directory_path() / "tavi4-listing-XXXXXX").string();
            if (::mkdtemp(pattern.data()) == nullptr) std::abort();
            mDir = pattern;
        }
        std::string path = mDir + "/pkg-" + std::to_string(members) + "-" + std::to_string(memberSize) + ".tar";
        int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
        if (fd < 0) std::abort();
        off_t at = 0;
        for (int i = 0; i < members; ++i) {
            writeHeader(fd, at, "image" + std::to_string(i) + ".img", memberSize);
            at += 512 + (memberSize + 511) / 512 * 512;
        }
        // Two zero blocks end the archive.
        if (::ftruncate(fd, at + 1024) != 0) std::abort();
        ::close(fd);
        return mPaths[key] = path;
    }

    // A set whose manifest check has already failed (its one package has
    // no manifest): a package added to it is listed as it stands, so the
    // figures are those of the tar walk alone.
    FirmwareBuilder uncheckedSet()
    {
        const std::string& empty = get(0, 0);
        FirmwareBuilder set;
        if (!set.addBL(empty, console()) || set.manifestModel() != FirmwareData::NOT_APPLIED) std::abort();
        return set;
    }

private:
    std::string mDir;
    std::map<std::pair<int, int64_t>, std::string> mPaths;
};

Packages packages;

void BM_ListPackage(benchmark::State& state)
{
    const int members = static_cast<int>(state.range(0));
    const int64_t memberSize = state.range(1) << 20;
    const std::string& path = packages.get(members, memberSize);
    // The listing names each package it reads; the figures need none of it.
    Log::set_callback([](const std::string&) {});
    const FirmwareBuilder unchecked = packages.uncheckedSet();
    for (auto _ : state) {
        // Listed and handed over, as a front end does.
        FirmwareBuilder listing = unchecked;
        const bool listed = listing.addAP(path, console());
        const FirmwareData firmware = listing.build();
        if (!listed || firmware.itemCount() != static_cast<size_t>(members)) {
            state.SkipWithError("listing failed");
            break;
        }
        benchmark::DoNotOptimize(firmware.totalBytes());
    }
    state.SetItemsProcessed(state.iterations() * members);
    state.counters["package_gib"] = static_cast<double>(members) * static_cast<double>(memberSize) / (1 << 30);
}

// Members x member size in MiB: 100 MiB to 1 TiB packages.
BENCHMARK(BM_ListPackage)
    ->ArgNames({"members", "member_mib"})
    ->Args({100, 1})
    ->Args({100, 1024})
    ->Args({1000, 1})
    ->Args({1000, 1024})
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
