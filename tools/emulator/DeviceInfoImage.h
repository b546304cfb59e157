#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tavi {

// A device-information block: magic 0x12345678, the count, one 12-byte
// entry per item (id, offset of its text counted from byte 8, text length),
// then the NUL-ended texts. Id 0 is the model name.
std::vector<uint8_t> makeDeviceInfoBlock(const std::vector<std::pair<int32_t, std::string>>& items,
                                         uint32_t magic = 0x12345678u);

} // namespace tavi
