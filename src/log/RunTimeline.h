#pragma once
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace tavi {

// Where the time of a run goes: the steps of each device's run (open,
// handshake, device information, PIT, each image's pause, part setup, data
// and part end, close) and the times of every data packet, kept while the
// devices are served and written out by the front end when they are done.
// Devices served at once share one timeline.
class RunTimeline {
public:
    using Clock = std::chrono::steady_clock;

    // One data packet of an image: when its first transfer went out, when
    // the last of its transfers was taken, when the device's answer came,
    // and how long the upload then waited for the next packet's read.
    struct Packet {
        Clock::time_point start;
        Clock::time_point written;
        Clock::time_point answered;
        Clock::duration readWait{0};
        // The first packet of an image's part: the part's requests, not
        // the host, come between it and the packet before.
        bool firstOfPart = false;
    };

    // Times are given from epoch (the start of the program).
    explicit RunTimeline(Clock::time_point epoch = Clock::now());

    // A step of device's run from start to end ("" for the program's own
    // steps, such as listing the packages); image names the image a step
    // of the upload belongs to ("" for the others).
    void span(const std::string& device, const std::string& step, Clock::time_point start, Clock::time_point end,
              const std::string& image = "");
    void packet(const std::string& device, const std::string& image, const Packet& packet);

    // One JSON object a line: first the epoch's CLOCK_MONOTONIC time
    // ({"step":"epoch","monotonic_us"}), then every step ({"device","step","image",
    // "start_us","us"}), every packet ({"device","step":"packet","image",
    // "index","start_us","write_us","answer_us","read_wait_us"}), then per
    // device one summary ("step":"summary") with the whole run, the data
    // phase, the rest, and the packets' mean and median times.
    std::string jsonLines() const;

private:
    struct Step {
        std::string device;
        std::string step;
        std::string image;
        Clock::time_point start;
        Clock::time_point end;
    };
    struct PacketRow {
        std::string device;
        std::string image;
        int64_t index = 0;
        Packet times;
    };

    Clock::time_point mEpoch;
    mutable std::mutex mMutex;
    std::vector<Step> mSteps;
    std::vector<PacketRow> mPackets;
};

} // namespace tavi
