// Reads an LZ4 frame file through FirmwareItem::readChunk, part by part and
// 1 MiB packet by packet, as the upload does for a device that does not
// decompress.
//   bench_lz4_read <image.lz4>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>

#include "BenchReport.h"
#include "format/Lz4FrameHeader.h"
#include "package/FirmwareItem.h"

using namespace tavi;

int main(int argc, char** argv)
{
    if (argc != 2) return 2;
    FirmwareInfo info;
    info.path = argv[1];
    info.name = argv[1];
    {
        std::ifstream file(info.path, std::ios::binary | std::ios::ate);
        info.size = file.tellg();
        char header[19] = {};
        file.seekg(0);
        file.read(header, sizeof header);
        if (Lz4FrameHeader::parse(header, static_cast<size_t>(file.gcount()), info.lz4) != Lz4FrameHeader::Result::Ok) return 1;
    }

    FirmwareItem item(info);
    const std::unique_ptr<char[]> buffer(new char[FirmwareItem::BUFFER_SIZE]);
    unsigned long long sum = 0;
    while (!item.isFinished()) {
        int part = item.nextChunkSize(31457280);
        for (int left = part; left > 0;) {
            int packet = std::min(left, FirmwareItem::BUFFER_SIZE);
            item.readChunk(buffer.get(), packet);
            const char* data = buffer.get();
            sum += static_cast<unsigned char>(data[packet - 1]);
            left -= packet;
        }
    }
    std::printf("checksum %llu\n", sum);
    reportPeakRss();
    return 0;
}
