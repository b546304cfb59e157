#pragma once
#include <cstdint>
#include <map>
#include <string>

namespace tavi {

class ListedFile;
class Reporter;
class SpanDigests;

// The signed manifest of one firmware package. A package may carry, under its
// meta-data/ directory, a member whose first 256 bytes are an RSA signature
// over the rest, and the rest an AES-encrypted text: the number of entries,
// the model the package is built for, and one "name digest" line per member
// with the member's SHA-256. verifyPackage finds and checks that manifest and
// then hashes every other member against it.
class Manifest {
public:
    // Largest member that is still read as a manifest.
    static constexpr int64_t MAX_MANIFEST_SIZE = 131071;
    // Most entries a manifest may announce.
    static constexpr int32_t MAX_ENTRY_COUNT = 100;
    // Bytes of the RSA signature at the start of the manifest member.
    static constexpr int64_t SIGNATURE_SIZE = 256;

    explicit Manifest(const char* packagePath);
    ~Manifest();

    // Whether this build has a key to verify manifests with. A build without
    // one verifies no manifest: every package is decided by its MD5 trailer.
    static bool hasVerificationKey();
    // The SHA-256 of the built-in key (its DER SubjectPublicKeyInfo, as
    // `openssl pkey -pubin -outform DER | sha256sum` gives it) in lower-case
    // hexadecimal; "" when the build has no key.
    static std::string keyFingerprint();

    static bool isMetaFile(const std::string& name);
    static bool isManifestFile(const std::string& name);

    // True when the first 256 of the length bytes are a valid signature of
    // the rest under the built-in verification key (never, without a key).
    bool rsaVerify(const char* data, unsigned long length);
    // The plaintext of an encrypted manifest body, or "" when it cannot be
    // decrypted (length not a multiple of 16, bad padding).
    std::string aesDecode(const char* data, unsigned long length);
    // Reads a decrypted manifest body into mEntryCount, mModel and mEntries.
    // False when the count is out of range or the entries do not add up to
    // exactly that many distinct names.
    bool readPlaintext(const std::string& text);

    // For a front end that embeds the library (this program does not call
    // these two): with an empty buffer (first byte NUL) writes the model
    // into it; else compares the buffer's text with the model. Needs 30
    // writable bytes.
    bool compareModel(char* buffer);
    // For an embedding front end too: true when the SHA-256 of the text
    // equals the built-in dump digest.
    static bool getDumpPath(const char* text, unsigned long length);

    // Finds and checks the manifest of the package, then hashes every member
    // outside meta-data/ against it. Reports progress to reporter, nothing else.
    // The interface for a front end that embeds the library: construct with
    // the package path, call verifyPackage, read mModel. The listing itself
    // uses the overload below, on the file it holds open.
    bool verifyPackage(Reporter& reporter);
    // The same on a file opened for the listing. With digests, every byte of
    // the file is recorded in them as the check reads it.
    bool verifyPackage(const ListedFile& file, SpanDigests* digests, Reporter& reporter);
    // True when the package carries a manifest whose signature does not
    // verify under this build's key: signed for another build, or forged,
    // or any manifest at all in a build without a key. A package without a
    // manifest has none.
    bool hasForeignSignature(const ListedFile& file);

    std::string mPublicKey;
    std::string mPackagePath;
    std::string mModel;
    int32_t mEntryCount = 0;
    std::map<std::string, std::string> mEntries;
};

} // namespace tavi
