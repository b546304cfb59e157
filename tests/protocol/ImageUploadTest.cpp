// The image upload against the emulated device, with packages made by the
// package maker from images made by head, seq and lz4. In every successful
// run the device's partitions hold exactly the source images.
#include "protocol/EngineHarness.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <pthread.h>
#include <thread>

#include "emulator/EmulatedUsbfs.h"
#include "protocol/ReadFault.h"
#include "protocol/RequestCommand.h"
#include "protocol/UploadFixture.h"
#include "support/CaptureLog.h"
#include "usb/UrbQueue.h"
#include "usb/UsbDeviceImpl.h"
#include "support/Console.h"

using namespace tavi;

namespace {

using namespace upload;
using Lines = std::vector<std::string>;
using Trace = std::vector<std::string>;

constexpr uint64_t PART = 31457280;

// The images, made once for the suite.
struct Images {
    TempDir dir;
    std::string boot, recovery, system, empty, noise;
    std::string systemB4, systemBX, systemB6, noiseLz4;

    Images()
    {
        boot = noiseFile(dir.path + "/boot.img", 300001);
        recovery = noiseFile(dir.path + "/recovery.img", 3000000);
        system = textFile(dir.path + "/system.img", 1500000);
        noise = noiseFile(dir.path + "/noise.img", 200000);
        empty = dir.file("empty.img", {});
        systemB4 = lz4File(system, dir.path + "/system.B4.lz4", "-B4");
        systemBX = lz4File(system, dir.path + "/system.BX.lz4", "-B4 -BX");
        systemB6 = lz4File(system, dir.path + "/system.B6.lz4", "-B6");
        noiseLz4 = lz4File(noise, dir.path + "/noise.lz4", "-B4");
    }
    std::string path(const std::string& name) const { return dir.path + "/" + name; }
};

Images* images = nullptr;

// The PIT of the devices in these tests.
std::vector<PitPartition> layout()
{
    return {pitPartition(1, "boot.img"),     pitPartition(2, "recovery.img"), pitPartition(3, "system.img", 0, 2),
            pitPartition(4, "systemx.img"),  pitPartition(5, "big.img"),      pitPartition(6, "noise.img"),
            pitPartition(7, "empty.img"),    pitPartition(8, "modem.bin", 1, 8)};
}

Config device(bool compressed = false, int version = 3)
{
    Config config;
    config.protocolVersion = version;
    config.compressedSupport = compressed;
    return deviceWithPit(layout(), config);
}

// Runs the download; the lines lose the in-place progress that the upload
// writes in front of them.
bool download(Harness& h)
{
    bool ok = h.download();
    for (std::string& line : h.lines) {
        size_t cr = line.rfind('\r');
        if (cr != std::string::npos) line.erase(0, cr + 1);
    }
    return ok;
}

void addAP(Harness& h, const std::string& path)
{
    bool ok = false;
    captureLines([&] { ok = h.listing.addAP(path, console()); });
    h.finishListing();
    ASSERT_TRUE(ok) << path;
}

// The file-transfer requests and data packets of the run, in wire order:
// "102/2 <size>", "102/3 <eight words>", "data".
Trace uploadTrace(const DownloadModeDevice& device)
{
    Trace trace;
    size_t next = 0;
    for (const auto& event : device.events()) {
        if (event.kind == Kind::DataPacket) trace.push_back("data");
        if (event.kind != Kind::Request) continue;
        const auto& r = device.requests()[next++];
        if (r.command != commandId(RequestCommand::FileTransfer)) continue;
        std::string text = "102/" + std::to_string(r.subCommand);
        int words = r.subCommand == 2 ? 1 : (r.subCommand == 3 || r.subCommand == 6 || r.subCommand == 7) ? 8 : 0;
        for (int i = 0; i < words; ++i) text += " " + std::to_string(r.params[i]);
        trace.push_back(text);
    }
    return trace;
}

Trace rawPart(uint64_t announced, size_t packets, const std::string& end)
{
    Trace t = {"102/0", "102/2 " + std::to_string(announced)};
    t.insert(t.end(), packets, "data");
    t.push_back(end);
    return t;
}

Trace join(std::initializer_list<Trace> parts)
{
    Trace all;
    for (const Trace& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

std::string words(std::initializer_list<int64_t> values)
{
    std::string text;
    for (int64_t v : values) text += (text.empty() ? "" : " ") + std::to_string(v);
    return text;
}

// Stream bytes of an LZ4 frame: everything between its 15-byte header and
// its end mark (and content checksum).
int64_t blockStreamBytes(const std::string& frame)
{
    Bytes bytes = fileBytes(frame);
    return static_cast<int64_t>(bytes.size()) - 15 - 4 - ((bytes[4] & 0x04) ? 4 : 0);
}

class ImageUpload : public ::testing::Test {
protected:
    static void SetUpTestSuite() { images = new Images; }
    static void TearDownTestSuite()
    {
        delete images;
        images = nullptr;
    }
    LogModes modes;
};

TEST_F(ImageUpload, RawImagesGoInWholePacketsWhateverTheDeviceTakes)
{
    TempDir dir;
    const std::string ap = package(dir.path + "/AP.tar.md5", {images->boot, images->recovery});
    for (bool compressed : {false, true}) {
        SCOPED_TRACE(compressed ? "device decompresses" : "device takes raw parts");
        Harness h(device(compressed));
        addAP(h, ap);
        ASSERT_TRUE(download(h)) << h.lines.back();

        EXPECT_EQ(Lines(h.lines.end() - 4, h.lines.end()),
                  (Lines{"Upload Binaries", "boot.img", "recovery.img", "Close Connection"}));
        // 3000000 bytes: 102/2 rounded up to 23 * 131072, two full packets
        // and one with the rest, then the exact size and the last-part flag.
        EXPECT_EQ(uploadTrace(h.device), join({rawPart(393216, 1, "102/3 " + words({0, 300001, 0, 2, 1, 1, 0, 0})),
                                               rawPart(3014656, 3, "102/3 " + words({0, 3000000, 0, 2, 2, 1, 0, 0}))}));
        EXPECT_EQ(partition(h.device, 1), fileBytes(images->boot));
        EXPECT_EQ(partition(h.device, 2), fileBytes(images->recovery));
        EXPECT_EQ(h.sentBytes(), 3300001);
        EXPECT_TRUE(h.device.errors().empty()) << h.device.errors().front();
    }
}

TEST_F(ImageUpload, Lz4ImagesGoAsStoredBlocksOrDecompressedOnTheHost)
{
    TempDir dir;
    const std::string ap = package(dir.path + "/AP.tar", {images->systemB4 + "=system.img.lz4",
                                                           images->systemBX + "=systemx.img.lz4",
                                                           images->systemB6 + "=big.img.lz4",
                                                           images->noiseLz4 + "=noise.img.lz4"});
    struct Member {
        std::string frame;
        int32_t partitionId;
        const std::string* source;
    };
    const Member members[] = {{images->systemB4, 3, &images->system},
                              {images->systemBX, 4, &images->system},
                              {images->systemB6, 5, &images->system},
                              {images->noiseLz4, 6, &images->noise}};
    struct DeviceCase {
        const char* what;
        Config config;
        bool compressedParts;
    } cases[] = {
        {"version 3 with compressed support", device(true, 3), true},
        {"version 3 without", device(false, 3), false},
        {"version 2 ignores the bit", device(true, 2), false},
    };
    for (const DeviceCase& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h(c.config);
        addAP(h, ap);
        ASSERT_TRUE(download(h)) << h.lines.back();

        Trace expected;
        for (const Member& m : members) {
            const int64_t content = static_cast<int64_t>(fileBytes(*m.source).size());
            const std::string end = words({0, content, 0, 2, m.partitionId, 1, 0, 0});
            if (c.compressedParts) {
                const int64_t stream = blockStreamBytes(m.frame);
                expected.insert(expected.end(), {"102/5", "102/6 " + words({stream, content, 0, 0, 0, 0, 0, 0})});
                expected.insert(expected.end(), static_cast<size_t>((stream + 1048575) / 1048576), "data");
                expected.push_back("102/7 " + end);
            } else {
                Trace part = rawPart((content + 131071) / 131072 * 131072, static_cast<size_t>((content + 1048575) / 1048576),
                                     "102/3 " + end);
                expected.insert(expected.end(), part.begin(), part.end());
            }
            EXPECT_EQ(partition(h.device, m.partitionId), fileBytes(*m.source)) << m.frame;
        }
        EXPECT_EQ(uploadTrace(h.device), expected);
        EXPECT_TRUE(h.device.errors().empty()) << h.device.errors().front();
    }
}

// Over usbfs a data packet goes out in transfers of the larger size, or of
// 16 KiB on a kernel that refuses larger ones: the device takes the same
// requests and packets either way.
TEST_F(ImageUpload, OverUsbfsEveryPacketIsOneRunOfEqualTransfers)
{
    TempDir dir;
    const std::string ap = package(dir.path + "/AP.tar", {images->recovery, images->systemB4 + "=system.img.lz4",
                                                           images->noiseLz4 + "=noise.img.lz4"});
    struct Case {
        const char* name;
        size_t largest;         // the kernel refuses longer transfers
        unsigned int transfer;  // the size data packets then go out in
        size_t refused;         // transfers refused over the run
    } cases[] = {
        {"kernel takes the larger transfers", SIZE_MAX, UsbDeviceImpl::DATA_CHUNK, 0},
        {"kernel stops at 16 KiB", 16384, 16384, 2},
    };
    for (bool compressed : {false, true}) {
        Trace traces[2];
        for (size_t k = 0; k < 2; ++k) {
            const Case& c = cases[k];
            SCOPED_TRACE(std::string(compressed ? "device decompresses, " : "host decompresses, ") + c.name);
            DownloadModeDevice model(device(compressed));
            EmulatedUsbfs usbfs;
            usbfs.refuseTransfersOver(c.largest);
            usbfs.addDevice(DEVICE_PATH, model);
            FirmwareBuilder listing;
            captureLines([&] { ASSERT_TRUE(listing.addAP(ap, console())); });
            const FirmwareData firmware = listing.build();
            bool ok = false;
            captureLines([&] {
                DownloadEngine engine(std::make_unique<UsbDeviceImpl>(DEVICE_PATH, usbfs, console()), DEVICE_PATH, firmware,
                                      console());
                ok = runDownload(&engine);
            });
            ASSERT_TRUE(ok);

            // Requests and the handshake are single transfers; every data
            // packet is one run of transfers of the same size.
            size_t packets = 0;
            const std::vector<unsigned int> transfers = usbfs.outTransfers(DEVICE_PATH);
            const size_t perPacket = DownloadEngine::DATA_PACKET_SIZE / c.transfer;
            for (size_t i = 0; i < transfers.size();) {
                if (transfers[i] != c.transfer) {
                    EXPECT_TRUE(transfers[i] == 4 || transfers[i] == 1024) << transfers[i];
                    ++i;
                    continue;
                }
                size_t run = 0;
                while (i < transfers.size() && transfers[i] == c.transfer) ++run, ++i;
                EXPECT_EQ(run % perPacket, 0u);
                packets += run / perPacket;
            }
            size_t dataEvents = 0;
            for (const auto& event : model.events()) dataEvents += event.kind == Kind::DataPacket;
            EXPECT_EQ(packets, dataEvents);
            EXPECT_EQ(packets, compressed ? 5u : 6u);
            EXPECT_EQ(usbfs.refusedTransfers(), c.refused);
            traces[k] = uploadTrace(model);

            EXPECT_EQ(partition(model, 2), fileBytes(images->recovery));
            EXPECT_EQ(partition(model, 3), fileBytes(images->system));
            EXPECT_EQ(partition(model, 6), fileBytes(images->noise));
            EXPECT_TRUE(model.errors().empty()) << model.errors().front();
            EXPECT_EQ(usbfs.urbsHeld(), 0u);
            EXPECT_LE(usbfs.mostInFlight(),
                      std::max<size_t>(UrbQueue::SEND_BYTES_IN_FLIGHT, UsbDeviceImpl::DATA_CHUNK) + 2048);
        }
        EXPECT_EQ(traces[0], traces[1]);
    }
}

TEST_F(ImageUpload, ImageOneByteOverThePartLimitGoesInTwoParts)
{
    TempDir dir;
    const std::string raw = noiseFile(dir.path + "/boot.img", PART + 1);
    const std::string text = textFile(dir.path + "/system.img", PART + 1);
    const std::string frame = lz4File(text, dir.path + "/system.img.lz4", "-B4");
    const std::string ap = package(dir.path + "/AP.tar", {raw, frame});

    Harness h(device(true));
    addAP(h, ap);
    ASSERT_TRUE(download(h)) << h.lines.back();

    // Raw: thirty full packets with last = 0, then one byte in a part of
    // 131072 with last = 1.
    Trace expected = join({rawPart(PART, 30, "102/3 " + words({0, PART, 0, 2, 1, 0, 0, 0})),
                           rawPart(131072, 1, "102/3 " + words({0, 1, 0, 2, 1, 1, 0, 0}))});
    // Compressed: the block stream breaks at the block that starts the
    // second part; the two parts together are the frame's blocks.
    Trace trace = uploadTrace(h.device);
    ASSERT_GT(trace.size(), expected.size());
    EXPECT_EQ(Trace(trace.begin(), trace.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);
    Trace compressed(trace.begin() + static_cast<std::ptrdiff_t>(expected.size()), trace.end());
    int64_t first = 0, second = 0;
    for (const std::string& t : compressed) {
        if (t.rfind("102/6 ", 0) == 0) (first == 0 ? first : second) = std::stoll(t.substr(6));
    }
    EXPECT_EQ(first + second, blockStreamBytes(frame));
    EXPECT_EQ(first, PART / 65536 * 4 + [&] {
        // The first part is the first 480 blocks, size words included.
        Bytes bytes = fileBytes(frame);
        int64_t stored = 0;
        size_t at = 15;
        for (int block = 0; block < 480; ++block) {
            uint32_t w = bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
            stored += w & 0x7fffffff;
            at += 4 + (w & 0x7fffffff);
        }
        return stored;
    }());
    std::string firstEnd = "102/7 " + words({0, PART, 0, 2, 3, 0, 0, 0});
    std::string secondEnd = "102/7 " + words({0, 1, 0, 2, 3, 1, 0, 0});
    EXPECT_NE(std::find(compressed.begin(), compressed.end(), firstEnd), compressed.end());
    EXPECT_EQ(compressed.back(), secondEnd);

    EXPECT_EQ(partition(h.device, 1), fileBytes(raw));
    EXPECT_EQ(partition(h.device, 3), fileBytes(text));
    EXPECT_TRUE(h.device.errors().empty()) << h.device.errors().front();
}

TEST_F(ImageUpload, EmptyImageIsNamedAndPutsNothingOnTheWire)
{
    TempDir dir;
    Harness h(device());
    addAP(h, package(dir.path + "/AP.tar", {images->empty, images->boot}));
    ASSERT_TRUE(download(h)) << h.lines.back();
    EXPECT_EQ(Lines(h.lines.end() - 4, h.lines.end()), (Lines{"Upload Binaries", "empty.img", "boot.img", "Close Connection"}));
    EXPECT_EQ(uploadTrace(h.device), rawPart(393216, 1, "102/3 " + words({0, 300001, 0, 2, 1, 1, 0, 0})));
    EXPECT_FALSE(memoryStore(h.device).has(7));
    EXPECT_EQ(partition(h.device, 1), fileBytes(images->boot));
}

TEST_F(ImageUpload, DownloadListDropsImagesBeforeAnythingIsSent)
{
    TempDir dir;
    const std::string ap = package(dir.path + "/AP.tar.md5",
                                   {images->boot, images->recovery, images->systemB4 + "=system.img.lz4"},
                                   "EMU-1000_EUR_XX", {"--download-list", "boot.img", "--download-list", "system.img"});
    Harness h(device(true));
    addAP(h, ap);
    ASSERT_TRUE(download(h)) << h.lines.back();
    EXPECT_EQ(Lines(h.lines.end() - 4, h.lines.end()),
              (Lines{"Upload Binaries", "boot.img", "system.img.lz4", "Close Connection"}));
    EXPECT_EQ(h.device.announcedTotal(), 300001 + 1500000);
    EXPECT_EQ(partition(h.device, 1), fileBytes(images->boot));
    EXPECT_EQ(partition(h.device, 3), fileBytes(images->system));
    EXPECT_FALSE(memoryStore(h.device).has(2));
}

TEST_F(ImageUpload, UnassignedImageStopsTheUploadBeforeAnyTransfer)
{
    TempDir dir;
    const std::string ap = package(dir.path + "/AP.tar", {images->boot, images->recovery + "=RECOVERY.img"});
    Harness h(device());
    addAP(h, ap);
    EXPECT_FALSE(download(h));
    EXPECT_EQ(Lines(h.lines.end() - 4, h.lines.end()),
              (Lines{"Upload Binaries", "Unassigned file : RECOVERY.img", "Binary arrange fail. Binary is invalid",
                     "Fail uploadBinaries"}));
    EXPECT_TRUE(uploadTrace(h.device).empty());
    EXPECT_FALSE(h.device.closed());
}

TEST_F(ImageUpload, RefusedOrBrokenTransfersEndTheUpload)
{
    TempDir dir;
    const std::string ap = package(dir.path + "/AP.tar", {images->recovery, images->systemB4 + "=system.img.lz4"});

    // OUT bytes a run puts on the wire before its first image: a run
    // without images, less its two close requests.
    uint64_t beforeUpload = 0;
    {
        Harness empty(device(true));
        ASSERT_TRUE(empty.download());
        beforeUpload = empty.device.outBytes() - 2 * 1024;
    }

    using Packet = DownloadModeDevice::PacketFault::Packet;
    Reply silent;
    silent.silent = true;
    struct Case {
        const char* what;
        Config config;
        Lines tail;
    } cases[] = {
        {"write-protected partition", withFaults({{commandId(RequestCommand::FileTransfer), 3, 1, Reply::error(-2)}}, device(true)),
         {"Fail request receive -2", "FAIL! (WP)", "Fail uploadBinaries"}},
        {"part too large", withFaults({{commandId(RequestCommand::FileTransfer), 3, 1, Reply::error(-6)}}, device(true)),
         {"Fail request receive -6", "FAIL! (Size)", "Fail uploadBinaries"}},
        {"compressed part refused", withFaults({{commandId(RequestCommand::FileTransfer), 7, 1, Reply::error(-6)}}, device(true)),
         {"system.img.lz4", "Fail request receive -6", "Fail uploadBinaries"}},
        {"begin refused", withFaults({{commandId(RequestCommand::FileTransfer), 0, 1, Reply::error(-1)}}, device(true)),
         {"recovery.img", "Fail request receive -1", "Fail uploadBinaries"}},
        {"no acknowledgement", [&] {
             Config c = device(true);
             c.packetFaults = {{Packet::Data, 2, silent}};
             return c;
         }(),
         {"recovery.img", "transmitData Read Fail", "Fail uploadBinaries"}},
        {"unplugged in the middle of a packet", [&] {
             Config c = device(true);
             c.disconnectAfterOutBytes = beforeUpload + 2 * 1024 + 1048576 + 500000;
             return c;
         }(),
         {"recovery.img", "transmitData Write Fail", "Fail uploadBinaries"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h(c.config);
        addAP(h, ap);
        EXPECT_FALSE(download(h));
        EXPECT_EQ(Lines(h.lines.end() - static_cast<std::ptrdiff_t>(c.tail.size()), h.lines.end()), c.tail);
        // Nothing after the failure: the device keeps only the parts it
        // accepted, and no close is sent.
        EXPECT_FALSE(h.device.closed());
        const bool firstImageDone = std::string(c.what) == "compressed part refused";
        EXPECT_EQ(memoryStore(h.device).has(2), firstImageDone);
        EXPECT_FALSE(memoryStore(h.device).has(3));
        if (!firstImageDone) {
            EXPECT_EQ(std::count(h.lines.begin(), h.lines.end(), "system.img.lz4"), 0);
        }
    }
}

// A checked package is read from the file that was checked, kept open
// since: removing its path changes nothing that is sent.
TEST_F(ImageUpload, PackageGoneAfterItsCheckStillSendsTheCheckedBytes)
{
    TempDir dir;
    const std::string ap = package(dir.path + "/AP.tar", {images->boot});
    Harness h(device());
    addAP(h, ap);
    std::filesystem::remove(ap);
    EXPECT_TRUE(download(h)) << testing::PrintToString(h.lines);
    EXPECT_EQ(partition(h.device, 1), fileBytes(images->boot));
}

// Flips one byte of path at offset, in place; with keepTime the file's
// modification time is put back afterwards.
void rewriteInPlace(const std::string& path, int64_t offset, bool keepTime)
{
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(offset);
    char byte = 0;
    file.get(byte);
    file.seekp(offset);
    file.put(static_cast<char>(byte ^ 0x5a));
    file.close();
    if (keepTime) {
        timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
}

size_t dataPackets(const DownloadModeDevice& device)
{
    Trace trace = uploadTrace(device);
    return static_cast<size_t>(std::count(trace.begin(), trace.end(), "data"));
}

// A package rewritten in place after its MD5 or signature check (with its
// modification time put back, or not): the run stops before any byte of
// the changed span leaves the host, naming the file.
TEST_F(ImageUpload, PackageRewrittenAfterItsCheckSendsNoChangedByte)
{
    struct Case {
        const char* what;
        const char* name;
        std::vector<std::string> options;
        bool keepTime;
    };
    const std::vector<Case> cases = {
        {"MD5 trailer", "AP.tar.md5", {"--no-manifest"}, false},
        {"MD5 trailer, time put back", "AP.tar.md5", {"--no-manifest"}, true},
        {"signed", "AP.tar", {}, false},
        {"signed, time put back", "AP.tar", {}, true},
    };
    for (const Case& c : cases) {
        for (bool compressed : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (compressed ? ", compressed transfer" : ""));
            TempDir dir;
            const std::string ap = package(dir.path + "/" + c.name, {images->boot, images->recovery,
                                                                     images->systemB4 + "=system.img.lz4"},
                                           "EMU-1000_EUR_XX", c.options);
            Harness h(device(compressed));
            addAP(h, ap);
            ASSERT_EQ(h.firmware.itemCount(), 3u);
            // A byte in the middle of recovery.img: past boot.img's last packet,
            // inside recovery.img's first one.
            rewriteInPlace(ap, h.firmware.itemAt(1).offset + 900000, c.keepTime);

            EXPECT_FALSE(download(h));
            ASSERT_GE(h.lines.size(), 2u);
            EXPECT_EQ(h.lines[h.lines.size() - 2], ap + " changed after it was verified");
            EXPECT_EQ(h.lines.back(), "Fail uploadBinaries");
            // boot.img went whole, in one packet; nothing of recovery.img.
            EXPECT_EQ(partition(h.device, 1), fileBytes(images->boot));
            EXPECT_EQ(dataPackets(h.device), 1u);
            EXPECT_FALSE(memoryStore(h.device).has(2));
        }
    }
}

// A raw image is bound to the file it was listed from: replaced, cut, grown
// or written to since, it is refused before it is announced.
TEST_F(ImageUpload, RawImageChangedAfterListingIsRefusedBeforeItIsAnnounced)
{
    struct Case {
        const char* what;
        std::function<void(const std::string&)> change;
        const char* why;
    };
    const std::vector<Case> cases = {
        {"replaced", [](const std::string& path) {
             std::filesystem::copy_file(images->recovery, path + ".new");
             std::filesystem::rename(path + ".new", path);
         }, "another file took its place"},
        {"truncated", [](const std::string& path) {
             std::filesystem::resize_file(path, std::filesystem::file_size(path) - 1);
         }, "its size changed"},
        {"grown", [](const std::string& path) { std::ofstream(path, std::ios::app) << 'x'; }, "its size changed"},
        {"written to", [](const std::string& path) { rewriteInPlace(path, 1000, false); }, "it was written to"},
        {"removed", [](const std::string& path) { std::filesystem::remove(path); }, "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string image = dir.path + "/boot.img";
        std::filesystem::copy_file(images->boot, image);
        Harness h(device());
        addAP(h, image);
        c.change(image);
        EXPECT_FALSE(download(h));
        ASSERT_GE(h.lines.size(), 2u);
        EXPECT_EQ(h.lines[h.lines.size() - 2], image + " changed after it was listed (" + c.why + ")");
        EXPECT_EQ(h.lines.back(), "Fail uploadBinaries");
        EXPECT_TRUE(uploadTrace(h.device).empty());
    }
}

// A disk that fails under a run: a read error is named with its reason,
// never taken for a digest mismatch or a changed file, and nothing read
// after it leaves the host.
TEST_F(ImageUpload, ReadErrorsAreNamedAsSuch)
{
    struct Case {
        const char* what;
        std::function<std::string(const std::string& dir)> make;
        // The line before "Fail parse" when the check cannot read; none for
        // a raw image, which nothing checks.
        std::function<std::string(const std::string& path)> checkLine;
    };
    const std::vector<Case> cases = {
        {"signed", [](const std::string& dir) { return package(dir + "/AP.tar", {images->boot, images->recovery}); },
         [](const std::string& path) { return path + " : Input/output error"; }},
        {"MD5 trailer", [](const std::string& dir) {
             return package(dir + "/AP.tar.md5", {images->boot, images->recovery}, "EMU-1000_EUR_XX", {"--no-manifest"});
         }, [](const std::string& path) { return "Can not read " + path + " : Input/output error"; }},
        {"raw image", [](const std::string& dir) {
             std::filesystem::copy_file(images->recovery, dir + "/recovery.img");
             return dir + "/recovery.img";
         }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = c.make(dir.path);
        if (c.checkLine) {
            Harness h(device());
            readfault::failReadsOf(path, 0, EIO);
            Lines lines = captureLines([&] { EXPECT_FALSE(h.listing.addAP(path, console())); });
            h.finishListing();
            readfault::reset();
            EXPECT_EQ(lines, (Lines{"Check file : " + path, c.checkLine(path), "Fail parse " + path}));
        }
        // One read goes well, enough for the first packet; the next fails.
        Harness h(device());
        addAP(h, path);
        readfault::failReadsOf(path, 1, EIO);
        EXPECT_FALSE(download(h));
        const int failed = readfault::failedReads();
        readfault::reset();
        EXPECT_EQ(failed, 1);
        ASSERT_GE(h.lines.size(), 2u);
        EXPECT_EQ(h.lines[h.lines.size() - 2], path + " : Input/output error");
        EXPECT_EQ(h.lines.back(), "Fail uploadBinaries");
        EXPECT_EQ(dataPackets(h.device), 1u);
        EXPECT_FALSE(memoryStore(h.device).has(2));
    }
}

// A frame whose blocks are linked (made by lz4 -BD) is refused when the
// package is listed, naming it and how to remake it; no device is touched.
TEST_F(ImageUpload, LinkedBlockFrameIsRefusedWhenListed)
{
    TempDir dir;
    const std::string linked = lz4File(images->system, dir.path + "/system.img.lz4", "-B4 -BD");
    const std::string ap = package(dir.path + "/AP.tar.md5", {images->boot, linked}, "EMU-1000_EUR_XX", {"--no-manifest"});
    Harness h(device(true));
    Log::setInteractiveMode(false);  // no check progress in front of the lines
    std::vector<std::string> lines = captureLines([&] { EXPECT_FALSE(h.listing.addAP(ap, console())); });
    h.finishListing();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2],
              "system.img.lz4 : LZ4 blocks are linked (lz4 -BD); recompress it with independent blocks (lz4 -BI)");
    EXPECT_EQ(lines.back(), "Fail parse " + ap);
    EXPECT_TRUE(h.device.events().empty());
}

TEST_F(ImageUpload, Lz4ImageWhoseBlocksEndBeforeItsContentSizeFailsWithoutAShortPart)
{
    TempDir dir;
    // The lz4 tool's frame with its content-size field raised: by one byte
    // (the last block is short) and by one block (an end mark comes first).
    Bytes frame = fileBytes(images->systemB4);
    for (uint64_t extra : {uint64_t{1}, uint64_t{65536}}) {
        Bytes patched = frame;
        uint64_t size = 1500000 + extra;
        for (int i = 0; i < 8; ++i) patched[6 + i] = static_cast<uint8_t>(size >> (8 * i));
        patched[14] = 0;  // the header checksum is not checked
        const std::string file = dir.file("system.img.lz4", patched);
        const std::string ap = package(dir.path + "/AP" + std::to_string(extra) + ".tar", {file});
        for (bool compressed : {true, false}) {
            SCOPED_TRACE(std::to_string(extra) + (compressed ? " compressed" : " host"));
            Harness h(device(compressed));
            addAP(h, ap);
            EXPECT_FALSE(download(h));
            ASSERT_GE(h.lines.size(), 2u);
            EXPECT_EQ(h.lines[h.lines.size() - 2].rfind("system.img.lz4 : ", 0), 0u) << h.lines[h.lines.size() - 2];
            EXPECT_EQ(h.lines.back(), "Fail uploadBinaries");
            // The device never heard of a part that does not hold its size.
            Trace trace = uploadTrace(h.device);
            EXPECT_EQ(std::count_if(trace.begin(), trace.end(),
                                    [](const std::string& t) { return t.rfind("102/3", 0) == 0 || t.rfind("102/6", 0) == 0; }),
                      0)
                << testing::PrintToString(trace);
            EXPECT_TRUE(memoryStore(h.device).commits().empty());
        }
    }
}

TEST_F(ImageUpload, ProgressIsReportedOnceEachTimeTheWholePercentChanges)
{
    TempDir dir;
    const std::string ap = package(dir.path + "/AP.tar", {images->boot, images->recovery});
    {
        // Without a callback, the progress overwrites itself in place even
        // when standard input is not a terminal.
        Log::setInteractiveMode(false);
        Harness h(device());
        addAP(h, ap);
        testing::internal::CaptureStdout();
        EXPECT_TRUE(runDownload(h.engine.get()));
        std::string out = testing::internal::GetCapturedStdout();
        // 3300001 bytes: 1% is 33000 bytes; 300001 bytes are 9%.
        EXPECT_NE(out.find("boot.img\n(9%)\rrecovery.img\n(100%)\rClose Connection\n"), std::string::npos) << out;
    }
    {
        // Totals below 100 bytes (images of 50 and 30 bytes).
        TempDir tiny;
        const std::string a = noiseFile(tiny.path + "/boot.img", 50);
        const std::string b = noiseFile(tiny.path + "/recovery.img", 30);
        Harness h(device());
        RecordCollector records;
        captureLines([&] {
            ASSERT_TRUE(h.listing.addBL(a, console()));
            ASSERT_TRUE(h.listing.addAP(b, console()));
            h.finishListing();
            EXPECT_TRUE(runDownload(h.engine.get()));
        });
        Lines progress;
        for (const std::string& r : records.records) {
            if (r.find("progress") != std::string::npos) progress.push_back(r);
        }
        EXPECT_EQ(progress, (Lines{"{\"type\":\"progress\",\"value\":62}", "{\"type\":\"progress\",\"value\":100}"}));
        EXPECT_EQ(partition(h.device, 1), fileBytes(a));
        EXPECT_EQ(partition(h.device, 2), fileBytes(b));
    }
}

// A signed firmware set of four packages, as a user flashes it: BL, AP, CP
// and CSC, the CSC carrying the PIT, to a version-4 device whose model the
// manifests name.
TEST_F(ImageUpload, FullSignedFirmwareSetIsWrittenByteForByte)
{
    TempDir dir;
    const std::string sboot = noiseFile(dir.path + "/sboot.bin", 200000);
    const std::string modem = noiseFile(dir.path + "/modem.bin", 700000);
    const std::string cache = textFile(dir.path + "/cache.img", 400000);
    const std::string cacheLz4 = lz4File(cache, dir.path + "/cache.img.lz4", "-B6");
    std::vector<PitPartition> parts = {pitPartition(1, "sboot.bin", 1, 8), pitPartition(2, "boot.img"),
                                       pitPartition(3, "recovery.img"),   pitPartition(4, "system.img"),
                                       pitPartition(5, "modem.bin", 1, 8), pitPartition(6, "cache.img")};
    const std::string pit = dir.file("layout.pit", makePit(parts));
    const std::string model = "EMU-1000_EUR_XX";
    const std::string bl = package(dir.path + "/BL_EMU.tar.md5", {sboot}, model);
    const std::string ap = package(dir.path + "/AP_EMU.tar.md5",
                                   {images->boot, images->recovery, images->systemB4 + "=system.img.lz4"}, model);
    const std::string cp = package(dir.path + "/CP_EMU.tar.md5", {modem}, model);
    const std::string csc = package(dir.path + "/CSC_EMU.tar.md5", {cacheLz4}, model, {"--pit", pit + "=layout.pit"});

    Config config;
    config.protocolVersion = 4;
    config.compressedSupport = true;
    config.model = "EMU-1000";
    config.pit = defaultPit();  // replaced by the set's PIT
    Harness h(config);
    captureLines([&] {
        ASSERT_TRUE(h.listing.addBL(bl, console()));
        ASSERT_TRUE(h.listing.addAP(ap, console()));
        ASSERT_TRUE(h.listing.addCP(cp, console()));
        ASSERT_TRUE(h.listing.addCSC(csc, console()));
    });
    h.finishListing();
    ASSERT_EQ(h.firmware.manifestModel(), model);
    ASSERT_TRUE(download(h)) << testing::PrintToString(h.lines);

    EXPECT_EQ(h.lines, (Lines{"Setup Connection", "initializeConnection", "Set Partition", "Receive PIT Info",
                              "success getpit", "Upload Binaries", "sboot.bin", "boot.img", "recovery.img",
                              "system.img.lz4", "modem.bin", "cache.img.lz4", "Close Connection"}));
    EXPECT_EQ(h.device.pit(), fileBytes(pit));
    const std::pair<int32_t, std::string> expected[] = {{1, sboot},           {2, images->boot},
                                                        {3, images->recovery}, {4, images->system},
                                                        {5, modem},           {6, cache}};
    EXPECT_EQ(memoryStore(h.device).partitions().size(), 6u);
    for (const auto& [id, source] : expected) EXPECT_EQ(partition(h.device, id), fileBytes(source)) << source;
    EXPECT_EQ(h.sentBytes(), h.firmware.totalBytes());
    EXPECT_TRUE(h.device.closed());
    EXPECT_TRUE(h.device.errors().empty()) << h.device.errors().front();
}

// Signals that arrive during the pause before an image do not cut it short.
TEST_F(ImageUpload, PauseBeforeEachImageOutlastsSignals)
{
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: nanosleep returns early with EINTR
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    TempDir dir;
    const std::string image = noiseFile(dir.path + "/boot.img", 1000);
    Harness h(device());
    captureLines([&] { ASSERT_TRUE(h.listing.addAP(image, console())); });
    h.finishListing();
    ASSERT_TRUE(h.step(&DownloadEngine::setupConnection));
    ASSERT_TRUE(h.step(&DownloadEngine::initializeConnection));
    ASSERT_TRUE(h.step(&DownloadEngine::receivePitInfo));

    std::atomic<bool> done{false};
    const pthread_t self = ::pthread_self();
    std::thread interrupter([&] {
        while (!done) {
            ::pthread_kill(self, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const auto start = std::chrono::steady_clock::now();
    const bool ok = h.step(&DownloadEngine::uploadBinaries);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    done = true;
    interrupter.join();
    ::sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_TRUE(ok);
    EXPECT_GE(elapsed, std::chrono::milliseconds(200));
    EXPECT_EQ(partition(h.device, 1), fileBytes(image));
}

} // namespace

