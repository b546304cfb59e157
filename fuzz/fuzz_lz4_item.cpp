// An LZ4 member as the package reader and the upload see it: the frame
// header (Lz4FrameHeader::parse) and a FirmwareItem reading the
// frame both ways, as image bytes (readChunk, the host decompresses) and as
// the stored block stream (compressedSpan and readCompressed, for a device
// that decompresses). The input is the member's bytes; its last byte picks
// the part size (1 to 32 blocks, at most the upload's 30 MiB), so that
// frames of a few blocks already end parts inside the image.
//
// Properties:
// - the header is accepted exactly when the format allows it, and then
//   describes it; the same bytes read as a raw image come back unchanged;
// - no read leaves the member: the same member followed by more blocks in
//   the file gives the same result both ways;
// - a frame that reads completely as image bytes holds exactly its content
//   size, reads completely as a block stream too, and that stream, decoded
//   part by part the way a device does (the emulated device's decoder),
//   gives the same bytes, each part exactly its image bytes;
// - damaged frames end in a TaviException, never in a read outside the
//   buffers (AddressSanitizer) or a loop.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "base/TaviException.h"
#include "emulator/Lz4BlockStreamDecoder.h"
#include "format/Lz4FrameHeader.h"
#include "package/FirmwareData.h"
#include "package/FirmwareItem.h"

using namespace tavi;

namespace {

constexpr int32_t UPLOAD_PART = 31457280;
constexpr int32_t PACKET = 1048576;
// Frames that claim more than this are only parsed, not read: reading them
// would be slow, and the reading code has no size-dependent paths above it.
constexpr int64_t CONTENT_LIMIT = 48 * 1048576;
constexpr size_t PREFIX = 512;

using Bytes = std::vector<uint8_t>;

char* transferBuffer()
{
    static std::unique_ptr<char[]> buffer(new char[FirmwareItem::BUFFER_SIZE]());
    return buffer.get();
}

struct Reading {
    bool failed = false;
    std::string reason;
    Bytes bytes;                 // image bytes, or the stream bytes
    std::vector<int32_t> spans;  // stream bytes of each part (compressed way)
    std::vector<int32_t> parts;  // image bytes of each part
};

bool operator==(const Reading& a, const Reading& b)
{
    return a.failed == b.failed && a.bytes == b.bytes && a.spans == b.spans && a.parts == b.parts;
}

Reading readImageBytes(const FirmwareInfo& info, int32_t partLimit)
{
    Reading r;
    try {
        FirmwareItem item(info);
        char* const p = transferBuffer();
        while (!item.isFinished()) {
            int32_t part = item.nextChunkSize(partLimit);
            FUZZ_CHECK(part > 0 && part <= partLimit, "part size");
            int64_t before = item.remaining();
            for (int32_t left = part; left > 0;) {
                int32_t t = std::min(left, PACKET);
                item.readChunk(p, t);
                r.bytes.insert(r.bytes.end(), p, p + t);
                left -= t;
            }
            FUZZ_CHECK(item.remaining() == before - part, "image bytes left do not drop by the part");
            r.parts.push_back(part);
        }
        FUZZ_CHECK(item.remaining() == 0, "item finished with bytes left");
    } catch (const TaviException& e) {
        r.failed = true;
        r.reason = e.what();
    }
    return r;
}

Reading readBlockStream(const FirmwareInfo& info, int32_t partLimit)
{
    Reading r;
    try {
        FirmwareItem item(info);
        char* const p = transferBuffer();
        while (!item.isFinished()) {
            int32_t part = item.nextChunkSize(partLimit);
            int64_t before = item.remaining();
            int32_t span = item.compressedSpan(part, p);
            FUZZ_CHECK(span > 0, "a part of image bytes spans no stream bytes");
            FUZZ_CHECK(item.remaining() == before, "compressedSpan changed the bytes left");
            for (int32_t left = span; left > 0;) {
                int32_t t = std::min(left, PACKET);
                left -= t;
                item.readCompressed(p, left == 0 ? part : 0, t);
                r.bytes.insert(r.bytes.end(), p, p + t);
                if (left > 0) FUZZ_CHECK(item.remaining() == before, "bytes left dropped inside a part");
            }
            FUZZ_CHECK(item.remaining() == before - part, "bytes left do not drop by the part");
            r.spans.push_back(span);
            r.parts.push_back(part);
        }
    } catch (const TaviException& e) {
        r.failed = true;
        r.reason = e.what();
    }
    return r;
}

uint64_t littleEndian(const uint8_t* p, int count)
{
    uint64_t v = 0;
    for (int i = count - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const uint8_t choice = data[size - 1];
    const Bytes frame(data, data + size - 1);

    // The header, as the package reader hands it over: the first 19 bytes
    // of the member, zero-filled when the member is shorter.
    uint8_t header[19] = {};
    if (!frame.empty()) std::memcpy(header, frame.data(), std::min<size_t>(frame.size(), sizeof header));
    FirmwareInfo info;
    const bool accepted = Lz4FrameHeader::parse(reinterpret_cast<const char*>(header), sizeof header, info.lz4)
        == Lz4FrameHeader::Result::Ok;
    // Read against the member's own length, a header cut short is refused
    // and one that is all there reads the same.
    {
        Lz4FrameInfo exact;
        const bool exactAccepted = Lz4FrameHeader::parse(reinterpret_cast<const char*>(frame.data()), frame.size(), exact)
            == Lz4FrameHeader::Result::Ok;
        if (exactAccepted) {
            FUZZ_CHECK(accepted && exact.headerSize == info.lz4.headerSize && exact.contentSize == info.lz4.contentSize,
                       "a header read against its length differs from the padded read");
            // Magic, flags, block descriptor and the content size: 14 bytes.
            FUZZ_CHECK(frame.size() >= 14, "a header cut short is accepted");
        }
    }
    FirmwareData::Parts parts;
    if (accepted) parts.images.push_back(info);
    const FirmwareData firmware(std::move(parts));

    const uint8_t flags = header[4];
    const uint8_t bd = header[5];
    const uint64_t content = littleEndian(header + 6, 8);
    const int32_t blockSize = bd == 0x40 ? 65536 : bd == 0x50 ? 262144 : bd == 0x60 ? 1048576 : 0;
    // Linked blocks (flag bit 5 clear) cannot be read one by one: refused.
    const bool allowed = littleEndian(header, 4) == 0x184D2204 && (flags & 0x08) != 0 && blockSize != 0
        && (flags & 0x20) != 0
        && content <= static_cast<uint64_t>(INT64_MAX);
    FUZZ_CHECK(accepted == allowed, "frame header accepted against the format");
    if (!accepted) {
        FUZZ_CHECK(!info.lz4.compressed && firmware.totalBytes() == 0, "refused header left facts behind");
    } else {
        FUZZ_CHECK(info.lz4.compressed && info.lz4.blockSize == blockSize
                       && info.lz4.headerSize == ((flags & 0x01) ? 19 : 15)
                       && info.lz4.blockChecksum == ((flags & 0x10) != 0)
                       && static_cast<uint64_t>(info.lz4.contentSize) == content,
                   "frame facts differ from the header");
        FUZZ_CHECK(firmware.totalBytes() == info.lz4.contentSize, "total is not the content size");
    }

    // The member inside a file, after other bytes, as in a package.
    Bytes file(PREFIX, 0x5a);
    file.insert(file.end(), frame.begin(), frame.end());
    const std::string alone = fuzz::writeFile(fuzz::scratchFile("member.lz4"), file);

    // Read as a raw image, the member comes back byte for byte.
    {
        FirmwareInfo raw;
        raw.path = alone;
        raw.name = "member.bin";
        raw.offset = PREFIX;
        raw.size = static_cast<int64_t>(frame.size());
        Reading r = readImageBytes(raw, UPLOAD_PART);
        FUZZ_CHECK(!r.failed && r.bytes == frame, "raw image does not read back as stored");
    }

    if (!accepted || info.lz4.contentSize > CONTENT_LIMIT) return 0;

    info.path = alone;
    info.name = "member.img.lz4";
    info.offset = PREFIX;
    info.size = static_cast<int64_t>(frame.size());
    const int32_t partLimit = std::min<int32_t>(UPLOAD_PART, info.lz4.blockSize * (1 + choice % 32));

    const Reading image = readImageBytes(info, partLimit);
    const Reading stream = readBlockStream(info, partLimit);

    // The same member with more blocks after it in the file: a reader that
    // looked past the member's end would now find data there.
    {
        Bytes more = file;
        size_t blocksAt = PREFIX + static_cast<size_t>(std::min<int64_t>(info.lz4.headerSize, info.size));
        more.insert(more.end(), file.begin() + static_cast<std::ptrdiff_t>(blocksAt), file.end());
        more.insert(more.end(), file.begin() + static_cast<std::ptrdiff_t>(blocksAt), file.end());
        FirmwareInfo followed = info;
        followed.path = fuzz::writeFile(fuzz::scratchFile("followed.lz4"), more);
        FUZZ_CHECK(readImageBytes(followed, partLimit) == image, "image bytes depend on bytes after the member");
        FUZZ_CHECK(readBlockStream(followed, partLimit) == stream, "block stream depends on bytes after the member");
    }

    if (image.failed) return 0;
    FUZZ_CHECK(static_cast<int64_t>(image.bytes.size()) == info.lz4.contentSize, "image is not its content size");
    FUZZ_CHECK(!stream.failed, "frame reads as image bytes but not as a block stream: " + stream.reason);
    FUZZ_CHECK(stream.parts == image.parts, "the two ways cut different parts");

    // The device's side: each part's stream decodes to exactly its image
    // bytes, and all of them to the image.
    Bytes decoded;
    Lz4BlockStreamDecoder decoder;
    size_t at = 0;
    for (size_t i = 0; i < stream.spans.size(); ++i) {
        decoder.start(static_cast<uint64_t>(stream.spans[i]), static_cast<uint64_t>(stream.parts[i]));
        decoder.feed(stream.bytes.data() + at, static_cast<size_t>(stream.spans[i]),
                     [&](const uint8_t* p, size_t n) { decoded.insert(decoded.end(), p, p + n); });
        at += static_cast<size_t>(stream.spans[i]);
        if (decoder.failed() && info.lz4.blockChecksum) return 0;  // a block checksum the host does not check
        if (decoder.failed() && decoder.blockChecksums()) return 0;  // the decoder took a word for a checksum
        FUZZ_CHECK(decoder.finished(), "part " + std::to_string(i) + " does not decode to its image bytes: "
                                           + decoder.error());
    }
    FUZZ_CHECK(at == stream.bytes.size(), "stream bytes outside the parts");
    FUZZ_CHECK(decoded == image.bytes, "the device would decode other bytes than the host reads");
    return 0;
}
