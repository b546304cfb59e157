/*
 * Turns digest bytes into lower-case hexadecimal, two digits per byte; the group size of zero
 * keeps the separator out.
 */
#include "verify/DigestText.h"

#include <cryptopp/filters.h>
#include <cryptopp/hex.h>

namespace tavi {

std::string digestText(const unsigned char* digest, size_t length)
{
    std::string text;
    CryptoPP::HexEncoder encoder(nullptr, false, 0, ":", "");
    encoder.Attach(new CryptoPP::StringSink(text));
    encoder.Put(digest, length);
    encoder.MessageEnd();
    return text;
}

} // namespace tavi
