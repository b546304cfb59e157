// "-i": the DVIF query, its answer parsing and the JSON line.
#include <gtest/gtest.h>

#include <functional>

#include "TaviConfig.h"
#include "protocol/DeviceInfoReport.h"
#include "support/RunProgram.h"
#include "support/ScriptedUsb.h"
#include "support/Console.h"

using namespace tavi;

using namespace scripted;

namespace {

// Every case queries this one node; addDevice installs the download-mode descriptors there.
const std::string DEVICE_PATH = "/dev/bus/usb/003/002";
// This line is printed whenever the device cannot be asked or its answer carries neither item.
const std::string EMPTY = "{\"modelName\":\"\",\"serialNumber\":\"\"}";

// Builds the expected line without any escaping, so callers pass values that are already in
// escaped form.
std::string json(const std::string& model, const std::string& serial)
{
    return "{\"modelName\":\"" + model + "\",\"serialNumber\":\"" + serial + "\"}";
}

Device& addDevice(Kernel& kernel)
{
    Device& d = kernel.devices[DEVICE_PATH];
    d.descriptors = vendorFunction(VENDOR_ID, DOWNLOAD_PRODUCT_ID);
    return d;
}

// Returns the JSON line and passes back through out whatever queryDeviceInfo printed, which the
// failure cases compare with the expected reason text.
std::string query(Kernel& kernel, std::string& out)
{
    testing::internal::CaptureStdout();
    std::string line = queryDeviceInfo(DEVICE_PATH, kernel, console());
    out = testing::internal::GetCapturedStdout();
    return line;
}

} // namespace

TEST(DeviceInfoReport, AsksWithDvifAndPicksModelAndSerial)
{
    Kernel kernel;
    Device& d = addDevice(kernel);
    // The NUL byte ends the answer, so the junk after it is never parsed.
    d.replies.push_back({std::string("@#MODEL=A1;UN=B2;") + '\0' + "junk"});
    std::string out;
    EXPECT_EQ(query(kernel, out), json("A1", "B2"));
    EXPECT_EQ(out, "");
    // The query writes exactly the four bytes DVIF and nothing else.
    EXPECT_EQ(d.bulkOut, "DVIF");
    // There is one write of 4 bytes on endpoint 0x01 and one read of up to 1024 bytes on 0x82,
    // each with a timeout of 500.
    ASSERT_EQ(d.bulkCalls.size(), 2u);
    EXPECT_EQ(d.bulkCalls[0].ep, 0x01u);
    EXPECT_EQ(d.bulkCalls[0].len, 4u);
    EXPECT_EQ(d.bulkCalls[0].timeout, 500u);
    EXPECT_EQ(d.bulkCalls[1].ep, 0x82u);
    EXPECT_EQ(d.bulkCalls[1].len, 1024u);
    EXPECT_EQ(d.bulkCalls[1].timeout, 500u);
    // The claimed interface is released once and the node is closed.
    EXPECT_EQ(d.released.size(), 1u);
    EXPECT_TRUE(kernel.openFiles.empty());
}

TEST(DeviceInfoReport, AnswerParsing)
{
    // The first two bytes of the answer are skipped, and items are split at ';'. Each item is
    // split at its first '=' only, so A=1 survives intact. Keys match case-sensitively, a later
    // MODEL replaces an earlier one, and a key with no '=' gives an empty value. In the long case,
    // 2 skipped bytes plus "MODEL=" plus 1016 bytes fill the whole 1024-byte read.
    struct Case {
        std::string answer;
        std::string line;
    } cases[] = {
        {"xxUN=B2;XX=1;MODEL=A1", json("A1", "B2")},
        {"xxmodel=A1;UN=B2", json("", "B2")},
        {"xxMODEL=A=1;UN", json("A=1", "")},
        {"xxMODEL=old;;MODEL=new;UN=", json("new", "")},
        {"MODEL=A1;UN=B2", json("", "B2")}, // the first two characters are not part of the items
        {"xx", EMPTY},
        {"x", EMPTY},
        {"xxMODEL=" + std::string(1016, 'm'), json(std::string(1016, 'm'), "")}, // no terminator at all
        // Values are escaped so the line stays valid JSON.
        {"xxMODEL=A\"1\\;UN=\x01\t\x7f", json("A\\\"1\\\\", "\\u0001\\t\\u007f")},
        {"xxMODEL=Caf\xc3\xa9;UN=\xff\xc3", json("Caf\xc3\xa9", "\\u00ff\\u00c3")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        Kernel kernel;
        addDevice(kernel).replies.push_back({c.answer});
        std::string out;
        EXPECT_EQ(query(kernel, out), c.line);
        EXPECT_EQ(out, "");
    }
}

TEST(DeviceInfoReport, FailuresGiveTheEmptyLine)
{
    // Each failure case builds its kernel its own way and expects the empty line; out holds the
    // reason printed, which is empty for the missing endpoint pair and for the zero-length answer.
    struct Case {
        const char* name;
        std::function<void(Kernel&)> setup;
        const char* out;
    } cases[] = {
        {"no such node", [](Kernel&) {}, "No such file or directory\n"},
        {"another vendor",
         [](Kernel& k) { addDevice(k).descriptors = vendorFunction(uint16_t(VENDOR_ID + 1), DOWNLOAD_PRODUCT_ID); },
         "NOT ZELKOR DEVICE\n"},
        {"no endpoint pair",
         [](Kernel& k) {
             // The interface has no endpoints, so no bulk pair can be found.
             addDevice(k).descriptors = join({deviceDescriptor(VENDOR_ID, DOWNLOAD_PRODUCT_ID),
                                              configuration(1, {interfaceDescriptor(0, 0)})});
         },
         ""},
        {"write refused", [](Kernel& k) { addDevice(k).outResults = {-ENODEV}; },
         "ioctl bulk write Fail : No such device  19\n"},
        {"no answer", [](Kernel& k) { addDevice(k); }, "ioctl bulk read Fail : Connection timed out  110\n"},
        {"zero-length answer", [](Kernel& k) { addDevice(k).replies.push_back({""}); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Kernel kernel;
        c.setup(kernel);
        std::string out;
        EXPECT_EQ(query(kernel, out), EMPTY);
        EXPECT_EQ(out, c.out);
        // The node must be closed on every failure path as well.
        EXPECT_TRUE(kernel.openFiles.empty());
    }
}

TEST(DeviceInfoReport, ProgramPrintsTheReasonAndTheLine)
{
    // A device that could not be asked ends the run with 1 (the line is still
    // printed for front ends).
    ProgramResult r = runTavi4({"-i", "/nonexistent/usb/node"});
    // The reason is printed first, then the empty line, and the run ends with status 1.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "No such file or directory\n" + EMPTY + "\n");

    // It ends the run: options after it are not looked at, those before it
    // have taken effect.
    ProgramResult last = runTavi4({"--reboot", "-i", "/nonexistent/usb/node", "-x", "-b"});
    // --reboot has already printed its message, and -x and -b after -i are never parsed, so no
    // illegal-option error appears.
    EXPECT_EQ(last.status, 1);
    EXPECT_EQ(last.out, "Reboot into normal mode\nNo such file or directory\n" + EMPTY + "\n");
}

TEST(DeviceScan, ListOptionPrintsOnlyDevicePaths)
{
    ProgramResult r = runTavi4({"-l"});
    EXPECT_EQ(r.status, 0);
    // On a host without supported devices this is empty.
    size_t start = 0;
    // Every output line must start with /dev/bus/usb/ and end with a newline; empty output passes
    // the loop untouched.
    while (start < r.out.size()) {
        size_t end = r.out.find('\n', start);
        ASSERT_NE(end, std::string::npos) << r.out;
        EXPECT_EQ(r.out.compare(start, 13, "/dev/bus/usb/"), 0) << r.out;
        start = end + 1;
    }
}
