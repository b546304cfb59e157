// The manifest check of a build made with another verification key
// (TAVI_VERIFICATION_KEY naming tests/fixtures/keys/other-verification-key.pem):
// it accepts the packages signed with the matching private key; to it, those
// signed with the test key, which the default build accepts, carry no
// verified manifest.
#include <gtest/gtest.h>

#include "package/FirmwareBuilder.h"
#include "package/FirmwareData.h"
#include "support/CaptureLog.h"
#include "support/PackageMaker.h"
#include "support/TempDir.h"
#include "verify/Manifest.h"
#include "support/Console.h"

using namespace tavi;

namespace {

std::string otherSigningKey()
{
    return std::string(TAVI_SOURCE_DIR) + "/tests/fixtures/keys/other-signing-key.pem";
}

TEST(OtherVerificationKey, AcceptsItsOwnSignaturesOnly)
{
    // It names its own key.
    const std::string fingerprint
        = publicKeyFingerprint(std::string(TAVI_SOURCE_DIR) + "/tests/fixtures/keys/other-verification-key.pem");
    ASSERT_EQ(fingerprint.size(), 64u);
    EXPECT_EQ(Manifest::keyFingerprint(), fingerprint);

    LogModes modes;
    TempDir dir;
    const std::string boot = dir.write("boot.img", std::string(5000, 'b'));
    struct Case {
        const char* what;
        std::vector<std::string> keyArgs;
        bool accepted;
    } cases[] = {
        {"signed with the build's own key", {"--key", otherSigningKey()}, true},
        {"signed with the test key", {"--key", testSigningKey()}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {boot, "--model", "TAVI4TEST_XX"};
        args.insert(args.end(), c.keyArgs.begin(), c.keyArgs.end());
        const std::string package = dir.file(std::string(c.accepted ? "own" : "test") + ".tar");
        ASSERT_TRUE(makePackage(package, args));

        Manifest manifest(package.c_str());
        testing::internal::CaptureStdout();
        EXPECT_EQ(manifest.verifyPackage(console()), c.accepted);
        FirmwareBuilder firmware;
        EXPECT_TRUE(firmware.addAP(package, console()));
        EXPECT_EQ(firmware.packageChecks().back().method == "signed manifest", c.accepted);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(firmware.build().hasVerifiedModel(), c.accepted);

        // Listing it for a run: the test key's package is listed as one
        // without a manifest (a plain .tar unchecked), with a line that says
        // why, and the set has no verified model.
        FirmwareBuilder listing;
        testing::internal::CaptureStdout();
        EXPECT_TRUE(listing.addAP(package, console()));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find(package + " : its manifest is not signed with this build's verification key; listed unchecked")
                      != std::string::npos,
                  !c.accepted)
            << out;
        EXPECT_EQ(listing.build().hasVerifiedModel(), c.accepted);
    }
}

} // namespace
