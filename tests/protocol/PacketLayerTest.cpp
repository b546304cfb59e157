/*
 * Tests how DownloadEngine frames requests, reads their responses and sends data and PIT packets,
 * with each test driving the engine inside a Harness against an emulated download-mode device.
 * Faults are set up front, either per request through withFaults or per packet type through
 * Config::packetFaults, and the device then misbehaves once at the chosen point. Each check
 * compares the engine's result, the console lines captured by captureLines, and what the device
 * recorded: requests, events, phase and protocol errors. A failure is expected to surface as a
 * false return plus a fixed console message, or, for PIT packets, as a silent false.
 */
#include "protocol/EngineHarness.h"

#include <vector>

#include "protocol/RequestCommand.h"
#include "support/Console.h"

using namespace tavi;

namespace {

TEST(PacketLayer, RequestPacketCarriesItsWordsAndZerosUpToThePacketSize)
{
    Harness h;
    // An engine told of a larger packet size when it is made.
    DownloadEngine::Options options;
    // The device expects 1024-byte request packets, so 2048 makes every request oversized while
    // its contents stay valid.
    options.packetSize = 2048;
    // Replaces the engine the Harness built, so the options take effect while the same emulated
    // device is kept.
    h.engine = std::make_unique<DownloadEngine>(std::make_unique<EmulatedUsbDevice>(h.device), DEVICE_PATH, h.firmware,
                                                console(), options);
    int params[8] = {11, 12, 13, 14, 15, 16, 17, 18};
    // With a single int, only params[0] is filled; the other seven words must arrive as zero.
    ASSERT_TRUE(h.engine->requestAndResponse(RequestCommand::Connection, 0, nullptr, 4));
    ASSERT_TRUE(h.engine->requestAndResponse(RequestCommand::Connection, 2, nullptr, params));

    const auto& sent = h.device.requests();
    // The device logs each oversized request as an error but still accepts it, so both calls
    // succeed and both are recorded.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].wireLength, 2048u);
    EXPECT_EQ(sent[0].command, 100);
    EXPECT_EQ(sent[0].subCommand, 0);
    EXPECT_EQ(sent[0].params[0], 4);
    for (int i = 1; i < 8; ++i) EXPECT_EQ(sent[0].params[i], 0);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(sent[1].params[i], params[i]);
    // The device checks that every byte after the parameters is zero; the
    // only thing it notes is the packet size it did not expect.
    EXPECT_EQ(h.device.errors(),
              (std::vector<std::string>{"request 100/0 of 2048 bytes, 1024 expected",
                                        "request 100/2 of 2048 bytes, 1024 expected"}));
}

// One response fault: the reply the device gives to the first 100/0, whether requestAndResponse
// should succeed, and the exact console lines it should print.
struct ResponseCase {
    const char* name;
    Reply reply;
    bool ok;
    std::vector<std::string> lines;
};

// A normal reply preceded by n zero-length packets.
Reply zlps(int n)
{
    Reply r;
    r.zeroLengthPackets = n;
    return r;
}

// A reply of n bytes instead of the normal response length.
Reply ofLength(size_t n)
{
    Reply r;
    r.length = n;
    return r;
}

// A reply that names a command other than the one sent and carries the given value.
Reply echoing(int32_t echo, int32_t value)
{
    Reply r;
    r.echo = echo;
    r.value = value;
    return r;
}

TEST(PacketLayer, ResponseRules)
{
    // Only one leading zero-length packet is tolerated. Wrong lengths, silence and zero-length
    // packets fail without printing anything. A reply echoing another command or carrying an error
    // code prints the received value.
    const std::vector<ResponseCase> cases = {
        {"plain", Reply{}, true, {}},
        {"one zero-length packet first", zlps(1), true, {}},
        {"two zero-length packets", zlps(2), false, {}},
        {"64-byte response", ofLength(64), false, {}},
        {"4-byte response", ofLength(4), false, {}},
        {"no response", [] { Reply r; r.silent = true; return r; }(), false, {}},
        {"echo of another command", echoing(commandId(RequestCommand::Pit), 7), false, {"Fail request receive 7"}},
        {"refused", Reply::error(-6), false, {"Fail request receive -6"}},
    };
    for (const ResponseCase& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(withFaults({{commandId(RequestCommand::Connection), 0, 1, c.reply}}));
        // Seeded with a value no reply uses, so any write to it is visible.
        int value = 12345;
        bool ok = false;
        auto lines = captureLines([&] { ok = h.engine->requestAndResponse(RequestCommand::Connection, 0, &value, 4); });
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(lines, c.lines);
        if (c.reply.value) {
            EXPECT_EQ(value, *c.reply.value) << "the value arrives even when the request fails";
        }
        if (ok) {
            // The emulated device's normal answer to 100/0 is 3 << 16, that is 196608.
            EXPECT_EQ(value, 3 << 16);
        }
    }
}

TEST(PacketLayer, RefusedRawPartEndNamesTheWriteProtectionReason)
{
    // Codes -2 to -7 each add a named reason line; -1 and -8 fall outside that range and add only
    // the bare "FAIL!".
    const std::vector<std::pair<int, std::string>> cases = {
        {-2, "FAIL! (WP)"},    {-3, "FAIL! (Erase)"}, {-4, "FAIL! (Write)"}, {-5, "FAIL! (Auth)"},
        {-6, "FAIL! (Size)"},  {-7, "FAIL! (Ext4)"},  {-1, "FAIL!"},         {-8, "FAIL!"},
    };
    for (const auto& [code, message] : cases) {
        SCOPED_TRACE(code);
        // Both part ends are refused with the same code, so the raw (3) and compressed (7) reports
        // can be compared directly.
        Harness h(withFaults({{commandId(RequestCommand::FileTransfer), 3, 1, Reply::error(code)}, {commandId(RequestCommand::FileTransfer), 7, 1, Reply::error(code)}}));
        int params[8] = {0, 100, 0, 2, 1, 1, 0, 0};
        auto raw = captureLines([&] { EXPECT_FALSE(h.engine->requestAndResponse(RequestCommand::FileTransfer, 3, nullptr, params)); });
        EXPECT_EQ(raw, (std::vector<std::string>{"Fail request receive " + std::to_string(code), message}));
        // The compressed part end reports only the code.
        auto compressed = captureLines([&] { EXPECT_FALSE(h.engine->requestAndResponse(RequestCommand::FileTransfer, 7, nullptr, params)); });
        EXPECT_EQ(compressed, (std::vector<std::string>{"Fail request receive " + std::to_string(code)}));
    }
}

TEST(PacketLayer, UnsubmittedRequestReportsTheWrite)
{
    Config config;
    // The device disconnects before taking any outgoing byte, so the first write of each call
    // fails.
    config.disconnectAfterOutBytes = 0;
    Harness h(config);
    auto lines = captureLines([&] {
        EXPECT_FALSE(h.engine->request(RequestCommand::Pit, 2, 0));
        EXPECT_FALSE(h.engine->requestAndResponse(RequestCommand::Pit, 1, nullptr, 0));
    });
    EXPECT_EQ(lines, (std::vector<std::string>{"Fail request write", "Fail request write"}));
}

// Puts the device into a raw part of one data packet.
void beginPart(Harness& h)
{
    ASSERT_TRUE(h.engine->requestAndResponse(RequestCommand::FileTransfer, 0, nullptr, 0));
    ASSERT_TRUE(h.engine->requestAndResponse(RequestCommand::FileTransfer, 2, nullptr, 131072));
}

TEST(PacketLayer, DataPacketIsAlwaysAFullMebibyteAndAnyAcknowledgementWillDo)
{
    Config config;
    // The acknowledgement of the first data packet carries error -5.
    config.packetFaults = {{DownloadModeDevice::PacketFault::Packet::Data, 1, Reply::error(-5)}};
    Harness h(config);
    beginPart(h);
    std::vector<char> buffer(1048576, 'x');
    // Only 100 bytes are meaningful, but the buffer must hold a whole 1048576-byte packet because
    // that much is written.
    EXPECT_TRUE(h.engine->sendData(buffer.data(), 100));
    EXPECT_EQ(h.device.phase(), DownloadModeDevice::Phase::Command) << "the whole packet was taken";
    // The last event is the acknowledgement, so the packet itself is second from the end.
    EXPECT_EQ(h.device.events()[h.device.events().size() - 2].kind, Kind::DataPacket);
    // The -5 in the acknowledgement is neither reported nor recorded as a protocol error.
    EXPECT_TRUE(h.device.errors().empty());
}

TEST(PacketLayer, DataPacketFailures)
{
    std::vector<char> buffer(1048576, 0);
    {
        Config config;
        config.packetFaults = {{DownloadModeDevice::PacketFault::Packet::Data, 1, [] { Reply r; r.silent = true; return r; }()}};
        Harness h(config);
        beginPart(h);
        auto lines = captureLines([&] { EXPECT_FALSE(h.engine->sendData(buffer.data(), 10)); });
        EXPECT_EQ(lines, (std::vector<std::string>{"transmitData Read Fail"}));
    }
    // A short acknowledgement, or one behind a zero-length packet: the
    // acknowledgement gets one read, never a second.
    for (const Reply& ack : {ofLength(4), zlps(1)}) {
        Config config;
        config.packetFaults = {{DownloadModeDevice::PacketFault::Packet::Data, 1, ack}};
        Harness h(config);
        beginPart(h);
        auto lines = captureLines([&] { EXPECT_FALSE(h.engine->sendData(buffer.data(), 10)); });
        EXPECT_EQ(lines, (std::vector<std::string>{"transmitData Read Fail"}));
    }
    {
        // The probe counts the bytes a clean run sends up to the start of the data packet, so the
        // cut lands 5000 bytes into that packet.
        Harness probe;
        beginPart(probe);
        Config config;
        config.disconnectAfterOutBytes = probe.device.outBytes() + 5000;
        Harness h(config);
        beginPart(h);
        auto lines = captureLines([&] { EXPECT_FALSE(h.engine->sendData(buffer.data(), 10)); });
        EXPECT_EQ(lines, (std::vector<std::string>{"transmitData Write Fail"}));
    }
}

TEST(PacketLayer, PitPacketFailsQuietly)
{
    std::vector<char> pit(300, 0);
    // Each fault spoils the acknowledgement of the PIT packet: silence, a 9-byte reply, or a reply
    // behind a zero-length packet.
    for (auto fault : {[] { Reply r; r.silent = true; return r; }(), ofLength(9), zlps(1)}) {
        Config config;
        config.packetFaults = {{DownloadModeDevice::PacketFault::Packet::Pit, 1, fault}};
        Harness h(config);
        ASSERT_TRUE(h.engine->requestAndResponse(RequestCommand::Pit, 0, nullptr, 0));
        ASSERT_TRUE(h.engine->requestAndResponse(RequestCommand::Pit, 2, nullptr, 300));
        auto lines = captureLines([&] { EXPECT_FALSE(h.engine->sendPitData(pit.data(), 300)); });
        // Unlike sendData, sendPitData prints nothing on failure; callers report the failure
        // themselves.
        EXPECT_TRUE(lines.empty());
    }
}

} // namespace
