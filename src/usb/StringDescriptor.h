#pragma once
#include <string>

namespace tavi {

class UsbSystem;

// Reads string descriptor index of the device open on fd, in the device's
// first language, narrowed to one byte per character. Empty when the device
// does not answer.
std::string readStringDescriptor(int fd, unsigned int index);
std::string readStringDescriptor(UsbSystem& system, int fd, unsigned int index);

} // namespace tavi
