#include "format/TarNumber.h"

namespace tavi {

int64_t parseTarNumber(const char* field)
{
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(field);
    if (bytes[0] > 0x7f) {
        uint64_t value = 0;
        for (int i = 4; i < 12; ++i) value = (value << 8) | bytes[i];
        return static_cast<int64_t>(value);
    }
    // Octal text up to the first NUL or space; the digits are not validated,
    // so the arithmetic wraps rather than overflows.
    uint64_t value = 0;
    for (int i = 0; i < 12; ++i) {
        char c = field[i];
        if (c == '\0' || c == ' ') break;
        value = value * 8 + static_cast<uint64_t>(static_cast<int64_t>(c - '0'));
    }
    return static_cast<int64_t>(value);
}

} // namespace tavi
