// --check: packages made by GNU tar, lz4, md5sum and the package maker
// (openssl signs), checked and listed without any device.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "emulator/PitImage.h"
#include "support/PackageMaker.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace {

// The test-suite build verifies with the test key.
std::string testKeyFingerprint()
{
    return publicKeyFingerprint(std::string(TAVI_SOURCE_DIR) + "/tests/fixtures/keys/test-verification-key.pem");
}

class PackageCheck : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(runShell("cd " + shellQuote(dir.path()) + " && head -c 300001 /dev/urandom > boot.img"
                             " && seq 1 200000 > cache.img && lz4 -q -B4 --content-size cache.img cache.img.lz4"
                             " && tar --format=gnu -cf AP_MINE.tar boot.img cache.img.lz4"
                             " && md5sum -t AP_MINE.tar >> AP_MINE.tar && mv AP_MINE.tar AP_MINE.tar.md5"));
        const std::vector<uint8_t> pit = defaultPit();
        std::ofstream(dir.file("device.pit"), std::ios::binary)
            .write(reinterpret_cast<const char*>(pit.data()), static_cast<std::streamsize>(pit.size()));
        ASSERT_TRUE(makePackage(dir.file("AP_SIGNED.tar.md5"), {dir.file("boot.img"), dir.file("cache.img.lz4"), "--pit",
                                                                 dir.file("device.pit"), "--model", "TAVI4TEST_XX"}));
    }

    TempDir dir;
};

TEST_F(PackageCheck, ListsEachImageWithHowItsPackageWasVerified)
{
    const std::string contentSize = std::to_string(std::ifstream(dir.file("cache.img"), std::ios::ate).tellg());
    const std::string lz4Size = std::to_string(std::ifstream(dir.file("cache.img.lz4"), std::ios::ate).tellg());

    // Checked by its MD5 trailer; no PIT at hand, so no partition.
    ProgramResult md5 = runTavi4({"--check", "-a", dir.file("AP_MINE.tar.md5")});
    EXPECT_EQ(md5.status, 0) << md5.out;
    EXPECT_EQ(md5.out, "Check file : " + dir.file("AP_MINE.tar.md5") + "\n" + dir.file("AP_MINE.tar.md5")
                           + " : verified by its MD5 trailer\n"
                             "  boot.img  300001 bytes  raw  (no PIT at hand: the device's PIT decides)\n"
                             "  cache.img.lz4  " + lz4Size + " bytes  LZ4 (" + contentSize
                           + " bytes decompressed)  (no PIT at hand: the device's PIT decides)\n"
                             "verification key : SHA-256 fingerprint " + testKeyFingerprint() + "\n");

    // The signed package brings a PIT: each image with its partition.
    ProgramResult signedPackage = runTavi4({"-a", dir.file("AP_SIGNED.tar.md5"), "--check"});
    EXPECT_EQ(signedPackage.status, 0) << signedPackage.out;
    const std::string path = dir.file("AP_SIGNED.tar.md5");
    EXPECT_NE(signedPackage.out.find(path + " : verified by its signed manifest\n"
                                            "  boot.img  300001 bytes  raw  -> BOOT\n"
                                            "  cache.img.lz4  " + lz4Size + " bytes  LZ4 (" + contentSize
                                     + " bytes decompressed)  -> CACHE\n"
                                       "  PIT  " + std::to_string(defaultPit().size()) + " bytes  PIT  (sent to the device)\n"),
              std::string::npos)
        << signedPackage.out;
    EXPECT_NE(signedPackage.out.find("verified model : TAVI4TEST_XX\nverification key : SHA-256 fingerprint "
                                     + testKeyFingerprint() + "\n"),
              std::string::npos)
        << signedPackage.out;

    // Records: one per package and one per image.
    ProgramResult json = runTavi4({"--json", "--check", "-a", dir.file("AP_SIGNED.tar.md5")});
    EXPECT_EQ(json.status, 0) << json.out;
    EXPECT_NE(json.out.find("{\"type\":\"package\",\"path\":\"" + path
                            + "\",\"check\":\"signed manifest\",\"images\":3,\"verificationKey\":\"" + testKeyFingerprint()
                            + "\"}\n"),
              std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("{\"type\":\"image\",\"package\":\"" + path
                            + "\",\"name\":\"boot.img\",\"size\":300001,\"kind\":\"raw\",\"partition\":\"BOOT\",\"sent\":true}\n"),
              std::string::npos)
        << json.out;
}

// A package that fails its check fails --check (status 1) after every named
// package has been checked; no device is ever looked for.
TEST_F(PackageCheck, AFailedPackageFailsTheCheckAndTheOthersAreStillListed)
{
    ASSERT_TRUE(runShell("cd " + shellQuote(dir.path()) + " && cp AP_MINE.tar.md5 BL_BAD.tar.md5"
                         " && printf 'X' | dd of=BL_BAD.tar.md5 bs=1 seek=700 conv=notrunc status=none"));
    ProgramResult r = runTavi4({"--check", "-b", dir.file("BL_BAD.tar.md5"), "-a", dir.file("AP_MINE.tar.md5")});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("md5 fail : "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Fail parse " + dir.file("BL_BAD.tar.md5") + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(dir.file("AP_MINE.tar.md5") + " : verified by its MD5 trailer\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("cannot find device"), std::string::npos) << r.out;

    ProgramResult nothing = runTavi4({"--check"});
    EXPECT_EQ(nothing.status, 1);
    EXPECT_EQ(nothing.out, "nothing to check: name packages with -b, -a, -c, -s or -u\n");
}

} // namespace
