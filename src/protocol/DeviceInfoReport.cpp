#include "protocol/DeviceInfoReport.h"

#include <cstring>
#include <exception>
#include <memory>
#include <sstream>

#include "log/JsonEscape.h"
#include "log/Log.h"
#include "usb/UsbDeviceImpl.h"
#include "usb/UsbSystem.h"

namespace {

constexpr unsigned int kAnswerSize = 1024;
constexpr unsigned int kTimeoutMs = 500;

// The answer is two characters of preamble, then KEY=VALUE items separated
// by ';'. A later item with the same key wins.
void parseAnswer(const std::string& path, const std::string& answer, std::string& model, std::string& serial)
{
    if (answer.size() <= 2) return;
    std::istringstream items(answer.substr(2));
    std::string item;
    while (std::getline(items, item, ';')) {
        Log::debug(path, item);
        const size_t equals = item.find('=');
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

std::string queryDeviceInfo(const std::string& path)
{
    return queryDeviceInfo(path, UsbSystem::kernel());
}

std::string queryDeviceInfo(const std::string& path, UsbSystem& system)
{
    return deviceInfoJson(askDeviceInfo(path, system));
}

std::string deviceInfoJson(const DeviceInfo& info)
{
    return "{\"modelName\":\"" + jsonEscape(info.model) + "\",\"serialNumber\":\"" + jsonEscape(info.serial) + "\"}";
}

DeviceInfo askDeviceInfo(const std::string& path, UsbSystem& system, int* openError)
{
    DeviceInfo info;
    std::unique_ptr<UsbDevice> device(openUsbDevice(path, system, openError));
    if (device && device->isValid()) {
        try {
            char answer[kAnswerSize] = {};
            char command[] = {'D', 'V', 'I', 'F'};
            // A device that takes no question or gives no answer has not
            // answered; the transfer has said why.
            if (device->write(command, sizeof command, kTimeoutMs) == static_cast<int>(sizeof command)
                && device->read(answer, sizeof answer, kTimeoutMs, true) >= 1) {
                info.answered = true;
                parseAnswer(path, std::string(answer, strnlen(answer, sizeof answer)), info.model, info.serial);
            }
        } catch (const std::exception& e) {
            if (*e.what() != '\0') Log::print(path, e.what());
        }
    }
    device.reset();
    return info;
}
