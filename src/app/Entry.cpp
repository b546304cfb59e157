/*
 * Reads tavi4's command line left to right into a FirmwareData set and a list of device paths,
 * then runs the download or redownload on those devices. Options that only print (-h, -v, -i, -w,
 * -l) return at once. Options after them are never read, while package options before them have
 * already been loaded. Without -d the devices come from scanDevices. One device runs on this
 * thread through runOneDevice; several go to runMultiDevice.
 */
#include "app/Entry.h"

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "TaviConfig.h"
#include "app/DeviceInfoReport.h"
#include "app/License.h"
#include "app/MultiDeviceDriver.h"
#include "firmware/FirmwareData.h"
#include "log/Log.h"
#include "protocol/DownloadEngine.h"
#include "usb/DeviceScanner.h"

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

void showLicenses()
{
    // Writes exactly LICENSE_len characters one at a time, so the text needs no terminating zero.
    for (unsigned int i = 0; i < LICENSE_len; ++i) std::putchar(LICENSE[i]);
}

namespace {

// Each option listed here takes the next argument as its value and the walk in tavi4Main consumes
// it, so "-d -b" names the path "-b" rather than adding a bootloader.
bool takesValue(const std::string& option)
{
    static const char* const valueOptions[] = {"-p", "-b", "-a", "-c", "-s", "-u", "-V", "-i", "-d"};
    for (const char* name : valueOptions) {
        if (option == name) return true;
    }
    return false;
}

// Prints the argument and gives 1, the exit status the caller returns unchanged.
int illegalOption(const std::string& argument)
{
    std::printf("tavi4: illegal option %s\n", argument.c_str());
    return 1;
}

int runOneDevice(const std::string& path, FirmwareData& firmware, bool redownload)
{
    Log::info("MAIN", path);
    // Declared outside the block so the engine is destroyed when the block closes, before the
    // status is returned.
    bool ok;
    {
        DownloadEngine engine(path, &firmware);
        ok = redownload ? runRedownload(&engine) : runDownload(&engine);
    }
    return ok ? 0 : 1;
}

} // namespace

int tavi4Main(int argc, char** argv)
{
    // With no options at all only the usage hint is printed, and the exit status is 1.
    if (argc < 2) {
        std::printf("Usage: tavi4 -h\n");
        return 1;
    }

    // Whole lines reach a front end reading from a pipe as they happen.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    FirmwareData firmware;
    std::vector<std::string> devices;
    bool redownload = false;
    // Interactive only when standard input is a terminal, e.g. not when a front end feeds it
    // through a pipe.
    Log::setInteractiveMode(::isatty(STDIN_FILENO) == 1);

    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        std::string value;
        if (takesValue(option)) {
            // A value option given as the last argument has no value, so it is reported as illegal
            // and the exit status is 1.
            if (i + 1 >= argc) return illegalOption(option);
            value = argv[++i];
        }

        if (option == "-h") {
            help();
            return 0;
        } else if (option == "-v") {
            std::printf("tavi4 version %s\n", TAVI_VERSION);
            return 0;
        } else if (option == "-p") {
            // A package or PIT that fails to load ends the program with 1 before any device is
            // touched.
            if (!firmware.setPitFile(value)) return 1;
        } else if (option == "-b") {
            if (!firmware.addBL(value)) return 1;
        } else if (option == "-a") {
            if (!firmware.addAP(value)) return 1;
        } else if (option == "-c") {
            if (!firmware.addCP(value)) return 1;
        } else if (option == "-s") {
            if (!firmware.addCSC(value)) return 1;
        } else if (option == "-u") {
            if (!firmware.addUMS(value)) return 1;
        } else if (option == "-e") {
            firmware.setNandErase(true);
        } else if (option == "-V") {
            if (!firmware.setHomeValidationPit(value)) return 1;
        } else if (option == "-i") {
            std::printf("%s\n", queryDeviceInfo(value).c_str());
            return 0;
        } else if (option == "-w") {
            showLicenses();
            return 0;
        } else if (option == "-d") {
            devices.push_back(value);
        } else if (option == "-l") {
            scanDevices();
            return 0;
        } else if (option == "--reboot") {
            std::printf("Reboot into normal mode\n");
        } else if (option == "--redownload") {
            std::printf("Reboot into download mode if it possible (not working in normal case)\n");
            redownload = true;
        } else {
            return illegalOption(option);
        }
    }

    // Without -d, every device the scan finds is used; if the scan also finds none, the exit
    // status is 1.
    if (devices.empty()) devices = scanDevices();
    if (devices.empty()) {
        Log::info("MAIN", "cannot find device");
        return 1;
    }
    // A single device runs on this thread; two or more get one thread each.
    if (devices.size() == 1) return runOneDevice(devices.front(), firmware, redownload);
    return runMultiDevice(devices, firmware, redownload);
}
