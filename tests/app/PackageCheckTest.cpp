// --check: packages made by GNU tar, lz4, md5sum and the package maker
// (openssl signs), checked and listed without any device.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/Cause.h"
#include "emulator/PitImage.h"
#include "support/FlipByte.h"
#include "support/PackageMaker.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

using namespace tavi;

namespace {

// The test-suite build verifies with the test key.
std::string testKeyFingerprint()
{
    // TAVI_SOURCE_DIR comes from the build. The fingerprint is computed from the key file the
    // test-suite build verifies with, so the expected output follows that key.
    return publicKeyFingerprint(std::string(TAVI_SOURCE_DIR) + "/tests/fixtures/keys/test-verification-key.pem");
}

class PackageCheck : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Builds the unsigned package by shell: 300001 random bytes as boot.img, and the numbers 1
        // to 200000 as cache.img compressed with lz4 keeping its content size. The two are put in
        // a GNU tar, md5sum -t's line is appended as the MD5 trailer, and the tar is renamed to
        // .tar.md5.
        ASSERT_TRUE(runShell("cd " + shellQuote(dir.path()) + " && head -c 300001 /dev/urandom > boot.img"
                             " && seq 1 200000 > cache.img && lz4 -q -B4 --content-size cache.img cache.img.lz4"
                             " && tar --format=gnu -cf AP_MINE.tar boot.img cache.img.lz4"
                             " && md5sum -t AP_MINE.tar >> AP_MINE.tar && mv AP_MINE.tar AP_MINE.tar.md5"));
        const std::vector<uint8_t> pit = defaultPit();
        // The temporary stream writes and closes at the end of this statement, so device.pit is
        // complete before makePackage reads it.
        std::ofstream(dir.file("device.pit"), std::ios::binary)
            .write(reinterpret_cast<const char*>(pit.data()), static_cast<std::streamsize>(pit.size()));
        // The signed package holds the same two images plus the PIT and the model TAVI4TEST_XX.
        ASSERT_TRUE(makePackage(dir.file("AP_SIGNED.tar.md5"), {dir.file("boot.img"), dir.file("cache.img.lz4"), "--pit",
                                                                 dir.file("device.pit"), "--model", "TAVI4TEST_XX"}));
    }

    // A new directory for each test, so one test's damaged copies never reach another.
    TempDir dir;
};

TEST_F(PackageCheck, ListsEachImageWithHowItsPackageWasVerified)
{
    // Opening with ios::ate puts the position at the end, so tellg gives the file size; both sizes
    // are read from the files the shell made.
    const std::string contentSize = std::to_string(std::ifstream(dir.file("cache.img"), std::ios::ate).tellg());
    const std::string lz4Size = std::to_string(std::ifstream(dir.file("cache.img.lz4"), std::ios::ate).tellg());

    // Checked by its MD5 trailer; no PIT at hand, so no partition.
    ProgramResult md5 = runTavi4({"--check", "-a", dir.file("AP_MINE.tar.md5")});
    EXPECT_EQ(md5.status, 0) << md5.out;
    // The whole output is compared: the check line, the verification method, one line per image,
    // and the key fingerprint last.
    EXPECT_EQ(md5.out, "Check file : " + dir.file("AP_MINE.tar.md5") + "\n" + dir.file("AP_MINE.tar.md5")
                           + " : verified by its MD5 trailer\n"
                             "  boot.img  300001 bytes  raw  (no PIT at hand: the device's PIT decides)\n"
                             "  cache.img.lz4  " + lz4Size + " bytes  LZ4 (" + contentSize
                           + " bytes decompressed)  (no PIT at hand: the device's PIT decides)\n"
                             "verification key : SHA-256 fingerprint " + testKeyFingerprint() + "\n");

    // The signed package brings a PIT: each image with its partition.
    ProgramResult signedPackage = runTavi4({"-a", dir.file("AP_SIGNED.tar.md5"), "--check"});
    // This run put --check after -a, and it is accepted there as well.
    EXPECT_EQ(signedPackage.status, 0) << signedPackage.out;
    const std::string path = dir.file("AP_SIGNED.tar.md5");
    // The signed package lists three entries: each image with its partition name from the PIT, and
    // the PIT itself, marked as sent to the device.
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
    // images is 3: the two images and the PIT member.
    EXPECT_NE(json.out.find("{\"type\":\"package\",\"path\":\"" + path
                            + "\",\"check\":\"signed manifest\",\"images\":3,\"verificationKey\":\"" + testKeyFingerprint()
                            + "\"}\n"),
              std::string::npos)
        << json.out;
    // An image record carries its partition name and whether it is sent.
    EXPECT_NE(json.out.find("{\"type\":\"image\",\"package\":\"" + path
                            + "\",\"name\":\"boot.img\",\"size\":300001,\"kind\":\"raw\",\"partition\":\"BOOT\",\"sent\":true}\n"),
              std::string::npos)
        << json.out;
}

// A package that fails its check fails --check (status 1) after every named
// package has been checked; no device is ever looked for.
TEST_F(PackageCheck, AFailedPackageFailsTheCheckAndTheOthersAreStillListed)
{
    // Makes a copy with one byte flipped at offset 700, so its content no longer matches its MD5
    // trailer.
    ASSERT_TRUE(runShell("cd " + shellQuote(dir.path()) + " && cp AP_MINE.tar.md5 BL_BAD.tar.md5"));
    ASSERT_TRUE(flipByte(dir.file("BL_BAD.tar.md5"), 700));
    // The damaged package is named first, and the good one is still checked after it.
    ProgramResult r = runTavi4({"--check", "-b", dir.file("BL_BAD.tar.md5"), "-a", dir.file("AP_MINE.tar.md5")});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("md5 fail : "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Fail parse " + dir.file("BL_BAD.tar.md5") + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(dir.file("AP_MINE.tar.md5") + " : verified by its MD5 trailer\n"), std::string::npos) << r.out;
    // --check never looks for a device, even when a package fails.
    EXPECT_EQ(r.out.find("cannot find device"), std::string::npos) << r.out;

    // Naming no package at all is a failure of its own, with status 1 and a hint about the
    // options.
    ProgramResult nothing = runTavi4({"--check"});
    EXPECT_EQ(nothing.status, 1);
    EXPECT_EQ(nothing.out, "nothing to check: name packages with -b, -a, -c, -s or -u\n");
}

// A refused package ends the check with its own reason, its code and what
// to do; with --json each package named has a verdict record of its own,
// and a summary record ends the check.
TEST_F(PackageCheck, ARefusedPackageEndsTheCheckWithItsOwnReason)
{
    // Damaged inputs: a copy to be flipped, and a copy cut to its first 2000 bytes so the MD5 line
    // at its end is gone. Also an lz4 file made with linked blocks (-BD) and packed in a tar, and
    // a text file posing as a PIT.
    ASSERT_TRUE(runShell("cd " + shellQuote(dir.path()) + " && cp AP_MINE.tar.md5 AP_BAD.tar.md5"
                         " && head -c 2000 AP_MINE.tar.md5 > AP_CUT.tar.md5"
                         " && lz4 -q -BD -B4 --content-size cache.img linked.img.lz4"
                         " && tar --format=gnu -cf CSC_LINKED.tar linked.img.lz4"
                         " && echo 'not a partition table' > notes.pit"));
    ASSERT_TRUE(flipByte(dir.file("AP_BAD.tar.md5"), 700));
    struct Case {
        const char* what;
        std::string option;
        std::string file;
        std::string slot;
        // The cause the refusal must report; its code and advice come from the library.
        tavi::Cause cause;
        std::string detail;       // a piece of the detail
        std::string earlierLine;  // a line printed before, as today
    };
    // BL_MISSING.tar.md5 is never created, so it stands for a path that cannot be read.
    const std::vector<Case> cases = {
        {"MD5 that differs", "-a", "AP_BAD.tar.md5", "AP", tavi::Cause::PackageDamaged,
         ": the file is damaged or incomplete", "md5 fail : "},
        {"file cut short", "-a", "AP_CUT.tar.md5", "AP", tavi::Cause::PackageDamaged,
         " : no MD5 line at the end of the package: is the file complete?", "Fail parse "},
        {"no such file", "-b", "BL_MISSING.tar.md5", "BL", tavi::Cause::PackageUnreadable, "No such file or directory",
         "Fail parse "},
        {"linked LZ4 blocks", "-s", "CSC_LINKED.tar", "CSC", tavi::Cause::PackageDamaged, "LZ4 blocks are linked",
         "Fail parse "},
        {"a PIT that is none", "-p", "notes.pit", "PIT", tavi::Cause::PackageDamaged, "Not a PIT (no PIT magic)",
         "Not a PIT (no PIT magic) : "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file(c.file);
        // Code and advice are taken from causeCode and causeAdvice, so the expected text follows
        // the library.
        const std::string code(tavi::causeCode(c.cause));
        const std::string advice(tavi::causeAdvice(c.cause));

        const ProgramResult plain = runTavi4({"--check", c.option, path});
        EXPECT_EQ(plain.status, 1) << plain.out;
        // The line printed before the refusal is still there, and the failure is not mistaken for
        // having nothing to check.
        EXPECT_NE(plain.out.find(c.earlierLine), std::string::npos) << plain.out;
        EXPECT_EQ(plain.out.find("nothing to check"), std::string::npos) << plain.out;
        const std::string head = path + " : refused (" + code + "): ";
        // rfind finds the last refusal head, which must start a line: either at offset 0 or right
        // after a newline.
        const size_t last = plain.out.rfind(head);
        ASSERT_NE(last, std::string::npos) << plain.out;
        EXPECT_TRUE(last == 0 || plain.out[last - 1] == '\n') << plain.out;
        const std::string ending = plain.out.substr(last);
        EXPECT_NE(ending.find(c.detail), std::string::npos) << ending;
        // The output must end with " -- ", the advice and a newline, which is five characters
        // besides the advice; for a 5-character advice that is the last 10 characters.
        EXPECT_EQ(ending.substr(ending.size() - advice.size() - 5), " -- " + advice + "\n") << "the last line";

        const ProgramResult json = runTavi4({"--json", "--check", c.option, path});
        EXPECT_EQ(json.status, 1) << json.out;
        // The verdict record is matched only up to the opening quote of its detail, whose text may
        // hold system messages.
        const std::string verdict = "{\"type\":\"verdict\",\"name\":\"" + path + "\",\"slot\":\"" + c.slot
            + "\",\"verdict\":\"refused\",\"code\":\"" + code + "\",\"advice\":\"" + advice + "\",\"detail\":\"";
        EXPECT_NE(json.out.find(verdict), std::string::npos) << json.out;
        EXPECT_EQ(json.out.find("nothing to check"), std::string::npos) << json.out;
        // The summary must be the very last record: none accepted, one refused, and its cause
        // counted once.
        const std::string summary =
            "{\"type\":\"summary\",\"accepted\":0,\"refused\":1,\"failures\":{\"" + code + "\":1}}\n";
        // Guards the substr below, which would throw if the output were shorter than the summary.
        ASSERT_GE(json.out.size(), summary.size());
        EXPECT_EQ(json.out.substr(json.out.size() - summary.size()), summary) << json.out;
    }
}

TEST_F(PackageCheck, EveryPackageNamedHasAVerdictRecord)
{
    ASSERT_TRUE(runShell("cd " + shellQuote(dir.path()) + " && cp AP_MINE.tar.md5 BL_BAD.tar.md5"));
    ASSERT_TRUE(flipByte(dir.file("BL_BAD.tar.md5"), 700));
    const std::string bad = dir.file("BL_BAD.tar.md5");
    const std::string good = dir.file("AP_MINE.tar.md5");
    const std::string pit = dir.file("device.pit");
    // Four packages are named: a damaged BL, the good AP, a PIT file, and a raw image for UMS.
    const ProgramResult json = runTavi4({"--json", "--check", "-b", bad, "-a", good, "-p", pit, "-u", dir.file("boot.img")});
    EXPECT_EQ(json.status, 1) << json.out;
    std::vector<std::string> verdicts;
    std::string line;
    // Splits the output at newlines by hand. After the loop, line keeps the last line, since a
    // final newline ends the loop without adding an empty line.
    for (size_t start = 0, end; start < json.out.size(); start = end + 1) {
        end = json.out.find('\n', start);
        if (end == std::string::npos) end = json.out.size();
        line = json.out.substr(start, end - start);
        if (line.rfind("{\"type\":\"verdict\"", 0) == 0) verdicts.push_back(line);
    }
    // One verdict per package named, in the order -b, -a, -p, -u were given.
    ASSERT_EQ(verdicts.size(), 4u) << json.out;
    // Only a prefix is matched, because the refused verdict's detail is not fixed.
    EXPECT_EQ(verdicts[0].rfind("{\"type\":\"verdict\",\"name\":\"" + bad
                                    + "\",\"slot\":\"BL\",\"verdict\":\"refused\",\"code\":\"package_damaged\"",
                                0),
              0u)
        << verdicts[0];
    EXPECT_EQ(verdicts[1], "{\"type\":\"verdict\",\"name\":\"" + good
                               + "\",\"slot\":\"AP\",\"verdict\":\"accepted\",\"code\":\"ok\","
                                 "\"detail\":\"verified by its MD5 trailer\"}");
    EXPECT_EQ(verdicts[2], "{\"type\":\"verdict\",\"name\":\"" + pit
                               + "\",\"slot\":\"PIT\",\"verdict\":\"accepted\",\"code\":\"ok\",\"detail\":\"a PIT file\"}");
    EXPECT_EQ(verdicts[3], "{\"type\":\"verdict\",\"name\":\"" + dir.file("boot.img")
                               + "\",\"slot\":\"UMS\",\"verdict\":\"accepted\",\"code\":\"ok\","
                                 "\"detail\":\"a raw image (nothing to verify)\"}");
    // line still holds the last output line from the split loop: the summary, with three accepted
    // and one refused.
    EXPECT_EQ(line, "{\"type\":\"summary\",\"accepted\":3,\"refused\":1,\"failures\":{\"package_damaged\":1}}");

    // The same without --json: the listing of the good ones, then the
    // refused one's reason last.
    const ProgramResult plain = runTavi4({"--check", "-b", bad, "-a", good});
    // Without --json the status is still 1, and the good package is still listed.
    EXPECT_EQ(plain.status, 1) << plain.out;
    EXPECT_NE(plain.out.find(good + " : verified by its MD5 trailer\n"), std::string::npos) << plain.out;
    // The verification key line of the listing comes before the refusal.
    const size_t key = plain.out.find("verification key : ");
    const size_t refused = plain.out.find(bad + " : refused (package_damaged): ");
    ASSERT_NE(refused, std::string::npos) << plain.out;
    EXPECT_LT(key, refused) << plain.out;
    // The first newline after the refusal is the last character, so the refusal's reason is the
    // final line.
    EXPECT_EQ(plain.out.find('\n', refused), plain.out.size() - 1) << plain.out;
}

} // namespace
