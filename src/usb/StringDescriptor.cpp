/*
 * Reads a USB string descriptor with two control transfers through UsbSystem: first the language
 * list (descriptor 0), then the string in the first language. Any failed or empty answer gives "".
 */
#include "usb/StringDescriptor.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include "base/ByteOrder.h"
#include "usb/UsbSystem.h"

namespace tavi {

namespace {

constexpr unsigned int ANSWER_SIZE = 254;

// GET_DESCRIPTOR(STRING, index) on the default control pipe.
int getString(UsbSystem& system, int fd, unsigned int index, unsigned int language, unsigned char* answer)
{
    usbdevfs_ctrltransfer control{};
    control.bRequestType = 0x80;
    control.bRequest = 6;
    control.wValue = static_cast<__u16>(0x0300 | index);
    control.wIndex = static_cast<__u16>(language);
    control.wLength = ANSWER_SIZE;
    control.timeout = 1000;
    control.data = answer;
    return system.ioctl(fd, USBDEVFS_CONTROL, &control);
}

} // namespace

std::string readStringDescriptor(int fd, unsigned int index)
{
    return readStringDescriptor(UsbSystem::kernel(), fd, index);
}

std::string readStringDescriptor(UsbSystem& system, int fd, unsigned int index)
{
    unsigned char languages[ANSWER_SIZE] = {};
    int r = getString(system, fd, 0, 0, languages);
    // A negative, zero or too-short answer (e.g. 2 or 3 bytes) means no language ids.
    if (r <= 0 || (r - 2) / 2 == 0) return {};
    // The first language id follows the two header bytes.
    const unsigned int language = ByteOrder::loadLittle16(languages + 2);

    unsigned char answer[ANSWER_SIZE] = {};
    r = getString(system, fd, index, language, answer);
    // Fewer than four bytes holds no character.
    if (r <= 0 || r / 2 <= 1) return {};
    // Limits the loop to the buffer however long the transfer claims to be.
    if (r > static_cast<int>(ANSWER_SIZE)) r = ANSWER_SIZE;
    // The transfer length decides how many UTF-16 units there are; the
    // descriptor's own length byte is not consulted.
    const int units = r / 2 - 1;
    std::string text;
    text.reserve(static_cast<size_t>(units));
    // Keeps the low byte of each little-endian UTF-16 unit; e.g. r = 12 gives 5 characters.
    for (int i = 0; i < units; ++i) text += static_cast<char>(answer[2 + 2 * i]);
    return text;
}

} // namespace tavi
