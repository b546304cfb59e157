// parseTarNumber on any 12 bytes: never reads outside the field, and the
// octal and base-256 forms decode as tar defines them.
#include <cstdint>
#include <cstring>

#include "format/TarNumber.h"

using namespace tavi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 12) return 0;
    char field[12];
    std::memcpy(field, data, 12);
    int64_t value = parseTarNumber(field);
    if (static_cast<unsigned char>(field[0]) > 0x7f) {
        uint64_t expected = 0;
        for (int i = 4; i < 12; ++i) expected = (expected << 8) | static_cast<unsigned char>(field[i]);
        if (static_cast<uint64_t>(value) != expected) __builtin_trap();
    } else {
        bool octal = true;
        int digits = 0;
        for (; digits < 12 && field[digits] != '\0' && field[digits] != ' '; ++digits) {
            if (field[digits] < '0' || field[digits] > '7') octal = false;
        }
        if (octal && digits <= 11) {
            int64_t expected = 0;
            for (int i = 0; i < digits; ++i) expected = expected * 8 + (field[i] - '0');
            if (value != expected) __builtin_trap();
        }
    }
    return 0;
}
