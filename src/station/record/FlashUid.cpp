/*
 * Makes a random version 4 UUID string from 16 bytes of getrandom, retrying after EINTR and
 * reading again after a short read.
 */
#include "station/record/FlashUid.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/random.h>

namespace tavi {

std::string FlashUid::make()
{
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error(std::string("no random numbers: ") + std::strerror(errno));
        got += static_cast<size_t>(n);
    }
    // Sets the version nibble to 4 and the top two bits of byte 8 to 10, the RFC 4122 variant.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    static const char* DIGITS = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 layout of 36 characters.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += DIGITS[bytes[i] >> 4];
        text += DIGITS[bytes[i] & 15];
    }
    return text;
}

} // namespace tavi
