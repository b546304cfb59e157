#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "base/TaviException.h"
#include "log/Reporter.h"
#include "log/RunTimeline.h"
#include "package/FirmwareData.h"
#include "package/FirmwareRun.h"
#include "package/FirmwareItem.h"
#include "protocol/DownloadEngine.h"
#include "protocol/ReadAhead.h"
#include "protocol/RequestCommand.h"

namespace tavi {

// An image is read one data packet at a time into the item's buffer.
static_assert(DownloadEngine::DATA_PACKET_SIZE == FirmwareItem::BUFFER_SIZE);

// Images go to the device in parts of at most 30 MiB of image bytes, each
// part in 1 MiB data packets between a begin request, a size request and an
// end-of-part request that names the partition. Every packet of the run is
// read into and written from one shared buffer of two packets: while one
// packet is on the wire and its acknowledgement awaited, the next one is
// read (and decompressed) into the other half.

namespace {

constexpr int32_t PART_LIMIT = 31457280;
constexpr uint32_t PART_GRANULE = 131072;

// The device takes raw part sizes in whole 128 KiB units.
int32_t announcedPartSize(int32_t imageBytes)
{
    uint32_t rounded = ((static_cast<uint32_t>(imageBytes) - 1) & ~(PART_GRANULE - 1)) + PART_GRANULE;
    return static_cast<int32_t>(rounded);
}

// The device needs a moment between images. A signal does not shorten it.
void pauseBeforeImage(std::chrono::nanoseconds pause)
{
    if (pause.count() <= 0) return;
    timespec wanted{static_cast<time_t>(pause.count() / 1000000000), static_cast<long>(pause.count() % 1000000000)};
    timespec left{};
    while (::nanosleep(&wanted, &left) == -1 && errno == EINTR) wanted = left;
}

// The bytes after the meaningful ones of a short packet go out as zeros,
// never as what an earlier packet left in the buffer.
void clearTail(char* packet, int32_t meaningful)
{
    if (meaningful < DownloadEngine::DATA_PACKET_SIZE) {
        std::memset(packet + meaningful, 0, static_cast<size_t>(DownloadEngine::DATA_PACKET_SIZE - meaningful));
    }
}

} // namespace

bool DownloadEngine::uploadBinaries()
{
    reporter().info(mDevicePath, "Upload Binaries");
    if (!run().assignPartitions(mDevicePit, reporter())) {
        reporter().infoFailure(mDevicePath, "Binary arrange fail. Binary is invalid");
        std::string image;
        for (size_t i = 0; i < run().imageCount() && image.empty(); ++i) {
            if (run().imageAt(i).partitionId < 0) image = run().imageAt(i).listed().name;
        }
        return fail(tavi::Error(tavi::Cause::PitLacksPartition, "no partition on the device for " + image));
    }

    // One transfer buffer for every image of the step: the packet on the
    // wire in one half while the next is read into the other.
    const std::unique_ptr<char[]> buffer(new char[TRANSFER_BUFFER_SIZE]());
    // The reading thread ends with the step.
    struct EndReadAhead {
        std::unique_ptr<ReadAhead>& ahead;
        ~EndReadAhead() { ahead.reset(); }
    } endReadAhead{mReadAhead};
    for (size_t i = 0; i < run().imageCount(); ++i) {
        const PlannedImage& planned = run().imageAt(i);
        const FirmwareInfo& image = planned.listed();
        const auto pauseStart = std::chrono::steady_clock::now();
        pauseBeforeImage(mImagePause);
        mark("pause", pauseStart, image.name);
        mImageSpans.push_back({image.name, std::chrono::steady_clock::now(), {}});
        bool sent = mCompressedDownload && image.lz4.compressed ? transmitCompressedData(buffer.get(), planned)
                                                                : transmitData(buffer.get(), planned);
        if (!sent) return false;
        mImageSpans.back().end = std::chrono::steady_clock::now();
    }
    return true;
}

bool DownloadEngine::transmitData(char* buffer, const PlannedImage& planned)
{
    const FirmwareInfo& image = planned.listed();
    FirmwareItem item(image);
    reporter().info(mDevicePath, image.name);

    while (!item.isFinished()) {
        const auto setupStart = std::chrono::steady_clock::now();
        if (!requestAndResponse(RequestCommand::FileTransfer, 0, nullptr, 0)) return false;
        int32_t part = item.nextChunkSize(PART_LIMIT);
        if (!requestAndResponse(RequestCommand::FileTransfer, 2, nullptr, announcedPartSize(part))) return false;
        mark("part setup", setupStart, image.name);

        const auto readPacket = [&](char* packet, int32_t length, bool) {
            item.readChunk(packet, length);
            clearTail(packet, length);
        };
        const auto dataStart = std::chrono::steady_clock::now();
        if (!sendPackets(buffer, part, part, readPacket, image.name)) return false;
        mark("data", dataStart, image.name);

        const auto endStart = std::chrono::steady_clock::now();
        int last = item.isFinished() ? 1 : 0;
        int params[8] = {0, part, planned.binaryType, planned.deviceType, planned.partitionId, last, 0, 0};
        if (!requestAndResponse(RequestCommand::FileTransfer, 3, nullptr, params)) return false;
        mark("part end", endStart, image.name);
        run().addSentBytes(part, reporter());
    }
    return true;
}

bool DownloadEngine::transmitCompressedData(char* buffer, const PlannedImage& planned)
{
    const FirmwareInfo& image = planned.listed();
    FirmwareItem item(image);
    reporter().info(mDevicePath, image.name);

    while (!item.isFinished()) {
        const auto setupStart = std::chrono::steady_clock::now();
        if (!requestAndResponse(RequestCommand::FileTransfer, 5, nullptr, 0)) return false;
        int32_t part = item.nextChunkSize(PART_LIMIT);
        // The stored blocks that make up the part's image bytes. An image
        // whose blocks end before its content size fails here, before any
        // of the part is sent.
        // No packet is in flight between parts: the buffer is free to
        // decode the part's last block into.
        int32_t stream = item.compressedSpan(part, buffer);
        if (stream <= 0) {
            const std::string reason = image.name + " : LZ4 frame ends before its content size";
            reporter().print(mDevicePath, reason);
            return fail(tavi::Error(tavi::Cause::PackageDamaged, reason));
        }
        int sizes[8] = {stream, part, 0, 0, 0, 0, 0, 0};
        if (!requestAndResponse(RequestCommand::FileTransfer, 6, nullptr, sizes)) return false;
        mark("part setup", setupStart, image.name);

        const auto readPacket = [&](char* packet, int32_t length, bool last) {
            // The image bytes of the part are counted off with its last packet.
            item.readCompressed(packet, last ? part : 0, length);
            clearTail(packet, length);
        };
        const auto dataStart = std::chrono::steady_clock::now();
        if (!sendPackets(buffer, stream, part, readPacket, image.name)) return false;
        mark("data", dataStart, image.name);

        const auto endStart = std::chrono::steady_clock::now();
        int last = item.isFinished() ? 1 : 0;
        int params[8] = {0, part, planned.binaryType, planned.deviceType, planned.partitionId, last, 0, 0};
        if (!requestAndResponse(RequestCommand::FileTransfer, 7, nullptr, params)) return false;
        mark("part end", endStart, image.name);
        run().addSentBytes(part, reporter());
    }
    return true;
}

bool DownloadEngine::sendPackets(char* buffer, int32_t bytes, int32_t imageBytes,
                                 const std::function<void(char*, int32_t, bool)>& readPacket, const std::string& name)
{
    // The two halves of the transfer buffer take turns.
    char* const halves[2] = {buffer, buffer + DATA_PACKET_SIZE};
    const int32_t count = (bytes - 1) / DATA_PACKET_SIZE + 1;
    const auto length = [&](int32_t index) { return std::min(bytes - index * DATA_PACKET_SIZE, DATA_PACKET_SIZE); };
    const auto readInto = [&](int32_t index) {
        char* packet = halves[index % 2];
        readPacket(packet, length(index), index == count - 1);
        return packet;
    };

    ReadAhead& ahead = readAhead();
    // However this ends, no read outlives the part.
    struct Settle {
        ReadAhead& ahead;
        ~Settle() { ahead.settle(); }
    } settle{ahead};

    char* packet = readInto(0);
    for (int32_t index = 0; index < count; ++index) {
        // The next packet is read while this one is on the wire: its read
        // begins once this packet's transfers are submitted, so that the
        // reading thread, waking, never holds up their submission. The
        // item is the reader's alone until its packet is taken; it reads
        // through the same checks as ever, and a packet that fails them is
        // never sent.
        bool reading = false;
        const auto readNext = [&ahead, &readInto, &reading, index, count] {
            if (index + 1 >= count || reading) return;
            reading = true;
            ahead.start([&readInto, index] { return readInto(index + 1); });
        };
        RunTimeline::Packet times;
        if (mTimeline != nullptr) {
            times.start = std::chrono::steady_clock::now();
            times.firstOfPart = index == 0;
        }
        if (!sendData(packet, length(index), readNext, times.written)) return false;
        if (mTimeline != nullptr) times.answered = std::chrono::steady_clock::now();
        // A front end that shows the bytes sent (the station) sees them
        // move packet by packet, in the image bytes the part stands for.
        if (index + 1 < count)
            reporter().sent(run().sentBytes() + static_cast<int64_t>(imageBytes) * (index + 1) / count,
                      run().totalBytes());
        if (index + 1 < count) {
            readNext(); // a device that did not call back has it read now
            packet = ahead.take();
        }
        if (mTimeline != nullptr) {
            times.readWait = std::chrono::steady_clock::now() - times.answered;
            mTimeline->packet(mDevicePath, name, times);
        }
    }
    return true;
}

ReadAhead& DownloadEngine::readAhead()
{
    if (!mReadAhead) mReadAhead = std::make_unique<ReadAhead>();
    return *mReadAhead;
}

} // namespace tavi
