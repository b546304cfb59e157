#include "protocol/PitFiles.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>

#include "app/TaviException.h"
#include "firmware/FirmwareData.h"

namespace {

std::ifstream openPitFile(const std::string& path)
{
    errno = 0;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) errno = EISDIR;
    std::ifstream file;
    if (errno == 0) file.open(path, std::ios::binary);
    if (!file.is_open()) {
        int error = errno != 0 ? errno : ENOENT;
        throw TaviException("Can not open PIT file " + path + " : " + std::strerror(error));
    }
    return file;
}

// Reads exactly size bytes at offset, or throws.
std::shared_ptr<std::vector<char>> readExactly(std::ifstream& file, const std::string& path, int64_t offset,
                                               int64_t size)
{
    auto buffer = std::make_shared<std::vector<char>>(static_cast<size_t>(size));
    file.seekg(offset, std::ios::beg);
    if (file && size > 0) file.read(buffer->data(), size);
    int64_t got = file ? size : (file.gcount() > 0 ? static_cast<int64_t>(file.gcount()) : 0);
    if (got != size) {
        throw TaviException("Can not read PIT file " + path + " : " + std::to_string(got) + " of "
                            + std::to_string(size) + " bytes read");
    }
    return buffer;
}

} // namespace

std::shared_ptr<std::vector<char>> loadPitToSend(const FirmwareData& firmware)
{
    std::ifstream file = openPitFile(firmware.mPitPath);
    return readExactly(file, firmware.mPitPath, firmware.mPitOffset, firmware.mPitSize);
}

std::shared_ptr<std::vector<char>> loadHomeValidationPit(const FirmwareData& firmware)
{
    const std::string& path = firmware.mHomeValidationPitPath;
    std::ifstream file = openPitFile(path);
    file.seekg(0, std::ios::end);
    std::streamoff size = file.tellg();
    if (!file || size < 0) throw TaviException("Can not read PIT file " + path);
    return readExactly(file, path, 0, size);
}
