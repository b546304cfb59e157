#pragma once
#include <string>

namespace tavi {

// The text with every byte that could steer a terminal made visible: C0
// and C1 control characters, DEL and bytes that are not well-formed UTF-8
// become \xNN (C1 characters written in UTF-8 become \u00NN). Printable
// ASCII and other well-formed UTF-8 stay as they are. For text that comes
// from a file or a device: names, digests, models, serial numbers.
std::string visibleText(const std::string& text);

} // namespace tavi
