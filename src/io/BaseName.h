#pragma once
#include <string>

namespace tavi {

// The part of a path after its last slash or backslash (both separate), or
// the whole path when it has neither.
std::string baseName(const std::string& path);

} // namespace tavi
