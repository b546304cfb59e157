// Writes one firmware package to several in-process emulated devices at
// once through the multi-device driver, each device behind a transport with
// the pace of a USB 2.0 link, and prints the wall time of the whole run.
//   bench_parallel_upload <package> <devices> [--usbfs] [<us per transfer> <us per MiB>]
// --usbfs: each device is an emulated usbfs node driven by the program's
// own usbfs transport (URBs in flight, reaped as they complete), with the
// kernel's 16 MiB usbfs memory shared by all; the most charged at once is
// printed too. Otherwise each device is paced as a whole UsbDevice.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Console.h"
#include "BenchReport.h"
#include "EmulatedTarget.h"
#include "package/FirmwareBuilder.h"
#include "emulator/EmulatedUsbfs.h"
#include "protocol/DownloadEngine.h"
#include "runner/DeviceRun.h"
#include "runner/MultiDeviceDriver.h"
#include "usb/UsbDeviceImpl.h"

using namespace tavi;

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    bool usbfs = false;
    for (auto it = args.begin(); it != args.end(); ++it) {
        if (*it == "--usbfs") {
            usbfs = true;
            args.erase(it);
            break;
        }
    }
    if (args.size() != 2 && args.size() != 4) return 2;
    const int count = std::atoi(args[1].c_str());
    // Defaults: about 40 MB/s of bulk data and an eighth of a millisecond
    // per transfer.
    const std::chrono::microseconds perTransfer(args.size() == 4 ? std::atol(args[2].c_str()) : 125);
    const std::chrono::microseconds perMiB(args.size() == 4 ? std::atol(args[3].c_str()) : 25000);
    if (count < 1) return 2;

    FirmwareBuilder listing;
    if (!listing.addAP(args[0], console())) return 1;
    const FirmwareData firmware = listing.build();

    EmulatedUsbfs nodes;
    std::vector<std::string> paths;
    std::vector<std::unique_ptr<DownloadModeDevice>> devices;
    for (int i = 0; i < count; ++i) {
        paths.push_back("/dev/bus/usb/001/" + std::to_string(100 + i));
        devices.push_back(std::make_unique<DownloadModeDevice>(benchDevice(firmware, false),
                                                               std::make_shared<DiscardingStore>()));
        nodes.addDevice(paths.back(), *devices.back(), {perTransfer, perMiB});
    }
    EngineFactory factory = [&](const std::string& path, const FirmwareData& copy, Reporter& reporter) {
        if (usbfs)
            return std::make_unique<DownloadEngine>(std::unique_ptr<UsbDevice>(openUsbDevice(path, nodes, reporter)), path,
                                                    copy, reporter);
        size_t index = static_cast<size_t>(std::atoi(path.substr(path.size() - 3).c_str()) - 100);
        auto link = std::make_unique<PacedUsbDevice>(new EmulatedUsbDevice(*devices[index]), perTransfer, perMiB);
        return std::make_unique<DownloadEngine>(std::move(link), path, copy, reporter);
    };

    const auto start = std::chrono::steady_clock::now();
    int status = exitStatus(runMultiDevice(paths, firmware, false, factory, console()));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("wall_s %.3f\nstatus %d\n", seconds, status);
    if (usbfs) std::printf("usbfs_most_in_flight_kib %zu\n", nodes.mostInFlight() / 1024);
    reportPeakRss();
    return status;
}
