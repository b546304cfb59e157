/*
 * Tests how ScanDecision::decide sorts a scanned text into a device to flash, a work order, or an
 * explained refusal, using bench rows and a WorkOrder pattern. It also tests how StationOptions
 * parses and validates that pattern. PortBoard is tested for its port order and per-port counts.
 * DeviceBoard is driven by a FakeSource that returns a fixed device list and opens no engine. Its
 * rows, its ports as written by Wire, and the "port" events sent through EventHub show each port's
 * counts and whether a device left during its flash or after it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "protocol/DownloadEngine.h"
#include "station/app/StationOptions.h"
#include "station/flash/DeviceBoard.h"
#include "station/flash/PortBoard.h"
#include "station/flash/ScanDecision.h"
#include "station/flash/WorkOrder.h"
#include "station/http/BoardEvents.h"
#include "station/http/EventHub.h"
#include "station/http/Wire.h"

using namespace tavi;

namespace {

DeviceBoard::Row row(const std::string& path, const std::string& serial, const std::string& port, bool present = true)
{
    DeviceBoard::Row r;
    r.path = path;
    r.serial = serial;
    r.port = port;
    r.present = present;
    return r;
}

TEST(ScanDecisionTest, ASerialOnTheBenchFlashesAWorkOrderIsTakenAnythingElseIsExplained)
{
    const std::vector<DeviceBoard::Row> rows = {
        row("/dev/bus/usb/001/002", "R58M1234ABC", "1-1.2"),
        row("/dev/bus/usb/001/003", "WO-LOOKALIKE", "1-1.3"),  // a serial wins over the pattern
        row("/dev/bus/usb/001/004", "GONE0001", "1-1.4", false),
        row("/dev/bus/usb/001/005", "", "1-1.5"),  // no serial told: nothing scans to it
    };
    // A default WorkOrder uses the default pattern, shown in the "WO 12" message as
    // ^WO[-_A-Za-z0-9]+$.
    const WorkOrder orders;
    using Kind = ScanDecision::Kind;
    struct Case {
        std::string scanned;
        Kind kind;
        std::string code;
        std::string path;
        std::string inMessage;
    };
    // Surrounding whitespace is trimmed before matching. Serials match case-sensitively, and a
    // control character is shown as '?' in the message. 129 characters is refused as too long. An
    // empty inMessage matches any message, because find("") returns 0.
    const std::vector<Case> cases = {
        {"R58M1234ABC", Kind::Flash, "R58M1234ABC", "/dev/bus/usb/001/002", "port 1-1.2"},
        {"  R58M1234ABC\r\n", Kind::Flash, "R58M1234ABC", "/dev/bus/usb/001/002", "flashing device R58M1234ABC"},
        {"WO-LOOKALIKE", Kind::Flash, "WO-LOOKALIKE", "/dev/bus/usb/001/003", ""},
        {"WO-2024-0117", Kind::WorkOrder, "WO-2024-0117", "", "work order WO-2024-0117"},
        {"WO_A1\t", Kind::WorkOrder, "WO_A1", "", ""},
        {"r58m1234abc", Kind::Unknown, "r58m1234abc", "", "\"r58m1234abc\" is neither the serial"},
        {"WO 12", Kind::Unknown, "WO 12", "", "a work order (matching ^WO[-_A-Za-z0-9]+$)"},
        {"WO", Kind::Unknown, "WO", "", "neither"},
        {"GONE0001", Kind::Unknown, "GONE0001", "", "left the bench"},
        {"", Kind::Unknown, "", "", "nothing was scanned"},
        {" \r\n", Kind::Unknown, "", "", "nothing was scanned"},
        {"AB\x1b" "C", Kind::Unknown, "AB\x1b" "C", "", "\"AB?C\""},
        {std::string(129, 'W'), Kind::Unknown, std::string(129, 'W'), "", "too long"},
    };
    for (const Case& c : cases) {
        const ScanDecision d = ScanDecision::decide(c.scanned, rows, orders);
        EXPECT_EQ(d.kind, c.kind) << c.scanned << ": " << d.message;
        EXPECT_EQ(d.code, c.code) << c.scanned;
        EXPECT_EQ(d.path, c.path) << c.scanned;
        EXPECT_NE(d.message.find(c.inMessage), std::string::npos) << c.scanned << ": " << d.message;
    }
    // A line's own pattern.
    const WorkOrder digits("^[0-9]{8}$");
    EXPECT_EQ(ScanDecision::decide("12345678", rows, digits).kind, Kind::WorkOrder);
    EXPECT_EQ(ScanDecision::decide("WO-1", rows, digits).kind, Kind::Unknown);
}

TEST(ScanDecisionTest, TheWorkOrderPatternIsCheckedAtStartAndDefaults)
{
    // Puts the program name and the required --firmware-dir in front of the arguments. argv points
    // into args' strings, which live until parse returns.
    auto parse = [](std::vector<std::string> args, StationOptions& options, std::string& error) {
        args.insert(args.begin(), {"tavi4-station", "--firmware-dir", "/fw"});
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        const tavi::Status parsed = options.parse(static_cast<int>(argv.size()), argv.data());
        if (!parsed) error = parsed.error().detail();
        return parsed.ok();
    };
    StationOptions options;
    std::string error;
    ASSERT_TRUE(parse({}, options, error)) << error;
    EXPECT_EQ(options.workOrderPattern, WorkOrder::DEFAULT_PATTERN);
    StationOptions custom;
    ASSERT_TRUE(parse({"--work-order-pattern=^JOB[0-9]+$"}, custom, error)) << error;
    EXPECT_EQ(custom.workOrderPattern, "^JOB[0-9]+$");
    // An invalid regex and an empty pattern are both refused. The error must begin with the option
    // and the value given.
    for (const std::string bad : {"([", ""}) {
        StationOptions refused;
        EXPECT_FALSE(parse({"--work-order-pattern", bad}, refused, error)) << bad;
        EXPECT_EQ(error.rfind("--work-order-pattern " + bad + ": ", 0), 0u) << error;
    }
    EXPECT_NE(std::string(StationOptions::usage()).find("--work-order-pattern REGEX"), std::string::npos);
}

TEST(PortBoardTest, PortsKeepTheKernelsOrderAndTheirOwnCounts)
{
    PortBoard ports;
    // The empty port is ignored and the repeated "1-1.9" is kept once.
    for (const std::string port : {"1-1.10", "1-1.9", "2-1", "1-1.2", "1-1.9.3", "", "1-1.9"}) ports.seen(port);
    std::vector<std::string> names;
    for (const PortBoard::Port& p : ports.ports()) names.push_back(p.name);
    // Ordered number by number per segment, not as text: "1-1.10" comes after "1-1.9", and
    // "1-1.9.3" comes right after "1-1.9".
    EXPECT_EQ(names, (std::vector<std::string>{"1-1.2", "1-1.9", "1-1.9.3", "1-1.10", "2-1"}));
    ports.ended("1-1.9", true);
    ports.ended("1-1.9", false);
    // ended returns the port's counts after this end: two successes and one failure.
    const PortBoard::Port nine = ports.ended("1-1.9", true);
    EXPECT_EQ(nine.done, 2);
    EXPECT_EQ(nine.failed, 1);
    EXPECT_EQ(ports.port("1-1.2").done + ports.port("1-1.2").failed, 0);
}

class FakeSource : public DeviceSource {
public:
    std::vector<Device> devices;
    std::vector<Device> attached() override { return devices; }
    std::unique_ptr<DownloadEngine> openEngine(const std::string&, const FirmwareData&, Reporter&) override { return nullptr; }
};

// What the page hears: every port's counts, and whether a device left
// during its flash or after it.
TEST(PortBoardTest, TheBoardCountsPerPortAndTellsALeaveMidFlashFromOneAfter)
{
    FakeSource source;
    EventHub events;
    // Subscribed before any flash, so the page receives every event.
    auto page = events.subscribe();
    BoardEvents relay(events);
    DeviceBoard board(source, relay);
    source.devices = {{"/dev/bus/usb/001/002", true, "M1", "S1", "", "1-1.2"},
                      {"/dev/bus/usb/001/003", true, "M1", "S2", "", "1-1.3"},
                      {"/dev/bus/usb/001/005", true, "M1", "S3", "", "1-1.5"},
                      {"/dev/bus/usb/001/006", true, "M1", "S4", "", "1-1.6"}};
    board.poll();
    ASSERT_TRUE(board.beginFlash("/dev/bus/usb/001/002").ok());
    ASSERT_TRUE(board.beginFlash("/dev/bus/usb/001/003").ok());
    ASSERT_TRUE(board.beginFlash("/dev/bus/usb/001/005").ok());
    ASSERT_TRUE(board.beginFlash("/dev/bus/usb/001/006").ok());
    board.endFlash("/dev/bus/usb/001/002", true, "");
    // S3's run noticed it was pulled out before the board looked; S4 failed
    // for another cause and was taken away after.
    board.endFlash("/dev/bus/usb/001/005", false, "the device is gone", "device_unplugged");
    board.endFlash("/dev/bus/usb/001/006", false, "refused", "device_refused");
    // S1 leaves after its flash, S2 during it.
    source.devices.clear();
    // The empty poll removes all four devices. Only S2 is still flashing at that moment.
    board.poll();
    board.endFlash("/dev/bus/usb/001/003", false, "the device is gone", "device_unplugged");
    std::map<std::string, DeviceBoard::Row> rows;
    for (const auto& r : board.rows()) rows[r.serial] = r;
    EXPECT_FALSE(rows["S1"].present);
    EXPECT_FALSE(rows["S1"].leftMidFlash);
    EXPECT_FALSE(rows["S2"].present);
    EXPECT_TRUE(rows["S2"].leftMidFlash);
    EXPECT_TRUE(rows["S3"].leftMidFlash);
    EXPECT_FALSE(rows["S4"].leftMidFlash);
    EXPECT_NE(Wire::rowText(rows["S2"]).find(R"("leftMidFlash":true)"), std::string::npos);

    // Back in its port and flashed again: the port's counts go on, and a
    // new flash is no longer one the device left.
    source.devices = {{"/dev/bus/usb/001/004", true, "M1", "S2", "", "1-1.3"}};
    board.poll();
    const tavi::Expected<DeviceBoard::Row> again = board.beginFlash("/dev/bus/usb/001/004");
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again->leftMidFlash);
    board.endFlash("/dev/bus/usb/001/004", true, "");
    const std::vector<PortBoard::Port> ports = board.ports();
    ASSERT_EQ(ports.size(), 4u);
    // Port 1-1.3 counts S2's failure and then its success.
    EXPECT_EQ(Wire::dump(Wire::ports(ports)),
              R"([{"done":1,"failed":0,"port":"1-1.2"},{"done":1,"failed":1,"port":"1-1.3"},)"
              R"({"done":0,"failed":1,"port":"1-1.5"},{"done":0,"failed":1,"port":"1-1.6"}])");
    // Each count went to the page as a "port" event.
    std::vector<std::string> told;
    std::string frame;
    // A 0 ms wait drains only the frames already queued. The loop stops at the first empty frame
    // or when none is left.
    while (page->next(frame, std::chrono::milliseconds(0)) && !frame.empty())
        if (frame.rfind("event: port\n", 0) == 0) told.push_back(frame);
    // Five "port" events, one for each endFlash.
    ASSERT_EQ(told.size(), 5u);
    EXPECT_NE(told.back().find(R"({"done":1,"failed":1,"port":"1-1.3"})"), std::string::npos) << told.back();
}

} // namespace
