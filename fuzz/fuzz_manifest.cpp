// The signed manifest on any bytes, taken two ways:
// - as the decrypted manifest text (Manifest::readPlaintext, and the body
//   decryption aesDecode): a manifest text that is accepted announces 0 to 100
//   entries and holds exactly that many distinct names, its model is its
//   second line, and no name or digest holds white space;
// - as a whole package (Manifest::verifyPackage, seeds signed with the test
//   key so that the fuzzer gets past the signature): a package that passes
//   may be flashed, so every image and the PIT that the package listing
//   (FirmwareBuilder::addAP) makes of the same file must be named in the
//   manifest, and the bytes the listing points at must have the digest the
//   manifest gives. Nothing the manifest check skips (meta-data members)
//   may change what the listing flashes.
#include <cctype>
#include <cstdint>
#include <string>

#include <cryptopp/sha.h>

#include "Console.h"
#include "FuzzSupport.h"
#include "UncheckedListing.h"
#include "base/TaviException.h"
#include "package/FirmwareBuilder.h"
#include "package/FirmwareData.h"
#include "verify/Manifest.h"

using namespace tavi;

namespace {

std::string sha256Hex(const std::vector<uint8_t>& file, int64_t offset, int64_t size)
{
    CryptoPP::SHA256 hash;
    hash.Update(file.data() + offset, static_cast<size_t>(size));
    CryptoPP::byte digest[CryptoPP::SHA256::DIGESTSIZE];
    hash.Final(digest);
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (CryptoPP::byte b : digest) {
        text += hex[b >> 4];
        text += hex[b & 15];
    }
    return text;
}

bool hasSpace(const std::string& text)
{
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) return true;
    }
    return false;
}

void checkPlaintext(const std::string& text)
{
    Manifest manifest("");
    const bool usable = manifest.readPlaintext(text);
    if (usable) {
        // A count of 0 passes here; the package check refuses it.
        FUZZ_CHECK(manifest.mEntryCount >= 0 && manifest.mEntryCount <= Manifest::MAX_ENTRY_COUNT,
                   "accepted entry count out of range");
        FUZZ_CHECK(manifest.mEntries.size() == static_cast<size_t>(manifest.mEntryCount),
                   "accepted manifest holds another number of names than it announces");
    }
    const size_t first = text.find('\n');
    if (first != std::string::npos) {
        const size_t second = text.find('\n', first + 1);
        const std::string line2 =
            text.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
        FUZZ_CHECK(manifest.mModel == line2, "model is not the second line");
    }
    for (const auto& [name, digest] : manifest.mEntries) {
        FUZZ_CHECK(!hasSpace(name) && !hasSpace(digest), "entry word holds white space");
    }

    const std::string plain = manifest.aesDecode(text.data(), text.size());
    if (!plain.empty()) {
        FUZZ_CHECK(text.size() % 16 == 0 && plain.size() < text.size() && plain.size() + 16 >= text.size(),
                   "decryption output does not fit the padded input");
    }
}

void checkPackage(const std::string& path, const std::vector<uint8_t>& file)
{
    Manifest manifest(path.c_str());
    if (!manifest.verifyPackage(console())) return;
    FUZZ_CHECK(manifest.mEntryCount >= 1 && manifest.mEntryCount <= Manifest::MAX_ENTRY_COUNT
                   && manifest.mEntries.size() == static_cast<size_t>(manifest.mEntryCount),
               "verified package with an unusable manifest");

    FirmwareBuilder builder = fuzz::uncheckedSet();
    if (!builder.addAP(path, console())) return;  // the package is refused anyway
    const FirmwareData listing = builder.build();
    auto signedAs = [&](const std::string& name, int64_t offset, int64_t size, const char* what) {
        auto entry = manifest.mEntries.find(name);
        FUZZ_CHECK(entry != manifest.mEntries.end(), std::string(what) + " '" + name + "' is not in the manifest");
        FUZZ_CHECK(offset >= 0 && size >= 0 && offset + size <= static_cast<int64_t>(file.size()),
                   std::string(what) + " outside the package");
        FUZZ_CHECK(sha256Hex(file, offset, size) == entry->second,
                   std::string(what) + " '" + name + "' would be flashed with bytes the manifest did not sign");
    };
    for (const FirmwareInfo& item : listing.items()) signedAs(item.name, item.offset, item.size, "image");
    if (listing.pitSize() > 0) {
        // The PIT member's name, as the listing saw it, is not kept; find
        // the manifest entry whose digest matches the bytes instead.
        const std::string digest = sha256Hex(file, listing.pitOffset(), listing.pitSize());
        bool found = false;
        for (const auto& [name, expected] : manifest.mEntries) found = found || expected == digest;
        FUZZ_CHECK(found, "the PIT would be sent with bytes the manifest did not sign");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<uint8_t> bytes(data, data + size);
    checkPlaintext(std::string(bytes.begin(), bytes.end()));
    checkPackage(fuzz::writeFile(fuzz::scratchFile("package.tar"), bytes), bytes);
    return 0;
}
