#pragma once

namespace tavi {

// The licence text, byte for byte (not NUL-terminated).
extern const unsigned char LICENSE[];
extern const unsigned int LICENSE_len;

} // namespace tavi
