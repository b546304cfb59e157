#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "firmware/FirmwareData.h"
#include "log/Log.h"
#include "support/PackageFixture.h"

namespace {

bool exists(const std::string& path)
{
    return std::filesystem::exists(path);
}

} // namespace

// Packages compressed by gzip are extracted next to themselves, byte for
// byte what gzip -d gives, and then read like any package.
TEST(GzipExtraction, ExtractsAndReadsThePackage)
{
        TempDir dir;
    runShell("cp '" + fixtureFile("AP.tar.gz") + "' '" + dir.file("AP.tar.gz") + "'"
             " && cp '" + fixtureFile("CSC.tgz") + "' '" + dir.file("CSC.tgz") + "'"
             " && cp '" + fixtureFile("AP.tar.gz") + "' '" + dir.file("UP.TAR.GZ") + "'"
             " && gzip -dc '" + dir.file("AP.tar.gz") + "' > '" + dir.file("expected") + "'"
             // Several gzip members in one file, as RFC 1952 allows.
             " && (gzip -c '" + fixtureFile("boot.img") + "'; gzip -c '" + fixtureFile("noise.img") + "')"
             "    > '" + dir.file("two.img.gz") + "'");
    const std::string expected = readFile(dir.file("expected"));

    FirmwareData firmware;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(firmware.addAP(dir.file("AP.tar.gz")));
    EXPECT_TRUE(firmware.addCSC(dir.file("CSC.tgz")));
    EXPECT_TRUE(firmware.addBL(dir.file("UP.TAR.GZ")));
    EXPECT_TRUE(firmware.addCP(dir.file("two.img.gz")));
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_NE(out.find("Extract AP.tar.gz\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Check file : " + dir.file("AP.tar") + "\n"), std::string::npos) << out;
    EXPECT_EQ(readFile(dir.file("AP.tar")), expected);
    EXPECT_EQ(readFile(dir.file("CSC.tar")), expected);
    EXPECT_EQ(readFile(dir.file("UP.TAR")), expected);
    EXPECT_EQ(readFile(dir.file("two.img")), readFile(fixtureFile("boot.img")) + readFile(fixtureFile("noise.img")));
    EXPECT_EQ(firmware.mAPPath, dir.file("AP.tar.gz"));
    EXPECT_EQ(firmware.mCSCPath, dir.file("CSC.tgz"));

    ASSERT_EQ(firmware.mItems.size(), 7u);
    EXPECT_EQ(firmware.mItems[0].name, "boot.img");
    EXPECT_EQ(firmware.mItems[0].path, dir.file("AP.tar"));
    EXPECT_EQ(firmware.mItems[2].path, dir.file("CSC.tar"));
    EXPECT_EQ(firmware.mItems[6].name, "two.img");
    EXPECT_EQ(firmware.mPitPath, dir.file("UP.TAR"));
}

// Damaged gzip data fails the add with the package's name and the
// library's reason, and leaves no partial output behind.
TEST(GzipExtraction, DamagedDataFailsTheAddAndRemovesTheOutput)
{
    const std::string good = readFile(fixtureFile("AP.tar.gz"));
    auto flip = [&good](long at) {
        std::string bytes = good;
        size_t index = at < 0 ? bytes.size() + static_cast<size_t>(at) : static_cast<size_t>(at);
        bytes[index] = static_cast<char>(bytes[index] ^ 0x01);
        return bytes;
    };
    struct Case {
        const char* what;
        std::string bytes;
        const char* reason;
    } cases[] = {
        {"truncated", good.substr(0, good.size() / 2), "unexpected end"},
        {"damaged data", flip(5000), "error"},
        {"CRC mismatch", flip(-6), "CRC check error"},
        {"length mismatch", flip(-2), "length check error"},
        {"trailing garbage", good + "garbage", "header decoding error"},
        {"not gzip", std::string(4096, 'x'), "header decoding error"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(dir.file("AP.tar.gz"), c.bytes);
        writeFile(dir.file("AP.tar"), "an older extraction");
        FirmwareData firmware;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(firmware.addAP(dir.file("AP.tar.gz")));
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string head = dir.file("AP.tar.gz") + " : ";
        size_t at = out.find(head);
        ASSERT_NE(at, std::string::npos) << out;
        EXPECT_NE(out.find(c.reason, at), std::string::npos) << out;
        EXPECT_NE(out.find("\nFail parse " + dir.file("AP.tar.gz") + "\n"), std::string::npos) << out;
        EXPECT_FALSE(exists(dir.file("AP.tar")));
        EXPECT_TRUE(firmware.mItems.empty());
        EXPECT_TRUE(firmware.mAPPath.empty());
    }
}

TEST(GzipExtraction, UnreadableInputOrUnwritableOutputFails)
{
    TempDir dir;
    writeFile(dir.file("empty.tar.gz"), "");
    runShell("cp '" + fixtureFile("AP.tar.gz") + "' '" + dir.file("AP.tar.gz") + "' && mkdir '"
             + dir.file("AP.tar") + "'");
    struct Case {
        std::string package;
        std::string reason;
    } cases[] = {
        {dir.file("missing.tar.gz"), "Can not read " + dir.file("missing.tar.gz") + " : No such file or directory"},
        {dir.file("empty.tar.gz"), "Can not read " + dir.file("empty.tar.gz") + " : no gzip data"},
        // The output name is taken by a folder, which stays.
        {dir.file("AP.tar.gz"), "error opening file for writing"},
    };
    for (const Case& c : cases) {
        FirmwareData firmware;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(firmware.addAP(c.package));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(c.package + " : "), std::string::npos) << out;
        EXPECT_NE(out.find(c.reason), std::string::npos) << out;
        EXPECT_NE(out.find("Fail parse " + c.package), std::string::npos) << out;
    }
    EXPECT_FALSE(exists(dir.file("missing.tar")));
    EXPECT_FALSE(exists(dir.file("empty.tar")));
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("AP.tar")));
}

// Progress is reported once per 1 MiB block read, ending at 100.
TEST(GzipExtraction, ReportsProgressPerBlock)
{
    TempDir dir;
    runShell("head -c 3000000 /dev/urandom | gzip -1 > '" + dir.file("noise.img.gz") + "'");
    const int64_t size = static_cast<int64_t>(readFile(dir.file("noise.img.gz")).size());
    std::string expected;
    for (int64_t done = 0; done < size;) {
        done = std::min<int64_t>(done + 1048576, size);
        expected += "(" + std::to_string(done * 100 / size) + "%)\r";
    }

    const bool interactive = Log::mInteractiveMode;
    Log::setInteractiveMode(true);
    FirmwareData firmware;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(firmware.addAP(dir.file("noise.img.gz")));
    const std::string out = testing::internal::GetCapturedStdout();
    Log::setInteractiveMode(interactive);

    EXPECT_EQ(out, "Extract noise.img.gz\n" + expected);
    EXPECT_EQ(readFile(dir.file("noise.img")).size(), 3000000u);
}
