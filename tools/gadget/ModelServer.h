#pragma once
// Serves the emulated download-mode device (DownloadModeDevice) over a
// FunctionFS function: what the host sends on bulk OUT goes to the model,
// and every IN transfer the model queues is written back as its own
// transfer. Images land in a FilePartitionStore folder.
#include <string>

#include "emulator/DownloadModeDevice.h"

class FfsFunction;

class ModelServer {
public:
    // trace: a file that gets one line per request the device took, per
    // protocol error the model noted, and when the device closes, reboots
    // or vanishes; empty for none.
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
};
