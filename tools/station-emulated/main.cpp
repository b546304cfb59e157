// tavi4-station over a bench of emulated devices, for the tests and the
// demo. Takes every option of tavi4-station, and:
//   --emulate-devices N          devices plugged in at start (default 3)
//   --emulate-us-per-mib N       link time per MiB of data (default 25000)
//   --emulate-us-per-transfer N  link time per transfer (default 125)
//   --emulate-fail SERIAL        that device's flashes break off (repeatable)
// While it runs, lines on standard input drive the bench:
//   plug [SERIAL [MODEL]]   unplug SERIAL|PATH   fail SERIAL|PATH [HOW]   mend SERIAL|PATH
//   (fail: every later flash of the device fails, until mend; HOW: break
//   (the default: it vanishes after a few MiB), refuse, silent, pit, model)
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "EmulatedBench.h"
#include "station/app/Station.h"

using namespace tavi;

namespace {

const char* const MODEL = "EMU-1000";

std::string serialNumber(int n)
{
    char text[32];
    std::snprintf(text, sizeof text, "EMU%010d", n);
    return text;
}

void answer(const std::string& text)
{
    std::printf("bench: %s\n", text.c_str());
    std::fflush(stdout);
}

// The answer to a name the bench does not know: the serials it does.
std::string noDevice(EmulatedBench& bench, const std::string& name)
{
    return "no device " + name + "; the bench knows " + bench.known();
}

void driveFromInput(EmulatedBench& bench, int next)
{
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command, first, second;
        words >> command >> first >> second;
        if (command == "plug") {
            const std::string serial = first.empty() ? serialNumber(next++) : first;
            answer("plugged " + serial + " at " + bench.plug(serial, second.empty() ? MODEL : second));
        } else if (command == "unplug") {
            answer(bench.unplug(first) ? "unplugged " + first : noDevice(bench, first));
        } else if (command == "fail") {
            EmulatedBench::Fault fault = EmulatedBench::Fault::BreakOff;
            if (!EmulatedBench::faultNamed(second, fault))
                answer("fail SERIAL|PATH [HOW]: HOW is break, refuse, silent, pit or model");
            else
                answer(bench.fail(first, fault) ? first + " will fail every flash until mend" : noDevice(bench, first));
        } else if (command == "mend") {
            answer(bench.mend(first) ? first + " will flash again" : noDevice(bench, first));
        } else if (!command.empty()) {
            answer("commands: plug [SERIAL [MODEL]], unplug SERIAL|PATH, fail SERIAL|PATH, mend SERIAL|PATH");
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    int count = 3;
    long perMiB = 25000;
    long perTransfer = 125;
    std::vector<std::string> failing;
    std::vector<char*> stationArgs = {argv[0]};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--emulate-devices" && hasValue) {
            count = std::atoi(argv[++i]);
        } else if (arg == "--emulate-us-per-mib" && hasValue) {
            perMiB = std::atol(argv[++i]);
        } else if (arg == "--emulate-us-per-transfer" && hasValue) {
            perTransfer = std::atol(argv[++i]);
        } else if (arg == "--emulate-fail" && hasValue) {
            failing.push_back(argv[++i]);
        } else {
            stationArgs.push_back(argv[i]);
        }
    }

    EmulatedBench bench{std::chrono::microseconds(perTransfer), std::chrono::microseconds(perMiB)};
    for (int n = 1; n <= count; ++n) bench.plug(serialNumber(n), MODEL);
    for (const std::string& serial : failing) bench.fail(serial);

    // The station takes SIGINT and SIGTERM on a thread of its own: no other
    // thread may take them first.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::thread input(driveFromInput, std::ref(bench), count + 1);
    input.detach();
    const int status = Station::main(static_cast<int>(stationArgs.size()), stationArgs.data(), bench);
    std::fflush(stdout);
    // The input thread may be blocked in a read: leave without waiting.
    std::_Exit(status);
}
