// The long options of a bench workflow and the honest reports around device
// access, on the whole command line in-process: a scripted usbfs for the
// scan and the device-information query, emulated download-mode devices
// for the runs.
#include <gtest/gtest.h>

#include <set>
#include <optional>
#include <fstream>
#include <filesystem>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <memory>
#include <sstream>

#include "BuildInfo.h"
#include "TaviConfig.h"
#include "base/Cause.h"
#include "cli/Entry.h"
#include "emulator/EmulatedUsbDevice.h"
#include "protocol/DownloadEngine.h"
#include "protocol/UploadFixture.h"
#include "runner/RunEnvironment.h"
#include "support/FlipByte.h"
#include "support/CaptureLog.h"
#include "support/JsonString.h"
#include "support/PackageMaker.h"
#include "support/ScriptedUsb.h"
#include "support/TempDir.h"
#include "usb/UsbDeviceImpl.h"
#include "support/Console.h"

using namespace tavi;

namespace {

using Lines = std::vector<std::string>;

const std::string A = "/dev/bus/usb/001/004";
const std::string B = "/dev/bus/usb/001/005";
const std::string C = "/dev/bus/usb/002/003";
const std::string HINT =
    "This user may not open the device: install the udev rule 51-tavi4.rules (see Troubleshooting in the README), "
    "then plug the device in again.";

// Splits captured output at newlines. std::getline drops each newline, and a trailing newline does
// not add an empty last entry. For example, "a\nb\n" gives {"a", "b"}, and an empty text gives no
// lines.
Lines split(const std::string& text)
{
    Lines lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A bench of devices in download mode: each is a node of the scripted
// usbfs (descriptors, DVIF answer) and an emulated device for its run.
struct Bench {
    // The scripted usbfs that the scan, the DVIF query and openDevice go through. Its directories
    // map a bus folder to the node names listed in it.
    scripted::Kernel kernel;
    // Emulated devices, keyed by the path plug was given. makeEngine resolves links before the
    // lookup, so a link such as /dev/tavi-a finds A's model.
    std::map<std::string, std::unique_ptr<DownloadModeDevice>> models;
    // sleepMs runs entry number `sleeps`, then counts the sleep. Sleeps past the end of the vector
    // run nothing but are still counted.
    std::vector<std::function<void()>> onSleep; // one per sleep, in order
    int sleeps = 0;
    // Counted before the engine is built, so a device whose open then fails still counts. Keyed by
    // the path as passed, not as resolved.
    std::map<std::string, int> engines; // engines built per path
    // Device threads call makeEngine at the same time, and std::map insertion is not safe under
    // concurrent writers.
    std::mutex enginesMutex;            // device threads build them at once

    // Only buses 001 and 002 are listed, so a node on any other bus, such as 009, is never found
    // by a scan or an open.
    Bench() { kernel.directories["/dev/bus/usb"] = {"001", "002"}; }

    // The config is taken by value and its serial is overwritten, so the emulated device reports
    // the same serial as the DVIF answer on its node.
    void plug(const std::string& path, const std::string& serial, DownloadModeDevice::Config config = {})
    {
        // Splits at the last '/'. For A, the bus is "/dev/bus/usb/001" and the node name "004" is
        // appended to that bus's listing.
        const std::string bus = path.substr(0, path.rfind('/'));
        kernel.directories[bus].push_back(path.substr(path.rfind('/') + 1));
        scripted::Device& node = kernel.devices[path];
        // Gives the node the vendor and download-mode product ids, so the scan takes it for a
        // device in download mode.
        node.descriptors = scripted::vendorFunction(VENDOR_ID, DOWNLOAD_PRODUCT_ID);
        // For serial SER-A this is "@#MODEL=EMU-1000;UN=SER-A;". Tests expect model EMU-1000 and
        // the serial from it. Clearing the string later leaves the node silent.
        node.dvifAnswer = "@#MODEL=EMU-1000;UN=" + serial + ";";
        config.serial = serial;
        // Replaces any model already at this path. Tests also overwrite models[path] directly to
        // swap in a refusing configuration.
        models[path] = std::make_unique<DownloadModeDevice>(std::move(config));
    }

    // A device in download mode whose node this user may not open.
    void plugLocked(const std::string& path, const std::string& sysfsFolder)
    {
        // Same bus listing as plug, but no model is stored. makeEngine therefore falls back to
        // openDevice on the scripted usbfs, whose locked node gives "Permission denied".
        const std::string bus = path.substr(0, path.rfind('/'));
        kernel.directories[bus].push_back(path.substr(path.rfind('/') + 1));
        kernel.addLockedNode(path, sysfsFolder, scripted::vendorFunction(VENDOR_ID, DOWNLOAD_PRODUCT_ID), "Download\n");
    }

    // A fresh environment per program run. Its lambdas capture this, so the Bench must outlive the
    // run.
    RunEnvironment environment()
    {
        RunEnvironment environment;
        environment.usb = &kernel;
        environment.makeEngine = [this](const std::string& path, const FirmwareData& firmware, Reporter& reporter) {
            {
                // The lock covers only the counter. Building the engine runs unlocked, so device
                // threads do not wait on one another.
                std::lock_guard<std::mutex> lock(enginesMutex);
                ++engines[path];
            }
            // A device without a model is opened through the scripted usbfs.
            auto model = models.find(kernel.resolve(path));
            if (model == models.end())
                return std::make_unique<DownloadEngine>(openDevice(path, kernel, reporter), path, firmware, reporter);
            return std::make_unique<DownloadEngine>(std::make_unique<EmulatedUsbDevice>(*model->second), path, firmware,
                                                    reporter);
        };
        // Each wait step must ask for 500 ms. The --wait=2 case relies on it: 2000 ms / 500 ms = 4
        // sleeps.
        environment.sleepMs = [this](unsigned int ms) {
            EXPECT_EQ(ms, 500u);
            // Callbacks run in order, one per sleep, on the thread that sleeps. So a device
            // plugged here appears on the next look.
            if (sleeps < static_cast<int>(onSleep.size())) onSleep[sleeps]();
            ++sleeps;
        };
        return environment;
    }

    // Sums a bool per request: each request with command 103 and sub-command 2 adds 1. models.at
    // throws std::out_of_range for a path with no model, such as one from plugLocked.
    int redownloads(const std::string& path) const
    {
        int n = 0;
        for (const auto& r : models.at(path)->requests()) n += r.command == 103 && r.subCommand == 2;
        return n;
    }
};

struct Outcome {
    // Stays -1 only if tavi4Main never returned a value.
    int status = -1;
    std::string out;
    std::string err;
    Lines lines;
};

// args is taken by value, so inserting the program name leaves the caller's vector untouched. argv
// points into these strings and stays valid until run returns.
Outcome run(Bench& bench, std::vector<std::string> args)
{
    args.insert(args.begin(), "tavi4");
    std::vector<char*> argv;
    // std::string::data() is writable since C++17, which gives the char* that a main-style argv
    // needs.
    for (std::string& arg : args) argv.push_back(arg.data());
    // A null entry after the last argument, as with the argv that main receives.
    argv.push_back(nullptr);
    RunEnvironment environment = bench.environment();
    // Resets the log's multi-device setting, so each run starts the same whatever the previous run
    // in this test left behind.
    Log::setMultiDeviceMode(false); // one program run each
    Outcome o;
    // Both streams are captured before the call, so nothing tavi4Main prints reaches the terminal.
    // Each GetCaptured call ends its capture.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    o.status = tavi4Main(static_cast<int>(args.size()), argv.data(), environment);
    o.err = testing::internal::GetCapturedStderr();
    o.out = testing::internal::GetCapturedStdout();
    // Only standard output is split. Tests compare err as one whole string.
    o.lines = split(o.out);
    return o;
}

// The value of a text field of a record, decoded; "" when absent.
std::string field(const std::string& record, const std::string& name)
{
    // Matches only string-valued fields ("name":"…"). A numeric field such as "value":100 or
    // "packets":3 is not found and gives "". The first occurrence in the record wins.
    const std::string key = "\"" + name + "\":\"";
    const size_t start = record.find(key);
    if (start == std::string::npos) return "";
    size_t end = start + key.size();
    while (end < record.size() && record[end] != '"') end += record[end] == '\\' ? 2 : 1;
    std::string value;
    // A value with invalid escapes fails the calling test, but the decoded text is still returned.
    EXPECT_TRUE(decodeJsonString(record.substr(start + key.size(), end - start - key.size()), value)) << record;
    return value;
}

// Whether a line is one JSON object whose strings are all valid.
bool isRecord(const std::string& line)
{
    // Checks only the outer braces and that each string decodes. The text between strings, such as
    // colons, commas and numbers, is not examined.
    if (line.size() < 2 || line.front() != '{' || line.back() != '}') return false;
    bool inString = false;
    std::string body;
    // Runs from just after '{' to just before '}'. On a line of two characters, "{}", the loop
    // body never runs and the result is true.
    for (size_t i = 1; i + 1 < line.size(); ++i) {
        const char c = line[i];
        if (!inString) {
            if (c == '"') {
                inString = true;
                // Each new string starts with an empty body. Characters outside strings are
                // skipped by the continue below.
                body.clear();
            }
            continue;
        }
        // A backslash keeps the next character with it, so an escaped quote stays inside the
        // string. The pair is handed to decodeJsonString intact.
        if (c == '\\') {
            body += c;
            body += line[++i];
        } else if (c == '"') {
            inString = false;
            std::string decoded;
            if (!decodeJsonString(body, decoded)) return false;
        } else {
            body += c;
        }
    }
    // A string still open at the closing brace means the line is unterminated, so it is not a
    // record.
    return !inString;
}

class BenchOptions : public ::testing::Test {
protected:
    // Runs once for the suite. Every test shares these package files, and dir keeps them on disk
    // until TearDownTestSuite.
    static void SetUpTestSuite()
    {
        dir = new TempDir;
        // 2,500,000 bytes of noise. The timeline test expects this image to go out in three data
        // packets.
        const std::string boot = upload::noiseFile(dir->file("boot.img"), 2500000);
        ap = upload::package(dir->file("AP.tar.md5"), {boot});
        // Ten images of one size: each one sent is a tenth of the run.
        std::vector<std::string> tenths;
        // Ten images of 100,000 bytes each, so every image sent moves progress by ten points: 10%,
        // 20% … 100%.
        for (int i = 0; i < 10; ++i) {
            tenths.push_back(upload::noiseFile(dir->file("part" + std::to_string(i) + ".img"), 100000));
        }
        tenParts = upload::package(dir->file("TEN.tar.md5"), tenths);
    }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }
    // Partition ids run from 1 to 10, named part0.img to part9.img: the names packed into
    // tenParts.
    static DownloadModeDevice::Config withTenParts()
    {
        std::vector<PitPartition> partitions;
        for (int i = 0; i < 10; ++i) partitions.push_back(pitPartition(i + 1, "part" + std::to_string(i) + ".img"));
        return upload::deviceWithPit(partitions);
    }
    // One partition, id 1, named boot.img. The JSON test reads partition 1 back and compares it
    // with boot.img.
    static DownloadModeDevice::Config withBoot()
    {
        return upload::deviceWithPit({pitPartition(1, "boot.img")});
    }

    LogModes modes;
    static TempDir* dir;
    static std::string ap;
    static std::string tenParts;
};

// Static members need one definition outside the class. dir stays null outside the suite's
// lifetime.
TempDir* BenchOptions::dir = nullptr;
std::string BenchOptions::ap;
std::string BenchOptions::tenParts;

} // namespace

TEST_F(BenchOptions, HelpAndVersion)
{
    Bench bench;
    const Outcome shortHelp = run(bench, {"-h"});
    const Outcome help = run(bench, {"--help"});
    EXPECT_EQ(help.status, 0);
    // compare(0, n, s) == 0 means --help's text begins with -h's. It is an ASSERT because the
    // substr below throws std::out_of_range if help.out is shorter.
    ASSERT_EQ(help.out.compare(0, shortHelp.out.size(), shortHelp.out), 0) << "--help starts with the -h text";
    const std::string section = help.out.substr(shortHelp.out.size());
    // Each long option must follow a space in the part of --help beyond the -h text.
    for (const char* option : {"--help", "--version", "--json", "--list-details", "--serial", "--wait", "--progress"}) {
        EXPECT_NE(section.find(std::string(" ") + option), std::string::npos) << option;
    }
    // The -h text must be exactly 35 lines.
    EXPECT_EQ(split(shortHelp.out).size(), 35u);

    const Outcome version = run(bench, {"-v"});
    EXPECT_EQ(version.status, 0);
    // TAVI_VERSION is joined with the literal at compile time, so it must expand to a string
    // literal.
    EXPECT_EQ(version.out, "tavi4 version " TAVI_VERSION "\n");
    // --version: the same line, then what the build was made from, (this
    // build verifies with the test key) a line that says so, and the key's
    // fingerprint.
    const Outcome details = run(bench, {"--version"});
    EXPECT_EQ(details.status, 0);
    const std::vector<std::string> lines = split(details.out);
    ASSERT_EQ(lines.size(), 4u) << details.out;
    EXPECT_EQ(lines[0], "tavi4 version " TAVI_VERSION);
    // rfind(prefix, 0) == 0 is a starts-with test: rfind starting at 0 can only match at 0.
    EXPECT_EQ(lines[1].rfind("build " TAVI_PROJECT_VERSION, 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find(", git revision "), std::string::npos) << "built from a checkout: " << lines[1];
    EXPECT_EQ(lines[2].rfind("this build verifies signed manifests with the open TEST key", 0), 0u) << lines[2];
    // Taken from the fixture key file, so the printed fingerprint must match this build's test
    // key.
    const std::string fingerprint
        = publicKeyFingerprint(std::string(TAVI_SOURCE_DIR) + "/tests/fixtures/keys/test-verification-key.pem");
    // A SHA-256 digest is 32 bytes, which is 64 hex characters.
    ASSERT_EQ(fingerprint.size(), 64u);
    EXPECT_EQ(lines[3], "signed manifests are verified with the key of SHA-256 fingerprint " + fingerprint);
    // -v in JSON gives one record with only the version. --version adds build, key and test-key
    // fields.
    EXPECT_EQ(run(bench, {"--json", "-v"}).out, "{\"type\":\"version\",\"value\":\"" TAVI_VERSION "\"}\n");
    const Outcome json = run(bench, {"--json", "--version"});
    EXPECT_EQ(json.out.rfind("{\"type\":\"version\",\"value\":\"" TAVI_VERSION "\",\"build\":\"" TAVI_PROJECT_VERSION "\"", 0), 0u)
        << json.out;
    EXPECT_NE(json.out.find("\"verificationKey\":\"" + fingerprint + "\",\"testKey\":true}"), std::string::npos) << json.out;

    // Each usage mistake: the illegal option line, then what was wrong.
    const std::string wait = "--wait= needs a whole number of seconds (for example --wait=120). Try 'tavi4 --help'\n";
    // Each pair is an option and the hint that must follow its "illegal option" line. A near miss
    // gets a "did you mean", an unknown option gets none, and a bare file name is explained.
    const std::pair<const char*, std::string> odd[] = {
        {"--wait=", wait},
        {"--wait=x", wait},
        {"--wait=-1", wait},
        {"--progres", "unknown option --progres; did you mean --progress? Try 'tavi4 --help'\n"},
        {"--jsno", "unknown option --jsno; did you mean --json? Try 'tavi4 --help'\n"},
        {"--json=1", "unknown option --json=1; did you mean --json? Try 'tavi4 --help'\n"},
        {"--frobnicate", "unknown option --frobnicate. Try 'tavi4 --help'\n"},
        {"AP_X.tar.md5", "'AP_X.tar.md5' is no option: name a package after -b, -a, -c, -s or -u, a PIT after -p, a device "
                         "after -d. Try 'tavi4 --help'\n"},
    };
    // A usage mistake exits 1 and writes both lines to standard output.
    for (const auto& [option, hint] : odd) {
        const Outcome o = run(bench, {option});
        EXPECT_EQ(o.status, 1) << option;
        EXPECT_EQ(o.out, std::string("tavi4: illegal option ") + option + "\n" + hint);
    }
    // --serial as the last argument has no value to take, so it is illegal.
    const Outcome lastSerial = run(bench, {"--serial"});
    EXPECT_EQ(lastSerial.out, "tavi4: illegal option --serial\n--serial needs a serial number. Try 'tavi4 --help'\n");
}

TEST_F(BenchOptions, DevicesThisUserMayNotOpenAreReported)
{
    Bench bench;
    bench.plug(A, "SER-A");
    // B stays closed to this user, so listing and searching must report it without failing the
    // run.
    bench.plugLocked(B, "/sys/dev/char/189:4");

    // -l: standard output stays the list of usable paths.
    const Outcome list = run(bench, {"-l"});
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.out, A + "\n");
    EXPECT_EQ(list.err, B + ": Permission denied\n" + HINT + "\n");

    // In JSON both devices appear on standard output, with access true or false and the error
    // text.
    const Outcome listJson = run(bench, {"--json", "-l"});
    EXPECT_EQ(listJson.out, "{\"type\":\"device\",\"device\":\"" + A + "\",\"access\":true}\n"
                            "{\"type\":\"device\",\"device\":\"" + B + "\",\"access\":false,\"error\":\"Permission denied\"}\n");

    // The automatic search names it, then serves the usable one.
    const Outcome search = run(bench, {"--redownload"});
    EXPECT_EQ(search.status, 0);
    // A appears twice among the expected lines, around B's denial and the hint.
    EXPECT_EQ(search.lines, (Lines{"Reboot into download mode if it possible (not working in normal case)", A,
                                   B + ": Permission denied", HINT, A}));
    // Only A, the openable device, was served.
    EXPECT_EQ(bench.redownloads(A), 1);

    // Only a locked device: the reason comes before "cannot find device".
    Bench locked;
    locked.plugLocked(B, "/sys/dev/char/189:4");
    const Outcome none = run(locked, {"--redownload"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.lines, (Lines{"Reboot into download mode if it possible (not working in normal case)",
                                 B + ": Permission denied", HINT, "cannot find device"}));

    // Named with -d: the open failure, the hint, the engine's failure.
    const Outcome named = run(locked, {"--redownload", "-d", B});
    EXPECT_EQ(named.status, 1);
    EXPECT_EQ(named.lines, (Lines{"Reboot into download mode if it possible (not working in normal case)", B,
                                  "Permission denied", HINT, "usb device Fail"}));
}

TEST_F(BenchOptions, OneDeviceNamedTwiceIsServedOnce)
{
    Bench bench;
    bench.plug(A, "SER-A");
    // A link that kernel.resolve maps to A.
    bench.kernel.links["/dev/tavi-a"] = A;
    // Three names for one device. The link and the repeated A are each reported as the same device
    // as the first A.
    const Outcome o = run(bench, {"--redownload", "-d", A, "-d", "/dev/tavi-a", "-d", A});
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_EQ(bench.redownloads(A), 1);
    // One key in engines means makeEngine ran for one path only, so no second engine was built.
    EXPECT_EQ(bench.engines.size(), 1u);
    EXPECT_EQ(o.lines, (Lines{"Reboot into download mode if it possible (not working in normal case)",
                              "/dev/tavi-a names the same device as " + A + ": it is served once",
                              A + " names the same device as " + A + ": it is served once", A}));
}

TEST_F(BenchOptions, DeviceInfoExitsOneWhenTheDeviceCouldNotBeAsked)
{
    Bench bench;
    bench.plug(A, "SER-\x1b]0\x07");
    const Outcome asked = run(bench, {"-i", A});
    EXPECT_EQ(asked.status, 0);
    EXPECT_EQ(asked.out, "{\"modelName\":\"EMU-1000\",\"serialNumber\":\"SER-\\u001b]0\\u0007\"}\n");

    // C was never plugged, so the open fails. The info record still prints, with empty fields, and
    // the exit status is 1.
    const Outcome missing = run(bench, {"-i", C});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "No such file or directory\n{\"modelName\":\"\",\"serialNumber\":\"\"}\n");

    // With an empty DVIF answer the node does not answer, so the query fails with exit status 1.
    bench.kernel.devices[A].dvifAnswer.clear(); // the device stays silent
    const Outcome silent = run(bench, {"-i", A});
    EXPECT_EQ(silent.status, 1);
    EXPECT_EQ(silent.lines.back(), "{\"modelName\":\"\",\"serialNumber\":\"\"}");

    // In JSON the open failure becomes a message record, and device-info carries answered:false.
    const Outcome json = run(bench, {"--json", "-i", C});
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.lines, (Lines{"{\"type\":\"message\",\"device\":\"" + C + "\",\"value\":\"No such file or directory\"}",
                                 "{\"type\":\"device-info\",\"device\":\"" + C +
                                     "\",\"answered\":false,\"modelName\":\"\",\"serialNumber\":\"\"}"}));
}

TEST_F(BenchOptions, ListDetailsShowsPathModelAndSerial)
{
    Bench bench;
    bench.plug(A, "SER-A");
    // A tab and an ESC sequence in the serial. The plain listing shows them as \x09 and \x1b, so
    // the terminal gets no control bytes.
    bench.plug(C, "SER\tC\x1b[31m");
    // The locked B shows "-" for model and serial. Its reason goes to stderr in plain mode only.
    bench.plugLocked(B, "/sys/dev/char/189:4");
    const Outcome plain = run(bench, {"--list-details"});
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.lines, (Lines{A + "\tEMU-1000\tSER-A", B + "\t-\t-", C + "\tEMU-1000\tSER\\x09C\\x1b[31m"}));
    EXPECT_EQ(plain.err, B + ": Permission denied\n" + HINT + "\n");

    const Outcome json = run(bench, {"--list-details", "--json"});
    ASSERT_EQ(json.lines.size(), 3u);
    // JSON lines must stay valid records even with control characters in a serial.
    for (const std::string& line : json.lines) EXPECT_TRUE(isRecord(line)) << line;
    EXPECT_EQ(json.lines[0], "{\"type\":\"device\",\"device\":\"" + A +
                                 "\",\"access\":true,\"answered\":true,\"model\":\"EMU-1000\",\"serial\":\"SER-A\"}");
    // Decoding the JSON gives back the serial's exact original bytes.
    EXPECT_EQ(field(json.lines[2], "serial"), "SER\tC\x1b[31m");
    EXPECT_NE(json.lines[1].find("\"access\":false,\"error\":\"Permission denied\""), std::string::npos);
    // In JSON mode the denial is a record on stdout, so stderr stays empty.
    EXPECT_EQ(json.err, "");
}

TEST_F(BenchOptions, SerialSelectsDevices)
{
    Bench bench;
    bench.plug(A, "SER-A");
    bench.plug(B, "SER-B");
    bench.plug(C, "SER-C");
    // The serial picks B out of three devices. The last line is B's path.
    const Outcome one = run(bench, {"--redownload", "--serial", "SER-B"});
    EXPECT_EQ(one.status, 0) << one.out;
    EXPECT_EQ(one.lines.back(), B);
    EXPECT_EQ(bench.redownloads(A) + bench.redownloads(C), 0);
    EXPECT_EQ(bench.redownloads(B), 1);

    // --serial=X and --serial X both count, and two serials serve two devices, giving the threads
    // summary line.
    const Outcome two = run(bench, {"--redownload", "--serial=SER-C", "--serial", "SER-A"});
    EXPECT_EQ(two.status, 0) << two.out;
    EXPECT_EQ(two.lines.back(), "MAIN: All threads completed. (succeed 2 / failed 0)");
    EXPECT_EQ(bench.redownloads(A), 1);
    EXPECT_EQ(bench.redownloads(C), 1);

    // The same bench and models carry over, so A's count is still 1 from the run above. It stays 1
    // because one missing serial stops the whole run.
    const Outcome missing = run(bench, {"--redownload", "--serial", "SER-A", "--serial", "NOPE"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.lines.back(), "No device in download mode answers to serial number NOPE");
    EXPECT_EQ(bench.redownloads(A), 1) << "nothing is served when a serial number is missing";
}

TEST_F(BenchOptions, WaitForDevicesPluggedInLater)
{
    // At least one device: it comes on the third look.
    Bench bench;
    // Nothing is plugged on the first sleep, and A is plugged on the second. So the third look
    // finds A, after exactly 2 sleeps.
    bench.onSleep = {[] {}, [&] { bench.plug(A, "SER-A"); }};
    const Outcome any = run(bench, {"--redownload", "--wait"});
    EXPECT_EQ(any.status, 0) << any.out;
    EXPECT_EQ(bench.sleeps, 2);
    EXPECT_EQ(any.lines, (Lines{"Reboot into download mode if it possible (not working in normal case)",
                                "Waiting for the device...", A, A}));

    // A serial number: other devices do not end the wait.
    Bench serial;
    serial.plug(A, "SER-A");
    // SER-X arrives after sleep 1 and SER-C after sleep 3. Only SER-C ends the wait, so there are
    // 3 sleeps.
    serial.onSleep = {[&] { serial.plug(B, "SER-X"); }, [] {}, [&] { serial.plug(C, "SER-C"); }};
    const Outcome bySerial = run(serial, {"--redownload", "--wait=30", "--serial", "SER-C"});
    EXPECT_EQ(bySerial.status, 0) << bySerial.out;
    EXPECT_EQ(serial.sleeps, 3);
    EXPECT_EQ(serial.redownloads(C), 1);
    EXPECT_EQ(serial.redownloads(A) + serial.redownloads(B), 0);
    // A answered DVIF on the first look. Its bulk output holds a single "DVIF", so later looks do
    // not ask it again.
    EXPECT_EQ(serial.kernel.devices[A].bulkOut, "DVIF") << "a device that answered is asked once";

    // A path named with -d.
    Bench named;
    // The path named with -d appears after one sleep.
    named.onSleep = {[&] { named.plug(B, "SER-B"); }};
    const Outcome byPath = run(named, {"--redownload", "--wait", "-d", B});
    EXPECT_EQ(byPath.status, 0) << byPath.out;
    EXPECT_EQ(named.sleeps, 1);

    // A limit: two seconds are four looks after the first.
    Bench empty;
    // --wait=2 allows 2000 ms of 500 ms sleeps, so there are 4 sleeps and 5 looks in all, then the
    // give-up line.
    const Outcome timeout = run(empty, {"--redownload", "--wait=2"});
    EXPECT_EQ(timeout.status, 1);
    EXPECT_EQ(empty.sleeps, 4);
    EXPECT_EQ(timeout.lines, (Lines{"Reboot into download mode if it possible (not working in normal case)",
                                    "Waiting for the device (up to 2 s)...", "Gave up waiting for the device",
                                    "cannot find device"}));

    // A device that stays closed to this user is named while waiting.
    Bench locked;
    locked.plugLocked(B, "/sys/dev/char/189:4");
    // With 3 s of waiting the locked B is looked at 7 times, yet its denial is printed once.
    const Outcome closed = run(locked, {"--redownload", "--wait=3"});
    EXPECT_EQ(closed.status, 1);
    EXPECT_EQ(std::count(closed.lines.begin(), closed.lines.end(), B + ": Permission denied"), 1) << closed.out;
}

TEST_F(BenchOptions, JsonRecordsForEveryDevice)
{
    Bench bench;
    // Both models get the boot.img PIT, so the one-image package ap fits each.
    bench.plug(A, "SER-A", withBoot());
    bench.plug(B, "SER-B", withBoot());
    const Outcome o = run(bench, {"--json", "-a", ap, "-d", A, "-d", B});
    EXPECT_EQ(o.status, 0) << o.out;
    std::map<std::string, int> progress;
    std::map<std::string, std::string> results;
    for (const std::string& line : o.lines) {
        ASSERT_TRUE(isRecord(line)) << line;
        const std::string type = field(line, "type");
        const std::string device = field(line, "device");
        if (type == "progress") {
            // Progress records with no device belong to the package check before any device.
            if (device.empty()) continue; // the check of the package, before any device
            EXPECT_TRUE(device == A || device == B) << line;
            // Reads the number after "\"value\":" (8 characters). Each later record overwrites the
            // value, so the map keeps each device's last progress.
            progress[device] = std::stoi(line.substr(line.find("\"value\":") + 8));
        }
        if (type == "result") results[device] = line;
        // Info from sources other than MAIN and FirmwareData belongs to a device and must name A
        // or B.
        if (type == "info" && field(line, "source") != "MAIN" && field(line, "source") != "FirmwareData") {
            EXPECT_TRUE(device == A || device == B) << line;
        }
    }
    EXPECT_EQ(progress[A], 100);
    EXPECT_EQ(progress[B], 100);
    EXPECT_EQ(results[A], "{\"type\":\"result\",\"device\":\"" + A + "\",\"success\":true}");
    EXPECT_EQ(results[B], "{\"type\":\"result\",\"device\":\"" + B + "\",\"success\":true}");
    EXPECT_EQ(o.lines.back(), "{\"type\":\"summary\",\"succeeded\":2,\"failed\":0}");
    // The bytes in the emulated partition 1 must equal boot.img on disk.
    EXPECT_EQ(upload::partition(*bench.models[A], 1), upload::fileBytes(dir->path() + "/boot.img"));

    // One device, failing: its messages are records too.
    Bench failing;
    failing.plug(A, "SER-A", withBoot());
    DownloadModeDevice::Config refusing = withBoot();
    // Request 102/2 answers with error -7, which later shows in the result's reason, detail and
    // answer.
    refusing.requestFaults = {{102, 2, 1, DownloadModeDevice::Reply::error(-7)}};
    // Replaces the model that plug made. The node's descriptors and DVIF answer stay as plug set
    // them.
    failing.models[A] = std::make_unique<DownloadModeDevice>(refusing);
    const Outcome one = run(failing, {"--json", "-a", ap, "-d", A});
    EXPECT_EQ(one.status, 1);
    for (const std::string& line : one.lines) EXPECT_TRUE(isRecord(line)) << line;
    // The result says which step failed and why: the failure lines of that
    // step.
    // and its cause: a code, advice, the detail and the device's answer.
    const std::string refused = "\",\"success\":false,\"step\":\"uploadBinaries\",\"reason\":\"Fail request receive -7\""
                                ",\"code\":\"device_refused\",\"advice\":\"" + std::string(tavi::causeAdvice(tavi::Cause::DeviceRefused))
                                + "\",\"detail\":\"request 102/2 refused: Fail request receive -7\",\"answer\":\"-7\"}";
    // The result is the line just before the closing summary.
    EXPECT_EQ(one.lines[one.lines.size() - 2], "{\"type\":\"result\",\"device\":\"" + A + refused);
    EXPECT_EQ(one.lines.back(), "{\"type\":\"summary\",\"succeeded\":0,\"failed\":1,\"failures\":{\"device_refused\":1}}");
    EXPECT_NE(one.out.find("{\"type\":\"info\",\"device\":\"" + A + "\",\"value\":\"Fail uploadBinaries\"}"),
              std::string::npos)
        << one.out;

    // Several devices: the failing one and one that cannot be opened say
    // why, the good one only that it succeeded.
    Bench mixed;
    mixed.plug(A, "SER-A", withBoot());
    mixed.plug(B, "SER-B", withBoot());
    mixed.models[A] = std::make_unique<DownloadModeDevice>(refusing);
    // Bus 009 is not listed, so this path fails at its open.
    const std::string gone = "/dev/bus/usb/009/009";
    // Three devices: one refusing, one good and one missing.
    const Outcome several = run(mixed, {"--json", "-a", ap, "-d", A, "-d", B, "-d", gone});
    EXPECT_EQ(several.status, 1);
    std::map<std::string, std::string> outcome;
    for (const std::string& line : several.lines) {
        if (field(line, "type") == "result") outcome[field(line, "device")] = line;
    }
    EXPECT_EQ(outcome[A], "{\"type\":\"result\",\"device\":\"" + A + refused);
    EXPECT_EQ(outcome[B], "{\"type\":\"result\",\"device\":\"" + B + "\",\"success\":true}");
    // The missing path fails at the open step with code no_device. The summary counts one failure
    // per code.
    EXPECT_EQ(field(outcome[gone], "step"), "open") << outcome[gone];
    EXPECT_NE(field(outcome[gone], "reason"), "") << outcome[gone];
    EXPECT_EQ(field(outcome[gone], "code"), "no_device") << outcome[gone];
    EXPECT_EQ(several.lines.back(),
              "{\"type\":\"summary\",\"succeeded\":1,\"failed\":2,\"failures\":{\"device_refused\":1,\"no_device\":1}}");
}

TEST_F(BenchOptions, ProgressLinesPerDeviceWithSeveralDevices)
{
    // The same run with and without --progress. SCOPED_TRACE labels any failure with the variant.
    for (bool wanted : {false, true}) {
        SCOPED_TRACE(wanted ? "--progress" : "no --progress");
        Bench bench;
        bench.plug(A, "SER-A", withTenParts());
        bench.plug(B, "SER-B", withTenParts());
        std::vector<std::string> args = {"-a", tenParts, "-d", A, "-d", B};
        if (wanted) args.push_back("--progress");
        const Outcome o = run(bench, args);
        EXPECT_EQ(o.status, 0) << o.out;
        for (const std::string& path : {A, B}) {
            Lines mine;
            for (const std::string& line : o.lines) {
                // Keeps only lines of the form "path: (…", and strips the "path: " prefix (path
                // size + 2) to leave "(10%)".
                if (line.rfind(path + ": (", 0) == 0) mine.push_back(line.substr(path.size() + 2));
            }
            const Lines tenths = {"(10%)", "(20%)", "(30%)", "(40%)", "(50%)",
                                  "(60%)", "(70%)", "(80%)", "(90%)", "(100%)"};
            // Without --progress no per-device progress lines appear. With it each device gets
            // exactly the ten tenths, in order.
            EXPECT_EQ(mine, wanted ? tenths : Lines{}) << o.out;
        }
        // No carriage returns: progress is never redrawn in place.
        EXPECT_EQ(o.out.find('\r'), std::string::npos);
    }
}

// Every class of failure ends in a result record with its own stable code,
// its advice and a detail; the same failure twice gives the same code.
TEST_F(BenchOptions, EachFailureHasItsOwnCodeAdviceAndDetail)
{
    using Reply = DownloadModeDevice::Reply;
    // A boot.img device whose request command/sub answers with the given reply.
    const auto refusedWith = [](int command, int sub, Reply reply) {
        DownloadModeDevice::Config config = withBoot();
        config.requestFaults = {{command, sub, 1, reply}};
        return config;
    };
    Reply silent;
    silent.silent = true;
    DownloadModeDevice::Config unplugged = withBoot();
    // 1,500,000 bytes falls inside the 2,500,000-byte boot.img, so the device goes away mid-image.
    unplugged.disconnectAfterOutBytes = 1500000; // inside the first image's data
    DownloadModeDevice::Config otherModel = withBoot();
    // A model and protocol that ap does not list must give model_not_in_package.
    otherModel.protocolVersion = 4;
    otherModel.model = "EMU-2000";
    DownloadModeDevice::Config wrongHello = withBoot();
    // A handshake reply of "NOPE" must give protocol_unsupported, and the reply is quoted back in
    // the detail and the answer.
    wrongHello.handshakeReply = {'N', 'O', 'P', 'E'};

    // A case either plugs an emulated device (device set) or only shapes the node (node called).
    struct Case {
        const char* what;
        std::optional<DownloadModeDevice::Config> device; // unset: the node alone
        std::function<void(Bench&)> node;                  // how the node looks, for the node alone
        std::string code;
        std::string detail;  // a piece of the detail
        std::string answer;  // the device's answer ("" when none)
    };
    const std::vector<Case> cases = {
        {"device stops answering", refusedWith(102, 2, silent), {}, "device_timeout", "request 102/2 answer", ""},
        {"device unplugged", unplugged, {}, "device_unplugged", "data packet", ""},
        {"device refuses a part", refusedWith(102, 3, Reply::error(-6)), {}, "device_refused", "request 102/3 refused",
         "FAIL! (Size)"},
        {"PIT lacks the partition", upload::deviceWithPit({pitPartition(1, "system.img")}), {}, "pit_lacks_partition",
         "boot.img", ""},
        {"model mismatch", otherModel, {}, "model_not_in_package", "EMU-2000", ""},
        {"protocol not supported", wrongHello, {}, "protocol_unsupported", "handshake answered \"NOPE\"", "\"NOPE\""},
        {"no device", std::nullopt, [](Bench&) {}, "no_device", A, ""},
        {"not a USB device", std::nullopt,
         [](Bench& bench) { bench.kernel.devices[A].nodeError = ENODEV; }, "not_usb_device", "Not a USB device node", ""},
        {"access denied", std::nullopt, [](Bench& bench) { bench.plugLocked(A, "/sys/bus/usb/devices/1-4"); },
         "access_denied", "Permission denied", ""},
    };
    std::set<std::string> codes;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string firstRecord;
        // Each case runs twice on fresh benches, and the two result records must be identical, so
        // codes and details are stable.
        for (int round = 0; round < 2; ++round) {
            Bench bench;
            if (c.device) {
                bench.plug(A, "SER-A", *c.device);
            } else {
                c.node(bench);
            }
            const Outcome o = run(bench, {"--json", "-a", ap, "-d", A});
            EXPECT_EQ(o.status, 1) << o.out;
            ASSERT_GE(o.lines.size(), 2u) << o.out;
            // The result record is second to last; the summary follows it.
            const std::string record = o.lines[o.lines.size() - 2];
            EXPECT_EQ(field(record, "type"), "result") << record;
            EXPECT_EQ(field(record, "code"), c.code) << record;
            EXPECT_FALSE(field(record, "advice").empty()) << record;
            EXPECT_NE(field(record, "detail").find(c.detail), std::string::npos) << record;
            EXPECT_EQ(field(record, "answer"), c.answer) << record;
            EXPECT_EQ(o.lines.back(), "{\"type\":\"summary\",\"succeeded\":0,\"failed\":1,\"failures\":{\"" + c.code
                                          + "\":1}}");
            if (round == 0) firstRecord = record;
            if (round == 1) {
                EXPECT_EQ(record, firstRecord) << "the same failure gives the same record";
            }
        }
        codes.insert(c.code);
    }
    // Nine cases give nine distinct codes, so no two failure classes share a code.
    EXPECT_EQ(codes.size(), cases.size()) << "every failure class has a code of its own";
}

// A package rewritten on disk after its check: the run stops on the first
// changed span and says so.
TEST_F(BenchOptions, APackageChangedAfterItsCheckHasItsOwnCode)
{
    // A private copy, so the suite's shared ap stays intact for the other tests.
    TempDir own;
    const std::string copy = own.file("AP.tar.md5");
    std::filesystem::copy_file(ap, copy);
    Bench bench;
    // The device comes while tavi4 waits, after the package was checked;
    // the package changes at the same moment.
    bench.onSleep = {[&] {
        std::fstream file(copy, std::ios::in | std::ios::out | std::ios::binary);
        // Offset 1024 + 100000 = 101,024.
        file.seekp(1024 + 100000);
        file.write("changed", 7);
        bench.plug(A, "SER-A", withBoot());
    }};
    const Outcome o = run(bench, {"--json", "-a", copy, "--wait", "-d", A});
    EXPECT_EQ(o.status, 1) << o.out;
    ASSERT_GE(o.lines.size(), 2u) << o.out;
    const std::string record = o.lines[o.lines.size() - 2];
    EXPECT_EQ(field(record, "code"), "package_changed") << record;
    EXPECT_EQ(field(record, "advice"), std::string(tavi::causeAdvice(tavi::Cause::PackageChanged))) << record;
    EXPECT_NE(field(record, "detail").find("changed after it was verified"), std::string::npos) << record;
}

// A device chosen by its serial number: its result names the serial.
TEST_F(BenchOptions, AFailedResultNamesTheSerialWhereItIsKnown)
{
    // Request 102/3 refused with -6. The tests expect the answer "FAIL! (Size)".
    DownloadModeDevice::Config refusing = withBoot();
    refusing.requestFaults = {{102, 3, 1, DownloadModeDevice::Reply::error(-6)}};
    // With one serial and with two, the failing A's result must name SER-A.
    for (const std::vector<std::string>& serials : {std::vector<std::string>{"SER-A"}, {"SER-A", "SER-B"}}) {
        Bench bench;
        bench.plug(A, "SER-A", refusing);
        bench.plug(B, "SER-B", withBoot());
        std::vector<std::string> args = {"--json", "-a", ap};
        for (const std::string& serial : serials) args.insert(args.end(), {"--serial", serial});
        const Outcome o = run(bench, args);
        EXPECT_EQ(o.status, 1) << o.out;
        std::string record;
        for (const std::string& line : o.lines) {
            // Keeps the last result for A. If none is found, record stays "" and field gives "".
            if (field(line, "type") == "result" && field(line, "device") == A) record = line;
        }
        EXPECT_EQ(field(record, "serial"), "SER-A") << o.out;
        EXPECT_EQ(field(record, "answer"), "FAIL! (Size)") << record;
    }
}

// A device that succeeded names its serial too, where the selection knew it.
TEST_F(BenchOptions, ASuccessfulResultNamesTheSerialWhereItIsKnown)
{
    Bench bench;
    bench.plug(A, "SER-A", withBoot());
    bench.plug(B, "SER-B", withBoot());
    // Only a device selected by its serial carries the serial field.
    const Outcome bySerial = run(bench, {"--json", "-a", ap, "--serial", "SER-B"});
    EXPECT_EQ(bySerial.status, 0) << bySerial.out;
    ASSERT_GE(bySerial.lines.size(), 2u);
    EXPECT_EQ(bySerial.lines[bySerial.lines.size() - 2],
              "{\"type\":\"result\",\"device\":\"" + B + "\",\"success\":true,\"serial\":\"SER-B\"}");
    EXPECT_EQ(bySerial.lines.back(), "{\"type\":\"summary\",\"succeeded\":1,\"failed\":0}");
}

// Every --json run ends with a summary record, the runs that end before any
// device is served too: the summary then carries the run's own cause.
TEST_F(BenchOptions, EveryJsonRunEndsWithASummary)
{
    TempDir own;
    const std::string damaged = own.file("AP_BAD.tar.md5");
    std::filesystem::copy_file(ap, damaged);
    // A copy with the byte at offset 700 flipped, so its check refuses it.
    ASSERT_TRUE(flipByte(damaged, 700));

    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool plugged;
        std::string code;
        std::string detail; // a piece of the summary's detail
    };
    // Each case fails before any device is served, and the summary carries that run-level cause.
    const std::vector<Case> cases = {
        {"no device at all", {"--json", "-a", ap}, false, "no_device", "cannot find device"},
        {"no device answers to the serial number", {"--json", "-a", ap, "--serial", "NOPE"}, true, "no_device",
         "serial number"},
        {"a refused package", {"--json", "-a", damaged}, true, "package_damaged", "the file is damaged or incomplete"},
        {"a package that is not there", {"--json", "-b", own.file("BL_MISSING.tar.md5")}, true, "package_unreadable",
         "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bench bench;
        if (c.plugged) bench.plug(A, "SER-A", withBoot());
        const Outcome o = run(bench, c.args);
        EXPECT_EQ(o.status, 1) << o.out;
        for (const std::string& line : o.lines) EXPECT_TRUE(isRecord(line)) << line;
        ASSERT_FALSE(o.lines.empty());
        const std::string& last = o.lines.back();
        EXPECT_EQ(field(last, "type"), "summary") << o.out;
        // Nothing was served, so both counts are 0.
        EXPECT_NE(last.find("\"succeeded\":0,\"failed\":0,"), std::string::npos) << last;
        EXPECT_EQ(field(last, "code"), c.code) << last;
        // Maps the expected code string to its Cause, so the advice must match causeAdvice for
        // that Cause.
        EXPECT_EQ(field(last, "advice"), std::string(tavi::causeAdvice(c.code == "no_device" ? tavi::Cause::NoDevice
                                                        : c.code == "package_damaged" ? tavi::Cause::PackageDamaged
                                                                                      : tavi::Cause::PackageUnreadable)))
            << last;
        EXPECT_NE(field(last, "detail").find(c.detail), std::string::npos) << last;
        if (c.plugged) {
            // std::map::operator[] inserts 0 for a missing key, so this also passes when
            // makeEngine never saw A.
            EXPECT_EQ(bench.engines[A], 0) << "no device is served";
        }
        // A refused package has a record of its own before the summary.
        if (c.code.rfind("package_", 0) == 0) {
            ASSERT_GE(o.lines.size(), 2u);
            const std::string& verdict = o.lines[o.lines.size() - 2];
            EXPECT_EQ(field(verdict, "type"), "verdict") << verdict;
            EXPECT_EQ(field(verdict, "verdict"), "refused") << verdict;
            EXPECT_EQ(field(verdict, "code"), c.code) << verdict;
            EXPECT_EQ(field(verdict, "detail"), field(last, "detail")) << verdict;
        }
    }
}

TEST_F(BenchOptions, ATimelineTimesEveryStepAndPacketAndChangesNothingElse)
{
    // Inside the suite's TempDir, which TearDownTestSuite removes.
    const std::string file = dir->file("run.timeline");
    Bench plain;
    plain.plug(A, "SER-A", withBoot());
    const Outcome without = run(plain, {"-a", ap, "-d", A});
    Bench timed;
    timed.plug(A, "SER-A", withBoot());
    const Outcome with = run(timed, {"--timeline", file, "-a", ap, "-d", A});
    EXPECT_EQ(with.status, 0) << with.out;
    // The timeline must not change stdout or stderr, so the plain run's output is the reference.
    EXPECT_EQ(with.out, without.out);
    EXPECT_EQ(with.err, without.err);

    std::ifstream in(file);
    Lines steps;
    int packets = 0;
    std::string summary;
    // Every line is a timeline record. Packets are counted, the single summary is kept, and the
    // other steps of A are collected in order.
    for (std::string line; std::getline(in, line);) {
        ASSERT_TRUE(isRecord(line)) << line;
        ASSERT_EQ(field(line, "type"), "timeline") << line;
        const std::string step = field(line, "step");
        if (step == "packet") {
            EXPECT_EQ(field(line, "image"), "boot.img");
            ++packets;
        } else if (step == "summary") {
            EXPECT_TRUE(summary.empty()) << "one summary, for the one device";
            summary = line;
        } else if (field(line, "device") == A) {
            steps.push_back(step);
        }
    }
    EXPECT_EQ(steps, (Lines{"open", "Setup Connection", "Initialize Connection", "send PIT info", "receive PIT info",
                            "pause", "part setup", "data", "part end", "uploadBinaries", "Close Connection"}));
    // 2.5 MB of image: three data packets.
    EXPECT_EQ(packets, 3);
    EXPECT_EQ(field(summary, "device"), A);
    EXPECT_NE(summary.find("\"packets\":3,"), std::string::npos) << summary;

    // A timeline that cannot be written is said, and the run's status stays.
    Bench again;
    again.plug(A, "SER-A", withBoot());
    // The folder does not exist, so the timeline cannot be opened. The run still exits 0 and
    // reports the failure on stderr.
    const Outcome unwritable = run(again, {"--timeline=" + dir->file("no/such/folder/run.timeline"), "-a", ap, "-d", A});
    EXPECT_EQ(unwritable.status, 0);
    EXPECT_EQ(unwritable.err,
              "tavi4: cannot write the timeline " + dir->file("no/such/folder/run.timeline") + ": No such file or directory\n");
}
