#pragma once
#include <cstddef>
#include <string>

namespace tavi {

// A digest as lower-case hexadecimal text without separators, the form in
// which digests are written in MD5 trailers and manifests.
std::string digestText(const unsigned char* digest, size_t length);

} // namespace tavi
