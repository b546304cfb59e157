/*
 * Drives a DownloadEngine through the test Harness against an emulated download-mode device, one
 * whole run or a single step at a time. Each test then checks three things: the console lines the
 * run printed, the requests the device received (named "command/subcommand"), and the device's own
 * record of handshakes, closing, rebooting and errors. Faults injected through the configuration
 * make one chosen request fail, stay silent or disconnect, and the tests check which step then
 * reports failure and whether the connection is still closed. The last tests run the engine with
 * an absent or unusable USB device and through the command-line program.
 */
#include "protocol/EngineHarness.h"

#include "TaviConfig.h"
#include "protocol/RequestCommand.h"
#include "support/RunProgram.h"
#include "support/Console.h"

using namespace tavi;

namespace {

using Lines = std::vector<std::string>;
using Names = std::vector<std::string>;

TEST(ConnectionLifecycle, FullRunWithoutImages)
{
    Harness h;
    EXPECT_TRUE(h.download());
    EXPECT_EQ(h.lines, (Lines{"Setup Connection", "initializeConnection", "Receive PIT Info", "success getpit",
                              "Upload Binaries", "Close Connection"}));
    // The PIT is fetched in 500-byte chunks, one "101/2" request each. For example, a 1200-byte
    // PIT gives (1200 + 499) / 500 = 3 chunks.
    size_t chunks = (h.device.pit().size() + 499) / 500;
    Names expected = {"100/0", "100/5", "100/2", "101/1"};
    expected.insert(expected.end(), chunks, "101/2");
    expected.insert(expected.end(), {"101/3", "103/0", "103/1"});
    EXPECT_EQ(h.requests(), expected);
    EXPECT_EQ(h.device.handshakes(), 1);
    EXPECT_TRUE(h.device.closed());
    EXPECT_TRUE(h.device.rebooted());
    EXPECT_EQ(h.engine->devicePit().count, 5);
    // The streamed message is evaluated only when the expectation fails, which is when errors() is
    // not empty, so front() has an element.
    EXPECT_TRUE(h.device.errors().empty()) << h.device.errors().front();
}

TEST(ConnectionLifecycle, ZeroLengthPacketBeforeEveryResponseIsTolerated)
{
    Reply zlp;
    zlp.zeroLengthPackets = 1;
    // A fault on any command and subcommand, so every reply the device sends is preceded by one
    // zero-length packet.
    Harness h(withFaults({{DownloadModeDevice::ANY, DownloadModeDevice::ANY, 0, zlp}}));
    EXPECT_TRUE(h.download());
    EXPECT_TRUE(h.device.rebooted());
    size_t zlps = 0;
    // Adds 1 for each zero-length-packet event, since the bool converts to 0 or 1.
    for (const auto& e : h.device.events()) zlps += e.kind == Kind::ZeroLengthPacket;
    // Every request got one: the responses, and the PIT chunks, whose reads
    // run on past a leading zero-length packet.
    EXPECT_EQ(zlps, h.device.requests().size());
}

struct VersionCase {
    int version;
    bool compressedBit;
    bool expectPacketSizeRequest;
    bool expectCompressed;
};

TEST(ConnectionLifecycle, ProtocolVersionsAndTheCompressedBit)
{
    // Only version 1 skips the packet-size request. Compressed download is expected only for
    // version 3 with bit 15 set; version 2 with the bit stays uncompressed.
    const std::vector<VersionCase> cases = {
        {1, false, false, false}, {1, true, false, false}, {2, false, true, false},
        {2, true, true, false},   {3, false, true, false}, {3, true, true, true},
    };
    for (const VersionCase& c : cases) {
        SCOPED_TRACE("version " + std::to_string(c.version) + (c.compressedBit ? " with" : " without") + " bit 15");
        Config config;
        config.protocolVersion = c.version;
        config.compressedSupport = c.compressedBit;
        Harness h(config);
        EXPECT_TRUE(h.download());
        EXPECT_EQ(h.engine->protocolVersion(), c.version);
        EXPECT_EQ(h.engine->compressedDownload(), c.expectCompressed);
        EXPECT_EQ(h.count("100/5"), c.expectPacketSizeRequest ? 1u : 0u);
        if (c.expectPacketSizeRequest) {
            // The second request is "100/5", the packet-size request, and it carries 1 MiB.
            EXPECT_EQ(h.device.requests()[1].params[0], 1048576);
        }
        EXPECT_EQ(h.count("101/1"), 1u);
        EXPECT_TRUE(h.device.errors().empty());
    }
}

TEST(ConnectionLifecycle, VersionFourIsCheckedBeforeAnyPitRequestAndClosedWhenRefused)
{
    Config config;
    config.protocolVersion = 4;
    config.compressedSupport = true;
    Harness h(config);
    EXPECT_FALSE(h.download());
    // The compressed bit is still taken from the version-4 answer, even though the run is refused
    // afterwards.
    EXPECT_TRUE(h.engine->compressedDownload());
    // The firmware set holds no verified manifest: the device is refused.
    ASSERT_GE(h.lines.size(), 4u);
    EXPECT_EQ(h.lines[h.lines.size() - 2], "Fail Initialize Connection");
    EXPECT_EQ(h.lines.back(), "Close Connection");
    EXPECT_EQ(h.count("101/1") + h.count("101/0"), 0u);
    Names sent = h.requests();
    // The refusal still ends with "103/0" and then "103/1", the same closing pair a successful run
    // sends.
    EXPECT_EQ(Names(sent.end() - 2, sent.end()), (Names{"103/0", "103/1"}));

    // When that close fails too, the close is the failed step.
    config.requestFaults = {{commandId(RequestCommand::Close), 0, 1, Reply::error(-1)}};
    Harness failing(config);
    EXPECT_FALSE(failing.download());
    Lines tail(failing.lines.end() - 5, failing.lines.end());
    EXPECT_EQ(tail, (Lines{"Fail Initialize Connection", "Close Connection", "Fail request receive -1", "FAIL close",
                           "Fail Close Connection"}));
}

struct BriselCase {
    const char* name;
    int version;
    bool brisel;
    bool supportsZlp;
    size_t smallRequests;  // requests at 1024 bytes before the switch
};

TEST(ConnectionLifecycle, BriselDevicesSwitchToLargeRequestsAfterThePacketSize)
{
    // SIZE_MAX keeps every request at 1024 bytes. A version-3 brisel device switches after "100/0"
    // and "100/5". A version-1 device sends no packet-size request, so it switches after the first
    // request.
    const std::vector<BriselCase> cases = {
        {"brisel, version 3", 3, true, false, 2},
        {"brisel, version 1", 1, true, false, 1},
        {"brisel that ends transfers itself", 3, true, true, SIZE_MAX},
        {"not brisel", 3, false, false, SIZE_MAX},
    };
    for (const BriselCase& c : cases) {
        SCOPED_TRACE(c.name);
        Config config;
        config.protocolVersion = c.version;
        config.brisel = c.brisel;
        config.supportsZlp = c.supportsZlp;
        Harness h(config);
        EXPECT_TRUE(h.download());
        const auto& sent = h.device.requests();
        for (size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].wireLength, i < c.smallRequests ? 1024u : 2048u) << "request " << i;
        }
        EXPECT_TRUE(h.device.errors().empty());
    }
}

TEST(ConnectionLifecycle, HandshakeNeedsExactlyRuma)
{
    // Each reply differs from the exact four bytes "RUMA". Setup fails before any request is sent,
    // and the engine makes no second handshake attempt.
    const std::vector<std::pair<const char*, std::vector<uint8_t>>> replies = {
        {"lower case", {'r', 'u', 'm', 'a'}},
        {"more bytes in the same transfer", {'R', 'U', 'M', 'A', 'X'}},
        {"three letters", {'R', 'U', 'M'}},
        {"no reply", {}},
    };
    for (const auto& [name, reply] : replies) {
        SCOPED_TRACE(name);
        Config config;
        config.handshakeReply = reply;
        Harness h(config);
        EXPECT_FALSE(h.download());
        EXPECT_EQ(h.lines, (Lines{"Setup Connection", "Fail Setup Connection"}));
        EXPECT_EQ(h.device.handshakes(), 1);
        EXPECT_TRUE(h.device.requests().empty());
    }
    Config gone;
    // The device disconnects after two bytes of the host's handshake write, so setup fails the
    // same way as with a wrong reply.
    gone.disconnectAfterOutBytes = 2;
    Harness h(gone);
    EXPECT_FALSE(h.download());
    EXPECT_EQ(h.lines, (Lines{"Setup Connection", "Fail Setup Connection"}));
}

// Builds an image entry whose path does not exist. A positive contentSize marks it as LZ4 with
// that decompressed size, while size stays the file's size.
FirmwareInfo image(const std::string& name, int64_t size, int64_t contentSize = 0)
{
    FirmwareInfo info;
    info.path = "/nonexistent/" + name;
    info.name = name;
    info.size = size;
    if (contentSize > 0) {
        info.lz4.compressed = true;
        info.lz4.contentSize = contentSize;
        info.lz4.headerSize = 15;
        info.lz4.blockSize = 65536;
    }
    return info;
}

TEST(ConnectionLifecycle, DownloadListDropsUnlistedImagesBeforeTheTotalIsAnnounced)
{
    for (bool withList : {true, false}) {
        SCOPED_TRACE(withList ? "list names boot.img" : "no list");
        Harness h;
        FirmwareData::Parts set;
        set.images = {image("boot.img.lz4", 1200, 3000), image("recovery.img", 2000)};
        if (withList) set.downloadList = {"boot.img"};
        h.useSet(set);
        // Totals count the content size of compressed images: 3000 for the LZ4 image plus 2000 for
        // the raw one, not 1200 + 2000.
        ASSERT_EQ(h.firmware.totalBytes(), 5000);
        ASSERT_TRUE(h.step(&DownloadEngine::setupConnection));
        ASSERT_TRUE(h.step(&DownloadEngine::initializeConnection));
        const auto& total = h.device.requests().back();
        // command * 10 + subCommand == 1002 identifies the "100/2" total request.
        EXPECT_EQ(total.command * 10 + total.subCommand, 1002);
        // The list entry "boot.img" selects "boot.img.lz4", so only its 3000 bytes are announced.
        // Without a list, all 5000 are announced.
        EXPECT_EQ(total.params[0], withList ? 3000 : 5000);
        EXPECT_EQ(h.device.announcedTotal(), withList ? 3000 : 5000);
        ASSERT_EQ(h.run()->imageCount(), withList ? 1u : 2u);
        EXPECT_EQ(h.run()->imageAt(0).listed().name, "boot.img.lz4");
        EXPECT_EQ(h.run()->totalBytes(), withList ? 3000 : 5000);
        // The set itself keeps every image for the next run.
        EXPECT_EQ(h.firmware.itemCount(), 2u);
    }
}

TEST(ConnectionLifecycle, TotalTravelsInTwoWords)
{
    Harness h;
    FirmwareData::Parts set;
    // 5 << 30 is 5368709120 bytes, more than one 32-bit word can hold.
    set.images = {image("system.img", 5LL << 30)};
    h.useSet(set);
    ASSERT_TRUE(h.step(&DownloadEngine::setupConnection));
    ASSERT_TRUE(h.step(&DownloadEngine::initializeConnection));
    const auto& total = h.device.requests().back();
    // The low word of 5 × 2^30 is 2^30 = 1073741824, and the high word is 1. The remaining six
    // parameters stay zero.
    EXPECT_EQ(total.params[0], 1073741824);
    EXPECT_EQ(total.params[1], 1);
    for (int i = 2; i < 8; ++i) EXPECT_EQ(total.params[i], 0);
    EXPECT_EQ(h.device.announcedTotal(), 5LL << 30);
}

TEST(ConnectionLifecycle, LockInformation)
{
    Harness h;
    // With the lock option set, "100/3" goes out as the fourth request, right after "Send lock
    // information..", with parameter 1.
    h.listing.setOptionLock(true);
    h.finishListing();
    EXPECT_TRUE(h.download());
    EXPECT_EQ(h.lines[2], "Send lock information..");
    EXPECT_EQ(h.requests()[3], "100/3");
    EXPECT_EQ(h.device.requests()[3].params[0], 1);
    EXPECT_TRUE(h.device.locked());

    // Refusing "100/3" fails the whole initialization step, which prints its own lock-failure line
    // first.
    Harness refused(withFaults({{commandId(RequestCommand::Connection), 3, 1, Reply::error(-3)}}));
    refused.listing.setOptionLock(true);
    refused.finishListing();
    EXPECT_FALSE(refused.download());
    EXPECT_EQ(refused.lines, (Lines{"Setup Connection", "initializeConnection", "Send lock information..",
                                    "Fail request receive -3", "Lock operation failed.", "Fail Initialize Connection"}));
}

TEST(ConnectionLifecycle, EveryFailedStepEndsWithItsName)
{
    struct Case {
        const char* name;
        DownloadModeDevice::RequestFault fault;
        Lines tail;
    };
    const std::vector<Case> cases = {
        {"version request", {commandId(RequestCommand::Connection), 0, 1, Reply::error(-1)}, {"Fail request receive -1", "Fail Initialize Connection"}},
        {"packet size", {commandId(RequestCommand::Connection), 5, 1, Reply::error(-2)}, {"Fail request receive -2", "Fail Initialize Connection"}},
        {"total", {commandId(RequestCommand::Connection), 2, 1, Reply::error(-3)}, {"Fail request receive -3", "Fail Initialize Connection"}},
        {"PIT size request", {commandId(RequestCommand::Pit), 1, 1, Reply::error(-4)},
         {"Fail request receive -4", "fail receive pit info request", "Fail receive PIT info"}},
        {"close", {commandId(RequestCommand::Close), 0, 1, Reply::error(-5)}, {"Fail request receive -5", "FAIL close", "Fail Close Connection"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(withFaults({c.fault}));
        EXPECT_FALSE(h.download());
        ASSERT_GE(h.lines.size(), c.tail.size());
        // Compares only the last lines, as many as the case lists. Earlier lines depend on how far
        // the run got.
        EXPECT_EQ(Lines(h.lines.end() - static_cast<std::ptrdiff_t>(c.tail.size()), h.lines.end()), c.tail);
    }

    // A step with nothing to send fails once there are images to write.
    Harness h;
    FirmwareData::Parts set;
    // The image path does not exist, so the upload step fails, and this failure leaves the device
    // unclosed.
    set.images = {image("boot.img", 10)};
    h.useSet(set);
    EXPECT_FALSE(h.download());
    EXPECT_EQ(h.lines.back(), "Fail uploadBinaries");
    EXPECT_FALSE(h.device.closed());
}

TEST(ConnectionLifecycle, ClosingIgnoresTheRebootRequest)
{
    // Each of the three ways the reboot request "103/1" can fail leaves download() returning true.
    // Only an error reply prints an extra line.
    const std::vector<std::pair<Reply, Lines>> cases = {
        {Reply::error(-1), {"Close Connection", "Fail request receive -1"}},
        {[] { Reply r; r.silent = true; return r; }(), {"Close Connection"}},
        {[] { Reply r; r.disconnect = true; return r; }(), {"Close Connection"}},
    };
    for (const auto& [reply, tail] : cases) {
        Harness h(withFaults({{commandId(RequestCommand::Close), 1, 1, reply}}));
        EXPECT_TRUE(h.download());
        EXPECT_EQ(Lines(h.lines.end() - static_cast<std::ptrdiff_t>(tail.size()), h.lines.end()), tail);
    }
}

TEST(ConnectionLifecycle, Redownload)
{
    Harness h;
    bool ok = false;
    // A redownload sends only "103/2", with no handshake, and prints nothing when it succeeds.
    auto lines = captureLines([&] { ok = runRedownload(h.engine.get()); });
    EXPECT_TRUE(ok);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(h.requests(), (Names{"103/2"}));
    EXPECT_EQ(h.device.handshakes(), 0);
    EXPECT_TRUE(h.device.redownloadRequested());

    // Refusing that "103/2" makes the redownload fail with its own line.
    Harness refused(withFaults({{commandId(RequestCommand::Close), 2, 1, Reply::error(-4)}}));
    lines = captureLines([&] { ok = runRedownload(refused.engine.get()); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(lines, (Lines{"Fail request receive -4", "FAIL reboot download"}));
}

TEST(ConnectionLifecycle, UnusableDevices)
{
    FirmwareData firmware;
    std::unique_ptr<DownloadEngine> engine;
    // A null UsbDevice makes the constructor print "usb device Fail". Both runs then return false
    // without printing anything more.
    auto lines = captureLines([&] { engine = std::make_unique<DownloadEngine>(std::unique_ptr<UsbDevice>(), DEVICE_PATH, firmware, console()); });
    EXPECT_EQ(lines, (Lines{"usb device Fail"}));
    lines = captureLines([&] {
        EXPECT_FALSE(runDownload(engine.get()));
        EXPECT_FALSE(runRedownload(engine.get()));
    });
    EXPECT_TRUE(lines.empty());

    // A device without a usable interface is reported but still tried.
    DownloadModeDevice device(Config{});
    lines = captureLines([&] {
        // The false argument makes the emulated device report no usable interface. The constructor
        // prints the same line, yet the run afterwards succeeds.
        engine = std::make_unique<DownloadEngine>(std::make_unique<EmulatedUsbDevice>(device, false), DEVICE_PATH, firmware, console());
    });
    EXPECT_EQ(lines, (Lines{"usb device Fail"}));
    captureLines([&] { EXPECT_TRUE(runDownload(engine.get())); });
    EXPECT_EQ(device.handshakes(), 1);
}

TEST(ConnectionLifecycle, MultiDeviceLinesCarryTheDevicePath)
{
    Harness h(withFaults({{commandId(RequestCommand::Connection), 2, 1, Reply::error(-9)}}));
    // Multi-device mode is global, so it is switched back off before the expectations, where it
    // would otherwise stay on for later tests.
    Log::setMultiDeviceMode(true);
    EXPECT_FALSE(h.download());
    Log::setMultiDeviceMode(false);
    EXPECT_EQ(h.lines, (Lines{DEVICE_PATH + ": Setup Connection", DEVICE_PATH + ": initializeConnection",
                              DEVICE_PATH + ": Fail request receive -9", DEVICE_PATH + ": Fail Initialize Connection"}));
}

TEST(ConnectionLifecycle, CommandLineDeviceThatCannotBeOpened)
{
    for (bool redownload : {false, true}) {
        std::vector<std::string> args = {"-d", "/nonexistent/bus/usb/001/001"};
        if (redownload) args.insert(args.begin(), "--redownload");
        ProgramResult result = runTavi4(args);
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.out.find("/nonexistent/bus/usb/001/001\n"), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("usb device Fail\n"), std::string::npos) << result.out;
        // "usb device Fail\n" has no space after "Fail", so this check only rules out step-failure
        // lines and the redownload failure.
        EXPECT_EQ(result.out.find("Fail "), std::string::npos) << result.out;
        EXPECT_EQ(result.out.find("FAIL reboot download"), std::string::npos) << result.out;
    }
}

} // namespace
