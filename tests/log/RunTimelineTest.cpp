// The timeline of a run: its lines, and the summary that says where a
// device's time went.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "log/RunTimeline.h"

using namespace tavi;

namespace {

using Clock = RunTimeline::Clock;
using std::chrono::milliseconds;

// Splits at newlines. getline drops each '\n', so a trailing newline adds no empty last element.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

} // namespace

TEST(RunTimelineTest, TheSummarySaysWhereADevicesTimeWent)
{
    const Clock::time_point e = Clock::now();
    // Times are relative to the epoch, so at(3) shows up as start_us 3000.
    const auto at = [e](int ms) { return e + milliseconds(ms); };
    RunTimeline timeline(e);
    timeline.span("", "packages", at(0), at(1));
    timeline.span("dev", "open", at(1), at(2));
    timeline.span("dev", "pause", at(3), at(5), "boot.img");
    timeline.span("dev", "part setup", at(6), at(10), "boot.img");
    timeline.span("dev", "data", at(10), at(40), "boot.img");
    // The first packet of a part follows the part's requests; the gap of
    // the host is only what lies between packets of one part.
    timeline.packet("dev", "boot.img", {at(10), at(15), at(20), milliseconds(1), true});
    timeline.packet("dev", "boot.img", {at(21), at(26), at(30), milliseconds(0), false});
    timeline.packet("dev", "boot.img", {at(33), at(38), at(40), milliseconds(0), false});
    timeline.span("dev", "Close Connection", at(41), at(43));

    const std::vector<std::string> out = lines(timeline.jsonLines());
    // There is one epoch line, six spans, three packets and only one summary, for "dev". The span
    // with an empty device name gets no summary line.
    ASSERT_EQ(out.size(), 1u + 6 + 3 + 1);
    EXPECT_EQ(out[0].rfind("{\"type\":\"timeline\",\"step\":\"epoch\",\"monotonic_us\":", 0), 0u) << out[0];
    EXPECT_EQ(out[1], "{\"type\":\"timeline\",\"device\":\"\",\"step\":\"packages\",\"start_us\":0,\"us\":1000}");
    EXPECT_EQ(out[3],
              "{\"type\":\"timeline\",\"device\":\"dev\",\"step\":\"pause\",\"image\":\"boot.img\",\"start_us\":3000,"
              "\"us\":2000}");
    // out[8] is the second packet, index 1 counting from 0: write_us is 26 − 21 = 5 ms and
    // answer_us is 30 − 26 = 4 ms. In the summary below, the packets last 10, 9 and 7 ms, giving a
    // mean of 26/3, truncated to 8666, and a median of 9000. The answers are 5, 4 and 2 ms, giving
    // 3666. The gaps within the part are 21 − 20 and 33 − 30, giving a mean of 2000. The read
    // waits are 1, 0 and 0 ms, giving 333. "other" is 42 − 30 − 2 = 10 ms.
    EXPECT_EQ(out[8],
              "{\"type\":\"timeline\",\"device\":\"dev\",\"step\":\"packet\",\"image\":\"boot.img\",\"index\":1,"
              "\"start_us\":21000,\"write_us\":5000,\"answer_us\":4000,\"read_wait_us\":0}");
    // From the open to the close: 42 ms, 30 of them data, 2 the pause.
    EXPECT_EQ(out.back(),
              "{\"type\":\"timeline\",\"device\":\"dev\",\"step\":\"summary\",\"us\":42000,\"data_us\":30000,"
              "\"pause_us\":2000,\"other_us\":10000,\"packets\":3,\"packet_mean_us\":8666,\"packet_median_us\":9000,"
              "\"write_mean_us\":5000,\"answer_mean_us\":3666,\"gap_mean_us\":2000,\"read_wait_mean_us\":333}");
}

TEST(RunTimelineTest, DevicesServedAtOnceCountTheirPacketsApart)
{
    const Clock::time_point e = Clock::now();
    RunTimeline timeline(e);
    // Both devices send packets at the same instants, 10 ms apart, each with a 1 ms write and a 1
    // ms answer.
    for (int i = 0; i < 3; ++i) {
        for (const char* device : {"a", "b"}) {
            const Clock::time_point t = e + milliseconds(10 * i);
            timeline.packet(device, "x.img", {t, t + milliseconds(1), t + milliseconds(2), {}, i == 0});
        }
    }
    const std::string text = timeline.jsonLines();
    for (const char* device : {"a", "b"}) {
        const std::string tail = std::string("\"device\":\"") + device + "\",\"step\":\"packet\",\"image\":\"x.img\",\"index\":2,";
        EXPECT_NE(text.find(tail), std::string::npos) << device;
        EXPECT_NE(text.find(std::string("\"device\":\"") + device + "\",\"step\":\"summary\""), std::string::npos);
    }
    // Each device numbers its own packets 0, 1 and 2. A shared count would run up to 5 and produce
    // an "index":3.
    EXPECT_EQ(text.find("\"index\":3"), std::string::npos);
}
