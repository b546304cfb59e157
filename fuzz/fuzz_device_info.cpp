// DownloadEngine::DeviceinfoAnalysis on any device-information block and
// any verified manifest model. Input: one byte n and n bytes of the run's
// manifest model (empty: no verified manifest), then the block, handed over
// in a buffer of exactly its length (AddressSanitizer catches a read past
// the bytes that arrived).
//
// The device may go on exactly when the block, within the bytes received,
// has the magic 0x12345678, its first entry of id 0 (among the entries it
// counts, every one of them received whole) points at a NUL-ended text
// that was received, and that text is the manifest model up to its first
// "_".
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "Console.h"
#include "FuzzSupport.h"
#include "package/FirmwareData.h"
#include "protocol/DownloadEngine.h"
#include "usb/UsbDevice.h"

using namespace tavi;

namespace {

int32_t wordAt(const uint8_t* b, int64_t at)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(b[at + i]) << (8 * i);
    return static_cast<int32_t>(v);
}

bool deviceMayGoOn(const uint8_t* block, int64_t length, const std::string& manifestModel)
{
    if (length < 8 || static_cast<uint32_t>(wordAt(block, 0)) != 0x12345678u) return false;
    if (manifestModel.empty() || manifestModel == "NOTAPPLIED") return false;
    const int32_t count = wordAt(block, 4);
    for (int64_t i = 0; i < count; ++i) {
        const int64_t entry = 8 + 12 * i;
        if (entry + 12 > length) return false;
        if (wordAt(block, entry) != 0) continue;
        const int64_t text = 8 + static_cast<int64_t>(wordAt(block, entry + 4));
        if (text < 8 || text >= length) return false;
        const void* nul = std::memchr(block + text, 0, static_cast<size_t>(length - text));
        if (nul == nullptr) return false;
        const std::string model(reinterpret_cast<const char*>(block + text), static_cast<const char*>(nul));
        return model == manifestModel.substr(0, manifestModel.find('_'));
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static FirmwareData firmware;
    static DownloadEngine engine(nullptr, "/dev/bus/usb/001/002", firmware, console());

    fuzz::Reader in(data, size);
    FirmwareData::Parts parts;
    parts.verifiedModel = in.text(64);
    firmware = FirmwareData(std::move(parts));
    const std::vector<uint8_t> block = in.rest();
    std::unique_ptr<char[]> exact(new char[block.empty() ? 1 : block.size()]);
    if (!block.empty()) std::memcpy(exact.get(), block.data(), block.size());

    const bool accepted = engine.DeviceinfoAnalysis(exact.get(), static_cast<int64_t>(block.size()));
    FUZZ_CHECK(accepted == deviceMayGoOn(block.data(), static_cast<int64_t>(block.size()), firmware.manifestModel()),
               accepted ? "a block that does not name the manifest's model lets the device go on"
                        : "a block naming the manifest's model is refused");
    return 0;
}
