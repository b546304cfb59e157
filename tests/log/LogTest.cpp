/*
 * Tests of the logging layer: Log's static calls print plain lines, tag them in multi-device mode,
 * or write one JSON record per report in record mode, and info and progress reports can go to a
 * callback held per thread instead of standard output. Separate tests cover visibleText's escaping
 * of control bytes, CollectingReporter wrapping another reporter and ConsoleReporter. Most tests
 * capture standard output with Google Test's CaptureStdout and compare the exact text, so any
 * change to spacing, tags or escapes shows up. RecordCollector, once constructed, holds the
 * current thread's callback and gathers the records it receives.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "log/JsonRecord.h"
#include "log/CollectingReporter.h"
#include "log/ConsoleReporter.h"
#include "log/Log.h"
#include "log/VisibleText.h"
#include "support/CaptureLog.h"
#include "support/JsonString.h"

using namespace tavi;

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// The message carried by a complete info record, or nothing.
bool parseInfoRecord(const std::string& record, std::string& message)
{
    const std::string head = "{\"type\":\"info\",\"value\":\"";
    const std::string tail = "\"}";
    if (record.compare(0, head.size(), head) != 0) return false;
    // Without this size check, the suffix compare below would start at size() minus 2 and could
    // overlap the head. A record of exactly head plus tail decodes to the empty message.
    if (record.size() < head.size() + tail.size()) return false;
    if (record.compare(record.size() - tail.size(), tail.size(), tail) != 0) return false;
    // The body between head and tail must decode as a JSON string; a decoding failure makes the
    // record count as invalid.
    return decodeJsonString(record.substr(head.size(), record.size() - head.size() - tail.size()), message);
}

// Its only member is a LogModes, built before and destroyed after every TEST_F body, so the mode
// switches each test makes are bracketed by its lifetime.
class LogTest : public testing::Test {
    LogModes modes;
};

TEST_F(LogTest, LinesCarryTheTagOnlyInMultiDeviceMode)
{
    CaptureStdout();
    Log::info("MAIN", "cannot find device");
    Log::print("T", "plain");
    // printValue joins the message and the number with one space, giving "x 5".
    Log::printValue("T", "x", 5);
    Log::setMultiDeviceMode(true);
    Log::info("MAIN", "cannot find device");
    Log::print("T", "plain");
    Log::printValue("T", "x", 5);
    // The message already ends in a space, so the joining space makes two before 19.
    Log::printValue("/dev/bus/usb/001/002", "ioctl bulk write Fail : No such device ", 19);
    EXPECT_EQ(GetCapturedStdout(),
              "cannot find device\nplain\nx 5\n"
              "MAIN: cannot find device\nT: plain\nT: x 5\n"
              "/dev/bus/usb/001/002: ioctl bulk write Fail : No such device  19\n");
}

TEST_F(LogTest, CallbackTakesInfoAndProgressButNeverPrintLines)
{
    RecordCollector collector;
    CaptureStdout();
    Log::info("MAIN", "hello");
    Log::print("MAIN", "still printed");
    Log::printValue("MAIN", "value", -3);
    // Forced progress becomes the record {"type":"progress","value":42} and reaches the callback,
    // not the console.
    Log::progress(42, true);
    EXPECT_EQ(GetCapturedStdout(), "still printed\nvalue -3\n");
    ASSERT_EQ(collector.records.size(), 2u);
    EXPECT_EQ(collector.records[0], "{\"type\":\"info\",\"value\":\"hello\"}");
    EXPECT_EQ(collector.records[1], "{\"type\":\"progress\",\"value\":42}");
}

TEST_F(LogTest, MultiDeviceModeIgnoresTheCallback)
{
    RecordCollector collector;
    // In multi-device mode the installed callback is bypassed: info prints with its tag and even
    // forced progress prints nothing.
    Log::setMultiDeviceMode(true);
    CaptureStdout();
    Log::info("A", "line");
    Log::progress(10, true);
    EXPECT_EQ(GetCapturedStdout(), "A: line\n");
    EXPECT_TRUE(collector.records.empty());
}

TEST_F(LogTest, InfoRecordsAreValidJsonWhateverTheMessage)
{
    // The NUL case gives its length, 18, explicitly so the string is not cut at the embedded zero
    // byte; the last case is the empty message.
    const std::string messages[] = {
        "quote \" and backslash \\",
        "new\nline\r\ttab\b\f",
        std::string("nul \0 and \x01 bell \x07", 18),
        "caf\xc3\xa9 \xe2\x82\xac",
        "",
    };
    for (const std::string& m : messages) {
        std::string decoded;
        std::string record = Log::infoRecord(m);
        EXPECT_TRUE(parseInfoRecord(record, decoded)) << record;
        EXPECT_EQ(decoded, m);
    }
}

TEST_F(LogTest, LongMessagesAreCutInsideACompleteRecordOf255Characters)
{
    const std::string plain(300, 'a');
    std::string escapes;
    // Each quote-and-newline pair escapes to four characters, so this message grows most when
    // encoded.
    for (int i = 0; i < 150; ++i) escapes += "\"\n";
    std::string utf8;
    // 150 three-byte euro signs, so a cut inside a sequence would be visible.
    for (int i = 0; i < 150; ++i) utf8 += "\xe2\x82\xac";

    for (const std::string& m : {plain, escapes, utf8}) {
        std::string record = Log::infoRecord(m);
        std::string decoded;
        EXPECT_LE(record.size(), 255u);
        // The 250 floor lets the cut drop only the few characters of an escape or UTF-8 sequence
        // that would not fit whole.
        EXPECT_GE(record.size(), 250u);
        ASSERT_TRUE(parseInfoRecord(record, decoded)) << record;
        // The decoded text must be a prefix of the original message: cutting removes from the end
        // only.
        EXPECT_EQ(m.compare(0, decoded.size(), decoded), 0);
        // A cut never splits a UTF-8 sequence.
        EXPECT_EQ(decoded.size() % (m == utf8 ? 3 : 1), 0u);
    }
}

TEST_F(LogTest, ProgressFollowsInteractiveModeUnlessForced)
{
    Log::setInteractiveMode(false);
    CaptureStdout();
    // With interactive mode off, unforced progress prints nothing while forced progress prints
    // "(50%)" and a carriage return.
    Log::progress(50, false);
    Log::progress(50, true);
    Log::setMultiDeviceMode(true);
    // Multi-device mode silences both forced and unforced progress here, since progress lines are
    // not turned on.
    Log::progress(60, true);
    Log::progress(60, false);
    EXPECT_EQ(GetCapturedStdout(), "(50%)\r");

    Log::setMultiDeviceMode(false);
    Log::setInteractiveMode(true);
    CaptureStdout();
    // Interactive mode alone is enough for unforced progress to print.
    Log::progress(7, false);
    EXPECT_EQ(GetCapturedStdout(), "(7%)\r");
}

TEST_F(LogTest, DebugPrintsNothing)
{
    RecordCollector collector;
    CaptureStdout();
    Log::debug("T", "hidden");
    // Both debug overloads stay silent, on the console and toward the callback.
    Log::debug("T", "hidden", 3);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_TRUE(collector.records.empty());
}

TEST_F(LogTest, CallbackBelongsToTheThreadThatInstalledIt)
{
    RecordCollector collector;
    EXPECT_TRUE(static_cast<bool>(Log::get_callback()));
    bool otherHadCallback = true;
    CaptureStdout();
    std::thread other([&] {
        // The thread starts with no callback, so its info falls back to standard output and the
        // collector stays empty.
        otherHadCallback = static_cast<bool>(Log::get_callback());
        Log::info("MAIN", "from the other thread");
    });
    other.join();
    EXPECT_EQ(GetCapturedStdout(), "from the other thread\n");
    EXPECT_FALSE(otherHadCallback);
    EXPECT_TRUE(collector.records.empty());
}

TEST_F(LogTest, ACallbackMayReplaceItselfWhileRunning)
{
    int calls = 0;
    Log::set_callback([&](const std::string&) {
        ++calls;
        // Clearing the callback from inside itself: the first info goes only to the callback, the
        // second prints because no callback is left, and calls stays at 1.
        Log::set_callback(nullptr);
    });
    CaptureStdout();
    Log::info("MAIN", "first");
    Log::info("MAIN", "second");
    EXPECT_EQ(GetCapturedStdout(), "second\n");
    EXPECT_EQ(calls, 1);
}

TEST_F(LogTest, LinesFromManyThreadsNeverMix)
{
    Log::setMultiDeviceMode(true);
    CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) Log::info("dev" + std::to_string(t), std::string(100, static_cast<char>('a' + t)));
        });
    }
    for (auto& th : threads) th.join();
    std::string out = GetCapturedStdout();
    size_t lines = 0;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        std::string line = out.substr(start, end - start);
        // Each line is "devN: " (6 characters) plus 100 copies of the thread's letter, so a wrong
        // length means two writes interleaved.
        ASSERT_EQ(line.size(), 6u + 100u) << line;
        // The letter at index 6 names the thread ('a' is dev0), from which the whole expected line
        // is rebuilt.
        char c = line[6];
        EXPECT_EQ(line, "dev" + std::to_string(c - 'a') + ": " + std::string(100, c));
        ++lines;
        start = end + 1;
    }
    // 4 threads times 200 lines: no line is lost or split.
    EXPECT_EQ(lines, 800u);
}

} // namespace

TEST(VisibleText, ControlBytesBecomeVisibleAndUtf8Stays)
{
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"boot.img", "boot.img"},
        {"", ""},
        {"a\x1b[2Jb", "a\\x1b[2Jb"},
        {"\t\n\r\x07\x7f", "\\x09\\x0a\\x0d\\x07\\x7f"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"Caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "Caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"\x9b""31m", "\\x9b31m"},                 // a lone 8-bit CSI byte
        {"\xc2\x9b""31m", "\\u009b31m"},          // CSI written in UTF-8
        {"\xc2\xa0", "\xc2\xa0"},                 // no-break space is text
        {"\xe2\x82", "\\xe2\\x82"},             // cut sequence
        {"\xc0\xaf", "\\xc0\\xaf"},             // overlong
        {"back\\slash", "back\\slash"},
    };
    for (const Case& c : cases) EXPECT_EQ(visibleText(c.in), c.out) << c.in;
}

TEST_F(LogTest, PlainLinesShowControlBytesVisibly)
{
    CaptureStdout();
    // Escaping applies to console lines too, so the escape sequences and the bell in the message
    // print as text.
    Log::info("MAIN", "md5 fail : \x1b]0;owned\x07");
    Log::print("T", "member \x1b[2J.img");
    Log::printValue("T", "x\ry", 5);
    Log::setMultiDeviceMode(true);
    // Tags are escaped as well as messages.
    Log::print("/dev/\x1b", "\x1b");
    EXPECT_EQ(GetCapturedStdout(),
              "md5 fail : \\x1b]0;owned\\x07\nmember \\x1b[2J.img\nx\\x0dy 5\n/dev/\\x1b: \\x1b\n");
}

TEST_F(LogTest, RecordModeMakesEveryReportARecordNamingTheDevice)
{
    Log::setRecordMode(true);
    Log::setInteractiveMode(false);
    Log::setMultiDeviceMode(true);
    CaptureStdout();
    // Before setDevice a record has no device field and names its tag as source.
    Log::info("MAIN", "before any device");
    Log::setDevice("/dev/bus/usb/001/004");
    Log::info("/dev/bus/usb/001/004", "Setup Connection");
    // A tag differing from the thread's device is kept as source; a tag equal to the device is
    // dropped.
    Log::info("FirmwareData", "boot.img");
    Log::print("/dev/bus/usb/001/004", "bad \"name\"\x1b");
    Log::printValue("/dev/bus/usb/001/004", "ioctl bulk read Fail : Connection timed out ", 110);
    // In record mode unforced progress is still written, though interactive mode is off.
    Log::progress(7, false);
    // emit writes the record's fields in the order they were added.
    Log::emit(JsonRecord("summary").number("succeeded", 1).number("failed", 0).boolean("ok", true));
    EXPECT_EQ(GetCapturedStdout(),
              "{\"type\":\"info\",\"source\":\"MAIN\",\"value\":\"before any device\"}\n"
              "{\"type\":\"info\",\"device\":\"/dev/bus/usb/001/004\",\"value\":\"Setup Connection\"}\n"
              "{\"type\":\"info\",\"device\":\"/dev/bus/usb/001/004\",\"source\":\"FirmwareData\",\"value\":\"boot.img\"}\n"
              "{\"type\":\"message\",\"device\":\"/dev/bus/usb/001/004\",\"value\":\"bad \\\"name\\\"\\u001b\"}\n"
              "{\"type\":\"message\",\"device\":\"/dev/bus/usb/001/004\","
              "\"value\":\"ioctl bulk read Fail : Connection timed out  110\"}\n"
              "{\"type\":\"progress\",\"device\":\"/dev/bus/usb/001/004\",\"value\":7}\n"
              "{\"type\":\"summary\",\"succeeded\":1,\"failed\":0,\"ok\":true}\n");

    // With a callback, the records go to it; other threads are untouched.
    RecordCollector collector;
    CaptureStdout();
    // The callback installed on this thread takes the record in place of standard output.
    Log::print("/dev/bus/usb/001/004", "to the callback");
    std::thread([] {
        // The other thread has no callback and leaves multi-device mode, so it prints a plain
        // untagged line.
        Log::setMultiDeviceMode(false);
        Log::print("X", "plain on another thread");
    }).join();
    EXPECT_EQ(GetCapturedStdout(), "plain on another thread\n");
    EXPECT_EQ(collector.records,
              std::vector<std::string>{
                  "{\"type\":\"message\",\"device\":\"/dev/bus/usb/001/004\",\"value\":\"to the callback\"}"});
}

TEST_F(LogTest, ProgressLinesAtEveryTenthWithSeveralDevices)
{
    Log::setMultiDeviceMode(true);
    Log::setProgressLines(true);
    CaptureStdout();
    // Without a device on this thread, forced progress prints nothing.
    Log::progress(50, true); // no device on this thread: nothing
    Log::setDevice("/dev/bus/usb/001/004");
    // A line prints only when a new tenth is reached, rounded down: 1 and 9 print nothing, 10
    // gives (10%), 11 nothing, 35 gives (30%), the repeated 35 nothing, 99 gives (90%) and 100
    // gives (100%).
    for (int percent : {1, 9, 10, 11, 35, 35, 99, 100}) Log::progress(percent, true);
    Log::progress(100, false); // the package checks are not the transfer
    Log::setDevice("/dev/bus/usb/001/005"); // a new device starts again
    Log::progress(20, true);
    EXPECT_EQ(GetCapturedStdout(),
              "/dev/bus/usb/001/004: (10%)\n/dev/bus/usb/001/004: (30%)\n/dev/bus/usb/001/004: (90%)\n"
              "/dev/bus/usb/001/004: (100%)\n/dev/bus/usb/001/005: (20%)\n");
}

// A collecting reporter passes everything on to the reporter it wraps, in
// order, and keeps the failure lines as they are shown (a bounded number);
// nothing reaches standard output or the callback on the way.
TEST_F(LogTest, ACollectingReporterPassesEverythingOnAndKeepsTheFailureLines)
{
    // Each override records its call in its own vector; info lines join tag and message with a
    // space, print lines with "! ".
    struct Seen : Reporter {
        std::vector<std::string> lines;
        std::vector<int> percents;
        std::vector<std::pair<int64_t, int64_t>> bytes;
        std::vector<std::string> records;
        void info(const std::string& tag, const std::string& message) override { lines.push_back(tag + " " + message); }
        void print(const std::string& tag, const std::string& message) override { lines.push_back(tag + "! " + message); }
        void progress(int percent, bool) override { percents.push_back(percent); }
        void sent(int64_t done, int64_t total) override { bytes.emplace_back(done, total); }
        void record(const JsonRecord& record) override { records.push_back(record.str()); }
    } seen;
    RecordCollector records;
    std::vector<std::string> collected;
    CaptureStdout();
    {
        // The block ends the reporter's lifetime before standard output is read and the vectors
        // are checked.
        CollectingReporter collect(seen, collected);
        collect.info("D", "Upload Binaries");
        collect.infoFailure("D", "transmitData Write Fail");
        collect.print("D", "plain");
        collect.printValue("D", "code", 7);
        // Debug is not passed on: seen.lines ends up with four entries, and printValue arrives as
        // a print of "code 7".
        collect.debug("D", "hidden");
        collect.progress(42, true);
        collect.sent(1048576, 3145728);
        collect.record(JsonRecord("found").text("device", "D"));
    }
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_TRUE(records.records.empty());
    EXPECT_EQ(seen.lines, (std::vector<std::string>{"D Upload Binaries", "D transmitData Write Fail", "D! plain", "D! code 7"}));
    EXPECT_EQ(seen.percents, (std::vector<int>{42}));
    EXPECT_EQ(seen.bytes, (std::vector<std::pair<int64_t, int64_t>>{{1048576, 3145728}}));
    EXPECT_EQ(seen.records, (std::vector<std::string>{"{\"type\":\"found\",\"device\":\"D\"}"}));
    // Only infoFailure, print and printValue messages are collected, without their tags; plain
    // info is not.
    EXPECT_EQ(collected, (std::vector<std::string>{"transmitData Write Fail", "plain", "code 7"}));

    // A runaway loop of failure lines keeps only the first ones.
    std::vector<std::string> many;
    CollectingReporter bounded(seen, many);
    for (int i = 0; i < 40; ++i) bounded.print("D", "line " + std::to_string(i));
    ASSERT_EQ(many.size(), CollectingReporter::MAX_LINES);
    EXPECT_EQ(many.back(), "line 31");
    EXPECT_EQ(seen.lines.back(), "D! line 39");
}

// A failure reported as information prints on the console exactly as
// information does, and is one of the lines collected as a failed step's
// reason.
TEST_F(LogTest, AnInformationLineThatReportsAFailurePrintsAsInfoAndIsCollected)
{
    ConsoleReporter console;
    std::vector<std::string> collected;
    for (bool multi : {false, true}) {
        Log::setMultiDeviceMode(multi);
        CaptureStdout();
        // The plain info output in the current mode is the reference that infoFailure must match.
        console.info("D", "transmitData Write Fail");
        const std::string asInfo = GetCapturedStdout();
        CollectingReporter collect(console, collected);
        CaptureStdout();
        collect.infoFailure("D", "transmitData Write Fail");
        collect.info("D", "boot.img");
        EXPECT_EQ(GetCapturedStdout(), asInfo + (multi ? "D: boot.img\n" : "boot.img\n"));
    }
    // One collected line per pass of the loop, so two in all.
    EXPECT_EQ(collected, (std::vector<std::string>{"transmitData Write Fail", "transmitData Write Fail"}));
}

// The console reporter: a device found is a bare line or a "found" record;
// other records show in record mode only; the device threads of a parallel
// run report in the record mode the run started in, naming their device.
TEST_F(LogTest, TheConsoleReporterShowsFoundDevicesRecordsAndDeviceThreadsInTheRunsMode)
{
    ConsoleReporter console;
    CaptureStdout();
    console.deviceFound("/dev/bus/usb/001/004");
    // Outside record mode deviceFound prints the bare path and other records print nothing.
    console.record(JsonRecord("summary").number("succeeded", 1));
    EXPECT_EQ(GetCapturedStdout(), "/dev/bus/usb/001/004\n");

    Log::setRecordMode(true);
    CaptureStdout();
    console.deviceFound("/dev/bus/usb/001/004");
    console.record(JsonRecord("summary").number("succeeded", 1));
    console.parallelDevices();
    std::thread device([&] {
        // The device thread reports in record mode, and its info carries a device field and no
        // source, because the tag equals the device.
        console.deviceThread("/dev/bus/usb/001/005");
        console.info("/dev/bus/usb/001/005", "Setup Connection");
    });
    device.join();
    Log::setRecordMode(false);
    EXPECT_EQ(GetCapturedStdout(),
              "{\"type\":\"found\",\"device\":\"/dev/bus/usb/001/004\"}\n"
              "{\"type\":\"summary\",\"succeeded\":1}\n"
              "{\"type\":\"info\",\"device\":\"/dev/bus/usb/001/005\",\"value\":\"Setup Connection\"}\n");
}
