/*
 * Serialises id/text pairs into a little-endian device-information block: a header, a table of
 * fixed-size entries, then the texts in the same order.
 */
#include "emulator/DeviceInfoImage.h"

namespace tavi {

namespace {

void appendWord(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

} // namespace

std::vector<uint8_t> makeDeviceInfoBlock(const std::vector<std::pair<int32_t, std::string>>& items, uint32_t magic)
{
    std::vector<uint8_t> block;
    appendWord(block, magic);
    appendWord(block, static_cast<uint32_t>(items.size()));
    // The first text starts right after every entry. With two items it is at 24, and an 8-byte
    // first text puts the second at 24 + 9 = 33, counting its NUL.
    uint32_t offset = static_cast<uint32_t>(12 * items.size());
    for (const auto& [id, text] : items) {
        appendWord(block, static_cast<uint32_t>(id));
        appendWord(block, offset);
        appendWord(block, static_cast<uint32_t>(text.size()));
        offset += static_cast<uint32_t>(text.size() + 1);
    }
    for (const auto& item : items) {
        block.insert(block.end(), item.second.begin(), item.second.end());
        block.push_back(0);
    }
    return block;
}

} // namespace tavi
