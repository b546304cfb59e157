// The attached devices in download mode with their access, model and
// serial number, on a scripted usbfs.
#include <gtest/gtest.h>

#include <thread>

#include "TaviConfig.h"
#include "runner/DeviceDirectory.h"
#include "support/CaptureLog.h"
#include "support/ScriptedUsb.h"

using namespace tavi;

using namespace scripted;

namespace {

// Four devices in download mode on bus 001: one that answers, one this user
// may not open, one whose interface another program holds, one that does
// not answer; and a device of another vendor.
void buildBench(Kernel& kernel)
{
    // The scripted kernel is keyed by node path, and the bus directory listings decide which nodes
    // are visited. Node 001 carries another vendor's descriptors, so it must never appear in a
    // listing.
    const uint16_t vid = VENDOR_ID, pid = DOWNLOAD_PRODUCT_ID;
    kernel.directories["/dev/bus/usb"] = {"001"};
    kernel.directories["/dev/bus/usb/001"] = {"001", "002", "003", "004", "005"};
    kernel.devices["/dev/bus/usb/001/001"].descriptors = vendorFunction(0x1d6b, 2);
    Device& answers = kernel.devices["/dev/bus/usb/001/002"];
    answers.descriptors = vendorFunction(vid, pid);
    // This is what the bulk read hands back to the info query; the model value keeps its control
    // bytes so the test can show the entry stores them raw.
    answers.replies.push_back({"@#MODEL=SM-X\x1b[2J;UN=R58N01;"});
    // Added through addLockedNode with a sysfs path and a "Download\n" text, so the node still
    // counts as a download device although opening it fails with EACCES.
    kernel.addLockedNode("/dev/bus/usb/001/003", "/sys/dev/char/189:2", vendorFunction(vid, pid), "Download\n");
    Device& busy = kernel.devices["/dev/bus/usb/001/004"];
    busy.descriptors = vendorFunction(vid, pid);
    // The node opens, but claiming its interface fails with EBUSY, so it is never asked.
    busy.claimError = EBUSY;
    // No reply is queued, so the bulk read on this node times out.
    kernel.devices["/dev/bus/usb/001/005"].descriptors = vendorFunction(vid, pid);
}

} // namespace

TEST(DeviceDirectory, ListsEveryDownloadDeviceWithAccessModelAndSerial)
{
    LogModes modes;
    Kernel kernel;
    buildBench(kernel);
    std::vector<DeviceDirectory::Entry> entries;
    // Stdout is captured to prove that list() reports only through the entries.
    testing::internal::CaptureStdout();
    entries = DeviceDirectory(kernel).list();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the directory prints nothing";

    // Five nodes are listed, but node 001 belongs to another vendor, which leaves four entries in
    // path order.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].path, "/dev/bus/usb/001/002");
    EXPECT_TRUE(entries[0].accessible());
    EXPECT_TRUE(entries[0].answered);
    EXPECT_EQ(entries[0].model, "SM-X\x1b[2J"); // raw: escaping is the printer's business
    EXPECT_EQ(entries[0].serial, "R58N01");
    // A device that answered carries no reports.
    EXPECT_TRUE(entries[0].reports.empty());

    EXPECT_EQ(entries[1].path, "/dev/bus/usb/001/003");
    EXPECT_EQ(entries[1].openError, EACCES);
    EXPECT_FALSE(entries[1].answered);

    EXPECT_EQ(entries[2].path, "/dev/bus/usb/001/004");
    EXPECT_TRUE(entries[2].accessible());
    EXPECT_FALSE(entries[2].answered);
    // The busy device's reports are JSON message lines tagged with its path, in the order they
    // arose: first the claim error, then the open failure.
    const std::vector<std::string> busyReports = {
        "{\"type\":\"message\",\"device\":\"/dev/bus/usb/001/004\",\"value\":\"Can not use device : Device or resource busy\"}",
        "{\"type\":\"message\",\"device\":\"/dev/bus/usb/001/004\",\"value\":\"USB Open Fail\"}"};
    EXPECT_EQ(entries[2].reports, busyReports);

    EXPECT_EQ(entries[3].path, "/dev/bus/usb/001/005");
    EXPECT_FALSE(entries[3].answered);
    ASSERT_EQ(entries[3].reports.size(), 1u);
    // The timeout is reported as the errno text followed by its number, 110.
    EXPECT_NE(entries[3].reports[0].find("ioctl bulk read Fail : Connection timed out  110"), std::string::npos);

    // Every node that was opened must be closed again, whether its query succeeded or failed.
    EXPECT_TRUE(kernel.openFiles.empty());
    // The calling thread's log settings are its own again.
    EXPECT_FALSE(Log::recordMode());
    EXPECT_FALSE(Log::get_callback());
    EXPECT_EQ(Log::device(), "");
}

TEST(DeviceDirectory, PathsOnlyAndOnePathOnRequest)
{
    LogModes modes;
    Kernel kernel;
    buildBench(kernel);
    const DeviceDirectory directory(kernel);
    // listPaths opens each node to record openError but sends nothing, so answered stays false for
    // all four entries.
    const std::vector<DeviceDirectory::Entry> paths = directory.listPaths();
    ASSERT_EQ(paths.size(), 4u);
    for (const auto& entry : paths) {
        EXPECT_FALSE(entry.answered) << entry.path;
        // Only the locked node fails to open; the others record error 0.
        EXPECT_EQ(entry.openError, entry.path == "/dev/bus/usb/001/003" ? EACCES : 0) << entry.path;
    }
    EXPECT_TRUE(kernel.devices["/dev/bus/usb/001/002"].bulkOut.empty()) << "listing paths asks nothing";

    // describe handles a single path; for the locked node it yields two reports, the permission
    // error and a hint that mentions a udev rule.
    const DeviceDirectory::Entry locked = directory.describe("/dev/bus/usb/001/003");
    EXPECT_EQ(locked.openError, EACCES);
    ASSERT_EQ(locked.reports.size(), 2u);
    EXPECT_NE(locked.reports[0].find("\"value\":\"Permission denied\""), std::string::npos);
    EXPECT_NE(locked.reports[1].find("udev rule"), std::string::npos);

    // A path that the scripted kernel does not know fails with ENOENT and is not asked.
    const DeviceDirectory::Entry missing = directory.describe("/dev/bus/usb/009/009");
    EXPECT_EQ(missing.openError, ENOENT);
    EXPECT_FALSE(missing.answered);
}

TEST(DeviceDirectory, ThreadsListAtOnceAndKeepTheirOwnLogSettings)
{
    LogModes modes;
    std::vector<std::string> mine;
    RecordCollector collector; // this thread's callback stays installed
    // Each thread gets its own kernel and its own result slot, so the only state the threads share
    // is the log settings under test.
    Kernel kernels[3];
    std::vector<DeviceDirectory::Entry> results[3];
    std::vector<std::thread> threads;
    testing::internal::CaptureStdout();
    for (int i = 0; i < 3; ++i) {
        buildBench(kernels[i]);
        // i is captured by value, so each thread keeps its own index while the loop moves on.
        threads.emplace_back([&, i] { results[i] = DeviceDirectory(kernels[i]).list(); });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    for (const auto& result : results) {
        ASSERT_EQ(result.size(), 4u);
        EXPECT_EQ(result[0].serial, "R58N01");
    }
    // The collector was installed on this thread before the others started; their busy, timeout
    // and permission reports must stay in their entries and never reach it.
    EXPECT_TRUE(collector.records.empty()) << "another thread's reports reached this thread's callback";
    EXPECT_TRUE(Log::get_callback());
}
