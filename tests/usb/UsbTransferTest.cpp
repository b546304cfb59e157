// Bulk writes and reads in 16 KiB chunks, the short-transfer rule, queued
// request packets with their URBs, and image data packets in larger URBs
// where the kernel takes them.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <numeric>

#include "TaviConfig.h"
#include "support/ScriptedUsb.h"
#include "usb/UrbQueue.h"
#include "usb/UsbDeviceImpl.h"
#include "support/Console.h"

using namespace tavi;

using namespace scripted;

namespace {

// Each test's scripted device lives under this key in kernel.devices.
const std::string DEVICE_PATH = "/dev/bus/usb/002/003";
// Endpoint 1 OUT and endpoint 2 IN; bit 0x80 of a USB endpoint address marks the IN direction.
constexpr unsigned int EP_OUT = 0x01, EP_IN = 0x82;

class UsbTransfer : public testing::Test {
protected:
    void SetUp() override
    {
        // Descriptors are set before construction; SetUp then asserts the device came out valid,
        // so every test starts from an opened device.
        kernel.devices[DEVICE_PATH].descriptors = vendorFunction(VENDOR_ID, DOWNLOAD_PRODUCT_ID);
        device = std::make_unique<UsbDeviceImpl>(DEVICE_PATH, kernel, console());
        ASSERT_TRUE(device->isValid());
    }

    // at() rather than [] so a missing node throws instead of silently creating an empty record.
    Device& wire() { return kernel.devices.at(DEVICE_PATH); }

    // The same device node, its script and its record started afresh.
    void freshWire()
    {
        // Replaces the script and the record (calls, held URBs, counters) while UsbDeviceImpl
        // keeps its open handle, so each loop case starts from zero counts without reopening the
        // node.
        Device d;
        d.descriptors = vendorFunction(VENDOR_ID, DOWNLOAD_PRODUCT_ID);
        wire() = std::move(d);
    }

    // Lengths of the synchronous bulk calls in order, as the read and write tests compare them.
    std::vector<unsigned int> lengths() const
    {
        std::vector<unsigned int> out;
        for (const BulkCall& call : kernel.devices.at(DEVICE_PATH).bulkCalls) out.push_back(call.len);
        return out;
    }

    Kernel kernel;
    std::unique_ptr<UsbDeviceImpl> device;
};

// count zero-length transfers, then the given ones.
std::deque<InReply> emptyThen(int count, std::deque<InReply> then = {})
{
    // Zero-length replies go in front: emptyThen(7, {data}) scripts seven empty transfers and then
    // the data.
    then.insert(then.begin(), size_t(count), InReply{""});
    return then;
}

std::deque<InReply> operator+(std::deque<InReply> a, const std::deque<InReply>& b)
{
    // Appends b after a, keeping the order, so scripted reply sequences can be chained.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Bulk call lengths from (how many, length) runs.
std::vector<unsigned int> runs(std::initializer_list<std::pair<size_t, unsigned int>> parts)
{
    std::vector<unsigned int> out;
    // runs({{8, 500}}) expands to eight calls of 500 bytes; runs({{1, 200}, {8, 100}}) to one of
    // 200 then eight of 100.
    for (const auto& [count, length] : parts) out.insert(out.end(), count, length);
    return out;
}

std::string pattern(size_t n)
{
    std::string s(n, '\0');
    // i * 7 alone repeats every 256 bytes; adding i / 251 shifts it every 251, so equal-length
    // chunks from different offsets differ and a reordered or repeated chunk changes the result.
    for (size_t i = 0; i < n; ++i) s[i] = char(i * 7 + i / 251);
    return s;
}

} // namespace

TEST_F(UsbTransfer, WriteGoesOutInChunksOf16KiB)
{
    std::string data = pattern(40000);
    // 40000 bytes = 16384 + 16384 + 7232, one synchronous bulk call per chunk, each with the
    // caller's timeout.
    EXPECT_EQ(device->write(data.data(), 40000, 60000), 40000);
    EXPECT_EQ(lengths(), (std::vector<unsigned int>{16384, 16384, 7232}));
    for (const BulkCall& call : wire().bulkCalls) {
        EXPECT_EQ(call.ep, EP_OUT);
        EXPECT_EQ(call.timeout, 60000u);
    }
    EXPECT_EQ(wire().bulkOut, data);

    wire().bulkCalls.clear();
    // A zero-length write returns 0 without making any bulk call.
    EXPECT_EQ(device->write(data.data(), 0, 60000), 0);
    EXPECT_TRUE(wire().bulkCalls.empty());
}

TEST_F(UsbTransfer, FailedOrShortWriteChunkFailsTheWrite)
{
    std::string data = pattern(40000);
    struct Case {
        std::deque<int> results;
        const char* out;
    } cases[] = {
        {{16384, -ENODEV}, "ioctl bulk write Fail : No such device  19\n"},
        {{100}, "ioctl bulk write Fail : Success  0\n"},
    };
    // The first case fails on the second chunk with ENODEV; in the second, only 100 of 16384 bytes
    // go out, and that short chunk fails the write although errno is 0, hence "Success  0" in the
    // message.
    for (const Case& c : cases) {
        wire().outResults = c.results;
        testing::internal::CaptureStdout();
        EXPECT_EQ(device->write(data.data(), 40000, 60000), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    }
}

TEST_F(UsbTransfer, ReadFollowsTheShortTransferRule)
{
    // A short reply ends the read only when short reads are allowed or the read is small: 64 bytes
    // asked and 8 received returns 8, while 65 asked and 8 received asks again for the 57 left.
    // Otherwise each new call asks only for what is still missing, so 1024 after 100 becomes a
    // call of 924, and if that one times out the read fails with 110.
    struct Case {
        const char* name;
        unsigned int length;
        bool allowShort;
        std::deque<InReply> replies;
        int result;
        std::vector<unsigned int> calls;
        const char* out;
    } cases[] = {
        {"response", 64, false, {{"echo+val"}}, 8, {64}, ""},
        {"zero-length packet", 64, false, {{""}}, 0, {64}, ""},
        {"nothing asked", 0, false, {}, 0, {}, ""},
        {"long read keeps reading after a short one", 1024, false, {{std::string(100, 'a')}, {std::string(924, 'b')}},
         1024, {1024, 924}, ""},
        {"long read times out after a short one", 1024, false, {{std::string(100, 'a')}}, -1, {1024, 924},
         "ioctl bulk read Fail : Connection timed out  110\n"},
        {"short allowed", 1024, true, {{std::string(100, 'a')}}, 100, {1024}, ""},
        {"zero-length packet when short is allowed", 1024, true, {{""}}, 0, {1024}, ""},
        {"65 bytes is no response read", 65, false, {{"12345678"}, {std::string(57, 'c')}}, 65, {65, 57}, ""},
        {"zero-length packet after data does not end it", 200, false,
         {{std::string(100, 'a')}, {""}, {std::string(100, 'b')}}, 200, {200, 100, 100}, ""},
        {"chunks of 16 KiB", 40000, false,
         {{std::string(16384, 'a')}, {std::string(16384, 'b')}, {std::string(7232, 'c')}}, 40000, {16384, 16384, 7232},
         ""},
        {"device gone", 64, false, {{"", ENODEV}}, -1, {64}, "ioctl bulk read Fail : No such device  19\n"},
        // A device must not hold a read with zero-length packets: a few in
        // a row are waited out, eight fail the read.
        {"seven zero-length packets before the data", 500, false, emptyThen(7, {{std::string(500, 'a')}}), 500,
         runs({{8, 500}}), ""},
        {"eight zero-length packets fail the read", 500, false, emptyThen(8, {{std::string(500, 'a')}}), -1,
         runs({{8, 500}}), "ioctl bulk read Fail : Protocol error  71\n"},
        {"eight after some data fail it too", 200, false, std::deque<InReply>{{std::string(100, 'a')}} + emptyThen(8),
         -1, runs({{1, 200}, {8, 100}}), "ioctl bulk read Fail : Protocol error  71\n"},
        {"data between them starts the count again", 200, false,
         emptyThen(7, {{std::string(100, 'a')}}) + emptyThen(7, {{std::string(100, 'b')}}), 200,
         runs({{8, 200}, {8, 100}}), ""},
    };
    // Zero-length replies: one as the very first reply ends the read with 0, but one after data
    // does not. Eight in a row fail the read with EPROTO (71), and data resets the count, so seven
    // empty replies plus the data make eight calls of 500 and succeed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wire().bulkCalls.clear();
        wire().replies = c.replies;
        std::vector<char> buffer(c.length + 500);
        testing::internal::CaptureStdout();
        EXPECT_EQ(device->read(buffer.data(), c.length, 60000, c.allowShort), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
        EXPECT_EQ(lengths(), c.calls);
        for (const BulkCall& call : wire().bulkCalls) EXPECT_EQ(call.ep, EP_IN);
    }
}

TEST_F(UsbTransfer, ReadAssemblesTheBytesInOrder)
{
    // Three replies of 3, 4 and 93 bytes must land back to back in the caller's buffer.
    wire().replies = {{"abc"}, {"defg"}, {std::string(93, 'h')}};
    char buffer[100];
    ASSERT_EQ(device->read(buffer, 100, 60000, false), 100);
    EXPECT_EQ(std::string(buffer, 7), "abcdefg");
    EXPECT_EQ(std::string(buffer + 7, 93), std::string(93, 'h'));
}

TEST_F(UsbTransfer, RequestQueuesACopyEndingWithAZeroPacket)
{
    wire().submitInterruptions = 2; // a signal arrives twice during the submission
    {
        std::vector<char> packet(1024, 0);
        packet[0] = 100;
        packet[8] = 4;
        EXPECT_EQ(device->request(packet.data(), 1024), 1024);
        // The caller's buffer is gone before the device takes the transfer.
        std::fill(packet.begin(), packet.end(), 'x');
    }
    // The two interrupted submissions are retried, so three submit calls yield a single URB
    // header.
    EXPECT_EQ(wire().submitCalls, 3);
    ASSERT_EQ(wire().urbHeaders.size(), 1u);
    const usbdevfs_urb& urb = wire().urbHeaders[0];
    EXPECT_EQ(urb.type, USBDEVFS_URB_TYPE_BULK);
    EXPECT_EQ(urb.endpoint, EP_OUT);
    EXPECT_EQ(urb.status, -1);
    // USBDEVFS_URB_ZERO_PACKET makes the host follow the data with a zero-length packet; a
    // 1024-byte request is a whole number of full-size packets, so that empty packet marks where
    // it ends.
    EXPECT_EQ(urb.flags, unsigned(USBDEVFS_URB_ZERO_PACKET));
    EXPECT_EQ(urb.buffer_length, 1024);
    EXPECT_EQ(urb.actual_length, 0);
    EXPECT_EQ(urb.start_frame, 0);
    EXPECT_EQ(urb.number_of_packets, 0);
    EXPECT_EQ(urb.signr, 0u);
    EXPECT_EQ(urb.usercontext, nullptr);

    // The scripted device copies a URB's bytes only when it takes it, here during the destructor's
    // release; since the caller's buffer was overwritten with 'x' before this, matching bytes
    // prove the queue sent its own copy.
    device.reset(); // the device takes the URB at the next system call
    ASSERT_EQ(wire().urbBytes.size(), 1u);
    std::string expected(1024, '\0');
    expected[0] = 100;
    expected[8] = 4;
    EXPECT_EQ(wire().urbBytes[0], expected);
}

TEST_F(UsbTransfer, RefusedRequestReportsTheError)
{
    wire().submitError = ENODEV;
    char packet[1024] = {};
    testing::internal::CaptureStdout();
    EXPECT_EQ(device->request(packet, 1024), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ioctl bulk write Fail : No such device  19\n");
}

TEST_F(UsbTransfer, CompletedRequestsAreReapedSoTheKernelHoldsFew)
{
    char packet[1024] = {};
    // With a device that takes each URB at once, completed URBs are reaped as new ones go in, so
    // at most two are ever held and none remain at release.
    for (int i = 0; i < 1000; ++i) {
        packet[0] = char(i);
        ASSERT_EQ(device->request(packet, 1024), 1024);
    }
    EXPECT_LE(wire().mostHeld, 2u);
    device.reset();
    EXPECT_EQ(wire().heldAtRelease, 0u);
    EXPECT_EQ(wire().urbBytes.size(), 1000u);
    EXPECT_EQ(wire().urbBytes[999][0], char(999));
}

TEST_F(UsbTransfer, RequestsInFlightAreBounded)
{
    // The most request URBs the queue lets the kernel hold at once.
    const int bound = int(UrbQueue::MAX_IN_FLIGHT);
    char packet[1024] = {};

    // A device that takes a transfer only once the host waits for one.
    wire().takesUrbs = false;
    wire().takesWhenWaited = true;
    // From the bound on, each request first waits for a completion; this device takes a URB while
    // the host waits, so no wait times out and the kernel never holds more than the bound.
    for (int i = 0; i < bound + 4; ++i) ASSERT_EQ(device->request(packet, 1024), 1024);
    EXPECT_EQ(wire().mostHeld, size_t(bound));
    EXPECT_EQ(wire().pollTimeouts, 0);

    // A device that takes nothing: the request after the bound gives up.
    wire().takesWhenWaited = false;
    testing::internal::CaptureStdout();
    // With the queue full and nothing taken, the single wait times out, the request returns -1
    // with ETIMEDOUT (110) and nothing extra is submitted.
    EXPECT_EQ(device->request(packet, 1024), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ioctl bulk write Fail : Connection timed out  110\n");
    EXPECT_EQ(wire().pollTimeouts, 1);
    EXPECT_EQ(wire().mostHeld, size_t(bound));

    // Once it takes them again, requests flow.
    wire().takesUrbs = true;
    // The device now takes URBs on submission, so the same device object accepts requests again.
    EXPECT_EQ(device->request(packet, 1024), 1024);
}

TEST_F(UsbTransfer, ReleaseCancelsAndReapsWhatIsStillQueued)
{
    char packet[1024] = {};
    wire().takesUrbs = false;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(device->request(packet, 1024), 1024);
    // Of three held URBs, only the first completes.
    wire().takeOne(); // the device took the first one only
    device.reset();
    // Release leaves nothing held before interface 0 is released and the node is closed;
    // reapWouldHang stays false, so no reap waited on a URB that could never complete.
    EXPECT_EQ(wire().released, std::vector<unsigned int>{0});
    EXPECT_EQ(wire().heldAtRelease, 0u);
    EXPECT_FALSE(wire().reapWouldHang);
    EXPECT_TRUE(kernel.openFiles.empty());
}

TEST_F(UsbTransfer, LongWriteGoesOutAs16KiBTransfersKeptInFlight)
{
    const std::string packet = pattern(1048576);
    char request[1024] = {};
    struct Case {
        const char* name;
        bool takesUrbs;
        bool takesWhenWaited;
    } cases[] = {
        {"device as fast as the host", true, false},
        {"device slower than the host", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshWire();
        wire().takesUrbs = c.takesUrbs;
        wire().takesWhenWaited = c.takesWhenWaited;
        // A request packet queued before the data, as the protocol does.
        ASSERT_EQ(device->request(request, 1024), 1024);

        // A 1 MiB write goes out as 64 queued URBs of 16384 bytes rather than synchronous bulk
        // calls, giving 65 headers with the request first.
        ASSERT_EQ(device->write(const_cast<char*>(packet.data()), 1048576, 60000), 1048576);
        EXPECT_TRUE(wire().bulkCalls.empty());
        ASSERT_EQ(wire().urbHeaders.size(), 65u);
        std::string data;
        for (size_t i = 1; i < wire().urbHeaders.size(); ++i) {
            const usbdevfs_urb& urb = wire().urbHeaders[i];
            EXPECT_EQ(urb.type, USBDEVFS_URB_TYPE_BULK);
            EXPECT_EQ(urb.endpoint, EP_OUT);
            EXPECT_EQ(urb.flags, 0u) << "a zero-length packet after a data transfer";
            EXPECT_EQ(urb.buffer_length, 16384);
            data += wire().urbBytes[i];
        }
        EXPECT_EQ(data, packet);
        // Several in flight, within the bound (beside the request), and
        // none left behind.
        EXPECT_GE(wire().mostHeld, UrbQueue::SEND_BYTES_IN_FLIGHT / 16384);
        // The 1024-byte request may still be held beside a full data window, hence the allowance.
        EXPECT_LE(wire().mostHeldBytes, UrbQueue::SEND_BYTES_IN_FLIGHT + 1024);
        EXPECT_EQ(wire().held(), 0u);
    }
}

TEST_F(UsbTransfer, WithoutUsbfsMemoryForMoreFewerGoOut)
{
    const std::string packet = pattern(1048576);
    // urbLimit caps how many URBs the scripted kernel holds; submissions past it are refused for
    // memory, and the write carries on with exactly that many in flight.
    for (size_t limit : {3u, 1u}) {
        SCOPED_TRACE(limit);
        freshWire();
        wire().urbLimit = limit;
        ASSERT_EQ(device->write(const_cast<char*>(packet.data()), 1048576, 60000), 1048576);
        EXPECT_GT(wire().memoryRefusals, 0);
        EXPECT_EQ(wire().mostHeld, limit);
        std::string data;
        for (const std::string& bytes : wire().urbBytes) data += bytes;
        EXPECT_EQ(data, packet);
        EXPECT_EQ(wire().held(), 0u);
    }
}

TEST_F(UsbTransfer, FailedDataPacketLeavesNothingInTheKernel)
{
    const std::string packet = pattern(1048576);
    struct Case {
        const char* name;
        std::function<void(Device&)> setUp;
        const char* out;
        size_t taken; // transfers the device took, the failing one included
    } cases[] = {
        {"a transfer stalls with others in flight",
         [](Device& d) { d.urbResults = {0, 0, 0, 0, 0, -EPIPE}; },
         "ioctl bulk write Fail : Broken pipe  32\n", 6},
        {"a transfer goes short with others in flight",
         [](Device& d) { d.urbResults = {0, 0, 100}; },
         "ioctl bulk write Fail : Success  0\n", UrbQueue::SEND_BYTES_IN_FLIGHT / 16384},
        {"the device takes nothing in time",
         [](Device& d) { d.takesUrbs = false; },
         "ioctl bulk write Fail : Connection timed out  110\n", 0},
        {"no usbfs memory even for one transfer",
         [](Device& d) { d.urbLimit = 0; },
         "ioctl bulk write Fail : Cannot allocate memory  12\n", 0},
        {"unplugged with transfers in flight",
         [](Device& d) {
             // This device takes URBs only while waited on and drops off after 20, so URBs still
             // in flight end with ESHUTDOWN (108). In the next case every URB is taken at once, so
             // the submission after the unplug fails with ENODEV (19) instead.
             d.takesUrbs = false;
             d.takesWhenWaited = true;
             d.unplugAfterUrbs = 20;
         },
         "ioctl bulk write Fail : Cannot send after transport endpoint shutdown  108\n", 20},
        {"unplugged between transfers",
         [](Device& d) { d.unplugAfterUrbs = 20; },
         "ioctl bulk write Fail : No such device  19\n", 20},
    };
    // The stall is the sixth scripted result, so six transfers were taken; the short result is the
    // third, but a full window of SEND_BYTES_IN_FLIGHT / 16384 was already submitted and all of it
    // was taken. Refused or untaken transfers add nothing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshWire();
        c.setUp(wire());
        testing::internal::CaptureStdout();
        EXPECT_EQ(device->write(const_cast<char*>(packet.data()), 1048576, 60000), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
        EXPECT_EQ(wire().urbBytes.size(), c.taken);
        // Whatever the failure, every URB submitted for the packet has been reaped before write
        // returns.
        EXPECT_EQ(wire().held(), 0u) << "URBs left to the kernel";
        EXPECT_FALSE(wire().reapWouldHang);
        // After an unplug the node is gone, so there is nothing to retry.
        if (wire().unplugged) continue;

        // The device answers again: the next packet goes out whole.
        freshWire();
        // Same UsbDeviceImpl, not reopened: the failed packet leaves no state behind, and the next
        // goes out whole as 64 transfers.
        ASSERT_EQ(device->write(const_cast<char*>(packet.data()), 1048576, 60000), 1048576);
        EXPECT_EQ(wire().urbBytes.size(), 64u);
        EXPECT_EQ(wire().held(), 0u);
    }
}

TEST_F(UsbTransfer, ReleaseAfterAnUnplugMidPacketReapsEverything)
{
    const std::string packet = pattern(1048576);
    wire().takesUrbs = false;
    wire().takesWhenWaited = true;
    // Unplugged after three transfers mid-packet; the destructor must still find nothing held and
    // close the node.
    wire().unplugAfterUrbs = 3;
    testing::internal::CaptureStdout();
    EXPECT_EQ(device->write(const_cast<char*>(packet.data()), 1048576, 60000), -1);
    testing::internal::GetCapturedStdout();
    device.reset();
    EXPECT_EQ(wire().heldAtRelease, 0u);
    EXPECT_TRUE(kernel.openFiles.empty());
}

TEST_F(UsbTransfer, DataPacketGoesOutInLargerTransfersKeptInFlight)
{
    const std::string packet = pattern(1048576);
    char request[1024] = {};
    // writeData sends in DATA_CHUNK units where write uses BULK_CHUNK; the static_assert keeps
    // DATA_CHUNK a larger multiple of it.
    constexpr unsigned int CHUNK = UsbDeviceImpl::DATA_CHUNK;
    static_assert(CHUNK > UsbDeviceImpl::BULK_CHUNK && CHUNK % UsbDeviceImpl::BULK_CHUNK == 0);
    for (bool slowDevice : {false, true}) {
        SCOPED_TRACE(slowDevice ? "device slower than the host" : "device as fast as the host");
        freshWire();
        wire().takesUrbs = !slowDevice;
        wire().takesWhenWaited = slowDevice;
        ASSERT_EQ(device->request(request, 1024), 1024);

        ASSERT_EQ(device->writeData(const_cast<char*>(packet.data()), 1048576, 60000), 1048576);
        EXPECT_TRUE(wire().bulkCalls.empty());
        // One request URB plus 1048576 / CHUNK data URBs, which is four at 262144.
        ASSERT_EQ(wire().urbHeaders.size(), 1 + 1048576 / CHUNK);
        std::string data;
        for (size_t i = 1; i < wire().urbHeaders.size(); ++i) {
            const usbdevfs_urb& urb = wire().urbHeaders[i];
            EXPECT_EQ(urb.type, USBDEVFS_URB_TYPE_BULK);
            EXPECT_EQ(urb.endpoint, EP_OUT);
            EXPECT_EQ(urb.flags, 0u) << "a zero-length packet after a data transfer";
            EXPECT_EQ(urb.buffer_length, int(CHUNK));
            data += wire().urbBytes[i];
        }
        EXPECT_EQ(data, packet);
        // More than one in flight when the bound allows it, never more
        // bytes than the bound (beside the request), none left behind.
        const size_t depth = std::min<size_t>(UrbQueue::SEND_BYTES_IN_FLIGHT / CHUNK, 1048576 / CHUNK);
        EXPECT_GE(wire().mostHeld, depth);
        EXPECT_LE(wire().mostHeld, depth + 1);
        // max with CHUNK because a single data URB larger than the byte bound must still go out;
        // the 1024 is the request.
        EXPECT_LE(wire().mostHeldBytes, std::max<size_t>(UrbQueue::SEND_BYTES_IN_FLIGHT, CHUNK) + 1024);
        EXPECT_EQ(wire().held(), 0u);
    }
}

// A kernel that refuses transfers of the size tried: the device comes down
// step by step (each size a quarter of the one before) until one goes
// through, keeps that size for its next packets, and puts the same bytes on
// the bus. Refused at 16 KiB too, the packet fails as a refused transfer.
TEST_F(UsbTransfer, RefusedDataTransferSizeFallsBackStepByStepTo16KiB)
{
    const std::string packet = pattern(1048576);
    struct Case {
        const char* name;
        size_t largest;   // the kernel refuses longer URBs
        int error;        // with this errno
        std::vector<int> refused; // sizes refused on the first packet
        int size;         // the size the packets then go out in
    } cases[] = {
        {"usbfs of old kernels stops at 16 KiB", 16384, EINVAL, {262144, 65536}, 16384},
        {"usbfs stops at 64 KiB", 65536, EINVAL, {262144}, 65536},
        {"no memory for transfers over 64 KiB", 65536, ENOMEM, {262144}, 65536},
        {"no memory for transfers over 128 KiB", 131072, ENOMEM, {262144}, 65536},
        {"the larger size goes through", 262144, EINVAL, {}, 262144},
    };
    static_assert(UsbDeviceImpl::DATA_CHUNK == 262144, "the table starts from a data transfer of 256 KiB");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A device opened afresh tries the larger size again.
        device.reset();
        freshWire();
        device = std::make_unique<UsbDeviceImpl>(DEVICE_PATH, kernel, console());
        // URBs longer than largest are refused with error and recorded in refusedSizes.
        wire().largestUrb = c.largest;
        wire().largeUrbError = c.error;
        // The second round expects no refusals, because the device keeps the size that worked. For
        // 128 KiB with ENOMEM, 262144 is refused and the next step, 65536, fits, so packets use
        // 65536 even though 131072 would also have fitted.
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round == 0 ? "first packet" : "second packet");
            wire().urbHeaders.clear();
            wire().urbBytes.clear();
            wire().refusedSizes.clear();
            ASSERT_EQ(device->writeData(const_cast<char*>(packet.data()), 1048576, 60000), 1048576);
            EXPECT_EQ(wire().refusedSizes, round == 0 ? c.refused : std::vector<int>{});
            ASSERT_EQ(wire().urbHeaders.size(), size_t(1048576 / c.size));
            for (const usbdevfs_urb& urb : wire().urbHeaders) {
                EXPECT_EQ(urb.buffer_length, c.size);
                EXPECT_EQ(urb.flags, 0u);
            }
            EXPECT_EQ(std::accumulate(wire().urbBytes.begin(), wire().urbBytes.end(), std::string()), packet);
            EXPECT_EQ(wire().held(), 0u);
        }
        // Other long writes keep their 16 KiB transfers.
        wire().urbHeaders.clear();
        // write() is unaffected by the reduced size: still 1048576 / 16384 = 64 URBs.
        ASSERT_EQ(device->write(const_cast<char*>(packet.data()), 1048576, 60000), 1048576);
        EXPECT_EQ(wire().urbHeaders.size(), 64u);
    }

    // Refused even at 16 KiB: the packet fails, nothing stays queued.
    freshWire();
    wire().largestUrb = 8192;
    testing::internal::CaptureStdout();
    EXPECT_EQ(device->writeData(const_cast<char*>(packet.data()), 1048576, 60000), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ioctl bulk write Fail : Invalid argument  22\n");
    EXPECT_EQ(wire().refusedSizes, (std::vector<int>{262144, 65536, 16384}));
    EXPECT_TRUE(wire().urbBytes.empty());
    EXPECT_EQ(wire().held(), 0u);
}

// usbfs memory that other devices share runs out with transfers of the
// packet in flight: the packet goes on with fewer at once, at its size.
TEST_F(UsbTransfer, DataPacketWithoutMemoryForMoreInFlightKeepsItsTransferSize)
{
    const std::string packet = pattern(1048576);
    // With room for one URB, memory refusals shrink only how many are in flight, not their size:
    // the packet still goes out as four DATA_CHUNK transfers, unlike the size refusals above.
    wire().urbLimit = 1;
    ASSERT_EQ(device->writeData(const_cast<char*>(packet.data()), 1048576, 60000), 1048576);
    EXPECT_GT(wire().memoryRefusals, 0);
    EXPECT_EQ(wire().mostHeld, 1u);
    ASSERT_EQ(wire().urbHeaders.size(), size_t(1048576 / UsbDeviceImpl::DATA_CHUNK));
    for (const usbdevfs_urb& urb : wire().urbHeaders) EXPECT_EQ(urb.buffer_length, int(UsbDeviceImpl::DATA_CHUNK));
    EXPECT_EQ(std::accumulate(wire().urbBytes.begin(), wire().urbBytes.end(), std::string()), packet);
}

TEST_F(UsbTransfer, TheCallerGetsItsTurnOnceADataPacketIsOnTheWire)
{
    const std::string packet = pattern(1048576);
    // The device takes nothing until the host waits: what is submitted at
    // the caller's turn is what went out before any wait.
    wire().takesUrbs = false;
    wire().takesWhenWaited = true;
    int turns = 0;
    size_t submitted = 0;
    size_t taken = 0;
    // Records how many URBs were submitted and taken at the moment the caller is handed its turn.
    const auto turn = [&] {
        ++turns;
        submitted = wire().urbHeaders.size();
        taken = wire().urbBytes.size();
    };
    // One turn, given after the first window of SEND_BYTES_IN_FLIGHT / DATA_CHUNK URBs is
    // submitted and before any wait, since nothing had been taken yet.
    ASSERT_EQ(device->writeData(const_cast<char*>(packet.data()), 1048576, 60000, turn), 1048576);
    EXPECT_EQ(turns, 1);
    EXPECT_EQ(submitted, UrbQueue::SEND_BYTES_IN_FLIGHT / UsbDeviceImpl::DATA_CHUNK);
    EXPECT_EQ(taken, 0u);

    // A packet that cannot be submitted gives the caller no turn.
    freshWire();
    // The first submission fails, so writeData returns -1 without ever calling turn.
    wire().submitError = ENODEV;
    turns = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(device->writeData(const_cast<char*>(packet.data()), 1048576, 60000, turn), -1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(turns, 0);
}
