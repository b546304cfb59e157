#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "firmware/FirmwareData.h"
#include "station/PackageShelf.h"
#include "support/PackageMaker.h"
#include "support/TempDir.h"

namespace {

class PackageShelfTest : public testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directory(mFolder);
        const std::string image = mDir.write("system.img", std::string(70000, 's'));
        const std::string cache = mDir.write("cache.img", std::string(5000, 'c'));
        ASSERT_TRUE(makePackage(mFolder + "/AP_good.tar.md5", {image}));
        ASSERT_TRUE(makePackage(mFolder + "/CSC_good.tar.md5", {"--no-manifest", cache}));
        ASSERT_TRUE(makePackage(mFolder + "/CSC_bad.tar.md5", {"--no-manifest", "--bad-md5", cache}));
        ASSERT_TRUE(makePackage(mDir.file("outside.tar.md5"), {"--no-manifest", cache}));
    }

    const PackageShelf::Slot& slot(const std::vector<PackageShelf::Slot>& slots, const std::string& name)
    {
        for (const auto& s : slots) {
            if (s.name == name) return s;
        }
        throw std::runtime_error("no slot " + name);
    }

    TempDir mDir;
    std::string mFolder = mDir.file("firmware");
};

TEST_F(PackageShelfTest, OnlyRegularFilesInsideTheFolderAreNamed)
{
    std::filesystem::create_symlink(mDir.file("outside.tar.md5"), mFolder + "/out-link.tar.md5");
    std::filesystem::create_symlink(mFolder + "/AP_good.tar.md5", mFolder + "/in-link.tar.md5");
    std::filesystem::create_directory(mFolder + "/folder.tar");
    ASSERT_EQ(::mkfifo((mFolder + "/fifo.tar").c_str(), 0600), 0);

    PackageShelf shelf(mFolder, nullptr);
    EXPECT_EQ(shelf.packages(),
              (std::vector<std::string>{"AP_good.tar.md5", "CSC_bad.tar.md5", "CSC_good.tar.md5", "in-link.tar.md5"}));
    struct Case {
        std::string name;
        bool accepted;
    } cases[] = {
        {"AP_good.tar.md5", true}, {"in-link.tar.md5", true},
        {"../outside.tar.md5", false}, {"out-link.tar.md5", false}, {mDir.file("outside.tar.md5"), false},
        {"..", false}, {".", false}, {"", false}, {"folder.tar", false}, {"fifo.tar", false},
        {"missing.tar", false}, {"./AP_good.tar.md5", false}, {std::string("AP_good.tar.md5\0x", 17), false},
    };
    for (const Case& c : cases) {
        std::string path;
        EXPECT_EQ(shelf.resolve(c.name, path), c.accepted) << c.name;
        std::string error;
        if (!c.accepted && !c.name.empty()) {
            EXPECT_FALSE(shelf.choose("AP", c.name, error)) << c.name;
            EXPECT_NE(error.find("no package"), std::string::npos) << error;
        }
    }
    std::string error;
    EXPECT_FALSE(shelf.choose("XX", "AP_good.tar.md5", error));
}

TEST_F(PackageShelfTest, PackagesAreVerifiedWhenChosenAndAFailedOneBlocksFlashing)
{
    int changes = 0;
    PackageShelf shelf(mFolder, [&] { ++changes; });
    PackageShelf::Selection selection;
    std::string reason;
    EXPECT_FALSE(shelf.selection(selection, reason));

    std::string error;
    ASSERT_TRUE(shelf.choose("AP", "AP_good.tar.md5", error)) << error;
    EXPECT_GE(changes, 2);  // verifying, then verified
    EXPECT_EQ(slot(shelf.slots(), "AP").state, "verified");
    EXPECT_EQ(slot(shelf.slots(), "AP").sha256.size(), 64u);
    ASSERT_TRUE(shelf.selection(selection, reason)) << reason;
    EXPECT_EQ(selection.firmware->itemCount(), 1u);

    ASSERT_TRUE(shelf.choose("CSC", "CSC_bad.tar.md5", error));
    const auto bad = slot(shelf.slots(), "CSC");
    EXPECT_EQ(bad.state, "failed");
    ASSERT_FALSE(bad.lines.empty());
    EXPECT_NE(bad.lines[1].find("md5 fail"), std::string::npos) << bad.lines[1];
    EXPECT_FALSE(shelf.selection(selection, reason));
    EXPECT_EQ(reason, "a chosen package failed verification");

    ASSERT_TRUE(shelf.choose("CSC", "CSC_good.tar.md5", error));
    ASSERT_TRUE(shelf.selection(selection, reason)) << reason;
    EXPECT_EQ(selection.firmware->itemCount(), 2u);
    ASSERT_EQ(selection.packages.size(), 2u);
    EXPECT_EQ(selection.packages[1].slot, "CSC");
    EXPECT_EQ(selection.packages[1].name, "CSC_good.tar.md5");

    // Clearing a slot takes its images out of the set.
    ASSERT_TRUE(shelf.choose("AP", "", error));
    EXPECT_EQ(slot(shelf.slots(), "AP").state, "empty");
    ASSERT_TRUE(shelf.selection(selection, reason)) << reason;
    EXPECT_EQ(selection.firmware->itemCount(), 1u);
    EXPECT_EQ(selection.firmware->itemAt(0).name, "cache.img");
}

} // namespace
