/*
 * Exercises how firmware is listed and then run. A FirmwareBuilder takes files by slot (BL, AP,
 * CP, CSC, UMS) and a PIT, accepting or refusing each one and printing a reason to the console.
 * build() turns the listing into a FirmwareData set. FirmwareRun objects made from one set keep
 * their own partition assignments, download-list filtering, sent bytes and progress records, while
 * the set stays as it was. Further tests cover checks on PIT files and PIT members, paths refused
 * before reading, and matching a device model against the verified model.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "package/FirmwareBuilder.h"
#include "package/FirmwareData.h"
#include "package/FirmwareRun.h"
#include "format/PitTable.h"
#include "support/CaptureLog.h"
#include "support/TempDir.h"
#include "support/Console.h"

using namespace tavi;

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// A new temporary directory for each test.
class FirmwareDataTest : public testing::Test {
protected:
    LogModes modes;
    TempDir dir;
};

TEST_F(FirmwareDataTest, RawImageKindsAreRecognisedByTheirNames)
{
    struct Kind {
        const char* name;
        bool accepted;
    };
    // From the table: .img, .bin and .ext4 are taken in any case, and so are systemext4 and
    // recovery.img.md5. Short .md5 names, .lz4, .zip, a.b and a name without a dot are refused.
    const Kind kinds[] = {
        {"boot.img", true},      {"boot.IMG", true},     {"modem.bin", true},   {"system.ext4", true},
        {"systemext4", true},    {"recovery.img.md5", true}, {"abc.md5", false}, {"abcd.md5", false},
        {"system.img.lz4", false}, {"firmware.zip", false}, {"a.b", false},     {"noextension", false},
    };
    for (const Kind& k : kinds) {
        // Every file holds the same 10 bytes, so only its name decides.
        std::string path = dir.write(k.name, std::string(10, 'x'));
        FirmwareBuilder fw;
        CaptureStdout();
        EXPECT_EQ(fw.addAP(path, console()), k.accepted) << k.name;
        GetCapturedStdout();
        EXPECT_EQ(fw.build().itemCount(), k.accepted ? 1u : 0u) << k.name;
    }
}

TEST_F(FirmwareDataTest, RawImagesBecomeItemsWithTheirSizesAndBaseNames)
{
    std::string a = dir.write("boot.img", std::string(1000, 'a'));
    std::string b = dir.write("modem.bin", std::string(2000, 'b'));
    std::string c = dir.write("cache.img.md5", std::string(48, 'c'));

    FirmwareBuilder fw;
    ASSERT_TRUE(fw.addBL(a, console()));
    ASSERT_TRUE(fw.addCP(b, console()));
    ASSERT_TRUE(fw.addCSC(c, console()));
    EXPECT_EQ(fw.slotPath("BL"), a);
    EXPECT_EQ(fw.slotPath("CP"), b);
    EXPECT_EQ(fw.slotPath("CSC"), c);
    const FirmwareData set = fw.build();
    EXPECT_EQ(set.slotPath("BL"), a);
    EXPECT_EQ(set.slotPath("CSC"), c);
    // 3048 is 1000 + 2000 + 48, the three file sizes.
    EXPECT_EQ(set.totalBytes(), 3048);
    ASSERT_EQ(set.itemCount(), 3u);
    EXPECT_EQ(set.itemAt(0).name, "boot.img");
    EXPECT_EQ(set.itemAt(0).path, a);
    EXPECT_EQ(set.itemAt(0).size, 1000);
    // A raw image is read from offset 0 of its file.
    EXPECT_EQ(set.itemAt(0).offset, 0);
    // Listing assigns no partition: a run's plan starts with none.
    EXPECT_EQ(FirmwareRun(set).imageAt(0).partitionId, -1);
    EXPECT_FALSE(set.itemAt(0).lz4.compressed);
    // A raw image named .md5 is read whole, trailer included.
    EXPECT_EQ(set.itemAt(2).size, 48);
    // itemAt past the last item throws std::out_of_range.
    EXPECT_THROW(set.itemAt(3), std::out_of_range);
}

TEST_F(FirmwareDataTest, BaseNameCutsAtEitherSeparator)
{
    FirmwareBuilder fw;
    // Here the backslash is part of the file name, and the item's name is cut after it as at a
    // separator.
    std::string path = dir.write("dir\\boot.img", "z");
    ASSERT_TRUE(fw.addAP(path, console()));
    EXPECT_EQ(fw.build().itemAt(0).name, "boot.img");
}

TEST_F(FirmwareDataTest, AnUnreadableImageFailsTheAddAndAddsNothing)
{
    FirmwareBuilder fw;
    CaptureStdout();
    EXPECT_FALSE(fw.addAP(dir.file("missing.img"), console()));
    // Neither path exists, and both adds fail.
    EXPECT_FALSE(fw.addAP(dir.path() + "/sub.img", console()));  // not a file at all
    std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("Fail parse " + dir.file("missing.img") + "\n"), std::string::npos);
    // The system's reason is printed along with the failed add.
    EXPECT_NE(out.find("No such file or directory"), std::string::npos);
    EXPECT_EQ(fw.build().itemCount(), 0u);
    EXPECT_EQ(fw.build().totalBytes(), 0);
    // A failed add leaves the slot empty.
    EXPECT_EQ(fw.slotPath("AP"), "");
}

TEST_F(FirmwareDataTest, DirectoriesAreNotImages)
{
    std::filesystem::create_directory(dir.file("folder.img"));
    FirmwareBuilder fw;
    CaptureStdout();
    EXPECT_FALSE(fw.addAP(dir.file("folder.img"), console()));
    EXPECT_NE(GetCapturedStdout().find("Fail parse"), std::string::npos);
    EXPECT_EQ(fw.build().itemCount(), 0u);
}

TEST_F(FirmwareDataTest, FailureLinesGoToTheConsoleExceptForUms)
{
    std::string bad = dir.write("firmware.zip", "z");
    FirmwareBuilder fw;
    CaptureStdout();
    EXPECT_FALSE(fw.addBL(bad, console()));
    EXPECT_FALSE(fw.addAP(bad, console()));
    EXPECT_FALSE(fw.addCP(bad, console()));
    EXPECT_FALSE(fw.addCSC(bad, console()));
    EXPECT_FALSE(fw.addUMS(bad, console()));
    EXPECT_FALSE(fw.addBL("", console()));
    std::string expected;
    // One Fail parse line each for BL, AP, CP and CSC; the UMS add and the add with an empty path
    // print nothing.
    for (int i = 0; i < 4; ++i) expected += "Fail parse " + bad + "\n";
    EXPECT_EQ(GetCapturedStdout(), expected);
}

TEST_F(FirmwareDataTest, ABrokenGzipPackageIsAFailedAddNamingItsReason)
{
    std::string bad = dir.write("AP.tar.gz", "this is not gzip data at all");
    FirmwareBuilder fw;
    CaptureStdout();
    EXPECT_FALSE(fw.addAP(bad, console()));
    std::string out = GetCapturedStdout();
    // The reason follows the path and " : ", and then the failed add is reported.
    EXPECT_NE(out.find(bad + " : "), std::string::npos) << out;
    EXPECT_NE(out.find("Fail parse " + bad + "\n"), std::string::npos) << out;
    EXPECT_EQ(fw.slotPath("AP"), "");
}

// A partition table: the PIT magic, a count and the rest of its header.
std::string pitHeader(size_t size = 28)
{
    // Zero bytes of the given size, with the PIT magic in the first four; the default size is 28.
    std::string pit(size, '\0');
    const char magic[] = {'\x76', '\x98', '\x34', '\x12'};
    std::copy(magic, magic + 4, pit.begin());
    return pit;
}

TEST_F(FirmwareDataTest, PitFilesAreReadAndCheckedWhenListed)
{
    std::filesystem::create_directory(dir.file("folder.pit"));
    ASSERT_EQ(::mkfifo(dir.file("fifo.pit").c_str(), 0600), 0);
    // Sparse: a huge PIT must be refused without being read.
    std::string huge = dir.write("huge.pit", pitHeader());
    // resize_file extends the file without writing to it, so the 1 GiB file can only be refused by
    // its size.
    std::filesystem::resize_file(huge, uint64_t{1} << 30);
    struct Case {
        std::string name;
        bool sent;       // taken by -p
        bool compared;   // taken by -V
        std::string line;
    };
    // -p refuses files that cannot be read, files over 1048576 bytes, empty files and files
    // without the magic. -V also takes empty and magic-less files. largest.pit, at exactly 1048576
    // bytes, is taken; larger.pit, one byte over, is not.
    const std::vector<Case> cases = {
        {"missing.pit", false, false, "Can not read " + dir.file("missing.pit") + " : No such file or directory\n"},
        {"folder.pit", false, false, "Can not read " + dir.file("folder.pit") + " : Is a directory\n"},
        {"fifo.pit", false, false, "Can not read " + dir.file("fifo.pit") + " : Not a regular file (a FIFO)\n"},
        {"huge.pit", false, false, "PIT larger than 1048576 bytes : " + huge + "\n"},
        {"empty.pit", false, true, ""},
        {"one.pit", false, true, "Not a PIT (no PIT magic) : " + dir.file("one.pit") + "\n"},
        {"largest.pit", true, true, ""},
        {"larger.pit", false, false, "PIT larger than 1048576 bytes : " + dir.file("larger.pit") + "\n"},
        {"good.pit", true, true, ""},
    };
    dir.write("empty.pit", "");
    dir.write("one.pit", "P");
    dir.write("largest.pit", pitHeader(1048576));
    dir.write("larger.pit", pitHeader(1048577));
    dir.write("good.pit", pitHeader());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        FirmwareBuilder fw;
        CaptureStdout();
        EXPECT_EQ(fw.setPitFile(path, console()), c.sent);
        std::string out = GetCapturedStdout();
        // A taken PIT prints only SET PIT SUCCESS; a refused one prints its reason, or nothing for
        // an empty file.
        EXPECT_EQ(out, c.sent ? "SET PIT SUCCESS\n" : c.line);
        // A taken PIT file is held whole, with its size, offset 0 and its own path.
        EXPECT_EQ(fw.build().pitSize(), c.sent ? static_cast<int64_t>(std::filesystem::file_size(path)) : 0);
        if (c.sent) {
            EXPECT_EQ(fw.build().pitOffset(), 0);
            EXPECT_EQ(fw.build().pitPath(), path);
            EXPECT_EQ(fw.build().pitData().size(), std::filesystem::file_size(path));
        }

        CaptureStdout();
        EXPECT_EQ(fw.setHomeValidationPit(path, console()), c.compared);
        out = GetCapturedStdout();
        if (!c.compared) {
            // Whenever -V refuses a file, something is printed.
            EXPECT_NE(out, "");
        }
        EXPECT_EQ(fw.build().homeValidationPitPath(), c.compared ? path : "");
    }
    // An empty path is refused.
    EXPECT_FALSE(FirmwareBuilder().setPitFile("", console()));
}

// A PIT member of a package is checked the same way when it is listed;
// the packages are plain GNU tar archives.
TEST_F(FirmwareDataTest, PitMembersAreCheckedWhenListed)
{
    struct Case {
        const char* member;
        std::string bytes;
        std::string line;  // empty: listed, and the PIT to send
    };
    // big.pit is 2 << 20 = 2097152 bytes, twice the 1048576-byte limit.
    const std::vector<Case> cases = {
        {"good.pit", pitHeader(), ""},
        {"big.pit", pitHeader(2 << 20), "PIT larger than 1048576 bytes : @ (big.pit)\n"},
        {"nomagic.pit", std::string(4096, 'x'), "Not a PIT (no PIT magic) : @ (nomagic.pit)\n"},
    };
    dir.write("boot.img", std::string(3000, 'b'));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.member);
        dir.write(c.member, c.bytes);
        const std::string package = dir.file(std::string("AP_") + c.member + ".tar");
        // A plain GNU tar of boot.img and the PIT member, with no MD5 trailer.
        ASSERT_TRUE(std::system(("tar --format=gnu -C " + dir.path() + " -cf " + package + " boot.img " + c.member).c_str()) == 0);
        FirmwareBuilder fw;
        CaptureStdout();
        bool listed = fw.addAP(package, console());
        std::string out = GetCapturedStdout();
        EXPECT_EQ(listed, c.line.empty()) << out;
        if (c.line.empty()) {
            EXPECT_EQ(fw.build().pitData().size(), c.bytes.size());
            // A PIT taken from a package records the package as its path.
            EXPECT_EQ(fw.build().pitPath(), package);
        } else {
            std::string line = c.line;
            // The '@' in the expected line is replaced by the package path.
            line.replace(line.find('@'), 1, package);
            EXPECT_NE(out.find(line), std::string::npos) << out;
            // A refused member leaves no PIT, and the whole add fails.
            EXPECT_EQ(fw.build().pitSize(), 0);
        }
    }
}

// Packages and raw images must be regular files: anything else is named
// with the reason at once, and nothing blocks on a FIFO.
TEST_F(FirmwareDataTest, PathsThatAreNoRegularFilesAreRefusedWithTheReason)
{
    std::filesystem::create_directory(dir.file("folder.tar"));
    ASSERT_EQ(::mkfifo(dir.file("fifo.tar.md5").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(dir.file("fifo.img").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(dir.file("fifo.tar.gz").c_str(), 0600), 0);
    // The link leads to /dev/null, so the reason given is a device node: the link is followed.
    std::filesystem::create_symlink("/dev/null", dir.file("null.img"));
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = dir.file("socket.bin");
    // The path must fit in sun_path with room to spare; address was zero-filled, so the copied
    // path stays terminated.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
    // bind creates the socket file at that path.
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    const std::vector<std::pair<std::string, std::string>> cases = {
        {"missing.tar.md5", "No such file or directory"},
        {"folder.tar", "Is a directory"},
        {"fifo.tar.md5", "Not a regular file (a FIFO)"},
        {"fifo.img", "Not a regular file (a FIFO)"},
        {"fifo.tar.gz", "Not a regular file (a FIFO)"},
        {"null.img", "Not a regular file (a device node)"},
        {"socket.bin", "Not a regular file (a socket)"},
    };
    for (const auto& [name, reason] : cases) {
        SCOPED_TRACE(name);
        const std::string path = dir.file(name);
        FirmwareBuilder fw;
        CaptureStdout();
        EXPECT_FALSE(fw.addAP(path, console()));
        EXPECT_FALSE(fw.addUMS(path, console()));
        std::string out = GetCapturedStdout();
        // The reason, then the failed add; for the UMS slot only the reason.
        const std::string line = "Can not read " + path + " : " + reason + "\n";
        // addAP prints the reason and then the failed add; addUMS prints the reason only.
        EXPECT_EQ(out, line + "Fail parse " + path + "\n" + line);
        EXPECT_EQ(fw.build().itemCount(), 0u);
    }
    ::close(sock);
}

TEST_F(FirmwareDataTest, RunsShareTheSetAndKeepTheirOwnDecisions)
{
    FirmwareBuilder listing;
    ASSERT_TRUE(listing.addAP(dir.write("boot.img", std::string(100, 'a')), console()));
    ASSERT_TRUE(listing.addBL(dir.write("recovery.img", std::string(50, 'b')), console()));
    listing.setNandErase(true);
    const FirmwareData fw = listing.build();

    // Copies of a listing (the station lists on from the one its set was
    // made from) are deep, and a set made before stays as it was.
    FirmwareBuilder copy(listing);
    // Adding to the copy changes neither the original listing nor the set built from it.
    ASSERT_TRUE(copy.addCP(dir.write("modem.bin", std::string(10, 'c')), console()));
    const FirmwareData more = copy.build();
    EXPECT_EQ(more.itemCount(), 3u);
    EXPECT_EQ(more.itemAt(0).path, fw.itemAt(0).path);
    // The NAND erase choice is copied too.
    EXPECT_TRUE(more.getNandErase());
    EXPECT_EQ(listing.build().itemCount(), 2u);
    EXPECT_EQ(fw.itemCount(), 2u);

    // Two runs of one set: what one decides and sends is its own.
    PitTable pit;
    // One PIT entry: boot.img on partition 7.
    pit.entries.resize(1);
    std::strcpy(pit.entries[0].fileName, "boot.img");
    pit.entries[0].partitionId = 7;
    FirmwareRun first(fw);
    FirmwareRun second(fw);
    CaptureStdout();
    // Returns false because recovery.img has no entry, yet boot.img still gets partition 7, as the
    // checks below show.
    EXPECT_FALSE(first.assignPartitions(pit, console()));  // recovery.img has no entry
    GetCapturedStdout();
    first.addSentBytes(50, console());
    EXPECT_EQ(first.imageAt(0).partitionId, 7);
    // Sent bytes are counted for each run separately.
    EXPECT_EQ(first.sentBytes(), 50);
    EXPECT_EQ(second.imageAt(0).partitionId, -1);
    EXPECT_EQ(second.sentBytes(), 0);
    // The planned image of a run refers to the set's listed one.
    EXPECT_EQ(&first.imageAt(0).listed(), &fw.itemAt(0));
    EXPECT_EQ(FirmwareRun(fw).imageAt(0).partitionId, -1);
    EXPECT_EQ(&first.set(), &fw);
}

TEST_F(FirmwareDataTest, DownloadListDropsUnlistedImagesAndTheirBytes)
{
    FirmwareInfo lz4;
    lz4.name = "boot.img.lz4";
    lz4.size = 1200;
    lz4.lz4.compressed = true;
    // An lz4 image counts by its content size, so the total of both images is 3000 + 2000 = 5000.
    lz4.lz4.contentSize = 3000;
    FirmwareInfo raw;
    raw.name = "recovery.img";
    raw.size = 2000;
    const auto setWith = [&](std::vector<std::string> list) {
        FirmwareData::Parts parts;
        parts.images = {lz4, raw};
        parts.downloadList = std::move(list);
        return FirmwareData(std::move(parts));
    };

    // An empty download list keeps every image.
    const FirmwareData unlisted = setWith({});
    EXPECT_EQ(unlisted.totalBytes(), 5000);
    FirmwareRun unfiltered(unlisted);
    unfiltered.applyDownloadList();
    EXPECT_EQ(unfiltered.imageCount(), 2u);
    EXPECT_EQ(unfiltered.totalBytes(), 5000);

    const FirmwareData boot = setWith({"boot.img"});
    FirmwareRun run(boot);
    run.applyDownloadList();
    ASSERT_EQ(run.imageCount(), 1u);
    // The list entry boot.img selects boot.img.lz4, the image named without its .lz4 ending.
    EXPECT_EQ(run.imageAt(0).listed().name, "boot.img.lz4");
    EXPECT_EQ(run.totalBytes(), 3000);
    // The set keeps every image.
    EXPECT_EQ(boot.itemCount(), 2u);
    // Filtering happens only in the run; the set keeps both images and all 5000 bytes.
    EXPECT_EQ(boot.totalBytes(), 5000);

    const FirmwareData recovery = setWith({"recovery.img"});
    FirmwareRun other(recovery);
    other.applyDownloadList();
    ASSERT_EQ(other.imageCount(), 1u);
    EXPECT_EQ(other.totalBytes(), 2000);

    // A list that names no image in the set leaves the run empty, with 0 bytes.
    const FirmwareData none = setWith({"cache.img"});
    FirmwareRun empty(none);
    empty.applyDownloadList();
    EXPECT_EQ(empty.imageCount(), 0u);
    EXPECT_EQ(empty.totalBytes(), 0);
}

// A set of one image of size bytes (no file behind it: nothing reads it).
FirmwareData setOfSize(int64_t size)
{
    FirmwareInfo image;
    image.name = "system.img";
    image.size = size;
    FirmwareData::Parts parts;
    // A size of zero or less gives a set with no images, so its total is 0.
    if (size > 0) parts.images = {image};
    return FirmwareData(std::move(parts));
}

TEST_F(FirmwareDataTest, ProgressIsReportedOncePerWholePercent)
{
    RecordCollector collector;
    const FirmwareData fw = setOfSize(1000000000);
    FirmwareRun run(fw);
    // Three parts of 31457280 bytes (30 MiB) are sent first.
    for (int i = 0; i < 3; ++i) run.addSentBytes(31457280, console());
    // Up to 100 bytes short of the whole.
    const int64_t toNearEnd = 999999999 - 100 - run.sentBytes();
    // toNearEnd is 999999899 − 3 × 31457280 = 905628059 bytes, sent in parts of at most 31457280.
    for (int64_t left = toNearEnd; left > 0; left -= 31457280) {
        run.addSentBytes(static_cast<int32_t>(std::min<int64_t>(left, 31457280)), console());
    }
    ASSERT_EQ(run.sentBytes(), 999999999 - 100);
    // Earlier records are dropped, so only what the last send reports is left.
    collector.records.clear();
    // 101 bytes take the run from 999999899 to exactly 1000000000; progress reaches 100 and is
    // reported once.
    run.addSentBytes(101, console());
    std::vector<std::string> expected = {"{\"type\":\"progress\",\"value\":100}"};
    EXPECT_EQ(collector.records, expected);
}

TEST_F(FirmwareDataTest, ProgressOfAGigabyteImageRisesPartByPart)
{
    RecordCollector collector;
    const FirmwareData fw = setOfSize(1000000000);
    FirmwareRun run(fw);
    // The gigabyte goes out as 31 parts of 31457280 bytes and a last part of 24824320, 32 parts in
    // all.
    for (int64_t left = run.totalBytes(); left > 0; left -= 31457280) {
        run.addSentBytes(static_cast<int32_t>(std::min<int64_t>(left, 31457280)), console());
    }
    std::vector<int> values;
    // find from index 10 skips the colon after "type" and lands on the one before the value; stoi
    // stops at the closing brace.
    for (const std::string& r : collector.records) values.push_back(std::stoi(r.substr(r.find(':', 10) + 1)));
    // Every 30 MiB part moves the whole percent, so each one is reported.
    ASSERT_EQ(values.size(), 32u);
    // Percents are rounded down: one part is 3.1457%, giving 3, and seven parts are 22.02%, giving
    // 22.
    EXPECT_EQ(std::vector<int>(values.begin(), values.begin() + 7), (std::vector<int>{3, 6, 9, 12, 15, 18, 22}));
    EXPECT_EQ(values.back(), 100);
}

TEST_F(FirmwareDataTest, ProgressOfATinyTotalStaysWithinAHundred)
{
    for (int64_t total : {0, 1, 50, 99}) {
        RecordCollector collector;
        const FirmwareData fw = setOfSize(total);
        FirmwareRun run(fw);
        ASSERT_EQ(run.totalBytes(), total);
        // For a total of 1, half is 0, so the first send carries no bytes.
        int64_t half = total / 2;
        run.addSentBytes(static_cast<int32_t>(half), console());
        run.addSentBytes(static_cast<int32_t>(total - half), console());
        for (const std::string& r : collector.records) {
            const int value = std::stoi(r.substr(r.find(':', 10) + 1));
            EXPECT_GE(value, 0);
            EXPECT_LE(value, 100);
        }
        if (total == 0) continue;  // nothing to send, nothing to report
        ASSERT_FALSE(collector.records.empty()) << total;
        EXPECT_EQ(collector.records.back(), "{\"type\":\"progress\",\"value\":100}") << total;
    }
}

TEST_F(FirmwareDataTest, DeviceModelIsComparedWithTheManifestModelsPrefix)
{
    const auto withModel = [](const std::string& model) {
        FirmwareData::Parts parts;
        parts.verifiedModel = model;
        return FirmwareData(std::move(parts));
    };
    // A default set and a set whose model is NOTAPPLIED both count as having no verified model.
    EXPECT_FALSE(FirmwareData().hasVerifiedModel());
    EXPECT_FALSE(withModel("NOTAPPLIED").hasVerifiedModel());
    FirmwareData fw = withModel("ABC-123_EUR_XX");
    EXPECT_TRUE(fw.hasVerifiedModel());

    CaptureStdout();
    // ABC-123 matches the manifest model ABC-123_EUR_XX by its prefix, and nothing is printed.
    EXPECT_TRUE(fw.checkDeviceModel("ABC-123", console()));
    EXPECT_EQ(GetCapturedStdout(), "");

    CaptureStdout();
    EXPECT_FALSE(fw.checkDeviceModel("abc-123", console()));
    // The match is case-sensitive. A mismatch prints the device's model and then the expected one,
    // ABC-123.
    EXPECT_EQ(GetCapturedStdout(), "FAIL! Model dismatch fail\nabc-123\nABC-123\n");

    fw = withModel("PLAIN");
    CaptureStdout();
    EXPECT_TRUE(fw.checkDeviceModel("PLAIN", console()));
    // Against the model PLAIN, the device model PLAIN matches and PLAINX does not.
    EXPECT_FALSE(fw.checkDeviceModel("PLAINX", console()));
    GetCapturedStdout();
}

} // namespace
