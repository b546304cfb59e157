/*
 * Strips everything up to the last separator, with either slash kind.
 */
#include "io/BaseName.h"

namespace tavi {

std::string baseName(const std::string& path)
{
    size_t pos = path.find_last_of("/\\");
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

} // namespace tavi
