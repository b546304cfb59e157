#pragma once
// Images and firmware packages for upload tests, made with the standard
// tools (head, seq, lz4) and the package maker, and what an emulated device
// ended up holding.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "emulator/DownloadModeDevice.h"
#include "emulator/MemoryPartitionStore.h"
#include "emulator/PitImage.h"
#include "package/FirmwareData.h"
#include "support/PackageMaker.h"

namespace tavi {

namespace upload {

using Bytes = std::vector<uint8_t>;

inline Bytes fileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// size bytes of noise (nothing for LZ4 to compress) at path.
inline std::string noiseFile(const std::string& path, uint64_t size)
{
    EXPECT_TRUE(runShell("head -c " + std::to_string(size) + " /dev/urandom > " + shellQuote(path)));
    return path;
}

// Text that compresses well, cut to exactly size bytes.
inline std::string textFile(const std::string& path, uint64_t size)
{
    EXPECT_TRUE(runShell("seq 1 " + std::to_string(size / 4 + 10) + " | head -c " + std::to_string(size) + " > "
                         + shellQuote(path)));
    return path;
}

// An LZ4 frame of in, with its content size and the given lz4 options
// (block size -B4/-B5/-B6, block checksums -BX).
inline std::string lz4File(const std::string& in, const std::string& out, const std::string& options = "-B4")
{
    EXPECT_TRUE(runShell("lz4 -q -f --content-size " + options + " " + shellQuote(in) + " " + shellQuote(out)));
    return out;
}

// A signed package made by the package maker; members are FILE[=NAME].
inline std::string package(const std::string& output, std::vector<std::string> members,
                           const std::string& model = "EMU-1000_EUR_XX", std::vector<std::string> extra = {})
{
    std::vector<std::string> args = {"--model", model};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), members.begin(), members.end());
    EXPECT_TRUE(makePackage(output, args)) << output;
    return output;
}

inline const MemoryPartitionStore& memoryStore(DownloadModeDevice& device)
{
    return dynamic_cast<const MemoryPartitionStore&>(device.store());
}

// The image the device keeps in partition id; empty when it has none.
inline Bytes partition(DownloadModeDevice& device, int32_t id)
{
    const MemoryPartitionStore& store = memoryStore(device);
    return store.has(id) ? store.content(id) : Bytes{};
}

// A device whose PIT names these partitions.
inline DownloadModeDevice::Config deviceWithPit(const std::vector<PitPartition>& partitions,
                                               DownloadModeDevice::Config config = {})
{
    config.pit = makePit(partitions);
    return config;
}

} // namespace upload

} // namespace tavi
