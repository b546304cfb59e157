// The scan of /dev/bus/usb for devices in download mode.
#include <gtest/gtest.h>

#include "TaviConfig.h"
#include "support/Console.h"
#include "support/ScriptedUsb.h"
#include "usb/DeviceScanner.h"

using namespace tavi;

using namespace scripted;

namespace {

// Runs scanDevices with stdout captured, so a test can check both the paths it returns and the
// lines it prints, which come back through out.
std::vector<std::string> scan(Kernel& kernel, std::string& out)
{
    testing::internal::CaptureStdout();
    std::vector<std::string> found = scanDevices(kernel, console());
    out = testing::internal::GetCapturedStdout();
    return found;
}

} // namespace

// An empty Kernel has no /dev/bus/usb listing at all; the scan then returns nothing and prints
// nothing, not even an error line.
TEST(DeviceScanner, NoUsbTreeFindsNothing)
{
    Kernel kernel;
    std::string out;
    EXPECT_TRUE(scan(kernel, out).empty());
    EXPECT_EQ(out, "");
}

TEST(DeviceScanner, ListsDownloadModeDevicesInDirectoryOrder)
{
    const uint16_t vid = VENDOR_ID, pid = DOWNLOAD_PRODUCT_ID;
    Kernel kernel;
    // Entries are visited in listed order, not sorted, which is why 002 precedes 001 in the
    // result; ".", "..", the non-numeric usbx and the unlistable 003 contribute no devices.
    kernel.directories["/dev/bus/usb"] = {".", "..", "002", "usbx", "001", "003", "004"}; // 003 cannot be listed
    kernel.directories["/dev/bus/usb/002"] = {".", "..", "001", "007"};
    kernel.directories["/dev/bus/usb/001"] = {"001", "004", "005", "006", "008", "009", "x1", "010"};
    kernel.directories["/dev/bus/usb/usbx"] = {"001"};

    // Registers a scripted node whose string descriptor 2 answers with the product name, by
    // default the one a download-mode device reports.
    auto add = [&](const std::string& node, Bytes descriptors, std::u16string product = u"Download") -> Device& {
        Device& d = kernel.devices["/dev/bus/usb/" + node];
        d.descriptors = std::move(descriptors);
        d.strings[2] = product;
        return d;
    };
    add("002/001", vendorFunction(vid, pid));
    add("002/007", serialGadget(vid, pid)).stringsFail = true;             // no product string: accepted
    add("001/001", vendorFunction(0x1d6b, 0x0002), u"Host Controller");   // another vendor
    add("001/004", vendorFunction(vid, uint16_t(pid + 1)));                // another product
    add("001/005", vendorFunction(vid, pid), u"SERIAL_UPLOAD_MODE");       // upload mode
    add("001/006", vendorFunction(vid, pid)).openError = EACCES;           // not ours to open, nothing in sysfs
    // Not ours to open, but sysfs shows what they are: a device in download
    // mode is found (and not printed), the others are not.
    kernel.directories["/dev/bus/usb/004"] = {"002", "003", "004"};
    // Nodes that cannot be opened are identified through a sysfs folder whose minor number is (bus
    // - 1) * 128 + (device - 1): 004/002 gives 3 * 128 + 1 = 385.
    kernel.addLockedNode("/dev/bus/usb/004/002", "/sys/dev/char/189:385", vendorFunction(vid, pid), "Download\n");
    kernel.addLockedNode("/dev/bus/usb/004/003", "/sys/dev/char/189:386", vendorFunction(vid, pid), "X_UPLOAD\n");
    kernel.addLockedNode("/dev/bus/usb/004/004", "/sys/dev/char/189:387", vendorFunction(0x1d6b, 2), "Hub\n");
    Bytes cut = deviceDescriptor(vid, pid);
    // A USB device descriptor is 18 bytes; 17 leaves it one byte short, and the node is skipped.
    cut.resize(17);
    add("001/008", cut);                                                   // descriptor cut short
    add("001/009", serialGadget(vid, pid), u"Gadget Serial");
    add("001/x1", vendorFunction(vid, pid));                               // not a device number
    add("usbx/001", vendorFunction(vid, pid));                             // not a bus number
    Bytes notDevice = vendorFunction(vid, pid);
    // Byte 1 of a USB descriptor is its type, 1 for a device descriptor; setting it to 2 makes the
    // node no longer read as a device.
    notDevice[1] = 2;
    add("001/010", notDevice);

    std::string out;
    const std::vector<std::string> expected = {"/dev/bus/usb/002/001", "/dev/bus/usb/002/007", "/dev/bus/usb/001/009"};
    EXPECT_EQ(scan(kernel, out), expected);
    EXPECT_EQ(out, "/dev/bus/usb/002/001\n/dev/bus/usb/002/007\n/dev/bus/usb/001/009\n");
    // Every node the scan opened is closed again and no interface is left claimed.
    EXPECT_TRUE(kernel.openFiles.empty());
    for (auto& [path, d] : kernel.devices) EXPECT_TRUE(d.claimed.empty()) << path;

    // findDownloadDevices also reports the locked node 004/002 that scanDevices neither printed
    // nor returned; it comes last, after the three in directory order, carrying the EACCES its
    // open gave, while the openable ones carry 0.
    const std::vector<FoundDevice> all = findDownloadDevices(kernel);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[3].path, "/dev/bus/usb/004/002");
    EXPECT_EQ(all[3].openError, EACCES);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(all[i].openError, 0) << all[i].path;
    EXPECT_TRUE(kernel.openFiles.empty());
}

TEST(DeviceScanner, SysfsFolderOfANode)
{
    // Same formula: 001/001 is minor 0, 003/002 is 2 * 128 + 1 = 257, and device 128 on bus 2 is
    // 128 + 127 = 255.
    EXPECT_EQ(sysfsFolderOf("/dev/bus/usb/001/001"), "/sys/dev/char/189:0");
    EXPECT_EQ(sysfsFolderOf("/dev/bus/usb/003/002"), "/sys/dev/char/189:257");
    EXPECT_EQ(sysfsFolderOf("/dev/bus/usb/002/128"), "/sys/dev/char/189:255");
    // No device part, device 129, bus 0, a non-decimal bus, a path outside /dev/bus/usb, an extra
    // path part or a four-digit bus each give an empty string.
    for (const char* odd : {"/dev/bus/usb/001", "/dev/bus/usb/001/129", "/dev/bus/usb/000/001", "/dev/bus/usb/0x1/001",
                            "/tmp/001/001", "/dev/bus/usb/001/001/x", "/dev/bus/usb/1234/001"}) {
        EXPECT_EQ(sysfsFolderOf(odd), "") << odd;
    }
}
