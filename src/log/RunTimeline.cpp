/*
 * Collects timed steps and data packets from the threads serving devices, under one mutex, and
 * turns them into JSON lines when asked. span and packet only append. jsonLines walks the steps
 * and then the packets in the order they were added, writes one record for each, and meanwhile
 * sums per device what its summary needs. Summaries follow the order in which each device first
 * appeared, steps before packets, and every time is in microseconds from the epoch.
 */
#include "log/RunTimeline.h"

#include <algorithm>
#include <map>

#include "log/JsonRecord.h"

namespace tavi {

namespace {

int64_t micros(RunTimeline::Clock::duration d)
{
    // Truncates toward zero to whole microseconds.
    return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

int64_t median(std::vector<int64_t> values)
{
    if (values.empty()) return 0;
    // For an even count this takes the upper middle: for {4, 1, 3, 2}, middle is 2 and the result
    // is 3. The values are a copy, so nth_element reorders only that copy.
    const size_t middle = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle), values.end());
    return values[middle];
}

int64_t mean(const std::vector<int64_t>& values)
{
    if (values.empty()) return 0;
    int64_t sum = 0;
    for (int64_t v : values) sum += v;
    // Integer division truncates: {1, 2} gives 1. An empty list gives 0 here and in median.
    return sum / static_cast<int64_t>(values.size());
}

} // namespace

RunTimeline::RunTimeline(Clock::time_point epoch) : mEpoch(epoch) {}

void RunTimeline::span(const std::string& device, const std::string& step, Clock::time_point start,
                       Clock::time_point end, const std::string& image)
{
    // Serving threads may call this at once, and the lock keeps the vectors whole while one of
    // them appends.
    std::lock_guard<std::mutex> lock(mMutex);
    mSteps.push_back({device, step, image, start, end});
}

void RunTimeline::packet(const std::string& device, const std::string& image, const Packet& packet)
{
    std::lock_guard<std::mutex> lock(mMutex);
    int64_t index = 0;
    // Packet indexes count per device from 0, across all of its images: the newest row of the same
    // device gives the next number. Example: A, A, B, A get indexes 0, 1, 0, 2.
    for (auto it = mPackets.rbegin(); it != mPackets.rend(); ++it) {
        if (it->device == device) {
            index = it->index + 1;
            break;
        }
    }
    mPackets.push_back({device, image, index, packet});
}

std::string RunTimeline::jsonLines() const
{
    // Held for the whole walk, so rows added meanwhile wait until the text is done.
    std::lock_guard<std::mutex> lock(mMutex);
    std::string out;
    const auto line = [&out](const JsonRecord& record) { out += record.str() + "\n"; };

    struct Totals {
        // These start at the extremes so that the first step's times replace them through min and
        // max.
        Clock::time_point first = Clock::time_point::max();
        Clock::time_point last = Clock::time_point::min();
        Clock::duration data{0};
        Clock::duration pauses{0};
        std::vector<int64_t> packet, write, answer, gap, readWait;
        Clock::time_point previousAnswer{};
    };
    std::map<std::string, Totals> totals;
    std::vector<std::string> order;
    // A device joins order the first time a step or packet names it, which fixes the order of the
    // summaries.
    const auto totalsOf = [&](const std::string& device) -> Totals& {
        auto found = totals.find(device);
        if (found == totals.end()) {
            order.push_back(device);
            found = totals.emplace(device, Totals{}).first;
        }
        return found->second;
    };

    JsonRecord epoch("timeline");
    epoch.text("step", "epoch").number("monotonic_us", micros(mEpoch.time_since_epoch()));
    line(epoch);
    for (const Step& s : mSteps) {
        JsonRecord record("timeline");
        record.text("device", s.device).text("step", s.step);
        if (!s.image.empty()) record.text("image", s.image);
        record.number("start_us", micros(s.start - mEpoch)).number("us", micros(s.end - s.start));
        line(record);
        Totals& t = totalsOf(s.device);
        t.first = std::min(t.first, s.start);
        t.last = std::max(t.last, s.end);
        // Only steps named exactly "data" and "pause" count toward data_us and pause_us. Every
        // other step falls into other_us.
        if (s.step == "data") t.data += s.end - s.start;
        if (s.step == "pause") t.pauses += s.end - s.start;
    }
    for (const PacketRow& p : mPackets) {
        JsonRecord record("timeline");
        record.text("device", p.device).text("step", "packet").text("image", p.image).number("index", p.index);
        record.number("start_us", micros(p.times.start - mEpoch))
            .number("write_us", micros(p.times.written - p.times.start))
            .number("answer_us", micros(p.times.answered - p.times.written))
            .number("read_wait_us", micros(p.times.readWait));
        line(record);
        Totals& t = totalsOf(p.device);
        t.packet.push_back(micros(p.times.answered - p.times.start));
        t.write.push_back(micros(p.times.written - p.times.start));
        t.answer.push_back(micros(p.times.answered - p.times.written));
        t.readWait.push_back(micros(p.times.readWait));
        // The host's own time between one packet's answer and the next
        // packet's first transfer, within an image's part.
        if (!p.times.firstOfPart && p.index > 0) t.gap.push_back(micros(p.times.start - t.previousAnswer));
        t.previousAnswer = p.times.answered;
    }
    for (const std::string& device : order) {
        const Totals& t = totals.at(device);
        // The program's own steps (listing, selection: device "") have no
        // summary.
        if (device.empty()) continue;
        JsonRecord record("timeline");
        record.text("device", device).text("step", "summary");
        // A device with packets but no steps keeps first at max and last at min. Its whole time is
        // then 0 rather than a negative span.
        const int64_t whole = t.last >= t.first ? micros(t.last - t.first) : 0;
        record.number("us", whole)
            .number("data_us", micros(t.data))
            .number("pause_us", micros(t.pauses))
            .number("other_us", whole - micros(t.data) - micros(t.pauses))
            .number("packets", static_cast<int64_t>(t.packet.size()))
            .number("packet_mean_us", mean(t.packet))
            .number("packet_median_us", median(t.packet))
            .number("write_mean_us", mean(t.write))
            .number("answer_mean_us", mean(t.answer))
            .number("gap_mean_us", mean(t.gap))
            .number("read_wait_mean_us", mean(t.readWait));
        line(record);
    }
    return out;
}

} // namespace tavi
