#pragma once
#include <fstream>
#include <string>

namespace tavi {

// Damages a file for certain: the byte at offset is replaced by its
// complement, so it differs from what was there whatever that was (writing
// a fixed byte leaves a file of random bytes unchanged one time in 256).
inline bool flipByte(const std::string& path, std::streamoff offset)
{
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    char byte = 0;
    if (!file.seekg(offset) || !file.get(byte)) return false;
    byte = static_cast<char>(~byte);
    return static_cast<bool>(file.seekp(offset).put(byte).flush());
}

} // namespace tavi
