#include "verify/Manifest.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>

#include <cryptopp/aes.h>
#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include "VerificationKey.h"
#include "base/Sizes.h"
#include "format/Tar.h"
#include "format/TarEntry.h"
#include "io/ListedFile.h"
#include "io/SpanDigests.h"
#include "log/Reporter.h"
#include "verify/DigestText.h"

namespace tavi {

namespace {

// The key that signs the manifests: Base64 of the DER SubjectPublicKeyInfo of
// a 2048-bit RSA key, chosen when the program is built; empty in a build
// without a key.
const char* const VERIFICATION_KEY = TAVI_VERIFICATION_KEY;

// The manifest body is AES-128-CBC with this key and IV, taken byte for byte.
const char* const BODY_KEY = "mopvexacilurtbny";
const char* const BODY_IV = "sebowigunatreplo";

const char* const META_DIR = "meta-data/";
const char* const META_DIR_BACKSLASH = "meta-data\\";
const size_t MIN_MANIFEST_NAME = 14;

constexpr int64_t HASH_CHUNK = Sizes::READ_SPAN;
constexpr size_t MODEL_BUFFER = 30;

bool isPitName(const std::string& name)
{
    TarEntry entry;
    entry.name = name;
    return isPitEntry(entry);
}

// The checks read a file their caller holds open: a reader borrows it for
// the length of the call.
std::shared_ptr<const ListedFile> borrowed(const ListedFile& file)
{
    return std::shared_ptr<const ListedFile>(std::shared_ptr<const ListedFile>(), &file);
}

// The package's manifest member: the first member named like a manifest
// that is small enough. True when there is one and its bytes are in bytes.
// A damaged archive, or one that cannot be read, has none.
bool readManifestMember(const ListedFile& file, std::string& bytes)
{
    try {
        Tar tar(borrowed(file), nullptr);
        TarEntry entry;
        while (tar.next(entry)) {
            if (Manifest::isManifestFile(entry.name) && entry.size <= Manifest::MAX_MANIFEST_SIZE) {
                bytes.assign(static_cast<size_t>(entry.size), '\0');
                return tar.read(bytes.data(), static_cast<int32_t>(entry.size)) == entry.size;
            }
        }
    } catch (const std::exception&) {
    }
    return false;
}

} // namespace

Manifest::Manifest(const char* packagePath)
    : mPublicKey(VERIFICATION_KEY), mPackagePath(packagePath ? packagePath : "")
{
}

Manifest::~Manifest() = default;

bool Manifest::hasVerificationKey()
{
    return VERIFICATION_KEY[0] != '\0';
}

std::string Manifest::keyFingerprint()
{
    if (!hasVerificationKey()) return {};
    std::string der;
    CryptoPP::StringSource decode(std::string(VERIFICATION_KEY), true,
        new CryptoPP::Base64Decoder(new CryptoPP::StringSink(der)));
    CryptoPP::byte digest[CryptoPP::SHA256::DIGESTSIZE];
    CryptoPP::SHA256().CalculateDigest(digest, reinterpret_cast<const CryptoPP::byte*>(der.data()), der.size());
    return digestText(digest, sizeof digest);
}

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
    if (data == nullptr || length < static_cast<unsigned long>(SIGNATURE_SIZE) || mPublicKey.empty()) return false;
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

bool Manifest::verifyPackage(Reporter& reporter)
{
    std::string reason;
    std::shared_ptr<const ListedFile> file = ListedFile::open(mPackagePath, reason);
    return file && verifyPackage(*file, nullptr, reporter);
}

bool Manifest::hasForeignSignature(const ListedFile& file)
{
    std::string member;
    return readManifestMember(file, member) && !rsaVerify(member.data(), static_cast<unsigned long>(member.size()));
}

bool Manifest::verifyPackage(const ListedFile& file, SpanDigests* digests, Reporter& reporter)
{
    const int64_t fileSize = file.size();

    // Pass 1: find the manifest, check its signature and read it.
    mEntryCount = 0;
    std::string member;
    if (!readManifestMember(file, member)) return false;
    if (!rsaVerify(member.data(), static_cast<unsigned long>(member.size()))) return false;
    if (!readPlaintext(aesDecode(member.data() + SIGNATURE_SIZE, static_cast<unsigned long>(member.size() - SIGNATURE_SIZE)))) {
        return false;
    }
    if (mEntryCount <= 0) return false;

    // Pass 2: hash every member outside meta-data/ and compare it with its
    // entry. Progress follows the position in the whole file. Every byte
    // of the file is read in order, so that the digests (when recorded)
    // cover all of it. A damaged archive, or a file that gives fewer bytes
    // than it holds, is refused.
    try {
        Tar tar(borrowed(file), nullptr, digests);
        TarEntry entry;
        std::unique_ptr<char[]> chunkBuffer(new char[HASH_CHUNK]);
        int lastPercent = 0;
        while (tar.next(entry)) {
            // The package listing takes a PIT member wherever it lies and
            // sends it to the device, so a PIT needs its entry even under
            // meta-data/.
            if (isMetaFile(entry.name) && !isPitName(entry.name)) continue;
            auto expected = mEntries.find(entry.name);
            if (expected == mEntries.end()) return false;

            CryptoPP::SHA256 hash;
            for (int64_t done = 0; done < entry.size;) {
                const int32_t chunk = static_cast<int32_t>(std::min(entry.size - done, HASH_CHUNK));
                if (tar.read(chunkBuffer.get(), chunk) != chunk) return false;
                hash.Update(reinterpret_cast<const CryptoPP::byte*>(chunkBuffer.get()), static_cast<size_t>(chunk));
                done += chunk;
                const int percent = static_cast<int>((entry.offset + done) * 100 / fileSize);
                if (percent != lastPercent) reporter.progress(percent, false);
                lastPercent = percent;
            }
            CryptoPP::byte digest[CryptoPP::SHA256::DIGESTSIZE];
            hash.Final(digest);
            if (digestText(digest, sizeof digest) != expected->second) return false;
        }
    } catch (const std::exception&) {
        return false;
    }
    reporter.progress(100, false);
    if (digests) digests->finish();
    return true;
}

} // namespace tavi
