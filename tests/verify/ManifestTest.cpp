// The pieces of the signed manifest: member names, the signature, the body
// cipher, the body text and the two small helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

#include "support/PackageMaker.h"
#include "support/TempDir.h"
#include "verify/Manifest.h"

using namespace tavi;

namespace {

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const std::string BODY_KEY_HEX = "6d6f707665786163696c75727462"
                                 "6e79"; // "mopvexacilurtbny"
const std::string BODY_IV_HEX = "7365626f776967756e617472"
                                "65706c6f"; // "sebowigunatreplo"

} // namespace

TEST(ManifestNames, ManifestAndMetaMembersAreRecognisedByName)
{
    struct Case {
        const char* name;
        bool meta;
        bool manifest;
    };
    const Case cases[] = {
        {"meta-data/x.mf", true, true},     // 14 characters: the shortest manifest name
        {"meta-data/.mf", true, false},     // 13 characters
        {"abc/meta-data/x.mf", true, true}, // the folder may sit anywhere in the name
        {"meta-data\\x.mf", true, true},    // backslash separator
        {"META-DATA/x.mf", false, false},   // case-sensitive
        {"meta-data/x.MF", true, false},
        {"meta-data/manifest.mf.bak", true, false},
        {"meta-data/download-list.txt", true, false},
        {"xxxxxxxxxxxxx.mf", false, false}, // long enough, but not under meta-data
        {"meta-data", false, false},
        {"system.img", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Manifest::isMetaFile(c.name), c.meta) << c.name;
        EXPECT_EQ(Manifest::isManifestFile(c.name), c.manifest) << c.name;
    }
}

class ManifestCrypto : public ::testing::Test {
protected:
    TempDir dir;
    Manifest manifest{"unused.tar"};

    // The signature openssl makes with `key`, followed by the message.
    std::string signedBytes(const std::string& message, const std::string& key)
    {
        std::string in = dir.write("message", message);
        std::string sig = dir.file("message.sig");
        EXPECT_TRUE(runShell("openssl dgst -sha256 -sign " + shellQuote(key) + " -out " + shellQuote(sig) + " "
            + shellQuote(in)));
        return readFile(sig) + message;
    }

    std::string encrypt(const std::string& plaintext, bool pad = true)
    {
        std::string in = dir.write("plain", plaintext);
        std::string out = dir.file("cipher");
        EXPECT_TRUE(runShell("openssl enc -aes-128-cbc " + std::string(pad ? "" : "-nopad ") + "-K " + BODY_KEY_HEX
            + " -iv " + BODY_IV_HEX + " -in " + shellQuote(in) + " -out " + shellQuote(out)));
        return readFile(out);
    }
};

TEST_F(ManifestCrypto, SignatureMadeWithTheTestKeyVerifies)
{
    std::string data = signedBytes(std::string("encrypted body \0 with a NUL", 27), testSigningKey());
    ASSERT_EQ(data.size(), 256u + 27u);
    EXPECT_TRUE(manifest.rsaVerify(data.data(), data.size()));

    // The signature covers every byte after it, and only with its own length.
    std::string changed = data;
    changed.back() ^= 1;
    EXPECT_FALSE(manifest.rsaVerify(changed.data(), changed.size()));
    changed = data;
    changed[10] ^= 1;
    EXPECT_FALSE(manifest.rsaVerify(changed.data(), changed.size()));
    EXPECT_FALSE(manifest.rsaVerify(data.data(), data.size() - 1));
}

// The test-suite build verifies with the test key, and names it by the
// fingerprint openssl gives the public key.
TEST(ManifestKey, TheTestSuiteBuildHasTheTestKey)
{
    EXPECT_TRUE(Manifest::hasVerificationKey());
    const std::string expected
        = publicKeyFingerprint(std::string(TAVI_SOURCE_DIR) + "/tests/fixtures/keys/test-verification-key.pem");
    ASSERT_EQ(expected.size(), 64u);
    EXPECT_EQ(Manifest::keyFingerprint(), expected);
}

TEST_F(ManifestCrypto, ShortInputOrForeignKeyFails)
{
    std::string data = signedBytes("body", testSigningKey());
    EXPECT_FALSE(manifest.rsaVerify(data.data(), 255));
    EXPECT_FALSE(manifest.rsaVerify(data.data(), 0));

    std::string foreign = dir.file("foreign.pem");
    ASSERT_TRUE(runShell("openssl genrsa -out " + shellQuote(foreign) + " 2048 2>/dev/null"));
    std::string forged = signedBytes("body", foreign);
    EXPECT_FALSE(manifest.rsaVerify(forged.data(), forged.size()));
}

TEST_F(ManifestCrypto, BodyIsDecryptedWithTheFixedKeyAndIv)
{
    for (const std::string& plaintext : {std::string(""), std::string("15 bytes of text"), std::string(16, 'x'),
             std::string("2\nMODEL_X\nboot.img 00\n\0tail", 28)}) {
        std::string cipher = encrypt(plaintext);
        EXPECT_EQ(manifest.aesDecode(cipher.data(), cipher.size()), plaintext);
    }
}

TEST_F(ManifestCrypto, UndecryptableBodyGivesEmptyText)
{
    std::string cipher = encrypt("some manifest text long enough for three blocks of it");
    EXPECT_EQ(manifest.aesDecode(cipher.data(), cipher.size() - 1), ""); // not a multiple of 16
    EXPECT_EQ(manifest.aesDecode(cipher.data(), 0), "");

    // Blocks that decrypt to bad padding: a last byte of 0 or above 16, or
    // padding bytes that disagree.
    for (const std::string& block : {std::string("fifteen chars..") + '\0', std::string("fifteen chars..") + '\x11',
             std::string("thirteen char\x01\x03\x03")}) {
        std::string raw = encrypt(block, false);
        ASSERT_EQ(raw.size(), 16u);
        EXPECT_EQ(manifest.aesDecode(raw.data(), raw.size()), "");
    }
}

TEST(ManifestText, EntriesAreReadUpToTheAnnouncedCount)
{
    Manifest m("unused.tar");
    EXPECT_TRUE(m.readPlaintext("3\nMODEL_X\r\nb.img bb\na.img aa extra words\nc.img cc\nlater.img dd\n"));
    EXPECT_EQ(m.mEntryCount, 3);
    EXPECT_EQ(m.mModel, "MODEL_X\r"); // a carriage return stays part of the model
    std::map<std::string, std::string> expected = {{"a.img", "aa"}, {"b.img", "bb"}, {"c.img", "cc"}};
    EXPECT_EQ(m.mEntries, expected);
}

TEST(ManifestText, CountAndEntryRules)
{
    struct Case {
        const char* text;
        bool usable;
        int32_t count;
        size_t names;
    };
    const Case cases[] = {
        {"  +2 trailing words\nM\na x\nb y\n", true, 2, 2},
        {"3\nM\na x\nb y\n", false, 3, 2},      // two entry lines for three
        {"3\nM\na x\nb y\na z\n", false, 3, 2}, // a name given twice
        {"2\nM\na x\n\nb y\n", true, 2, 2},     // an empty line is an entry: b's line is never read
        {"1\nM\nname-only\n", true, 1, 1},
        {"0\nM\na x\n", true, 0, 0}, // readable; the package check refuses a count of 0
        {"no number\nM\na x\n", true, 0, 0},
        {"101\nM\na x\n", false, 101, 0},
        {"-1\nM\na x\n", false, -1, 0},
        {"99999999999\nM\na x\n", false, 2147483647, 0},
        {"", true, 0, 0},
    };
    for (const Case& c : cases) {
        Manifest m("unused.tar");
        EXPECT_EQ(m.readPlaintext(c.text), c.usable) << c.text;
        EXPECT_EQ(m.mEntryCount, c.count) << c.text;
        EXPECT_EQ(m.mEntries.size(), c.names) << c.text;
    }

    Manifest m("unused.tar");
    ASSERT_TRUE(m.readPlaintext("1\nM\nname-only\n"));
    EXPECT_EQ(m.mEntries.at("name-only"), "");
    ASSERT_FALSE(m.readPlaintext("3\nM\na x\nb y\na z\n"));
    EXPECT_EQ(m.mEntries.at("a"), "z"); // the later line wins
}

TEST(ManifestModel, CompareModelFillsOrCompares)
{
    Manifest m("unused.tar");
    m.mModel = "ABC";
    char buffer[30] = {};
    EXPECT_TRUE(m.compareModel(buffer));
    EXPECT_STREQ(buffer, "ABC");
    EXPECT_TRUE(m.compareModel(buffer));
    std::strcpy(buffer, "ABCD");
    EXPECT_FALSE(m.compareModel(buffer));
    std::strcpy(buffer, "AB");
    EXPECT_FALSE(m.compareModel(buffer));

    m.mModel = std::string(29, 'm');
    std::memset(buffer, 0, sizeof buffer);
    EXPECT_TRUE(m.compareModel(buffer));
    EXPECT_EQ(std::string(buffer), m.mModel);

    m.mModel = std::string(30, 'm');
    std::memset(buffer, 0, sizeof buffer);
    EXPECT_FALSE(m.compareModel(buffer));
    EXPECT_EQ(buffer[0], '\0'); // untouched
    std::memcpy(buffer, m.mModel.data(), 29);
    EXPECT_FALSE(m.compareModel(buffer));
}

TEST(ManifestDumpPath, OnlyTheTextOfTheFixedDigestMatches)
{
    const char text[] = "tavi4-dump";
    EXPECT_TRUE(Manifest::getDumpPath(text, std::strlen(text)));
    EXPECT_FALSE(Manifest::getDumpPath(text, std::strlen(text) - 1));
    EXPECT_FALSE(Manifest::getDumpPath("tavi4-dumq", std::strlen(text)));
    EXPECT_FALSE(Manifest::getDumpPath("", 0));
    // A text that starts with NUL is refused before hashing.
    EXPECT_FALSE(Manifest::getDumpPath("\0tavi4-dump", 11));
}
