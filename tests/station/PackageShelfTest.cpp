/*
 * Tests PackageShelf, which lists the package files in a firmware folder, resolves a chosen name
 * only to a regular file inside that folder, checks each chosen package and publishes the checked
 * packages as a Selection. The fixture builds the folder with a good AP package, a good and a bad
 * CSC package, and one more package beside the folder. Each test drives choose, chooseLater, slots
 * and selection, then compares the slot states ("empty", "verifying", "verified", "failed") and
 * the firmware set each Selection holds. Several tests act from the change callback given to the
 * constructor, in the middle of a check: they choose again or swap the file under the chosen name.
 * The last test races a thread that flips the name between a file and a link.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <mutex>
#include <thread>

#include "package/FirmwareData.h"
#include "station/flash/PackageShelf.h"
#include "support/PackageMaker.h"
#include "support/TempDir.h"

using namespace tavi;

namespace {

class PackageShelfTest : public testing::Test {
protected:
    // Runs before each test. AP_good carries a manifest over a 70000-byte image. The CSC packages
    // carry none and wrap a 5000-byte image, and CSC_bad is built with a wrong md5.
    // outside.tar.md5 sits beside the folder, so it can be reached by path but never lies inside
    // it.
    void SetUp() override
    {
        // The folder must exist before makePackage writes into it.
        std::filesystem::create_directory(mFolder);
        const std::string image = mDir.write("system.img", std::string(70000, 's'));
        const std::string cache = mDir.write("cache.img", std::string(5000, 'c'));
        ASSERT_TRUE(makePackage(mFolder + "/AP_good.tar.md5", {image}));
        ASSERT_TRUE(makePackage(mFolder + "/CSC_good.tar.md5", {"--no-manifest", cache}));
        ASSERT_TRUE(makePackage(mFolder + "/CSC_bad.tar.md5", {"--no-manifest", "--bad-md5", cache}));
        ASSERT_TRUE(makePackage(mDir.file("outside.tar.md5"), {"--no-manifest", cache}));
    }

    // Looks a slot up by name and throws when it is missing, which fails the test. The returned
    // reference points into the given vector, and callers pass the temporary from slots(). Each
    // call site therefore reads the field in the same expression or copies the slot with auto.
    const PackageShelf::Slot& slot(const std::vector<PackageShelf::Slot>& slots, const std::string& name)
    {
        for (const auto& s : slots) {
            if (s.name == name) return s;
        }
        throw std::runtime_error("no slot " + name);
    }

    TempDir mDir;
    // Initialised after mDir because it is declared after it, so mDir is already built when file()
    // is called.
    std::string mFolder = mDir.file("firmware");
};

TEST_F(PackageShelfTest, OnlyRegularFilesInsideTheFolderAreNamed)
{
    // This link points at a package outside the folder, while the next one points at a package
    // inside it.
    std::filesystem::create_symlink(mDir.file("outside.tar.md5"), mFolder + "/out-link.tar.md5");
    std::filesystem::create_symlink(mFolder + "/AP_good.tar.md5", mFolder + "/in-link.tar.md5");
    std::filesystem::create_directory(mFolder + "/folder.tar");
    ASSERT_EQ(::mkfifo((mFolder + "/fifo.tar").c_str(), 0600), 0);

    PackageShelf shelf(mFolder, nullptr);
    // A link is not followed, even to a package in the folder.
    EXPECT_EQ(shelf.packages(), (std::vector<std::string>{"AP_good.tar.md5", "CSC_bad.tar.md5", "CSC_good.tar.md5"}));
    // The name with an embedded NUL is 17 bytes, "AP_good.tar.md5" (15) plus '\0' and 'x', so the
    // prefix before the NUL names a real package. It must still be refused.
    struct Case {
        std::string name;
        bool accepted;
    } cases[] = {
        {"AP_good.tar.md5", true}, {"in-link.tar.md5", false},
        {"../outside.tar.md5", false}, {"out-link.tar.md5", false}, {mDir.file("outside.tar.md5"), false},
        {"..", false}, {".", false}, {"", false}, {"folder.tar", false}, {"fifo.tar", false},
        {"missing.tar", false}, {"./AP_good.tar.md5", false}, {std::string("AP_good.tar.md5\0x", 17), false},
    };
    for (const Case& c : cases) {
        const Expected<std::string> path = shelf.resolve(c.name);
        EXPECT_EQ(path.ok(), c.accepted) << c.name;
        // The empty name is skipped here because choosing "" clears a slot instead of naming a
        // package.
        if (!c.accepted && !c.name.empty()) {
            const Status chosen = shelf.choose("AP", c.name);
            ASSERT_FALSE(chosen) << c.name;
            EXPECT_EQ(chosen.error().cause(), Cause::FlashRefused) << c.name;
            // The page and the API show this text as it is.
            EXPECT_EQ(chosen.error().detail(), "no package called \"" + c.name + "\" in the firmware directory");
        }
    }
    // An unknown slot is refused even when the package name itself is good.
    const Status noSlot = shelf.choose("XX", "AP_good.tar.md5");
    ASSERT_FALSE(noSlot);
    EXPECT_EQ(noSlot.error().cause(), Cause::FlashRefused);
    EXPECT_EQ(noSlot.error().detail(), "no slot called XX");
}

TEST_F(PackageShelfTest, PackagesAreVerifiedWhenChosenAndAFailedOneBlocksFlashing)
{
    int changes = 0;
    PackageShelf shelf(mFolder, [&] { ++changes; });
    // Before anything is chosen there is no set to flash.
    const Expected<PackageShelf::Selection> none = shelf.selection();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().detail(), "choose a package first");

    const Status chosen = shelf.choose("AP", "AP_good.tar.md5");
    ASSERT_TRUE(chosen) << chosen.error().detail();
    EXPECT_GE(changes, 2);  // verifying, then verified
    EXPECT_EQ(slot(shelf.slots(), "AP").state, "verified");
    // 64 is the length of a SHA-256 digest written in hex.
    EXPECT_EQ(slot(shelf.slots(), "AP").sha256.size(), 64u);
    // The slot names the key that verifies manifests: the test key here.
    EXPECT_EQ(slot(shelf.slots(), "AP").verificationKey,
              publicKeyFingerprint(std::string(TAVI_SOURCE_DIR) + "/tests/fixtures/keys/test-verification-key.pem"));
    EXPECT_EQ(slot(shelf.slots(), "UMS").verificationKey, "") << "an empty slot names no key";
    Expected<PackageShelf::Selection> selection = shelf.selection();
    ASSERT_TRUE(selection) << selection.error().detail();
    // One item: the system.img inside AP_good.
    EXPECT_EQ(selection->firmware->itemCount(), 1u);

    // choose succeeds even for a package that fails its check. The verdict lives in the slot's
    // state, not in the returned Status.
    ASSERT_TRUE(shelf.choose("CSC", "CSC_bad.tar.md5"));
    const auto bad = slot(shelf.slots(), "CSC");
    EXPECT_EQ(bad.state, "failed");
    ASSERT_FALSE(bad.lines.empty());
    EXPECT_NE(bad.lines[1].find("md5 fail"), std::string::npos) << bad.lines[1];
    // One failed slot blocks the whole selection, even though AP stayed verified.
    selection = shelf.selection();
    ASSERT_FALSE(selection);
    EXPECT_EQ(selection.error().cause(), Cause::FlashRefused);
    EXPECT_EQ(selection.error().detail(), "a chosen package failed verification");

    ASSERT_TRUE(shelf.choose("CSC", "CSC_good.tar.md5"));
    selection = shelf.selection();
    ASSERT_TRUE(selection) << selection.error().detail();
    // Two items: system.img from AP and cache.img from CSC. The packages list AP first, so CSC is
    // at index 1.
    EXPECT_EQ(selection->firmware->itemCount(), 2u);
    ASSERT_EQ(selection->packages.size(), 2u);
    EXPECT_EQ(selection->packages[1].slot, "CSC");
    EXPECT_EQ(selection->packages[1].name, "CSC_good.tar.md5");

    // Clearing a slot takes its images out of the set.
    ASSERT_TRUE(shelf.choose("AP", ""));
    EXPECT_EQ(slot(shelf.slots(), "AP").state, "empty");
    selection = shelf.selection();
    ASSERT_TRUE(selection) << selection.error().detail();
    EXPECT_EQ(selection->firmware->itemCount(), 1u);
    // Only the CSC package's image is left.
    EXPECT_EQ(selection->firmware->itemAt(0).name, "cache.img");
}

// A set once taken (by a flash under way) is never changed: every change of
// slot publishes a new set, whether it lists on from the one before (a slot
// filled for the first time) or lists again from the start (a slot
// cleared).
TEST_F(PackageShelfTest, EachChangeOfSlotPublishesANewSetAndTheOneTakenStaysAsItWas)
{
    PackageShelf shelf(mFolder, nullptr);
    // The set published after a choice.
    const auto chooseAndTake = [&shelf](const std::string& slot, const std::string& name, PackageShelf::Selection& out) {
        const Status chosen = shelf.choose(slot, name);
        ASSERT_TRUE(chosen) << chosen.error().detail();
        Expected<PackageShelf::Selection> taken = shelf.selection();
        ASSERT_TRUE(taken) << taken.error().detail();
        // Moved out so the Selection outlives the Expected it came from.
        out = std::move(*taken);
    };
    PackageShelf::Selection apOnly;
    // An ASSERT inside the lambda only returns from the lambda, so ASSERT_NO_FATAL_FAILURE is
    // needed to stop the test as well.
    ASSERT_NO_FATAL_FAILURE(chooseAndTake("AP", "AP_good.tar.md5", apOnly));

    PackageShelf::Selection both;
    ASSERT_NO_FATAL_FAILURE(chooseAndTake("CSC", "CSC_good.tar.md5", both));
    // firmware is compared as a pointer: a new choice must give a new set object, not change the
    // old one.
    EXPECT_NE(both.firmware, apOnly.firmware);
    EXPECT_EQ(both.firmware->itemCount(), 2u);
    // slotPath reports the resolved folder, so the expected path is built from canonical too.
    const std::filesystem::path folder = std::filesystem::canonical(mFolder);
    EXPECT_EQ(both.firmware->slotPath("CSC"), (folder / "CSC_good.tar.md5").string());
    EXPECT_EQ(both.firmware->packageChecks().size(), 2u);
    // The set taken first still holds the AP package alone.
    ASSERT_EQ(apOnly.firmware->itemCount(), 1u);
    EXPECT_EQ(apOnly.firmware->itemAt(0).name, "system.img");
    // A slot that held nothing when the set was published has an empty path.
    EXPECT_EQ(apOnly.firmware->slotPath("CSC"), "");
    EXPECT_EQ(apOnly.firmware->packageChecks().size(), 1u);

    PackageShelf::Selection cscOnly;
    ASSERT_NO_FATAL_FAILURE(chooseAndTake("AP", "", cscOnly));
    EXPECT_NE(cscOnly.firmware, both.firmware);
    ASSERT_EQ(cscOnly.firmware->itemCount(), 1u);
    EXPECT_EQ(cscOnly.firmware->itemAt(0).name, "cache.img");
    EXPECT_EQ(both.firmware->itemCount(), 2u);
    EXPECT_EQ(both.firmware->slotPath("AP"), (folder / "AP_good.tar.md5").string());
    EXPECT_EQ(both.firmware->itemAt(0).name, "system.img");
}

// The SHA-256 of a file, from the system's sha256sum.
std::string sha256sum(const std::string& path)
{
    // Returns the first 64 characters of sha256sum's first output line. It returns an empty string
    // when popen fails or prints nothing. The path is wrapped in single quotes, so it must not
    // contain one.
    std::string out;
    FILE* pipe = ::popen(("sha256sum '" + path + "'").c_str(), "r");
    char buffer[128];
    if (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) out = std::string(buffer).substr(0, 64);
    if (pipe != nullptr) ::pclose(pipe);
    return out;
}

// A slot chosen again while its first choice is being checked shows that it
// is verifying until the last choice's check ends: never the end of the
// check the waiting choice replaces (a page, or a script, would take that
// "verified" for the slot's verdict).
TEST_F(PackageShelfTest, ASlotVerifiesUntilItsLastWaitingChoiceIsChecked)
{
    // The callback runs on the test thread and on the check thread, so seen is guarded.
    std::mutex seenMutex;
    std::vector<std::string> seen;
    std::atomic<bool> chosenAgain{false};
    const std::thread::id testThread = std::this_thread::get_id();
    // Null until the shelf exists, so the callback does nothing while the shelf is being built.
    PackageShelf* self = nullptr;
    PackageShelf shelf(mFolder, [&] {
        if (self == nullptr) return;
        const std::string state = slot(self->slots(), "CSC").state;
        {
            std::lock_guard<std::mutex> lock(seenMutex);
            seen.push_back(state);
        }
        // The first check has begun on the check thread: choose again.
        if (std::this_thread::get_id() != testThread && state == "verifying" && !chosenAgain.exchange(true))
            EXPECT_TRUE(self->chooseLater("CSC", "CSC_bad.tar.md5"));
    });
    self = &shelf;
    // chooseLater returns before the check runs, so the loop below waits for it.
    ASSERT_TRUE(shelf.chooseLater("CSC", "CSC_good.tar.md5"));
    // Waits up to 3000 × 10 ms = 30 s. It stops when the set is ready or when selection fails for
    // any reason other than a check still running. Here that reason is expected to be the failed
    // verification of CSC_bad.
    for (int i = 0; i < 3000; ++i) {
        const Expected<PackageShelf::Selection> selection = shelf.selection();
        if (selection || selection.error().detail() != "a package is still being verified") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Later callbacks from the check thread no longer touch the shelf or the lists.
    self = nullptr;
    EXPECT_TRUE(chosenAgain);
    const auto csc = slot(shelf.slots(), "CSC");
    EXPECT_EQ(csc.state, "failed");
    EXPECT_EQ(csc.package, "CSC_bad.tar.md5");
    std::lock_guard<std::mutex> lock(seenMutex);
    // Any "verified" would have come from the check of CSC_good, which the second choice replaced.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "verified"), 0) << "the replaced check's end was shown";
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "failed");
}

TEST_F(PackageShelfTest, AGzipPackageIsUnpackedAndVerifiedWithTheDigestOfTheFileChosen)
{
    const std::string image = mDir.write("gz-cache.img", std::string(5000, 'g'));
    ASSERT_TRUE(makePackage(mDir.file("CSC_gz.tar"), {"--no-manifest", image}));
    // The gzip output is written into the folder, so the chosen file is the .tar.gz itself.
    ASSERT_EQ(std::system(("gzip -c '" + mDir.file("CSC_gz.tar") + "' > '" + mFolder + "/CSC_gz.tar.gz'").c_str()), 0);
    PackageShelf shelf(mFolder, nullptr);
    const Status chosen = shelf.choose("CSC", "CSC_gz.tar.gz");
    ASSERT_TRUE(chosen) << chosen.error().detail();
    const auto csc = slot(shelf.slots(), "CSC");
    EXPECT_EQ(csc.state, "verified");
    // The digest is the digest of the compressed file that was chosen, not of the tar inside it.
    EXPECT_EQ(csc.sha256, sha256sum(mFolder + "/CSC_gz.tar.gz"));
}

// What is put over the package's name once the check has opened it.
enum class Swap { Rename, Fifo };

TEST_F(PackageShelfTest, ANameSwappedDuringTheCheckChangesNothingOfWhatWasChecked)
{
    const std::string package = mFolder + "/AP_good.tar.md5";
    const std::string digest = sha256sum(package);
    ASSERT_EQ(digest.size(), 64u);
    // The outside package must differ from the original, or a swapped file could not be told apart
    // by its digest.
    ASSERT_NE(sha256sum(mDir.file("outside.tar.md5")), digest);
    for (Swap swap : {Swap::Rename, Swap::Fifo}) {
        SCOPED_TRACE(swap == Swap::Rename ? "rename" : "fifo");
        ASSERT_TRUE(std::filesystem::copy_file(mDir.file("firmware/CSC_good.tar.md5"), mDir.file("keep.tar.md5"),
                                               std::filesystem::copy_options::overwrite_existing));
        // Kept aside so the real package can be put back after each round.
        ASSERT_TRUE(std::filesystem::copy_file(package, mDir.file("original.tar.md5"),
                                               std::filesystem::copy_options::overwrite_existing));
        bool swapped = false;
        PackageShelf* self = nullptr;
        PackageShelf shelf(mFolder, [&] {
            // Called when the slot shows "verifying": the package is open.
            if (swapped || self == nullptr) return;
            swapped = true;
            if (swap == Swap::Rename) {
                // The copy is renamed over the name, so the swap replaces the name's target at one
                // step while the checked file stays open.
                std::filesystem::copy_file(mDir.file("outside.tar.md5"), mDir.file("new.tar.md5"));
                std::filesystem::rename(mDir.file("new.tar.md5"), package);
            } else {
                ::mkfifo(mDir.file("fifo").c_str(), 0600);
                std::filesystem::rename(mDir.file("fifo"), package);
            }
        });
        self = &shelf;
        const Status chosen = shelf.choose("AP", "AP_good.tar.md5");
        ASSERT_TRUE(chosen) << chosen.error().detail();
        EXPECT_TRUE(swapped);
        const auto ap = slot(shelf.slots(), "AP");
        EXPECT_EQ(ap.state, "verified");
        EXPECT_EQ(ap.sha256, digest);  // the file checked, not the one named now
        const Expected<PackageShelf::Selection> selection = shelf.selection();
        ASSERT_TRUE(selection) << selection.error().detail();
        EXPECT_EQ(selection->packages[0].sha256, digest);
        // A FIFO at the name now is refused at once, never waited on.
        if (swap == Swap::Fifo) {
            const Status again = shelf.choose("AP", "AP_good.tar.md5");
            ASSERT_FALSE(again);
            EXPECT_NE(again.error().detail().find("no package"), std::string::npos) << again.error().detail();
        }
        // Restores the real package so the next round starts from it.
        std::filesystem::remove(package);
        std::filesystem::rename(mDir.file("original.tar.md5"), package);
    }
}

TEST_F(PackageShelfTest, ALinkSwappedInBetweenTheNameCheckAndTheOpenIsNeverFollowed)
{
    // The name flips between the package and a link to a package outside
    // the folder while it is chosen again and again.
    const std::string package = mFolder + "/AP_good.tar.md5";
    // The digest of a file outside the folder must never show up on the slot.
    const std::string outsideDigest = sha256sum(mDir.file("outside.tar.md5"));
    std::filesystem::copy_file(package, mDir.file("real.tar.md5"));
    std::filesystem::create_symlink(mDir.file("outside.tar.md5"), mDir.file("link.tar.md5"));
    std::atomic<bool> stop{false};
    // Even rounds put a link at a temporary name and odd rounds put a real copy there. Each one is
    // then renamed over the package, so the name flips at one step. Errors are ignored because the
    // race is the point.
    std::thread flipper([&] {
        std::error_code ignored;
        for (int i = 0; !stop; ++i) {
            const std::string temporary = mDir.file("swap.tar.md5");
            if (i % 2 == 0) {
                std::filesystem::copy_symlink(mDir.file("link.tar.md5"), temporary, ignored);
            } else {
                std::filesystem::copy_file(mDir.file("real.tar.md5"), temporary, ignored);
            }
            std::filesystem::rename(temporary, package, ignored);
        }
    });
    PackageShelf shelf(mFolder, nullptr);
    int verified = 0;
    for (int i = 0; i < 150; ++i) {
        // A choice refused while the name is a link is skipped. Only accepted choices are checked.
        if (!shelf.choose("AP", "AP_good.tar.md5")) continue;
        const auto ap = slot(shelf.slots(), "AP");
        EXPECT_NE(ap.sha256, outsideDigest) << "a file outside the folder was taken";
        verified += ap.state == "verified";
    }
    stop = true;
    flipper.join();
    // Only printed: how many choices verify depends on timing, so no count is asserted.
    std::printf("link swap: %d of 150 choices verified the package in the folder\n", verified);
}

} // namespace
