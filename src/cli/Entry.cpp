/*
 * Runs tavi4's command line in two passes over the arguments. First, hasOption looks ahead for
 * --json and --check, so record mode and check mode hold from the first message. The walk then
 * handles the options in order: print-only options return at once, and package options go through
 * the added lambda into a FirmwareBuilder. After the walk the builder yields one FirmwareData that
 * every run shares. --check reports on it and stops; otherwise an optional timeline wraps the
 * engine factory, DeviceSelection picks the devices, and one device runs here while several go to
 * runMultiDevice. The USB system and the engine factory come from the RunEnvironment passed in.
 */
#include "cli/Entry.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "BuildInfo.h"
#include "TaviConfig.h"
#include "cli/License.h"
#include "cli/PackageInspector.h"
#include "cli/TimelineFile.h"
#include "cli/UsageHint.h"
#include "log/ConsoleReporter.h"
#include "log/JsonRecord.h"
#include "log/Log.h"
#include "log/RunTimeline.h"
#include "log/VisibleText.h"
#include "package/FirmwareBuilder.h"
#include "package/FirmwareData.h"
#include "protocol/DeviceInfoReport.h"
#include "protocol/DownloadEngine.h"
#include "runner/DeviceDirectory.h"
#include "runner/DeviceRun.h"
#include "runner/DeviceSelection.h"
#include "runner/MultiDeviceDriver.h"
#include "runner/RunEnvironment.h"
#include "usb/DeviceScanner.h"
#include "verify/Manifest.h"

namespace tavi {

// Prints to standard output with the version filled in for %s; the vendor id in the udev line is
// joined into the format string at compile time.
void help()
{
    std::printf(
        "Usage : tavi4 [args...]\n"
        "Tavi4 downloader. tavi4 version %s\n"
        " -v        SHOW VERSION\n"
        " -w        Show License\n"
        " -b        Add Bootloader file\n"
        " -a        Add AP image file\n"
        " -c        Add CP image file\n"
        " -s        Add CSC file\n"
        " -u        Add UMS file\n"
        " -e        Set Nand erase option\n"
        " -V        Home binary validation check with pit file\n"
        " --reboot  Reboot into normal mode\n"
        " --redownload   Reboot into download mode if it possible (not working in normal case)\n"
        " -d        Set a device path (detect automatically without this option)\n"
        " -l        Show downloadable devices path\n"
        "\n"
        "IMPORTANT : You must set up your system to detect your device on LINUX host.\n"
        " create this file: /etc/udev/rules.d/51-android.rules\n"
        " to add a line to the file:\n"
        " SUBSYSTEM==\"usb\", ATTR{idVendor}==\"" TAVI_VENDOR_ID_HEX4 "\", MODE=\"0666\", GROUP=\"plugdev\"\n"
        "   (https://wiki.debian.org/udev)\n"
        " And you maybe need to unload a module cdc_acm before downloading. (This is only needed for older kernels.)\n"
        "   $sudo rmmod cdc_acm\n"
        " OR\n"
        "   echo \"blacklist cdc_acm\" > /etc/modprobe.d/cdc_acm-blacklist.conf\n"
        "\n"
        "Example :\n"
        "$tavi4 -b BL_XXXX.tar.md5 -a AP_XXXX.tar.md5 -c CP_XXXX.tar.md5 -s CSC_XXXX.tar.md5\n"
        "Example (Select One Device):\n"
        "$tavi4 -l\n"
        "PATH_OF_DEVICE_A\n"
        "PATH_OF_DEVICE_B\n"
        "$tavi4 -b BL_XXXX.tar.md5 -a AP_XXXX.tar.md5 -c CP_XXXX.tar.md5 -s CSC_XXXX.tar.md5 -d PATH_OF_DEVICE_A\n"
        "\n"
        "Tavi Community : https://tavi4.example.org/community\n",
        TAVI_VERSION);
}

// Goes to printf as a format, which is why "10 %%" prints as "10 %".
void longHelp()
{
    help();
    std::printf(
        "\n"
        "Long options:\n"
        " --help            Show this text\n"
        " --version         Show the version (as -v)\n"
        " --json            Write every record of the run as one JSON object per line\n"
        "                   on standard output, each naming its device; nothing else\n"
        "                   goes to standard output\n"
        " --list-details    Show path, model and serial number of each device in\n"
        "                   download mode (tab-separated; JSON objects with --json)\n"
        " --serial SERIAL   Select the device with this serial number (repeatable;\n"
        "                   with -d, adds to the devices named there)\n"
        " --wait[=SECONDS]  Wait for the devices (those named with -d or --serial, or\n"
        "                   at least one) to appear before starting; no limit\n"
        "                   without SECONDS\n"
        " --progress        With several devices, also print each device's progress\n"
        "                   at every 10 %%, tagged with its path\n"
        " --check           Verify and list the packages named, without any device:\n"
        "                   how each package was verified, each image with its size,\n"
        "                   kind (raw, LZ4, PIT) and partition where a PIT is at hand\n"
        " --timeline FILE   Write where the run's time went to FILE, one JSON object\n"
        "                   a line: each step of each device's run (open, handshake,\n"
        "                   PIT, each image's pause, part setup, data and part end,\n"
        "                   close), every data packet's times, and a summary per device\n"
        "\n"
        "Exit status: 0 when every device was written (or an option that only prints\n"
        "has run), 1 otherwise. -i exits 1 when the device could not be asked.\n"
        "A device in download mode that this user may not open is reported with\n"
        "\"Permission denied\": install the udev rule 51-tavi4.rules (see the README).\n");
}

// Writes exactly LICENSE_len characters one at a time, so the text needs no terminating zero.
void showLicenses()
{
    for (unsigned int i = 0; i < LICENSE_len; ++i) std::putchar(LICENSE[i]);
}

namespace {

const std::string MAIN_TAG = "MAIN";

// Options whose value is the next argument. The "--serial=" and "--timeline=" forms carry their
// value inline and are not listed. hasOption and the walk both skip over values through this list,
// so adding a value option here keeps the two in step.
bool takesValue(const std::string& option)
{
    static const char* const valueOptions[] = {"-p", "-b", "-a", "-c", "-s", "-u", "-V", "-i", "-d", "--serial",
                                               "--timeline"};
    for (const char* name : valueOptions) {
        if (option == name) return true;
    }
    return false;
}

// missingValue is true when a value option came last with nothing after it; usageHint gets it to
// choose its advice. Always returns 1 as the exit status.
int illegalOption(const std::string& argument, bool missingValue = false)
{
    Log::print(MAIN_TAG, "tavi4: illegal option " + argument);
    Log::print(MAIN_TAG, usageHint(argument, missingValue));
    return 1;
}

// Whether an option is among the options (not as the value of another).
bool hasOption(int argc, char** argv, const std::string& wanted)
{
    // Skips the value of each value option, so in "-d --json" the text --json is a device path and
    // record mode stays off.
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == wanted) return true;
        if (takesValue(option)) ++i;
    }
    return false;
}

bool parseSeconds(const std::string& text, unsigned int& seconds)
{
    // Accepts only 1 to 7 decimal digits, so the value is at most 9999999, fits an unsigned int,
    // and stoul cannot throw. Empty, "-1" and "1.5" are refused; "007" gives 7.
    if (text.empty() || text.size() > 7 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    seconds = static_cast<unsigned int>(std::stoul(text));
    return true;
}

int runOneDevice(const std::string& path, const std::string& serial, const FirmwareData& firmware, bool redownload,
                 RunEnvironment& environment, Reporter& reporter)
{
    // Tags what is logged during the run with this device; it is cleared again once the run ends.
    Log::setDevice(path);
    Log::info(MAIN_TAG, path);
    // A vector of one result, so summaryRecord and exitStatus serve the single-device case the
    // same way as several devices.
    const std::vector<DeviceRunResult> results{
        runDevice(path, firmware, redownload, environment.makeEngine, reporter, serial)};
    Log::setDevice("");
    if (Log::recordMode()) Log::emit(summaryRecord(results));
    return exitStatus(results);
}

// The end of a run that stopped before any device was served: its cause in
// the summary record (record mode only; the lines were printed already).
int endBeforeDevices(const tavi::Error& error)
{
    // Always returns 1, the exit status of a run that served no device.
    if (Log::recordMode()) Log::emit(summaryRecord(error));
    return 1;
}

// "-v" prints the version line; "--version" adds what the build was made
// from, loudly whether it verifies with the open test key, and the key that
// verifies manifests (its SHA-256 fingerprint), or that there is none.
void showVersion(bool details)
{
    // An empty fingerprint means the build has no verification key, which the text branch below
    // reports.
    const std::string fingerprint = Manifest::keyFingerprint();
    // Example: with revision "abc" the line reads "<version>, git revision abc"; with an empty
    // revision only the version is shown.
    const std::string build = std::string(TAVI_PROJECT_VERSION)
        + (std::string(TAVI_GIT_REVISION).empty() ? "" : std::string(", git revision ") + TAVI_GIT_REVISION);
    const char* testKey = "this build verifies signed manifests with the open TEST key: packages anyone signs with "
                          "the test suite's key pass as verified (build with TAVI_VERIFICATION_KEY for your own key)";
    // In record mode a single version record replaces every printed line, and the function returns
    // before any printf.
    if (Log::recordMode()) {
        JsonRecord record("version");
        record.text("value", TAVI_VERSION);
        if (details) {
            record.text("build", TAVI_PROJECT_VERSION)
                .text("revision", TAVI_GIT_REVISION)
                .text("verificationKey", fingerprint)
                .boolean("testKey", TAVI_USES_TEST_KEY);
        }
        Log::emit(record);
        return;
    }
    std::printf("tavi4 version %s\n", TAVI_VERSION);
    if (!details) return;
    std::printf("build %s\n", build.c_str());
    if (TAVI_USES_TEST_KEY) std::printf("%s\n", testKey);
    if (fingerprint.empty()) {
        std::printf("this build has no verification key: it verifies no signed manifest, and decides every package "
                    "by its MD5 trailer (build with TAVI_VERIFICATION_KEY for your own key)\n");
    } else {
        std::printf("signed manifests are verified with the key of SHA-256 fingerprint %s\n", fingerprint.c_str());
    }
}

// "-l": the usable paths on standard output, one per line; the devices this
// user may not open on standard error.
int listDevices(RunEnvironment& environment)
{
    // openError 0 means this user could open the device; any other value is an error number that
    // strerror turns into text.
    for (const FoundDevice& found : findDownloadDevices(*environment.usb)) {
        if (Log::recordMode()) {
            JsonRecord record("device");
            record.text("device", found.path).boolean("access", found.openError == 0);
            if (found.openError != 0) record.text("error", std::strerror(found.openError));
            Log::emit(record);
        } else if (found.openError == 0) {
            std::printf("%s\n", visibleText(found.path).c_str());
        } else {
            for (const std::string& line : lockedDeviceLines(found.path, found.openError)) {
                std::fprintf(stderr, "%s\n", visibleText(line).c_str());
            }
        }
    }
    // 0 even when no device is found, since listing does not fail.
    return 0;
}

// An empty model or serial is shown as "-" so every line keeps its three tab-separated columns.
std::string orDash(const std::string& text)
{
    return text.empty() ? "-" : visibleText(text);
}

// "--list-details": path, model and serial number of every device.
int listDetails(RunEnvironment& environment)
{
    for (const DeviceDirectory::Entry& entry : DeviceDirectory(*environment.usb).list()) {
        if (Log::recordMode()) {
            JsonRecord record("device");
            record.text("device", entry.path).boolean("access", entry.accessible());
            if (!entry.accessible()) record.text("error", std::strerror(entry.openError));
            record.boolean("answered", entry.answered).text("model", entry.model).text("serial", entry.serial);
            Log::emit(record);
            // The record already holds every field, so the text line and the notes on standard
            // error are skipped.
            continue;
        }
        std::printf("%s\t%s\t%s\n", visibleText(entry.path).c_str(), orDash(entry.model).c_str(),
                    orDash(entry.serial).c_str());
        if (!entry.accessible()) {
            for (const std::string& line : lockedDeviceLines(entry.path, entry.openError)) {
                std::fprintf(stderr, "%s\n", visibleText(line).c_str());
            }
        } else if (!entry.answered) {
            std::fprintf(stderr, "%s: the device did not answer the device-information query\n",
                         visibleText(entry.path).c_str());
        }
    }
    return 0;
}

// "-i": the JSON line (a record with --json); 1 when the device could not
// be asked.
int reportDeviceInfo(const std::string& path, RunEnvironment& environment, Reporter& reporter)
{
    Log::setDevice(path);
    // Log::setDevice is set before the query and cleared after it, so only the query's messages
    // carry this path.
    const DeviceInfo info = askDeviceInfo(path, *environment.usb, reporter);
    Log::setDevice("");
    if (Log::recordMode()) {
        Log::emit(JsonRecord("device-info")
                      .text("device", path)
                      .boolean("answered", info.answered)
                      .text("modelName", info.model)
                      .text("serialNumber", info.serial));
    } else {
        std::printf("%s\n", deviceInfoJson(info).c_str());
    }
    // The answer is printed either way; the status tells whether the device answered.
    return info.answered ? 0 : 1;
}

} // namespace

int tavi4Main(int argc, char** argv)
{
    // Uses the host's real environment; the three-argument form takes any environment the caller
    // builds.
    RunEnvironment environment = RunEnvironment::host();
    return tavi4Main(argc, argv, environment);
}

int tavi4Main(int argc, char** argv, RunEnvironment& environment)
{
    TimelineFile timeline;
    if (argc < 2) {
        std::printf("Usage: tavi4 -h\n");
        return 1;
    }

    // Taken before the option walk, so the "packages" span covers loading and checking every
    // package.
    const auto timeStart = std::chrono::steady_clock::now();
    // Whole lines reach a front end reading from a pipe as they happen.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    // What the layers below report is shown here, on the console.
    ConsoleReporter console;
    FirmwareBuilder listing;
    DeviceSelection::Request selection;
    bool redownload = false;
    Log::setInteractiveMode(::isatty(STDIN_FILENO) == 1);
    // Records from the first message on, the packages' checks included.
    Log::setRecordMode(hasOption(argc, argv, "--json"));
    // --check lists the packages without any device: every package named is
    // checked, and a failed one fails the check at the end.
    const bool checkOnly = hasOption(argc, argv, "--check");
    bool packageFailed = false;
    // Adds a package (or PIT) through add; in record mode its verdict
    // follows as a record of its own. A refused one ends a run (with the
    // summary naming why) but not a check.
    const auto added = [&](const std::string& slot, const std::string& path, const std::function<bool()>& add) {
        // The counts before add() tell afterwards whether add() appended a check or a refusal of
        // its own.
        const size_t checksBefore = listing.packageChecks().size();
        const size_t refusalsBefore = listing.refusedPackages().size();
        const bool ok = add();
        FirmwareData::PackageRefusal refusal;
        if (!ok) {
            // If add() failed without recording a refusal, a PackageDamaged refusal naming the
            // path stands in for the reason.
            refusal = listing.refusedPackages().size() > refusalsBefore
                ? listing.refusedPackages().back()
                : FirmwareData::PackageRefusal{path, slot, tavi::Error(tavi::Cause::PackageDamaged, "Fail parse " + path)};
        }
        if (Log::recordMode()) {
            if (!ok) {
                Log::emit(PackageInspector::verdictRecord(refusal));
            } else if (listing.packageChecks().size() > checksBefore) {
                Log::emit(PackageInspector::verdictRecord(listing.packageChecks().back()));
            } else {
                // A successful add that left no package check is a PIT, so its record is labelled
                // "PIT file".
                Log::emit(PackageInspector::verdictRecord(FirmwareData::PackageCheck{path, "PIT file", slot}));
            }
        }
        packageFailed = packageFailed || !ok;
        // In a run the first refused package emits the summary, and the caller's return 1 ends the
        // walk. A check instead goes on to the next option.
        if (!ok && !checkOnly) endBeforeDevices(refusal.error);
        // True in check mode even on failure, so only a run stops at a refused package.
        return ok || checkOnly;
    };

    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        std::string value;
        if (takesValue(option)) {
            // A value option with nothing after it: the hint is told that the value was missing.
            if (i + 1 >= argc) return illegalOption(option, true);
            value = argv[++i];
        }

        if (option == "-h") {
            help();
            return 0;
        } else if (option == "-v" || option == "--version") {
            showVersion(option == "--version");
            return 0;
        } else if (option == "-p") {
            // Each package option goes through added, which records the verdict and decides
            // whether the walk goes on.
            if (!added("PIT", value, [&] { return listing.setPitFile(value, console); })) return 1;
        } else if (option == "-b") {
            if (!added("BL", value, [&] { return listing.addBL(value, console); })) return 1;
        } else if (option == "-a") {
            if (!added("AP", value, [&] { return listing.addAP(value, console); })) return 1;
        } else if (option == "-c") {
            if (!added("CP", value, [&] { return listing.addCP(value, console); })) return 1;
        } else if (option == "-s") {
            if (!added("CSC", value, [&] { return listing.addCSC(value, console); })) return 1;
        } else if (option == "-u") {
            if (!added("UMS", value, [&] { return listing.addUMS(value, console); })) return 1;
        } else if (option == "-e") {
            listing.setNandErase(true);
        } else if (option == "-V") {
            if (!added("validation PIT", value, [&] { return listing.setHomeValidationPit(value, console); })) return 1;
        } else if (option == "-i") {
            return reportDeviceInfo(value, environment, console);
        } else if (option == "-w") {
            showLicenses();
            return 0;
        } else if (option == "-d") {
            selection.paths.push_back(value);
        } else if (option == "-l") {
            return listDevices(environment);
        } else if (option == "--reboot") {
            Log::print(MAIN_TAG, "Reboot into normal mode");
        } else if (option == "--redownload") {
            Log::print(MAIN_TAG, "Reboot into download mode if it possible (not working in normal case)");
            redownload = true;
        } else if (option == "--help") {
            longHelp();
            return 0;
        } else if (option == "--json") {
            // Taken before the walk.
        } else if (option == "--list-details") {
            return listDetails(environment);
        } else if (option == "--serial") {
            selection.serials.push_back(value);
        } else if (option.rfind("--serial=", 0) == 0) {
            // Skips the 9 characters of "--serial=", so "--serial=ABC" selects the serial ABC.
            selection.serials.push_back(option.substr(9));
        } else if (option == "--wait") {
            selection.wait = true;
        } else if (option.rfind("--wait=", 0) == 0) {
            unsigned int seconds = 0;
            // Skips the 7 characters of "--wait="; "--wait=30" waits at most 30 seconds, while
            // "--wait=x" is illegal and exits 1.
            if (!parseSeconds(option.substr(7), seconds)) return illegalOption(option);
            selection.wait = true;
            selection.waitSeconds = seconds;
        } else if (option == "--progress") {
            Log::setProgressLines(true);
        } else if (option == "--check") {
            // Taken before the walk.
        } else if (option == "--timeline") {
            timeline.setPath(value);
        } else if (option.rfind("--timeline=", 0) == 0 && option.size() > 11) {
            timeline.setPath(option.substr(11));
        } else {
            return illegalOption(option);
        }
    }

    // The listing is done: every run shares the set it made.
    const FirmwareData firmware = listing.build();
    if (checkOnly) {
        const int status = PackageInspector(firmware).report();
        // A package refused during the walk makes the check fail even when the report itself gives
        // 0.
        return packageFailed ? 1 : status;
    }

    if (timeline.wanted()) {
        // The empty device name marks a span of the whole program rather than of one device.
        timeline.timeline().span("", "packages", timeStart, std::chrono::steady_clock::now());
        // Every engine made from here on records its steps into the timeline.
        environment.makeEngine = timeline.timed(environment.makeEngine);
    }
    const auto selectStart = std::chrono::steady_clock::now();
    bool serialMissing = false;
    DeviceSelection selector(environment, console);
    // serialMissing is set when a serial asked for with --serial matched no device in download
    // mode.
    std::vector<std::string> devices = selector.select(selection, serialMissing);
    if (timeline.wanted()) timeline.timeline().span("", "select", selectStart, std::chrono::steady_clock::now());
    if (serialMissing) {
        return endBeforeDevices(
            tavi::Error(tavi::Cause::NoDevice, "no device in download mode answers to the serial number asked for"));
    }
    if (devices.empty()) {
        Log::info(MAIN_TAG, "cannot find device");
        return endBeforeDevices(tavi::Error(tavi::Cause::NoDevice, "cannot find device"));
    }
    // The serial numbers the selection learnt (with --serial) go into the
    // results.
    std::map<std::string, std::string> serials;
    // Only the devices whose serial the selection learnt get an entry; the others get no serial in
    // their results.
    for (const std::string& path : devices) {
        const std::string serial = selector.knownSerial(path);
        if (!serial.empty()) serials[path] = serial;
    }
    if (devices.size() == 1) {
        return runOneDevice(devices.front(), selector.knownSerial(devices.front()), firmware, redownload, environment, console);
    }
    // Several devices run in parallel, and the exit status is 0 only if every result succeeded.
    return exitStatus(runMultiDevice(devices, firmware, redownload, environment.makeEngine, console, serials));
}

} // namespace tavi
