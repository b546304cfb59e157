/*
 * Joins the USB function to the device model in one loop. Each bulk OUT read, sized by the model's
 * phase, goes to the model. The IN transfers the model queues are written back one by one.
 * Anything new in the model's request and error lists is traced. Seen-counters keep each traced
 * item to one line, and three durations and two counters gather the timing that is reported and
 * reset at each close request.
 */
#include "ModelServer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "FfsFunction.h"

namespace tavi {

namespace {

// Requests come in reads of this size: far more than any request packet,
// and the host ends each request with a short or zero-length packet.
constexpr size_t COMMAND_READ = 16384;

} // namespace

ModelServer::ModelServer(FfsFunction& ffs, DownloadModeDevice& device, const std::string& trace)
    : mFfs(ffs), mDevice(device)
{
    // If the file can't be opened, mTrace stays -1 and tracing is off; O_APPEND lets several runs
    // share one file.
    if (!trace.empty()) mTrace = ::open(trace.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

void ModelServer::logReads(const std::string& path)
{
    mReads = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

void ModelServer::traceLine(const std::string& line)
{
    if (mTrace < 0) return;
    std::string text = line + "\n";
    (void)!::write(mTrace, text.data(), text.size());
}

void ModelServer::traceNews()
{
    const auto& requests = mDevice.requests();
    // Starts from the first request not yet traced, so each request gets one line however often
    // this runs.
    for (; mRequestsSeen < requests.size(); ++mRequestsSeen) {
        const auto& r = requests[mRequestsSeen];
        // The timing line for a close request goes out before that request's own line, and its
        // counters restart from zero.
        if (r.command == 103 && r.subCommand == 0) {
            const auto us = [](Clock::duration d) {
                return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
            };
            traceLine("timing packets " + std::to_string(mPackets) + " receive-us " + us(mReceive) + " answer-us "
                      + us(mAnswer) + " requests " + std::to_string(mCommands) + " request-us " + us(mCommand));
            mPackets = mCommands = 0;
            mReceive = mAnswer = mCommand = Clock::duration{0};
        }
        std::string line = "request " + std::to_string(r.command) + "/" + std::to_string(r.subCommand) + " size "
            + std::to_string(r.wireLength) + " params";
        for (int32_t p : r.params) {
            line += ' ';
            line += std::to_string(p);
        }
        traceLine(line);
    }
    const auto& errors = mDevice.errors();
    for (; mErrorsSeen < errors.size(); ++mErrorsSeen) traceLine("error " + errors[mErrorsSeen]);
    // mClosedSeen keeps this to one line even though closed() stays true.
    if (mDevice.closed() && !mClosedSeen) {
        mClosedSeen = true;
        traceLine("closed");
    }
}

void ModelServer::sendPendingIn()
{
    while (mDevice.hasPendingIn()) {
        std::vector<uint8_t> transfer = mDevice.takeIn();
        // Each buffer taken is its own write, so the host sees it as a separate transfer; a failed
        // write is traced and the rest still go out.
        if (!mFfs.writeIn(transfer.data(), transfer.size()))
            traceLine(std::string("in transfer failed: ") + std::strerror(errno));
    }
}

void ModelServer::run()
{
    std::vector<uint8_t> buffer(DownloadModeDevice::DATA_PACKET_SIZE);
    traceLine("ready");
    int lastError = 0;
    for (;;) {
        if (mDevice.disconnected()) {
            // The device is gone: it takes no more transfers, and whoever
            // runs the test pulls it off the bus.
            traceLine("vanished");
            for (;;) ::pause();
        }
        size_t want = COMMAND_READ;
        // Outside the command phase, the read asks for no more than the model still expects,
        // capped at the buffer size.
        if (mDevice.phase() != DownloadModeDevice::Phase::Command)
            want = std::min(mDevice.expectedOutLength(), buffer.size());
        ssize_t n = mFfs.readOut(buffer.data(), want);
        if (n < 0) {
            // The host side reset or deconfigured the device; wait until
            // the function is enabled again.
            if (errno != lastError) traceLine(std::string("out transfer failed: ") + std::strerror(errno));
            lastError = errno;
            do ::usleep(10000);
            while (!mFfs.enabled());
            continue;
        }
        lastError = 0;
        if (mReads >= 0) {
            const std::string line = std::to_string(n) + "\n";
            (void)!::write(mReads, line.data(), line.size());
        }
        // A zero-length packet while a request is awaited carries nothing for the model and is
        // dropped.
        if (n == 0 && mDevice.phase() == DownloadModeDevice::Phase::Command) continue;
        // Taken before receive, which can move the model to another phase.
        const bool data = mDevice.phase() == DownloadModeDevice::Phase::DataPacket;
        const Clock::time_point taken = Clock::now();
        mDevice.receive(buffer.data(), static_cast<size_t>(n));
        const Clock::time_point received = Clock::now();
        const bool answer = mDevice.hasPendingIn();
        traceNews();
        sendPendingIn();
        if (data) {
            mReceive += received - taken;
            // Answer time includes tracing and the IN writes, and counts only packets that queued
            // an answer; for requests, the whole span from the read's return to the end of the
            // writes counts.
            if (answer) {
                ++mPackets;
                mAnswer += Clock::now() - received;
            }
        } else {
            ++mCommands;
            mCommand += Clock::now() - taken;
        }
    }
}

} // namespace tavi
