#include <gtest/gtest.h>
#include <string>

#include "firmware/FirmwareData.h"
#include "log/Log.h"
#include "support/PackageFixture.h"
#include "support/RunProgram.h"

namespace {

struct Check {
    bool ok;
    std::string out;
};

Check verify(const std::string& path)
{
    FirmwareData firmware;
    const bool interactive = Log::mInteractiveMode;
    Log::setInteractiveMode(false);
    testing::internal::CaptureStdout();
    bool ok = firmware.verifyMD5(path);
    Check check{ok, testing::internal::GetCapturedStdout()};
    Log::setInteractiveMode(interactive);
    return check;
}

} // namespace

// Packages made the usual way: a tar file, then `md5sum -t` of it appended,
// then renamed to .tar.md5.
TEST(Md5Trailer, MatchesAPackageMadeWithMd5sum)
{
        Check check = verify(fixtureFile("AP.tar.md5"));
    EXPECT_TRUE(check.ok);
    EXPECT_EQ(check.out, "");

    // Saved under a name of the same length the check still works; any
    // other length moves the assumed trailer.
    TempDir dir;
    runShell("cd '" + dir.path() + "' && cp '" + fixtureFile("AP.tar.md5") + "' BL.tar.md5"
             " && cp BL.tar.md5 AP_new.tar.md5 && cp BL.tar.md5 'dir\\AP.tar.md5'");
    EXPECT_TRUE(verify(dir.file("BL.tar.md5")).ok);
    EXPECT_TRUE(verify(dir.file("dir\\AP.tar.md5")).ok);
    check = verify(dir.file("AP_new.tar.md5"));
    EXPECT_FALSE(check.ok);
    EXPECT_EQ(check.out.find("md5 fail : "), 0u) << check.out;
}

TEST(Md5Trailer, MismatchPrintsBothDigests)
{
        const std::string package = readFile(fixtureFile("AP.tar.md5"));
    const std::string line = "  AP.tar\n";
    ASSERT_EQ(package.substr(package.size() - line.size()), line);
    const size_t digestAt = package.size() - line.size() - 32;
    const std::string digest = package.substr(digestAt, 32);
    std::string upper = digest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string tampered = package;
    tampered[1000] = static_cast<char>(tampered[1000] ^ 0x20);

    TempDir dir;
    struct Case {
        const char* what;
        std::string bytes;
        std::string expectedLine;
        std::string computed;  // empty: the package's own digest
    } cases[] = {
        {"uppercase trailer", package.substr(0, digestAt) + upper + line, upper, ""},
        {"tampered archive", tampered, digest, "?"},
        // No longer than the trailer: nothing hashed, the first 32 bytes read
        // (the first member's name, up to its NUL).
        {"short file", package.substr(0, 41), "boot.img", "d41d8cd98f00b204e9800998ecf8427e"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(dir.file("AP.tar.md5"), c.bytes);
        Check check = verify(dir.file("AP.tar.md5"));
        EXPECT_FALSE(check.ok);
        const std::string computed = c.computed.empty() ? digest : c.computed;
        if (computed == "?") {
            EXPECT_EQ(check.out.substr(0, 11), "md5 fail : ");
            EXPECT_NE(check.out.substr(11, 32), digest);
            EXPECT_EQ(check.out.substr(43), "\n" + c.expectedLine + "\n");
        } else {
            EXPECT_EQ(check.out, "md5 fail : " + computed + "\n" + c.expectedLine + "\n");
        }
    }

    Check missing = verify(dir.file("missing.tar.md5"));
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.out, "md5 fail : d41d8cd98f00b204e9800998ecf8427e\n\n");
}

// From the command line: a good package is checked and listed before any
// device is looked at; a tampered one ends the run before that.
TEST(Md5Trailer, CommandLineChecksThePackage)
{
        TempDir dir;
    runShell("cp '" + fixtureFile("AP.tar.md5") + "' '" + dir.file("AP.tar.md5") + "'");

    ProgramResult good = runTavi4({"-a", dir.file("AP.tar.md5"), "-d", dir.file("no-device")});
    EXPECT_EQ(good.status, 1);
    EXPECT_EQ(good.out.find("Check file : " + dir.file("AP.tar.md5") + "\n"), 0u) << good.out;
    EXPECT_EQ(good.out.find("Fail parse"), std::string::npos) << good.out;
    EXPECT_NE(good.out.find(dir.file("no-device")), std::string::npos) << good.out;

    std::string bytes = readFile(dir.file("AP.tar.md5"));
    bytes[700] = static_cast<char>(bytes[700] ^ 0x01);
    writeFile(dir.file("AP.tar.md5"), bytes);
    ProgramResult bad = runTavi4({"-a", dir.file("AP.tar.md5"), "-d", dir.file("no-device")});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.out.find("\nmd5 fail : "), std::string::npos) << bad.out;
    EXPECT_NE(bad.out.find("\nFail parse " + dir.file("AP.tar.md5") + "\n"), std::string::npos) << bad.out;
    EXPECT_EQ(bad.out.find(dir.file("no-device")), std::string::npos) << bad.out;
}

// Progress follows the hashed bytes, one report per whole percent that
// changed after a 1 MiB block (never 0, 100 once at the end), and only
// when standard input is a terminal.
TEST(Md5Trailer, ReportsProgressOnlyWhenInteractive)
{
    TempDir dir;
    runShell("cd '" + dir.path() + "' && head -c 3000000 /dev/urandom > noise.img && tar -cf AP.tar noise.img"
             " && md5sum -t AP.tar >> AP.tar && mv AP.tar AP.tar.md5");
    const std::string path = dir.file("AP.tar.md5");
    // The trailer: 32 digits, two separators, "AP.tar" and a line feed.
    const int64_t hashed = static_cast<int64_t>(readFile(path).size()) - 41;
    std::string expected;
    int last = 0;
    for (int64_t done = 0; done < hashed;) {
        done = std::min<int64_t>(done + 1048576, hashed);
        const int percent = static_cast<int>(done * 100 / hashed);
        if (percent != last) expected += "(" + std::to_string(percent) + "%)\r";
        last = percent;
    }
    ASSERT_EQ(expected, "(34%)\r(69%)\r(100%)\r");

    EXPECT_EQ(verify(path).out, "");
    const bool interactive = Log::mInteractiveMode;
    Log::setInteractiveMode(true);
    FirmwareData firmware;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(firmware.verifyMD5(path));
    const std::string out = testing::internal::GetCapturedStdout();
    Log::setInteractiveMode(interactive);
    EXPECT_EQ(out, expected);
}
