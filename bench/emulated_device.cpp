// Sends an LZ4 frame file to the emulated download-mode device as compressed
// parts, through the engine's packet layer, the way an upload to a device
// that decompresses does; the device decodes the blocks and streams the
// image into a file of its FilePartitionStore. Measures the device model,
// which serves the system tests' gadget.
//   bench_emulated_device <image.lz4> <output directory>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "Console.h"
#include "BenchReport.h"
#include "emulator/DownloadModeDevice.h"
#include "emulator/EmulatedUsbDevice.h"
#include "emulator/FilePartitionStore.h"
#include "package/FirmwareData.h"
#include "protocol/DownloadEngine.h"

using namespace tavi;

namespace {

constexpr int64_t PART = 31457280;
constexpr int PACKET = 1048576;

uint32_t word(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16
        | static_cast<uint32_t>(p[3]) << 24;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) return 2;
    std::ifstream file(argv[1], std::ios::binary);
    unsigned char header[19] = {};
    file.read(reinterpret_cast<char*>(header), sizeof header);
    if (!file || word(header) != 0x184D2204u || (header[4] & 0x08) == 0) return 1;
    bool checksums = (header[4] & 0x10) != 0;
    int64_t blockSize = header[5] == 0x40 ? 65536 : header[5] == 0x50 ? 262144 : header[5] == 0x60 ? 1048576 : 0;
    if (blockSize == 0) return 1;
    int64_t content = 0;
    for (int i = 7; i >= 0; --i) content = content << 8 | header[6 + i];
    int64_t position = (header[4] & 0x01) ? 19 : 15;

    DownloadModeDevice::Config config;
    config.compressedSupport = true;
    auto store = std::make_shared<FilePartitionStore>(argv[2]);
    DownloadModeDevice device(config, store);
    FirmwareData firmware;
    DownloadEngine engine(std::make_unique<EmulatedUsbDevice>(device), "bench", firmware, console());

    std::vector<char> packet(PACKET);
    for (int64_t sent = 0; sent < content;) {
        // The part's stream: whole blocks covering up to 30 MiB of image.
        int64_t image = std::min(PART, content - sent);
        int64_t span = 0;
        for (int64_t covered = 0; covered < image; covered += blockSize) {
            unsigned char w[4];
            file.seekg(position + span);
            file.read(reinterpret_cast<char*>(w), 4);
            if (!file) return 1;
            span += 4 + (word(w) & 0x7fffffffu) + (checksums ? 4 : 0);
        }
        file.seekg(position);
        sent += image;
        int sizes[8] = {static_cast<int>(span), static_cast<int>(image), 0, 0, 0, 0, 0, 0};
        int end[8] = {0, static_cast<int>(image), 0, 2, 3, sent == content ? 1 : 0, 0, 0};
        if (!engine.requestAndResponse(RequestCommand::FileTransfer, 5, nullptr, 0)
            || !engine.requestAndResponse(RequestCommand::FileTransfer, 6, nullptr, sizes)) {
            return 1;
        }
        for (int64_t left = span; left > 0;) {
            int n = static_cast<int>(std::min<int64_t>(left, PACKET));
            file.read(packet.data(), n);
            if (!file || !engine.sendData(packet.data(), n)) return 1;
            left -= n;
        }
        if (!engine.requestAndResponse(RequestCommand::FileTransfer, 7, nullptr, end)) return 1;
        position += span;
    }

    struct stat st {};
    if (::stat(store->partitionPath(3).c_str(), &st) != 0 || st.st_size != content) return 1;
    std::printf("decoded %lld bytes\n", static_cast<long long>(content));
    reportPeakRss();
    return 0;
}
