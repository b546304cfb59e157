#pragma once
#include <cstdint>

namespace tavi {

// Decodes a 12-byte tar numeric field: octal text, or the base-256 form
// (first byte above 0x7F; bytes 4 to 11 are a big-endian number).
int64_t parseTarNumber(const char* field);

} // namespace tavi
