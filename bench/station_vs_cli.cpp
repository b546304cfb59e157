// Flashes one firmware package to three (or N) paced in-process emulated
// devices twice over: through the multi-device driver, as the command line
// does, and through the flashing station (its flash jobs, device board,
// history and event stream, with a page listening). The two ways alternate
// for a number of rounds; the best wall time of each is printed.
//   bench_station_vs_cli <package> <devices> <rounds> [<us per transfer> <us per MiB>]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Console.h"
#include "BenchReport.h"
#include "EmulatedTarget.h"
#include "package/FirmwareBuilder.h"
#include "protocol/DownloadEngine.h"
#include "runner/DeviceRun.h"
#include "runner/MultiDeviceDriver.h"
#include "station/flash/DeviceBoard.h"
#include "station/flash/DeviceSource.h"
#include "station/http/BoardEvents.h"
#include "station/http/EventHub.h"
#include "station/http/Wire.h"
#include "station/flash/FlashJobs.h"
#include "station/record/HistoryStore.h"
#include "station/flash/PackageShelf.h"
#include "support/OpenHistory.h"

using namespace tavi;

namespace {

struct Pace {
    std::chrono::microseconds perTransfer;
    std::chrono::microseconds perMiB;
};

std::string pathOf(int i) { return "/dev/bus/usb/001/" + std::to_string(100 + i); }

// A fresh device model for every engine, as both ways get it.
std::unique_ptr<DownloadEngine> pacedEngine(const std::string& path, const FirmwareData& firmware, const Pace& pace, Reporter& reporter)
{
    auto* model = new DownloadModeDevice(benchDevice(firmware, false), std::make_shared<DiscardingStore>());
    // The model lives as long as the link that serves it.
    struct Owning : PacedUsbDevice {
        Owning(DownloadModeDevice* m, const Pace& p)
            : PacedUsbDevice(new EmulatedUsbDevice(*m), p.perTransfer, p.perMiB), model(m)
        {
        }
        std::unique_ptr<DownloadModeDevice> model;
    };
    return std::make_unique<DownloadEngine>(std::make_unique<Owning>(model, pace), path, firmware, reporter);
}

class BenchDevices : public DeviceSource {
public:
    BenchDevices(int count, Pace pace) : mCount(count), mPace(pace) {}
    std::vector<Device> attached() override
    {
        std::vector<Device> devices;
        for (int i = 0; i < mCount; ++i) devices.push_back({pathOf(i), true, "EMU-1000", "EMU" + std::to_string(i), "", ""});
        return devices;
    }
    std::unique_ptr<DownloadEngine> openEngine(const std::string& path, const FirmwareData& firmware,
                                               Reporter& reporter) override
    {
        return pacedEngine(path, firmware, mPace, reporter);
    }

private:
    int mCount;
    Pace mPace;
};

double seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4 && argc != 6) return 2;
    const std::string package = std::filesystem::absolute(argv[1]).string();
    const int count = std::atoi(argv[2]);
    const int rounds = std::atoi(argv[3]);
    const Pace pace{std::chrono::microseconds(argc == 6 ? std::atol(argv[4]) : 125),
                    std::chrono::microseconds(argc == 6 ? std::atol(argv[5]) : 25000)};
    if (count < 1 || rounds < 1) return 2;

    // The command line's way.
    FirmwareBuilder listing;
    if (!listing.addAP(package, console())) return 1;
    const FirmwareData firmware = listing.build();
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) paths.push_back(pathOf(i));
    EngineFactory factory = [&](const std::string& path, const FirmwareData& copy, Reporter& reporter) {
        return pacedEngine(path, copy, pace, reporter);
    };

    // The station's way, with the package chosen (and verified) once.
    const std::string scratch = std::filesystem::temp_directory_path() / ("tavi4-bench-station-" + std::to_string(::getpid()));
    std::filesystem::create_directories(scratch);
    EventHub events;
    BenchDevices devices(count, pace);
    const std::unique_ptr<HistoryStore> opened = openHistory(scratch + "/history.sqlite");
    HistoryStore& history = *opened;
    PackageShelf shelf(std::filesystem::path(package).parent_path().string(), nullptr);
    const Status chosen = shelf.choose("AP", std::filesystem::path(package).filename().string());
    if (!chosen) {
        std::fprintf(stderr, "%s\n", chosen.error().detail().c_str());
        return 1;
    }
    BoardEvents relay(events);
    DeviceBoard board(devices, relay);
    board.poll();
    FlashJobs jobs(board, shelf, history, devices);
    // A page listening to the events, as in use.
    auto page = events.subscribe();
    std::thread reader([&page] {
        std::string message;
        while (page->next(message, std::chrono::milliseconds(100))) {
        }
    });

    double cli = 1e9;
    double station = 1e9;
    int status = 0;
    for (int round = 0; round < rounds; ++round) {
        auto start = std::chrono::steady_clock::now();
        status |= exitStatus(runMultiDevice(paths, firmware, false, factory, console()));
        cli = std::min(cli, seconds(start));

        start = std::chrono::steady_clock::now();
        for (const std::string& path : paths) {
            if (!jobs.flash(path)) status = 1;
        }
        jobs.waitAll();
        station = std::min(station, seconds(start));
        for (const DeviceBoard::Row& row : board.rows()) {
            if (row.state != RowState::Done) status = 1;
        }
    }
    events.closeAll();
    reader.join();
    std::filesystem::remove_all(scratch);

    std::printf("cli_s %.3f\nstation_s %.3f\nratio %.4f\nstatus %d\n", cli, station, station / cli, status);
    reportPeakRss();
    return status;
}
