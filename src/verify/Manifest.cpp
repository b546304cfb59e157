#include "verify/Manifest.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include <cryptopp/aes.h>
#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include "VerificationKey.h"
#include "firmware/TarEntry.h"
#include "firmware/TarNumber.h"
#include "log/Log.h"
#include "verify/DigestText.h"

namespace {

// The key that signs the manifests: Base64 of the DER SubjectPublicKeyInfo of
// a 2048-bit RSA key, chosen when the program is built.
const char* const VERIFICATION_KEY = TAVI_VERIFICATION_KEY;

// The manifest body is AES-128-CBC with this key and IV, taken byte for byte.
const char* const BODY_KEY = "mopvexacilurtbny";
const char* const BODY_IV = "sebowigunatreplo";

const char* const META_DIR = "meta-data/";
const char* const META_DIR_BACKSLASH = "meta-data\\";
const size_t MIN_MANIFEST_NAME = 14;

constexpr int64_t TAR_BLOCK = 512;
constexpr int64_t HASH_CHUNK = 1048576;
constexpr size_t MODEL_BUFFER = 30;

int64_t paddedSize(int64_t size)
{
    return (size / TAR_BLOCK + (size % TAR_BLOCK != 0 ? 1 : 0)) * TAR_BLOCK;
}

bool isPitName(const std::string& name)
{
    TarEntry entry;
    entry.name = name;
    return isPitEntry(entry);
}

// One tar header block as the package walk sees it.
struct TarHeader {
    std::string name;
    int64_t size = 0;
};

enum class HeaderRead { Member, End, Error };

// Reads the header block at `position`. A block that starts with a NUL byte,
// or a file that ends before a whole block, ends the archive. A block that
// cannot be read although the file is long enough is a read error.
HeaderRead readHeader(std::ifstream& file, int64_t position, int64_t fileSize, TarHeader& header)
{
    char block[TAR_BLOCK];
    std::memset(block, 0, sizeof block);
    file.read(block, TAR_BLOCK);
    if (!file) {
        return fileSize - position >= TAR_BLOCK ? HeaderRead::Error : HeaderRead::End;
    }
    if (block[0] == '\0') return HeaderRead::End;
    header.name.assign(block, strnlen(block, sizeof block));
    header.size = parseTarNumber(block + 124);
    return HeaderRead::Member;
}

// A member whose data would reach past the end of the file (or whose size
// field is negative) is a damaged package: nothing of it can be trusted.
bool dataFits(int64_t size, int64_t dataStart, int64_t fileSize)
{
    return size >= 0 && dataStart <= fileSize && size <= fileSize - dataStart;
}

} // namespace

Manifest::Manifest(const char* packagePath)
    : mPublicKey(VERIFICATION_KEY), mPackagePath(packagePath ? packagePath : "")
{
}

Manifest::~Manifest() = default;

bool Manifest::isMetaFile(const std::string& name)
{
    return name.find(META_DIR) != std::string::npos || name.find(META_DIR_BACKSLASH) != std::string::npos;
}

bool Manifest::isManifestFile(const std::string& name)
{
    if (!isMetaFile(name) || name.size() < MIN_MANIFEST_NAME) return false;
    return name.compare(name.size() - 3, 3, ".mf") == 0;
}

bool Manifest::rsaVerify(const char* data, unsigned long length)
{
    if (data == nullptr || length < static_cast<unsigned long>(SIGNATURE_SIZE)) return false;
    try {
        std::string keyBytes;
        CryptoPP::StringSource keySource(mPublicKey, true,
            new CryptoPP::Base64Decoder(new CryptoPP::StringSink(keyBytes)));
        CryptoPP::RSA::PublicKey key;
        CryptoPP::StringSource keyDer(keyBytes, true);
        key.BERDecode(keyDer);

        CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA256>::Verifier verifier(key);
        std::string signedBytes(data, length);
        CryptoPP::byte result = 0;
        CryptoPP::StringSource pump(signedBytes, true,
            new CryptoPP::SignatureVerificationFilter(verifier, new CryptoPP::ArraySink(&result, 1),
                CryptoPP::SignatureVerificationFilter::SIGNATURE_AT_BEGIN
                    | CryptoPP::SignatureVerificationFilter::PUT_RESULT));
        return result != 0;
    } catch (const CryptoPP::Exception&) {
        return false;
    }
}

std::string Manifest::aesDecode(const char* data, unsigned long length)
{
    if (data == nullptr) return {};
    try {
        CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption decryption;
        decryption.SetKeyWithIV(reinterpret_cast<const CryptoPP::byte*>(BODY_KEY), 16,
            reinterpret_cast<const CryptoPP::byte*>(BODY_IV), 16);
        std::string plaintext;
        CryptoPP::StringSource pump(reinterpret_cast<const CryptoPP::byte*>(data), length, true,
            new CryptoPP::StreamTransformationFilter(decryption, new CryptoPP::StringSink(plaintext),
                CryptoPP::StreamTransformationFilter::DEFAULT_PADDING));
        return plaintext;
    } catch (const CryptoPP::Exception&) {
        return {};
    }
}

bool Manifest::readPlaintext(const std::string& text)
{
    std::istringstream in(text);
    std::string line;

    // Line 1: the entry count; what follows the number is ignored.
    mEntryCount = 0;
    if (std::getline(in, line)) {
        std::istringstream countLine(line);
        int32_t count = 0;
        countLine >> count;
        mEntryCount = count;
    }
    // Line 2: the model, carriage return and all.
    mModel.clear();
    if (std::getline(in, line)) mModel = line;

    // A negative count is out of range too.
    if (static_cast<uint32_t>(mEntryCount) > static_cast<uint32_t>(MAX_ENTRY_COUNT)) return false;

    mEntries.clear();
    for (int32_t i = 0; i < mEntryCount && std::getline(in, line); ++i) {
        std::istringstream entry(line);
        std::string name;
        std::string digest;
        entry >> name >> digest;
        mEntries[name] = digest;
    }
    return mEntries.size() == static_cast<size_t>(mEntryCount);
}

bool Manifest::compareModel(char* buffer)
{
    if (buffer == nullptr || mModel.size() > MODEL_BUFFER - 1) return false;
    if (buffer[0] == '\0') {
        std::memcpy(buffer, mModel.data(), mModel.size());
        buffer[mModel.size()] = '\0';
        return true;
    }
    return std::string(buffer, strnlen(buffer, MODEL_BUFFER)) == mModel;
}

bool Manifest::getDumpPath(const char* text, unsigned long length)
{
    if (text == nullptr || text[0] == '\0') return false;
    const CryptoPP::byte expected[CryptoPP::SHA256::DIGESTSIZE] = {
        0xeb, 0x97, 0x74, 0xa7, 0x6b, 0x83, 0x7d, 0x3e, 0x6b, 0xa3, 0xe5, 0x78, 0x09, 0xce, 0xa0, 0xc5,
        0xd4, 0x06, 0x3a, 0x4b, 0xef, 0xf9, 0x32, 0x87, 0x8e, 0x25, 0x71, 0x0e, 0x79, 0x26, 0xe5, 0x49,
    };
    CryptoPP::byte digest[CryptoPP::SHA256::DIGESTSIZE];
    CryptoPP::SHA256().CalculateDigest(digest, reinterpret_cast<const CryptoPP::byte*>(text), length);
    return std::memcmp(digest, expected, sizeof digest) == 0;
}

bool Manifest::verifyPackage()
{
    std::ifstream file(mPackagePath, std::ios::binary);
    if (!file.is_open()) return false;
    file.seekg(0, std::ios::end);
    const int64_t fileSize = file.tellg();
    file.seekg(0, std::ios::beg);
    if (!file || fileSize < 0) return false;

    // Pass 1: find the first member named like a manifest that is small
    // enough, check its signature and read it.
    mEntryCount = 0;
    int64_t position = 0;
    TarHeader header;
    for (;;) {
        HeaderRead read = readHeader(file, position, fileSize, header);
        if (read == HeaderRead::Error) return false;
        if (read == HeaderRead::End) break;
        position += TAR_BLOCK;
        if (!dataFits(header.size, position, fileSize)) return false;

        if (isManifestFile(header.name) && header.size <= MAX_MANIFEST_SIZE) {
            std::string buffer(static_cast<size_t>(header.size) + 1, '\0');
            file.read(buffer.data(), header.size);
            if (file.gcount() != header.size) return false;
            if (!rsaVerify(buffer.data(), static_cast<unsigned long>(header.size))) return false;
            std::string plaintext = aesDecode(buffer.data() + SIGNATURE_SIZE,
                static_cast<unsigned long>(header.size - SIGNATURE_SIZE));
            if (!readPlaintext(plaintext)) return false;
            break;
        }
        position += paddedSize(header.size);
        file.seekg(position, std::ios::beg);
    }
    if (mEntryCount <= 0) return false;

    // Pass 2: hash every member outside meta-data/ and compare it with its
    // entry. Progress follows the position in the whole file.
    file.clear();
    file.seekg(0, std::ios::beg);
    position = 0;
    int lastPercent = 0;
    for (;;) {
        HeaderRead read = readHeader(file, position, fileSize, header);
        if (read == HeaderRead::Error) return false;
        if (read == HeaderRead::End) {
            Log::progress(100, false);
            return true;
        }
        position += TAR_BLOCK;
        if (!dataFits(header.size, position, fileSize)) return false;

        // The package listing takes a PIT member wherever it lies and sends
        // it to the device, so a PIT needs its entry even under meta-data/.
        if (isMetaFile(header.name) && !isPitName(header.name)) {
            position += paddedSize(header.size);
            file.seekg(position, std::ios::beg);
            continue;
        }
        auto entry = mEntries.find(header.name);
        if (entry == mEntries.end()) return false;

        CryptoPP::SHA256 hash;
        std::unique_ptr<char[]> chunkBuffer(new char[HASH_CHUNK]);
        int64_t remaining = header.size;
        while (remaining > 0) {
            const int64_t chunk = std::min(remaining, HASH_CHUNK);
            file.read(chunkBuffer.get(), chunk);
            // A short read means a cut package: only bytes read are hashed.
            if (file.gcount() != chunk) return false;
            hash.Update(reinterpret_cast<const CryptoPP::byte*>(chunkBuffer.get()), static_cast<size_t>(chunk));
            remaining -= chunk;
            position += chunk;
            const int percent = static_cast<int>(position * 100 / fileSize);
            if (percent != lastPercent) Log::progress(percent, false);
            lastPercent = percent;
        }
        chunkBuffer.reset();

        CryptoPP::byte digest[CryptoPP::SHA256::DIGESTSIZE];
        hash.Final(digest);
        if (digestText(digest, sizeof digest) != entry->second) return false;

        if (header.size % TAR_BLOCK != 0) {
            position += TAR_BLOCK - header.size % TAR_BLOCK;
            file.seekg(position, std::ios::beg);
        }
    }
}
