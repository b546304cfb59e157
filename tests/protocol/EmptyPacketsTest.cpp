// A device that answers with zero-length packets instead of its data: every
// read gives up after a few empty transfers in a row, so the run fails at
// once instead of taking whatever the device keeps sending.
#include "protocol/EngineHarness.h"

#include <algorithm>

#include "protocol/RequestCommand.h"

using namespace tavi;

namespace {

using Lines = std::vector<std::string>;
using Fault = DownloadModeDevice::RequestFault;

// Two million zero-length packets before the transfer, as a hostile device
// sends them.
Reply emptyPackets(uint64_t count = 2000000)
{
    Reply reply;
    reply.emptyPackets = count;
    return reply;
}

struct Case {
    const char* name;
    int version;
    std::vector<Fault> faults;
    bool succeeds;
    const char* lastLine;
    uint64_t taken;  // empty packets the host took
};

TEST(EmptyPackets, EveryReadTheDeviceDrivesGivesUp)
{
    constexpr uint64_t limit = UsbDevice::MAX_EMPTY_TRANSFERS;
    const Case cases[] = {
        {"PIT chunks", 3, {{commandId(RequestCommand::Pit), 2, 1, emptyPackets()}}, false, "Fail receive PIT info", limit},
        // Closing the connection then meets the rest of the run before its
        // response, and gives up on it after two reads.
        {"device-information chunks", 4, {{commandId(RequestCommand::DeviceInfo), 1, 1, emptyPackets()}}, false, "Fail Close Connection",
         limit + 2},
        {"a response", 3, {{commandId(RequestCommand::Connection), 0, 1, emptyPackets()}}, false, "Fail Initialize Connection", 2},
        {"a few before every PIT chunk are waited out", 3, {{commandId(RequestCommand::Pit), 2, 0, emptyPackets(limit - 1)}}, true,
         "Close Connection", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Config config = withFaults(c.faults);
        config.protocolVersion = c.version;
        // A block of several chunks, so that the chunk reads are long ones.
        std::vector<uint8_t> block(1200, 0);
        block[0] = 0x78, block[1] = 0x56, block[2] = 0x34, block[3] = 0x12;
        config.deviceInfoBlock = block;
        Harness h(config);
        EXPECT_EQ(h.download(), c.succeeds);
        ASSERT_FALSE(h.lines.empty());
        EXPECT_EQ(h.lines.back(), c.lastLine);
        if (c.succeeds) {
            const size_t chunks = (h.device.pit().size() + 499) / 500;
            EXPECT_EQ(h.device.emptyPacketsTaken(), chunks * (limit - 1));
        } else {
            EXPECT_EQ(h.device.emptyPacketsTaken(), c.taken);
        }
    }
}

} // namespace
