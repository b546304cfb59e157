/*
 * Asks a USB device for its model and serial number with the four-byte DVIF command and turns the
 * answer into a JSON line. askDeviceInfo opens the device, writes the command and reads up to 1024
 * bytes, each with a 500 ms limit. parseAnswer picks out the MODEL and UN items, and
 * deviceInfoJson escapes them into the line. The shorter queryDeviceInfo uses the kernel's
 * UsbSystem, and both chain asking and formatting, so a device that did not answer still yields a
 * line with empty values.
 */
#include "protocol/DeviceInfoReport.h"

#include <cstring>
#include <exception>
#include <memory>
#include <sstream>

#include "log/JsonEscape.h"
#include "log/Reporter.h"
#include "usb/UsbDeviceImpl.h"
#include "usb/UsbSystem.h"

namespace tavi {

namespace {

constexpr unsigned int ANSWER_SIZE = 1024;
constexpr unsigned int ANSWER_TIMEOUT_MS = 500;

// The answer is two characters of preamble, then KEY=VALUE items separated
// by ';'. A later item with the same key wins.
void parseAnswer(const std::string& path, const std::string& answer, std::string& model, std::string& serial,
                 Reporter& reporter)
{
    // An answer of only the preamble has no items; "..MODEL=A1;UN=77;X=1" yields model A1 and
    // serial 77, and X is ignored.
    if (answer.size() <= 2) return;
    std::istringstream items(answer.substr(2));
    std::string item;
    while (std::getline(items, item, ';')) {
        reporter.debug(path, item);
        const size_t equals = item.find('=');
        // An item without '=' is skipped, and keys are compared whole, so MODELX is ignored.
        if (equals == std::string::npos) continue;
        const std::string key = item.substr(0, equals);
        if (key == "MODEL") {
            model = item.substr(equals + 1);
        } else if (key == "UN") {
            serial = item.substr(equals + 1);
        }
    }
}

} // namespace

std::string queryDeviceInfo(const std::string& path, Reporter& reporter)
{
    return queryDeviceInfo(path, UsbSystem::kernel(), reporter);
}

std::string queryDeviceInfo(const std::string& path, UsbSystem& system, Reporter& reporter)
{
    return deviceInfoJson(askDeviceInfo(path, system, reporter));
}

std::string deviceInfoJson(const DeviceInfo& info)
{
    return "{\"modelName\":\"" + jsonEscape(info.model) + "\",\"serialNumber\":\"" + jsonEscape(info.serial) + "\"}";
}

DeviceInfo askDeviceInfo(const std::string& path, UsbSystem& system, Reporter& reporter, int* openError)
{
    DeviceInfo info;
    std::unique_ptr<UsbDevice> device(openUsbDevice(path, system, reporter, openError));
    if (device && device->isValid()) {
        try {
            char answer[ANSWER_SIZE] = {};
            char command[] = {'D', 'V', 'I', 'F'};
            // A device that takes no question or gives no answer has not
            // answered; the transfer has said why.
            if (device->write(command, sizeof command, ANSWER_TIMEOUT_MS) == static_cast<int>(sizeof command)
                && device->read(answer, sizeof answer, ANSWER_TIMEOUT_MS, true) >= 1) {
                info.answered = true;
                // The string stops at the first NUL or at 1024 bytes, so the zero-filled rest of
                // the buffer is left out, and an answer with no NUL stays bounded.
                parseAnswer(path, std::string(answer, strnlen(answer, sizeof answer)), info.model, info.serial, reporter);
            }
        } catch (const std::exception& e) {
            // An exception with an empty message is not printed; the info is returned as filled so
            // far either way.
            if (*e.what() != '\0') reporter.print(path, e.what());
        }
    }
    device.reset();
    return info;
}

} // namespace tavi
