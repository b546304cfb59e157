// The manifest check of a build without a verification key (a build without
// the tests whose builder names no key): no manifest verifies, whoever
// signed it; every package is decided by its MD5 trailer (a plain .tar is
// listed unchecked), with a line that says the build has no key.
#include <gtest/gtest.h>

#include "package/FirmwareBuilder.h"
#include "package/FirmwareData.h"
#include "support/FlipByte.h"
#include "support/CaptureLog.h"
#include "support/PackageMaker.h"
#include "support/TempDir.h"
#include "verify/Manifest.h"
#include "support/Console.h"

using namespace tavi;

namespace {

TEST(NoVerificationKey, NoManifestVerifiesAndTheTrailerDecides)
{
    EXPECT_FALSE(Manifest::hasVerificationKey());
    EXPECT_EQ(Manifest::keyFingerprint(), "");

    LogModes modes;
    TempDir dir;
    const std::string boot = dir.write("boot.img", std::string(5000, 'b'));
    struct Case {
        const char* name;
        const char* method;
        const char* fallback;
    } cases[] = {
        {"AP_test.tar.md5", "MD5 trailer", "checked by its MD5 trailer instead"},
        {"AP_test.tar", "unchecked", "listed unchecked"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string package = dir.file(c.name);
        ASSERT_TRUE(makePackage(package, {boot, "--model", "TAVI4TEST_XX", "--key", testSigningKey()}));

        Manifest manifest(package.c_str());
        testing::internal::CaptureStdout();
        EXPECT_FALSE(manifest.verifyPackage(console()));
        FirmwareBuilder firmware;
        EXPECT_TRUE(firmware.addAP(package, console()));
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_FALSE(firmware.packageChecks().empty());
        EXPECT_EQ(firmware.packageChecks().back().method, c.method);
        EXPECT_FALSE(firmware.build().hasVerifiedModel());
        EXPECT_NE(out.find(package + " : its manifest is not verified, this build has no verification key; " + c.fallback),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("not signed with this build's verification key"), std::string::npos) << out;
    }

    // A damaged trailer still fails: the fallback is the full MD5 check.
    const std::string broken = dir.file("AP_broken.tar.md5");
    ASSERT_TRUE(makePackage(broken, {boot, "--model", "TAVI4TEST_XX"}));
    ASSERT_TRUE(flipByte(broken, 700));
    FirmwareBuilder firmware;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(firmware.addAP(broken, console()));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("md5 fail"), std::string::npos) << out;
}

} // namespace
