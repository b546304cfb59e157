#include <gtest/gtest.h>

#include <sys/stat.h>

#include "station/record/ReleaseFolder.h"
#include "support/TempDir.h"

namespace {

Release phone(const std::string& version)
{
    Release r;
    r.name = "phone";
    r.version = version;
    r.packages = {{"AP", "AP_phone.tar.md5", std::string(64, 'a'), 1234}, {"CSC", "CSC_phone.tar.md5", "", 5}};
    r.models = {"EMU-1000", "EMU-1001"};
    r.notes = "build \"" + version + "\"";
    return r;
}

TEST(ReleaseFolderTest, APublishedReleaseIsKeptAsPublishedAndNeverReplaced)
{
    TempDir dir;
    ReleaseFolder folder(dir.file("releases"));
    folder.publish(phone("1"));
    Release again = phone("1");
    again.models = {"OTHER"};
    try {
        folder.publish(again);
        FAIL() << "published phone@1 twice";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("published already"), std::string::npos) << e.what();
    }
    Release read;
    ASSERT_TRUE(folder.find("phone", "1", read));
    EXPECT_EQ(read.models, phone("1").models);
    EXPECT_EQ(read.notes, "build \"1\"");
    ASSERT_EQ(read.packages.size(), 2u);
    EXPECT_EQ(read.packages[0].sha256, std::string(64, 'a'));
    EXPECT_EQ(read.packages[0].size, 1234);
    EXPECT_FALSE(read.published.empty());
    EXPECT_FALSE(folder.find("phone", "2", read));
    // Written read-only: a release file is not edited in place by accident.
    struct stat info {};
    ASSERT_EQ(::stat(dir.file("releases/phone@1.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0444u);
    // Names that are no release, or that would lead out of the folder.
    for (const char* bad : {"", "../x", "a/b", ".."}) {
        Release r = phone("1");
        r.name = bad;
        EXPECT_THROW(folder.publish(r), std::runtime_error) << bad;
        EXPECT_FALSE(folder.find(bad, "1", read)) << bad;
    }
}

TEST(ReleaseFolderTest, AStationsOwnActivationComesBeforeTheLines)
{
    TempDir dir;
    ReleaseFolder folder(dir.file("releases"));
    Release active;
    EXPECT_FALSE(folder.active("bench-1", active));
    folder.publish(phone("1"));
    folder.publish(phone("2"));
    EXPECT_THROW(folder.activate("phone", "3", ""), std::runtime_error);
    folder.activate("phone", "1", "");
    ASSERT_TRUE(folder.active("bench-1", active));
    EXPECT_EQ(active.id(), "phone@1");
    folder.activate("phone", "2", "bench-2");
    ASSERT_TRUE(folder.active("bench-2", active));
    EXPECT_EQ(active.id(), "phone@2");
    ASSERT_TRUE(folder.active("bench-1", active));
    EXPECT_EQ(active.id(), "phone@1");
    EXPECT_EQ(folder.releases().size(), 2u);
}

TEST(ReleaseFolderTest, ReleaseIdsAreNameAtVersion)
{
    const struct {
        const char* text;
        bool ok;
    } cases[] = {{"phone@1", true}, {"phone@2026.12-rc1", true}, {"phone", false}, {"@1", false},
                 {"phone@", false}, {"pho ne@1", false}, {"a@b@c", false}, {"../x@1", false}};
    for (const auto& c : cases) {
        std::string name, version;
        EXPECT_EQ(Release::parseId(c.text, name, version), c.ok) << c.text;
    }
}

} // namespace
