// Several devices served at once, one thread and one firmware copy each,
// on emulated devices in-process.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "ThreadStartFault.h"
#include "emulator/EmulatedUsbDevice.h"
#include "package/FirmwareBuilder.h"
#include "package/FirmwareRun.h"
#include "protocol/DownloadEngine.h"
#include "protocol/RequestCommand.h"
#include "protocol/UploadFixture.h"
#include "runner/DeviceRun.h"
#include "runner/MultiDeviceDriver.h"
#include "support/CaptureLog.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/Console.h"

using namespace tavi;

namespace {

using namespace upload;
using Config = DownloadModeDevice::Config;
using Lines = std::vector<std::string>;

// Emulated devices by path; the factory builds each engine on its own
// device, on the worker's thread.
struct Bench {
    // Owns each emulated device, keyed by path. The engines the factory makes hold references into
    // these devices, so the Bench must outlive every run that uses its factory.
    std::map<std::string, std::unique_ptr<DownloadModeDevice>> devices;
    // Paths in the order they were added, which is the order handed to the driver; the map alone
    // would give them sorted.
    std::vector<std::string> paths;

    void add(const std::string& path, Config config)
    {
        devices[path] = std::make_unique<DownloadModeDevice>(std::move(config));
        paths.push_back(path);
    }
    // Looks a device up for checks after a run; at() throws std::out_of_range for a path that was
    // never added.
    DownloadModeDevice& operator[](const std::string& path) { return *devices.at(path); }

    EngineFactory factory()
    {
        // The lambda captures this, and its lookup runs inside the driver as each device's engine
        // is made. In these tests add is called only before a run starts, so during a run the map
        // is only read.
        return [this](const std::string& path, const FirmwareData& firmware, Reporter& reporter) {
            return std::make_unique<DownloadEngine>(std::make_unique<EmulatedUsbDevice>(*devices.at(path)), path, firmware,
                                                    reporter);
        };
    }
};

// Status starts at -1 so that a run which never set it cannot pass as success (0).
struct Outcome {
    int status = -1;
    std::string out;
    Lines lines;
};

Outcome run(const std::vector<std::string>& paths, const FirmwareData& firmware, bool redownload,
            const EngineFactory& factory)
{
    Outcome o;
    // Stdout is captured around the whole driver call, so the lines every device thread prints end
    // up in out. exitStatus turns the driver's result into the program status; these tests expect
    // 0 when all devices succeed and 1 when any fails.
    testing::internal::CaptureStdout();
    o.status = exitStatus(runMultiDevice(paths, firmware, redownload, factory, console()));
    o.out = testing::internal::GetCapturedStdout();
    std::istringstream in(o.out);
    // std::getline drops each newline, so every entry holds text only; a last line without a
    // newline is still kept.
    for (std::string line; std::getline(in, line);) o.lines.push_back(line);
    return o;
}

// Lines of one device, without its prefix.
Lines linesOf(const Outcome& o, const std::string& path)
{
    Lines mine;
    for (const std::string& line : o.lines) {
        // rfind at position 0 is a starts-with test. For path /dev/bus/usb/001/004 the line
        // "/dev/bus/usb/001/004: boot.img" yields "boot.img", since path.size() + 2 also skips the
        // colon and space; MAIN lines and other devices' lines are skipped.
        if (line.rfind(path + ": ", 0) == 0) mine.push_back(line.substr(path.size() + 2));
    }
    return mine;
}

// These are only names: every device behind them is emulated, and the strings are the keys shared
// by the bench and the driver.
const std::string PATHS[] = {"/dev/bus/usb/001/004", "/dev/bus/usb/001/005", "/dev/bus/usb/002/009"};

class MultiDeviceDriver : public ::testing::Test {
protected:
    // Built once for the whole suite: boot.img of 300001 noise bytes, system.img of 700000 text
    // bytes compressed with lz4 option -B5, and an AP package of boot.img and system.img.lz4. The
    // raw system.img is kept so it can be compared with what each device holds after
    // decompression.
    static void SetUpTestSuite()
    {
        dir = new TempDir;
        boot = noiseFile(dir->file("boot.img"), 300001);
        system = textFile(dir->file("system.img"), 700000);
        lz4File(system, dir->file("system.img.lz4"), "-B5");
        ap = package(dir->file("AP.tar.md5"), {boot, dir->file("system.img.lz4")});
    }
    static void TearDownTestSuite()
    {
        // Reset to null so that a later suite set-up starts from a new directory.
        delete dir;
        dir = nullptr;
    }

    // Lists the AP package into a fresh builder on each call and builds a set from it. The
    // listing's console output is captured and discarded so that it does not mix with a run's
    // output.
    FirmwareData firmware() const
    {
        FirmwareBuilder listing;
        testing::internal::CaptureStdout();
        EXPECT_TRUE(listing.addAP(ap, console()));
        testing::internal::GetCapturedStdout();
        return listing.build();
    }

    static Config device(bool compressed)
    {
        Config config;
        config.compressedSupport = compressed;
        // The PIT maps boot.img to partition 1 and system.img to partition 3. compressed sets
        // whether the device takes compressed transfers; the tests use both values and expect the
        // same partition bytes either way.
        return deviceWithPit({pitPartition(1, "boot.img"), pitPartition(3, "system.img")}, config);
    }

    LogModes modes;
    static TempDir* dir;
    static std::string boot, system, ap;
};

TempDir* MultiDeviceDriver::dir = nullptr;
std::string MultiDeviceDriver::boot;
std::string MultiDeviceDriver::system;
std::string MultiDeviceDriver::ap;

TEST_F(MultiDeviceDriver, EveryDeviceGetsTheWholeSet)
{
    Bench bench;
    // One device with compressed support and one without, both fed the same set.
    bench.add(PATHS[0], device(true));
    bench.add(PATHS[1], device(false));
    const FirmwareData set = firmware();
    const int64_t totalBefore = set.totalBytes();
    Log::setInteractiveMode(true);  // even on a terminal, no progress

    Outcome o = run(bench.paths, set, false, bench.factory());
    EXPECT_EQ(o.status, 0);
    // The MAIN summary is the last line, printed after every device thread has finished.
    EXPECT_EQ(o.lines.back(), "MAIN: All threads completed. (succeed 2 / failed 0)");
    // No carriage return and no "%)" text: progress output stays off in a multi-device run.
    EXPECT_EQ(o.out.find('\r'), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("%)"), std::string::npos) << o.out;
    for (const std::string& path : bench.paths) {
        SCOPED_TRACE(path);
        // Each device's own lines, in order, show that it went through the whole sequence with
        // both images.
        EXPECT_EQ(linesOf(o, path), (Lines{"Setup Connection", "initializeConnection", "Receive PIT Info", "success getpit",
                                           "Upload Binaries", "boot.img", "system.img.lz4", "Close Connection"}));
        EXPECT_EQ(partition(bench[path], 1), fileBytes(boot));
        EXPECT_EQ(partition(bench[path], 3), fileBytes(system));
        EXPECT_TRUE(bench[path].closed());
    }
    // The devices shared the set; no run changed it, and a run of it
    // starts with no partition planned.
    EXPECT_EQ(set.totalBytes(), totalBefore);
    EXPECT_EQ(FirmwareRun(set).imageAt(0).partitionId, -1);
}

TEST_F(MultiDeviceDriver, OneFailedDeviceFailsTheRunButNotTheOthers)
{
    Bench bench;
    bench.add(PATHS[0], device(true));
    Config refusing = device(true);
    // Makes this device answer a FileTransfer request with error -2, so its upload fails part way.
    // The fields 3 and 1 are passed to the emulator as they stand.
    refusing.requestFaults = {{commandId(RequestCommand::FileTransfer), 3, 1, DownloadModeDevice::Reply::error(-2)}};
    bench.add(PATHS[1], refusing);
    bench.add(PATHS[2], device(false));

    Outcome o = run(bench.paths, firmware(), false, bench.factory());
    // One failed device is enough for status 1, while the summary still counts the two that
    // finished.
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.lines.back(), "MAIN: All threads completed. (succeed 2 / failed 1)");
    Lines failed = linesOf(o, PATHS[1]);
    // The last three lines of the failing device: the error code from the emulator, then the
    // failure steps as the driver reports them.
    EXPECT_EQ(Lines(failed.end() - 3, failed.end()), (Lines{"Fail request receive -2", "FAIL! (WP)", "Fail uploadBinaries"}));
    for (const std::string& path : {PATHS[0], PATHS[2]}) {
        EXPECT_EQ(linesOf(o, path).back(), "Close Connection") << path;
        // The other devices still got their whole system partition, so the failure stayed on its
        // own thread.
        EXPECT_EQ(partition(bench[path], 3), fileBytes(system)) << path;
    }
    // Every line names its device, or MAIN.
    for (const std::string& line : o.lines) {
        // A line counts as tagged when it starts with "MAIN: " or with one of the three device
        // prefixes.
        bool tagged = line.rfind("MAIN: ", 0) == 0;
        for (const std::string& path : PATHS) tagged = tagged || line.rfind(path + ": ", 0) == 0;
        EXPECT_TRUE(tagged) << line;
    }
}

TEST_F(MultiDeviceDriver, RedownloadAsksEveryDevice)
{
    Bench bench;
    bench.add(PATHS[0], Config{});
    Config refusing;
    // Every device gets a Close request with sub-command 2, and this device answers it with error
    // -1.
    refusing.requestFaults = {{commandId(RequestCommand::Close), 2, 1, DownloadModeDevice::Reply::error(-1)}};
    bench.add(PATHS[1], refusing);

    // With redownload true, the driver only asks each device to reboot into download mode and
    // sends no firmware.
    Outcome o = run(bench.paths, firmware(), true, bench.factory());
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.lines.back(), "MAIN: All threads completed. (succeed 1 / failed 1)");
    // A device whose request succeeds prints nothing under its own prefix.
    EXPECT_TRUE(linesOf(o, PATHS[0]).empty());
    EXPECT_EQ(linesOf(o, PATHS[1]), (Lines{"Fail request receive -1", "FAIL reboot download"}));
    for (const std::string& path : bench.paths) {
        // Each device saw exactly one request and no handshake, whether it failed or not.
        ASSERT_EQ(bench[path].requests().size(), 1u);
        EXPECT_EQ(bench[path].requests()[0].command, commandId(RequestCommand::Close));
        EXPECT_EQ(bench[path].requests()[0].subCommand, 2);
        EXPECT_EQ(bench[path].handshakes(), 0);
    }
    EXPECT_TRUE(bench[PATHS[0]].redownloadRequested());

    // With no fault on either device, the same redownload run succeeds on both.
    Bench both;
    both.add(PATHS[0], Config{});
    both.add(PATHS[1], Config{});
    Outcome ok = run(both.paths, firmware(), true, both.factory());
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.lines.back(), "MAIN: All threads completed. (succeed 2 / failed 0)");
}

TEST_F(MultiDeviceDriver, WhateverEscapesADeviceCountsItAsFailed)
{
    Bench bench;
    bench.add(PATHS[0], device(true));
    bench.add(PATHS[2], device(true));
    EngineFactory inner = bench.factory();
    // Wraps the bench factory. PATHS[1] has no emulated device, and the wrapper throws before the
    // inner factory could look it up. The lambda captures by reference, so inner must stay alive
    // through the run, as it does here.
    EngineFactory factory = [&](const std::string& path, const FirmwareData& firmware,
                                Reporter& reporter) -> std::unique_ptr<DownloadEngine> {
        if (path == PATHS[1]) throw std::runtime_error("no such device");
        return inner(path, firmware, reporter);
    };
    Outcome o = run({PATHS[0], PATHS[1], PATHS[2]}, firmware(), false, factory);
    EXPECT_EQ(o.status, 1);
    // The exception message becomes that device's only line, and the device counts as failed
    // instead of the run ending.
    EXPECT_EQ(linesOf(o, PATHS[1]), (Lines{"no such device"}));
    EXPECT_EQ(o.lines.back(), "MAIN: All threads completed. (succeed 2 / failed 1)");
}

TEST_F(MultiDeviceDriver, AThreadThatCannotBeStartedFailsOnlyItsDevice)
{
    Bench bench;
    for (const std::string& path : PATHS) bench.add(path, device(true));
    const FirmwareData set = firmware();

    // The second pthread_create from here on fails with EAGAIN. With one thread per device,
    // started in path order, the second device is the one that fails.
    threadfault::failThreadStart(2);
    Outcome o = run(bench.paths, set, false, bench.factory());
    // The count is read before reset, which zeroes it. Resetting at once keeps later thread starts
    // in this test program real.
    const int starts = threadfault::calls();
    threadfault::reset();

    // Three starts: the failed start was not retried, and it did not stop the third device's
    // thread.
    EXPECT_EQ(starts, 3);
    EXPECT_EQ(o.status, 1);
    // The text after the colon is strerror(EAGAIN) as the C library gives it.
    EXPECT_EQ(linesOf(o, PATHS[1]), (Lines{"Can not start a thread for this device : Resource temporarily unavailable"}));
    // No request and no handshake: nothing touched the device whose thread never started.
    EXPECT_TRUE(bench[PATHS[1]].requests().empty());
    EXPECT_EQ(bench[PATHS[1]].handshakes(), 0);
    for (const std::string& path : {PATHS[0], PATHS[2]}) {
        EXPECT_EQ(linesOf(o, path).back(), "Close Connection") << path;
        EXPECT_EQ(partition(bench[path], 3), fileBytes(system)) << path;
    }
    EXPECT_EQ(o.lines.back(), "MAIN: All threads completed. (succeed 2 / failed 1)");
}

TEST_F(MultiDeviceDriver, DevicePathsThatCannotBeOpened)
{
    // The program itself, with two device nodes that do not exist.
    ProgramResult result = runTavi4({"-a", ap, "-d", "/nonexistent/001/001", "-d", "/nonexistent/001/002"});
    // The built program is run; each path gets its own failure line, and the summary counts both
    // devices as failed.
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.out.find("/nonexistent/001/001: usb device Fail\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("/nonexistent/001/002: usb device Fail\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("MAIN: All threads completed. (succeed 0 / failed 2)\n"), std::string::npos) << result.out;
}

} // namespace
