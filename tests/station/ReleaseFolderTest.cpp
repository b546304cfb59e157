/*
 * Tests ReleaseFolder, which stores Release records as files in a folder. publish writes a release
 * once and read-only. find and releases read records back, and activate records which release a
 * station uses. An activation made with an empty station name answers for stations without their
 * own. The last test checks that Release::parseId accepts only a well-formed name@version.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "station/record/ReleaseFolder.h"
#include "support/TempDir.h"

using namespace tavi;

namespace {

// Builds a release with two packages. CSC has an empty digest and size 5, and the notes hold
// quotes, so these survive a write and a read.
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
    ASSERT_TRUE(folder.publish(phone("1")).ok());
    Release again = phone("1");
    // The second publish differs in its models, so a refusal shows that the stored release was
    // kept and not replaced.
    again.models = {"OTHER"};
    const tavi::Status twice = folder.publish(again);
    ASSERT_FALSE(twice.ok()) << "published phone@1 twice";
    EXPECT_EQ(twice.error().code(), "release_unusable");
    EXPECT_NE(twice.error().detail().find("published already"), std::string::npos) << twice.error().detail();
    const tavi::Expected<std::optional<Release>> found = folder.find("phone", "1");
    ASSERT_TRUE(found.ok() && found->has_value());
    const Release& read = **found;
    EXPECT_EQ(read.models, phone("1").models);
    EXPECT_EQ(read.notes, "build \"1\"");
    ASSERT_EQ(read.packages.size(), 2u);
    EXPECT_EQ(read.packages[0].sha256, std::string(64, 'a'));
    EXPECT_EQ(read.packages[0].size, 1234);
    // The published stamp is filled in by publish, not by the caller.
    EXPECT_FALSE(read.published.empty());
    // A missing release is a success holding no value, not an error.
    const tavi::Expected<std::optional<Release>> none = folder.find("phone", "2");
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
    // Written read-only: a release file is not edited in place by accident.
    struct stat info {};
    ASSERT_EQ(::stat(dir.file("releases/phone@1.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0444u);
    // Names that are no release, or that would lead out of the folder.
    for (const char* bad : {"", "../x", "a/b", ".."}) {
        Release r = phone("1");
        r.name = bad;
        EXPECT_FALSE(folder.publish(r).ok()) << bad;
        const tavi::Expected<std::optional<Release>> looked = folder.find(bad, "1");
        // A bad name is not an error for find: it simply finds nothing.
        EXPECT_TRUE(looked.ok() && !looked->has_value()) << bad;
    }
}

TEST(ReleaseFolderTest, AStationsOwnActivationComesBeforeTheLines)
{
    TempDir dir;
    ReleaseFolder folder(dir.file("releases"));
    // Returns the active release's id, or "" when the station has none.
    const auto activeId = [&folder](const std::string& station) {
        const tavi::Expected<std::optional<Release>> active = folder.active(station);
        EXPECT_TRUE(active.ok()) << active.error().detail();
        return active.ok() && active->has_value() ? (*active)->id() : std::string();
    };
    EXPECT_EQ(activeId("bench-1"), "");
    ASSERT_TRUE(folder.publish(phone("1")).ok());
    ASSERT_TRUE(folder.publish(phone("2")).ok());
    // Activating a release that was never published is refused.
    const tavi::Status unknown = folder.activate("phone", "3", "");
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().detail(), "no release phone@3");
    // The empty station name sets the release used by stations without their own, as bench-1 shows
    // below.
    ASSERT_TRUE(folder.activate("phone", "1", "").ok());
    EXPECT_EQ(activeId("bench-1"), "phone@1");
    ASSERT_TRUE(folder.activate("phone", "2", "bench-2").ok());
    EXPECT_EQ(activeId("bench-2"), "phone@2");
    EXPECT_EQ(activeId("bench-1"), "phone@1");
    const tavi::Expected<std::vector<Release>> all = folder.releases();
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(all->size(), 2u);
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
        // name and version are outputs. Only the returned bool is checked.
        EXPECT_EQ(Release::parseId(c.text, name, version), c.ok) << c.text;
    }
}

} // namespace
