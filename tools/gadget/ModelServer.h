#pragma once
// Serves the emulated download-mode device (DownloadModeDevice) over a
// FunctionFS function: what the host sends on bulk OUT goes to the model,
// and every IN transfer the model queues is written back as its own
// transfer. Images land in a FilePartitionStore folder.
#include <chrono>
#include <cstdint>
#include <string>

#include "emulator/DownloadModeDevice.h"

namespace tavi {

class FfsFunction;

class ModelServer {
public:
    // trace: a file that gets one line per request the device took, per
    // protocol error the model noted, and when the device closes, reboots
    // or vanishes; empty for none. At every close request (103/0) it also gets a
    // line of where the device's own time went since the last one:
    // "timing packets N receive-us R answer-us A requests M request-us Q"
    // (R: taking the data packets' bytes, A: writing their answers until
    // the host took them, Q: taking and answering the requests).
    ModelServer(FfsFunction& ffs, DownloadModeDevice& device, const std::string& trace);
    // Writes the length of every read on the bulk OUT endpoint to path, one
    // a line ("0" for a zero-length packet): where the host's transfers end
    // a packet short.
    void logReads(const std::string& path);
    // Runs until the device vanishes (then it stops taking transfers and
    // waits to be unplugged) or the function is unbound.
    void run();

private:
    void traceLine(const std::string& line);
    void traceNews();
    void sendPendingIn();

    FfsFunction& mFfs;
    DownloadModeDevice& mDevice;
    int mTrace = -1;
    int mReads = -1;
    size_t mRequestsSeen = 0;
    size_t mErrorsSeen = 0;
    bool mClosedSeen = false;

    using Clock = std::chrono::steady_clock;
    int64_t mPackets = 0;
    int64_t mCommands = 0;
    Clock::duration mReceive{0};
    Clock::duration mAnswer{0};
    Clock::duration mCommand{0};
};

} // namespace tavi
