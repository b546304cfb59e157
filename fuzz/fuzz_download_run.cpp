// The whole download run (runDownload, and runRedownload) against the
// emulated device (DownloadModeDevice served in-process), with every answer
// the host gets driven by the input. Between the engine and the device sits
// a UsbDevice that, per call, either lets the device answer or breaks the
// answer: a read times out, brings a zero-length packet, loses the device's
// transfer, brings other bytes or a changed word or a cut transfer; a
// request or write fails before or after the device took it. The device
// itself is configured from the input: protocol version, compressed
// support, Brisel, its PIT and device-information block (as built or from
// the input), its model; so are the firmware set (a signed package, an
// unsigned one with a download list, a raw image, nothing) and the options
// (NAND erase, option lock, a validation PIT). The device may also be
// hostile and put runs of zero-length packets, up to millions, before its
// PIT or device-information chunks, its responses or its acknowledgements.
// The firmware comes from the real tools: seq, lz4 and the package maker
// with the test key.
//
// Input: four bytes of configuration, the variable parts they ask for,
// then one byte per USB call (below 0x80: the device answers as it would;
// from 0x80: a fault, with more bytes for its details). An input that ends
// lets the device answer everything, so the empty input is a full,
// successful run.
//
// Properties:
// - the run ends within a bounded number of USB calls, and no read takes
//   more than a few zero-length packets in a row from the device;
// - nothing goes out that did not come from an image, the PIT or a
//   request: request packets are zero after their ten words and of the
//   packet size in force; the one 4-byte write is the handshake; the PIT
//   packet is the PIT's bytes; every data packet holds the next bytes of
//   the image being sent (as image bytes, or as stored LZ4 blocks to a
//   device that decompresses), then zeros, and every end-of-part request
//   names the part that was sent;
// - a run that returns true saw "RUMA" to its handshake, a valid response
//   to every request that takes one, every image sent whole, and ended
//   with the close;
// - a run where the device answered everything never breaks the protocol
//   (the device notes no error), and succeeds whenever the device and the
//   firmware fit together, leaving every image in its partition.
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Console.h"
#include "FuzzSupport.h"
#include "emulator/DeviceInfoImage.h"
#include "emulator/DownloadModeDevice.h"
#include "emulator/EmulatedUsbDevice.h"
#include "emulator/MemoryPartitionStore.h"
#include "emulator/PitImage.h"
#include "package/FirmwareBuilder.h"
#include "package/FirmwareData.h"
#include "package/FirmwareRun.h"
#include "protocol/DownloadEngine.h"

using namespace tavi;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int CALL_LIMIT = 20000;
constexpr int64_t PART_LIMIT = 31457280;
constexpr size_t PACKET = 1048576;
const std::string DEVICE_PATH = "/dev/bus/usb/001/009";
const std::string MODEL = "EMU-1000";

// ---- Fixtures, made once per process ----

struct Expected {
    Bytes image;   // the image bytes (decompressed for LZ4 images)
    Bytes blocks;  // an LZ4 image's stored block stream
};

struct Fixtures {
    std::vector<FirmwareBuilder> sets;       // signed, unsigned with list, raw image, nothing
    std::map<std::string, Expected> images;  // by path and offset
    Bytes pit;                               // the PIT the packages carry
    std::string pitPath;
    std::vector<Bytes> pitOfSet;             // the PIT each set sends, if any
};

std::string key(const FirmwareInfo& item)
{
    return item.path + "@" + std::to_string(item.offset);
}

Bytes slice(const Bytes& file, int64_t offset, int64_t size)
{
    return Bytes(file.begin() + offset, file.begin() + offset + size);
}

// True when the bytes are all zero (without a compare per byte in the
// coverage-instrumented code).
bool zeros(const uint8_t* p, size_t n)
{
    static const uint8_t none[PACKET] = {};
    return n <= sizeof none && std::memcmp(p, none, n) == 0;
}

const Fixtures& fixtures()
{
    static const Fixtures f = [] {
        Fixtures fx;
        const std::string dir = fuzz::scratchFile("fixtures");
        fuzz::run("mkdir -p " + dir);
        fx.pit = makePit({pitPartition(1, "boot.img"), pitPartition(2, "recovery.img"), pitPartition(3, "system.img"),
                          pitPartition(4, "cache.img"), pitPartition(5, "modem.bin", 1), pitPartition(6, "empty.img")});
        fx.pitPath = fuzz::writeFile(dir + "/fuzz.pit", fx.pit);
        const std::string mk = "python3 " + fuzz::sourceDir() + "/tools/mkpackage";
        fuzz::run("cd " + dir
                  + " && seq 1 20000 > boot.img && seq 1 200000 > all && head -c 1100000 all > system.img"
                    " && { head -c 200000 /dev/zero; seq 1 20000; } > cache.img && seq 1 5000 > modem.bin"
                    " && : > empty.img"
                    " && lz4 -q -f -B4 --content-size system.img system.img.lz4"
                    " && lz4 -q -f -B5 -BX --content-size cache.img cache.img.lz4 && "
                  + mk + " -o AP.tar.md5 --model " + MODEL
                  + "_EUR_XX boot.img system.img.lz4 cache.img.lz4 modem.bin empty.img --pit fuzz.pit=FUZZ.pit && "
                  + mk
                  + " -o PLAIN.tar --no-manifest boot.img system.img.lz4 modem.bin --pit fuzz.pit=FUZZ.pit"
                    " --download-list boot.img --download-list system.img >/dev/null");

        fx.sets.resize(4);
        if (!fx.sets[0].addAP(dir + "/AP.tar.md5", console()) || !fx.sets[1].addAP(dir + "/PLAIN.tar", console())
            || !fx.sets[2].addBL(dir + "/boot.img", console())) {
            std::abort();
        }
        if (!fx.sets[0].build().hasVerifiedModel() || fx.sets[1].build().hasVerifiedModel()) std::abort();

        std::map<std::string, Bytes> originals;
        for (const char* name : {"boot.img", "system.img", "cache.img", "modem.bin", "empty.img"}) {
            originals[name] = fuzz::readFile(dir + "/" + name);
        }
        for (const FirmwareBuilder& listing : fx.sets) {
            const FirmwareData set = listing.build();
            for (const FirmwareInfo& item : set.items()) {
                const Bytes file = fuzz::readFile(item.path);
                Expected e;
                if (item.lz4.compressed) {
                    e.image = originals.at(item.name.substr(0, item.name.rfind('.')));
                    e.blocks = slice(file, item.offset + item.lz4.headerSize, item.size - item.lz4.headerSize);
                } else {
                    e.image = slice(file, item.offset, item.size);
                }
                fx.images[key(item)] = e;
            }
        }
        for (const FirmwareBuilder& listing : fx.sets) {
            const FirmwareData set = listing.build();
            fx.pitOfSet.push_back(set.pitSize() > 0 ? slice(fuzz::readFile(set.pitPath()), set.pitOffset(), set.pitSize())
                                                   : Bytes{});
        }
        return fx;
    }();
    return f;
}

// ---- One run ----

uint32_t wordAt(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16
        | static_cast<uint32_t>(p[3]) << 24;
}

struct Response {
    int32_t command = 0;
    int32_t subCommand = 0;
    bool answered = false;  // a read brought bytes after the request
    int length = 0;
    int32_t echo = 0;
};

// What the host did, as seen on the wire, and the checks on it.
struct Wire {
    const FirmwareData* firmware = nullptr;
    DownloadEngine* engine = nullptr;
    bool brisel = false;
    bool supportsZlp = false;
    Bytes pitToSend;  // what the PIT packet must be

    int calls = 0;
    bool tampered = false;
    bool handshakeSent = false;
    Bytes handshakeReply;
    bool handshakeReplied = false;
    int requestsSent = 0;
    bool largePackets = false;
    std::vector<Response> responses;  // one per request that takes a response
    bool awaiting = false;            // the last request waits for its response

    bool pitSending = false;
    bool pitPacketDue = false;

    int item = -1;              // index in the firmware's images
    int64_t itemLeft = 0;       // image bytes not yet in a finished part
    size_t cursor = 0;          // next byte of the image's stream
    bool partOpen = false;
    bool partCompressed = false;
    int64_t partImageBytes = 0;  // l
    int64_t partStream = 0;      // bytes that the part's packets carry
    int64_t partSent = 0;
    int acksMissing = 0;

    // The set's images, none of them planned yet.
    std::vector<PlannedImage> unplanned;

    // The images the run sends, as its own decisions left them (the
    // download list applied, partitions assigned); the set's before it began.
    const std::vector<PlannedImage>& images() const
    {
        const FirmwareRun* run = engine != nullptr ? engine->runIfBegun() : nullptr;
        return run != nullptr ? run->images() : unplanned;
    }

    const Expected& expected() const
    {
        return fixtures().images.at(key(images()[static_cast<size_t>(item)].listed()));
    }
    static int64_t content(const PlannedImage& planned)
    {
        const FirmwareInfo& image = planned.listed();
        return image.lz4.compressed ? image.lz4.contentSize : image.size;
    }

    void request(const uint8_t* p, unsigned int length)
    {
        FUZZ_CHECK(length == 1024 || length == 2048, "request packet of " + std::to_string(length) + " bytes");
        if (length == 2048) {
            FUZZ_CHECK(brisel && !supportsZlp, "2048-byte request to a device that takes 1024");
            FUZZ_CHECK(requestsSent > 0, "the first request is 2048 bytes");
            largePackets = true;
        } else {
            FUZZ_CHECK(!largePackets, "request packets shrink back to 1024 bytes");
        }
        FUZZ_CHECK(zeros(p + 40, length - 40), "request packet not zero after its words");
        ++requestsSent;
        const int32_t command = static_cast<int32_t>(wordAt(p));
        const int32_t sub = static_cast<int32_t>(wordAt(p + 4));
        int32_t params[8];
        for (int i = 0; i < 8; ++i) params[i] = static_cast<int32_t>(wordAt(p + 8 + 4 * i));
        FUZZ_CHECK(command == 100 || command == 101 || command == 102 || command == 103 || command == 105,
                   "unknown request command " + std::to_string(command));
        FUZZ_CHECK(!pitPacketDue, "request before the announced PIT packet");
        FUZZ_CHECK(!partOpen || command == 102, "request of another kind inside an image part");

        const bool chunk = (command == 101 && sub == 2 && !pitSending) || (command == 105 && sub == 1);
        awaiting = !chunk;
        if (!chunk) responses.push_back({command, sub, false, 0, 0});

        if (command == 101 && sub == 0) pitSending = true;
        if (command == 101 && sub == 2 && pitSending) {
            FUZZ_CHECK(static_cast<size_t>(static_cast<uint32_t>(params[0])) == pitToSend.size(),
                       "101/2 announces another PIT size");
            pitPacketDue = true;
        }
        if (command == 101 && (sub == 1 || sub == 3)) pitSending = false;
        if (command == 102) filePart(sub, params);
    }

    void filePart(int32_t sub, const int32_t* params)
    {
        const auto& items = images();
        if (sub == 0 || sub == 5) {
            FUZZ_CHECK(!partOpen, "part begun before the last one ended");
            if (item < 0 || itemLeft == 0) {
                do ++item;
                while (static_cast<size_t>(item) < items.size() && content(items[static_cast<size_t>(item)]) == 0);
                FUZZ_CHECK(static_cast<size_t>(item) < items.size(), "part begun with no image left");
                itemLeft = content(items[static_cast<size_t>(item)]);
                cursor = 0;
            }
            const PlannedImage& image = items[static_cast<size_t>(item)];
            FUZZ_CHECK(image.partitionId >= 0, "part of an unassigned image");
            partCompressed = sub == 5;
            FUZZ_CHECK(partCompressed == (engine->compressedDownload() && image.listed().lz4.compressed),
                       "image sent the other way than the device asked for");
            partOpen = true;
            partImageBytes = std::min(itemLeft, PART_LIMIT);
            partStream = 0;
            partSent = 0;
            return;
        }
        FUZZ_CHECK(partOpen, "file transfer request " + std::to_string(sub) + " without a part");
        if (sub == 2) {
            FUZZ_CHECK(!partCompressed, "102/2 in a compressed part");
            const uint32_t rounded = static_cast<uint32_t>(((partImageBytes - 1) / 131072 + 1) * 131072);
            FUZZ_CHECK(static_cast<uint32_t>(params[0]) == rounded, "102/2 does not announce the part's size");
            partStream = partImageBytes;
        } else if (sub == 6) {
            FUZZ_CHECK(partCompressed, "102/6 in a raw part");
            FUZZ_CHECK(params[1] == partImageBytes, "102/6 names other image bytes than the part's");
            FUZZ_CHECK(params[0] > 0 && cursor + static_cast<size_t>(params[0]) <= expected().blocks.size(),
                       "102/6 announces stream bytes the image does not have");
            for (int i = 2; i < 8; ++i) FUZZ_CHECK(params[i] == 0, "102/6 with unused words set");
            partStream = params[0];
        } else if (sub == 3 || sub == 7) {
            FUZZ_CHECK((sub == 7) == partCompressed, "end-of-part request of the other kind");
            FUZZ_CHECK(partStream > 0 && partSent == partStream, "part ended before all its data was sent");
            const PlannedImage& image = images()[static_cast<size_t>(item)];
            const int last = itemLeft - partImageBytes == 0 ? 1 : 0;
            FUZZ_CHECK(params[0] == 0 && params[1] == partImageBytes && params[2] == image.binaryType
                           && params[3] == image.deviceType && params[4] == image.partitionId && params[5] == last
                           && params[6] == 0 && params[7] == 0,
                       "end-of-part request does not name the part sent");
            itemLeft -= partImageBytes;
            partOpen = false;
        } else {
            fuzz::finding(__FILE__, __LINE__, "unknown file transfer request " + std::to_string(sub));
        }
    }

    void write(const uint8_t* p, unsigned int length)
    {
        if (pitPacketDue) {
            pitPacketDue = false;
            FUZZ_CHECK(Bytes(p, p + length) == pitToSend, "PIT packet is not the PIT");
            return;
        }
        if (partOpen && partStream > 0) {
            FUZZ_CHECK(length == PACKET, "data packet of " + std::to_string(length) + " bytes");
            const int64_t meaningful = std::min<int64_t>(partStream - partSent, PACKET);
            FUZZ_CHECK(meaningful > 0, "data packet after the part's data");
            const Bytes& stream = partCompressed ? expected().blocks : expected().image;
            FUZZ_CHECK(cursor + static_cast<size_t>(meaningful) <= stream.size()
                           && std::memcmp(p, stream.data() + cursor, static_cast<size_t>(meaningful)) == 0,
                       "data packet does not carry the image's next bytes");
            FUZZ_CHECK(zeros(p + meaningful, length - static_cast<size_t>(meaningful)),
                       "data packet carries bytes after the image's");
            cursor += static_cast<size_t>(meaningful);
            partSent += meaningful;
            ++acksMissing;
            return;
        }
        FUZZ_CHECK(length == 4 && std::memcmp(p, "TAVI", 4) == 0 && requestsSent == 0 && !handshakeSent,
                   "write of " + std::to_string(length) + " bytes that is neither handshake, PIT nor image");
        handshakeSent = true;
    }

    void read(const uint8_t* p, int result)
    {
        if (handshakeSent && !handshakeReplied && requestsSent == 0) {
            handshakeReplied = true;
            if (result > 0) handshakeReply.assign(p, p + result);
            return;
        }
        if (awaiting && result > 0) {
            awaiting = false;
            Response& r = responses.back();
            r.answered = true;
            r.length = result;
            r.echo = result >= 4 ? static_cast<int32_t>(wordAt(p)) : 0;
            return;
        }
        if (acksMissing > 0 && result == 8) --acksMissing;
    }
};

// The USB device between the engine and the emulated device.
class FaultyUsb : public UsbDevice {
public:
    FaultyUsb(DownloadModeDevice& device, fuzz::Reader& script, Wire& wire)
        : mDevice(device), mInner(device), mScript(script), mWire(wire)
    {
    }

    int request(char* data, unsigned int length) override
    {
        count();
        mWire.request(reinterpret_cast<const uint8_t*>(data), length);
        switch (fault() & 3) {
        case 0: return -1;                                         // never reached the device
        case 1: mInner.request(data, length); return -1;           // reached it, reported lost
        case 2: return length > 0 ? static_cast<int>(length) - 1 : 0;
        default: return mInner.request(data, length);
        }
    }

    int write(char* data, unsigned int length, unsigned int timeout) override
    {
        count();
        mWire.write(reinterpret_cast<const uint8_t*>(data), length);
        uint8_t f = fault();
        switch (f & 3) {
        case 0: return -1;
        case 1: {
            unsigned int part = length > 0 ? mScript.u32() % length : 0;
            return part > 0 ? mInner.write(data, part, timeout) : 0;
        }
        case 2: mInner.write(data, length, timeout); return -1;
        default: return mInner.write(data, length, timeout);
        }
    }

    int read(char* data, unsigned int length, unsigned int timeout, bool allowShort) override
    {
        count();
        int result;
        uint8_t f = fault();
        switch (f & 7) {
        case 0: result = -1; break;  // timeout; the device's answer stays queued
        case 1: result = 0; break;   // a zero-length packet
        case 2: {                    // the device's answer is lost, other bytes come
            if (mDevice.hasPendingIn()) mDevice.takeIn();
            unsigned int n = std::min<unsigned int>(length, mScript.u16() % 1025);
            Bytes bytes = mScript.bytes(n);
            bytes.resize(n, 0);
            if (n > 0) std::memcpy(data, bytes.data(), n);
            result = static_cast<int>(n);
            break;
        }
        case 3:  // one word of the answer changes
            result = innerRead(data, length, timeout, allowShort);
            if (result >= 8) {
                uint32_t word = mScript.u32();
                std::memcpy(data + ((f >> 3) & 1) * 4, &word, 4);
            }
            break;
        case 4:  // the answer is cut short
            result = innerRead(data, length, timeout, allowShort);
            if (result > 0) result = std::min(result, static_cast<int>(mScript.byte() % 9));
            break;
        case 5:  // the answer is lost on the way
            if (mDevice.hasPendingIn()) mDevice.takeIn();
            result = -1;
            break;
        default: result = innerRead(data, length, timeout, allowShort);
        }
        mWire.read(reinterpret_cast<const uint8_t*>(data), result);
        return result;
    }

    bool isValid() override { return true; }
    bool isBrisel() override { return mInner.isBrisel(); }
    bool isSupportedZLP() override { return mInner.isSupportedZLP(); }

private:
    void count() { FUZZ_CHECK(++mWire.calls <= CALL_LIMIT, "the run does not end"); }

    int innerRead(char* data, unsigned int length, unsigned int timeout, bool allowShort)
    {
        const uint64_t before = mDevice.emptyPacketsTaken();
        const int result = mInner.read(data, length, timeout, allowShort);
        const uint64_t taken = mDevice.emptyPacketsTaken() - before;
        FUZZ_CHECK(taken <= static_cast<uint64_t>(UsbDevice::MAX_EMPTY_TRANSFERS),
                   "one read took " + std::to_string(taken) + " zero-length packets");
        return result;
    }

    // 0xff: no fault. Any fault marks the run as tampered with.
    uint8_t fault()
    {
        if (mScript.empty()) return 0xff;
        uint8_t b = mScript.byte();
        if (b < 0x80) return 0xff;
        mWire.tampered = true;
        return b;
    }

    DownloadModeDevice& mDevice;
    EmulatedUsbDevice mInner;
    fuzz::Reader& mScript;
    Wire& mWire;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietStdout();
    fixtures();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const Fixtures& fx = fixtures();
    fuzz::Reader in(data, size);

    // Configuration.
    const uint8_t setChoice = in.byte() % 4;
    static const int versions[] = {4, 3, 2, 1, 0, 5, 65535, 4};
    const int version = versions[in.byte() % 8];
    const uint8_t flags = in.byte();
    const uint8_t modes = in.byte();

    FirmwareBuilder listing = fx.sets[setChoice];
    listing.setNandErase(flags & 0x08);
    listing.setOptionLock(flags & 0x10);
    const bool redownload = (flags & 0x60) == 0x60;
    if (setChoice == 2 && (flags & 0x80)) {
        if (!listing.setPitFile(fx.pitPath, console())) std::abort();  // "-p"
    }
    const FirmwareData withoutValidation = listing.build();

    DownloadModeDevice::Config config;
    config.protocolVersion = version;
    config.compressedSupport = !(flags & 0x01);
    config.brisel = flags & 0x02;
    config.supportsZlp = flags & 0x04;
    const int pitMode = modes & 3;
    if (pitMode == 1) config.pit = in.bytes(in.u16());
    if (pitMode == 2) config.pit = fx.pit;
    if (pitMode == 3) config.pit = Bytes{};
    const int infoMode = (modes >> 2) & 3;
    const int validationMode = (modes >> 4) & 3;
    config.model = (modes & 0x40) ? "OTHER-1" : MODEL;
    if (infoMode == 1) config.deviceInfoBlock = in.bytes(in.u16());
    if (infoMode == 2) config.model = in.text(40);
    const bool hostile = modes & 0x80;
    if (hostile) {
        // Which transfers come after a run of zero-length packets, which
        // occurrence (0: every one) and how long the run is.
        static const uint64_t lengths[] = {1, 2, 7, 8, 9, 64, 100000, 4000000};
        const uint8_t h = in.byte();
        DownloadModeDevice::Reply empty;
        empty.emptyPackets = lengths[(h >> 4) & 7];
        const int occurrence = (h >> 2) & 3;
        switch (h & 3) {
        case 0: config.requestFaults.push_back({101, 2, occurrence, empty}); break;
        case 1: config.requestFaults.push_back({105, 1, occurrence, empty}); break;
        case 2:
            config.requestFaults.push_back({DownloadModeDevice::ANY, DownloadModeDevice::ANY, occurrence, empty});
            break;
        default:
            config.packetFaults.push_back({DownloadModeDevice::PacketFault::Packet::Data, occurrence, empty});
            break;
        }
    }

    // The PIT the device holds once the host has sent its own.
    const Bytes devicePit = config.pit ? *config.pit : defaultPit();
    const Bytes pitToSend = withoutValidation.pitPath() == fx.pitPath ? fx.pit : fx.pitOfSet[setChoice];
    const Bytes heldPit = withoutValidation.pitSize() > 0 ? pitToSend : devicePit;
    // "-V": read when the firmware set is listed; a file that cannot be read
    // ends the run there, before any device.
    std::string validationPit;
    if (validationMode == 1) validationPit = fuzz::writeFile(fuzz::scratchFile("valid.pit"), heldPit);
    if (validationMode == 2) validationPit = fuzz::writeFile(fuzz::scratchFile("valid.pit"), in.bytes(in.u16()));
    if (validationMode == 3) validationPit = fuzz::scratchFile("missing.pit");
    if (validationMode != 0 && !listing.setHomeValidationPit(validationPit, console())) {
        if (validationMode != 3) std::abort();
        return 0;
    }
    const FirmwareData firmware = listing.build();

    DownloadModeDevice device(config);
    Wire wire;
    wire.firmware = &firmware;
    for (const FirmwareInfo& image : firmware.items()) wire.unplanned.emplace_back(image);
    wire.brisel = config.brisel;
    wire.supportsZlp = config.supportsZlp;
    wire.pitToSend = pitToSend;
    wire.tampered = hostile;  // what a fitting device would do is not expected of it
    DownloadEngine::Options options;
    options.imagePause = std::chrono::nanoseconds(0);
    DownloadEngine engine(std::make_unique<FaultyUsb>(device, in, wire), DEVICE_PATH, firmware, console(), options);
    wire.engine = &engine;

    if (redownload) {
        const bool ok = runRedownload(&engine);
        if (ok) {
            FUZZ_CHECK(wire.responses.size() == 1 && wire.responses[0].command == 103
                           && wire.responses[0].subCommand == 2 && wire.responses[0].length == 8
                           && wire.responses[0].echo == 103,
                       "redownload succeeded without a valid answer to 103/2");
        }
        FUZZ_CHECK(!wire.handshakeSent && wire.requestsSent <= 1, "redownload sent more than 103/2");
        if (!wire.tampered) FUZZ_CHECK(ok && device.redownloadRequested(), "redownload failed on a willing device");
        return 0;
    }

    const bool ok = runDownload(&engine);

    if (ok) {
        FUZZ_CHECK(wire.handshakeSent && wire.handshakeReply == Bytes({'R', 'U', 'M', 'A'}),
                   "run succeeded without the handshake");
        for (const Response& r : wire.responses) {
            if (r.command == 103 && r.subCommand == 1) continue;  // its answer does not matter
            FUZZ_CHECK(r.answered && r.length == 8 && r.echo == r.command,
                       "run succeeded past request " + std::to_string(r.command) + "/" + std::to_string(r.subCommand)
                           + " without a valid response");
        }
        size_t n = wire.responses.size();
        bool closed = n >= 1 && wire.responses[n - 1].command == 103
            && (wire.responses[n - 1].subCommand == 0
                || (n >= 2 && wire.responses[n - 1].subCommand == 1 && wire.responses[n - 2].command == 103
                    && wire.responses[n - 2].subCommand == 0));
        FUZZ_CHECK(closed, "run succeeded without ending in the close");
        FUZZ_CHECK(!wire.partOpen && wire.acksMissing == 0, "run succeeded with a part or a packet unanswered");
        const std::vector<PlannedImage>& sent = wire.images();
        for (size_t i = 0; i < sent.size(); ++i) {
            if (Wire::content(sent[i]) == 0) continue;
            FUZZ_CHECK(static_cast<int>(i) < wire.item || (static_cast<int>(i) == wire.item && wire.itemLeft == 0),
                       "run succeeded without sending image " + sent[i].listed().name);
        }
    }

    if (wire.tampered) return 0;

    // The device answered everything as it would.
    if (pitMode != 1 && infoMode != 1) {
        FUZZ_CHECK(device.errors().empty(), "the host broke the protocol: " + device.errors().front());
    }
    const bool manifestFits = setChoice == 0 && infoMode != 1 && config.model == MODEL;
    const bool devicePitFits = firmware.pitSize() > 0 || pitMode == 0 || pitMode == 2;
    const bool shouldSucceed = (version <= 3 || manifestFits) && devicePitFits && (validationMode == 0 || validationMode == 1);
    if (shouldSucceed) {
        FUZZ_CHECK(ok, "a run between a fitting device and firmware failed");
        const auto& store = dynamic_cast<const MemoryPartitionStore&>(device.store());
        for (const PlannedImage& image : wire.images()) {
            if (Wire::content(image) == 0) continue;
            FUZZ_CHECK(store.has(image.partitionId)
                           && store.content(image.partitionId) == fx.images.at(key(image.listed())).image,
                       "partition of " + image.listed().name + " does not hold the image");
        }
        FUZZ_CHECK(device.closed(), "device not closed");
    }
    return 0;
}
