// Writes a firmware package to an in-process emulated device, as tavi4
// does for one device, with a partition store that keeps nothing of the
// images.
//   bench_upload <package> [--compressed] [--store discard|hash] [--verify]
// --compressed: the device decompresses (LZ4 images go as stored blocks);
// otherwise LZ4 images are decompressed on the host. --store hash keeps a
// CRC-32 per image; --verify then reads every source image again and
// compares.
#include <cryptopp/crc.h>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "Console.h"
#include "BenchReport.h"
#include "EmulatedTarget.h"
#include "package/FirmwareBuilder.h"
#include "package/FirmwareItem.h"
#include "package/FirmwareRun.h"
#include "protocol/DownloadEngine.h"

using namespace tavi;

namespace {

// CRC-32 of the image bytes of one image, read as the raw upload reads it.
uint32_t sourceCrc(const FirmwareInfo& info)
{
    FirmwareItem item(info);
    const std::unique_ptr<char[]> buffer(new char[FirmwareItem::BUFFER_SIZE]);
    CryptoPP::CRC32 crc;
    while (!item.isFinished()) {
        int part = item.nextChunkSize(31457280);
        for (int left = part; left > 0;) {
            int packet = left < FirmwareItem::BUFFER_SIZE ? left : FirmwareItem::BUFFER_SIZE;
            item.readChunk(buffer.get(), packet);
            crc.Update(reinterpret_cast<const CryptoPP::byte*>(buffer.get()), static_cast<size_t>(packet));
            left -= packet;
        }
    }
    uint32_t value = 0;
    crc.Final(reinterpret_cast<CryptoPP::byte*>(&value));
    return value;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) return 2;
    bool compressed = false;
    bool hash = false;
    bool verify = false;
    for (int i = 2; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--compressed") {
            compressed = true;
        } else if (option == "--store" && i + 1 < argc) {
            hash = std::string(argv[++i]) == "hash";
        } else if (option == "--verify") {
            verify = true;
        } else {
            return 2;
        }
    }

    FirmwareBuilder listing;
    if (!listing.addAP(argv[1], console())) return 1;
    const FirmwareData firmware = listing.build();

    std::shared_ptr<PartitionStore> store;
    if (hash) {
        store = std::make_shared<HashingStore>();
    } else {
        store = std::make_shared<DiscardingStore>();
    }
    DownloadModeDevice device(benchDevice(firmware, compressed), store);
    bool ok;
    int64_t sent = 0;
    {
        DownloadEngine engine(std::make_unique<EmulatedUsbDevice>(device), "bench", firmware, console());
        ok = runDownload(&engine);
        if (engine.runIfBegun() != nullptr) sent = engine.runIfBegun()->sentBytes();
    }
    std::printf("\nresult %s, %lld bytes sent\n", ok ? "ok" : "FAILED", static_cast<long long>(sent));
    for (const std::string& error : device.errors()) std::printf("device: %s\n", error.c_str());

    if (verify && hash) {
        const auto& images = static_cast<HashingStore&>(*store).mImages;
        for (size_t i = 0; i < firmware.itemCount(); ++i) {
            const FirmwareInfo& info = firmware.itemAt(i);
            auto it = images.find(static_cast<int32_t>(i + 1));
            bool same = it != images.end() && it->second.crc == sourceCrc(info);
            std::printf("verify %s %s\n", info.name.c_str(), same ? "same" : "DIFFERENT");
            ok = ok && same;
        }
    }
    reportPeakRss();
    return ok ? 0 : 1;
}
