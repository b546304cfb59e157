// Writes one firmware package to several in-process emulated devices at
// once through the multi-device driver, each device behind a transport with
// the pace of a USB 2.0 link, and prints the wall time of the whole run.
//   bench_parallel_upload <package> <devices> [<us per transfer> <us per MiB>]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "BenchReport.h"
#include "EmulatedTarget.h"
#include "app/MultiDeviceDriver.h"
#include "protocol/DownloadEngine.h"

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 5) return 2;
    const int count = std::atoi(argv[2]);
    // Defaults: about 40 MB/s of bulk data and an eighth of a millisecond
    // per transfer.
    const std::chrono::microseconds perTransfer(argc == 5 ? std::atol(argv[3]) : 125);
    const std::chrono::microseconds perMiB(argc == 5 ? std::atol(argv[4]) : 25000);
    if (count < 1) return 2;

    FirmwareData firmware;
    if (!firmware.addAP(argv[1])) return 1;

    std::vector<std::string> paths;
    std::vector<std::unique_ptr<DownloadModeDevice>> devices;
    for (int i = 0; i < count; ++i) {
        paths.push_back("/dev/bus/usb/001/" + std::to_string(100 + i));
        devices.push_back(std::make_unique<DownloadModeDevice>(benchDevice(firmware, false),
                                                               std::make_shared<DiscardingStore>()));
    }
    EngineFactory factory = [&](const std::string& path, FirmwareData* copy) {
        size_t index = static_cast<size_t>(std::atoi(path.substr(path.size() - 3).c_str()) - 100);
        UsbDevice* link = new PacedUsbDevice(new EmulatedUsbDevice(*devices[index]), perTransfer, perMiB);
        return std::make_unique<DownloadEngine>(link, path, copy);
    };

    const auto start = std::chrono::steady_clock::now();
    int status = runMultiDevice(paths, firmware, false, factory);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("wall_s %.3f\nstatus %d\n", seconds, status);
    reportPeakRss();
    return status;
}
