#include <cstdint>
#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "base/TaviException.h"
#include "format/Tar.h"
#include "format/TarNumber.h"
#include "io/CheckedFileReader.h"
#include "io/ListedFile.h"
#include "io/SpanDigests.h"
#include "package/FirmwareBuilder.h"
#include "package/FirmwareData.h"
#include "package/FirmwareRun.h"
#include "support/ListPackage.h"
#include "support/PackageFixture.h"
#include "support/Console.h"

using namespace tavi;

namespace {

// The archive at path, opened as the listing opens a package.
std::unique_ptr<Tar> openTar(const std::string& path)
{
    std::string reason;
    return std::make_unique<Tar>(ListedFile::open(path, reason), nullptr);
}

std::vector<TarEntry> listTar(const std::string& path)
{
    std::unique_ptr<Tar> opened = openTar(path);
    Tar& tar = *opened;
    std::vector<TarEntry> entries;
    TarEntry entry;
    while (tar.next(entry)) entries.push_back(entry);
    return entries;
}

// A header block with a name, a raw 12-byte size field and a type flag;
// the checksum is left empty, the reader does not look at it.
std::string header(const std::string& name, const std::string& sizeField, char type = '0')
{
    std::string block(512, '\0');
    block.replace(0, name.size(), name);
    block.replace(124, sizeField.size(), sizeField);
    block[156] = type;
    return block;
}

std::string octal(int64_t size)
{
    char field[13];
    std::snprintf(field, sizeof field, "%011llo", static_cast<long long>(size));
    return field;
}

} // namespace

TEST(TarNumber, DecodesOctalTextAndBase256)
{
    struct Case {
        std::string field;
        int64_t value;
    } cases[] = {
        {"00000001750 ", 1000},
        {std::string("00000001750\0", 12), 1000},
        {std::string("1750 \0\0\0\0\0\0\0", 12), 1000},
        {std::string("\x80\0\0\0\0\0\0\x01\0\0\0\0", 12), 4294967296LL},
        // Bytes 1 to 3 do not count in the base-256 form.
        {std::string("\x80\xff\xff\xff\0\0\0\0\0\0\x02\0", 12), 512},
        {std::string(12, '\0'), 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseTarNumber(c.field.data()), c.value) << c.value;
    }
}

TEST(TarEntryNames, Predicates)
{
    struct Case {
        const char* name;
        bool pit, meta, list;
    } cases[] = {
        {"boot.img.pit", true, false, false},
        {"BOOT.PIT", true, false, false},
        {"x.Pit", true, false, false},
        {"boot.pit.img", false, false, false},
        {"pit", false, false, false},
        {".pit", true, false, false},
        {"meta-data/other.txt", false, true, false},
        {"meta-data\\fota.zip", false, true, false},
        {"abc/meta-data/download-list.txt", false, true, true},
        {"meta-data\\download-list.txt", false, true, true},
        {"metadata/download-list.txt", false, false, false},
    };
    for (const Case& c : cases) {
        TarEntry entry;
        entry.name = c.name;
        EXPECT_EQ(isPitEntry(entry), c.pit) << c.name;
        EXPECT_EQ(isMetaDataEntry(entry), c.meta) << c.name;
        EXPECT_EQ(isDownloadListEntry(entry), c.list) << c.name;
    }
}

// Every header block GNU tar writes is a member, named by its 100-byte
// name field alone: pax extended headers and GNU long-name records are
// members of their own, the ustar prefix is not part of the name, and a
// name that fills its field runs on into the mode field (no NUL ends it).
// Whatever the format, each member's offset points at its bytes.
TEST(Tar, EveryHeaderBlockIsAMember)
{
    const std::string long100 = std::string(96, 'n') + ".img";
    const std::string long130 = "dir_" + std::string(60, 'd') + "/" + std::string(62, 'f') + ".img";
    const std::string tail130 = std::string(62, 'f') + ".img";  // after the ustar prefix
    const std::string head130 = long130.substr(0, 100);         // GNU: the name field cut at 100

    struct Member {
        std::string name;  // the member name, or its first characters when cut
        bool cut;          // the name field has no NUL: more text follows
        std::string file;  // the image whose bytes the member holds; "" for none
    };
    struct Format {
        const char* format;
        std::vector<Member> members;
    };
    const Format formats[] = {
        {"ustar",
         {{"boot.img", false, "boot.img"},
          {"system.img.B4.lz4", false, "system.img.B4.lz4"},
          {long100, true, long100},
          {tail130, false, long130},
          {"empty.img", false, "empty.img"}}},
        {"gnu",
         {{"boot.img", false, "boot.img"},
          {"system.img.B4.lz4", false, "system.img.B4.lz4"},
          {long100, true, long100},
          {"././@LongLink", false, ""},
          {head130, true, long130},
          {"empty.img", false, "empty.img"}}},
        {"pax",
         {{"./PaxHeaders/boot.img", false, ""},
          {"boot.img", false, "boot.img"},
          {"./PaxHeaders/system.img.B4.lz4", false, ""},
          {"system.img.B4.lz4", false, "system.img.B4.lz4"},
          {"./PaxHeaders/nnnn", true, ""},
          {long100, true, long100},
          {"dir_" + std::string(60, 'd') + "/PaxHeaders/ffff", true, ""},
          {head130, true, long130},
          {"./PaxHeaders/empty.img", false, ""},
          {"empty.img", false, "empty.img"}}},
    };

    for (const Format& f : formats) {
        SCOPED_TRACE(f.format);
        const std::string archive = fixtureFile(std::string("AP.") + f.format + ".tar");
        std::vector<TarEntry> entries = listTar(archive);
        ASSERT_EQ(entries.size(), f.members.size());
        const std::string bytes = readFile(archive);
        for (size_t i = 0; i < entries.size(); ++i) {
            const Member& m = f.members[i];
            SCOPED_TRACE(m.name);
            if (m.cut) {
                EXPECT_EQ(entries[i].name.substr(0, m.name.size()), m.name);
                EXPECT_GT(entries[i].name.size(), m.name.size());
            } else {
                EXPECT_EQ(entries[i].name, m.name);
            }
            EXPECT_EQ(entries[i].offset % 512, 0);
            if (m.file.empty()) continue;
            const std::string original = readFile(fixtureFile(m.file));
            ASSERT_EQ(entries[i].size, static_cast<int64_t>(original.size()));
            EXPECT_TRUE(bytes.substr(entries[i].offset, entries[i].size) == original);
        }
    }
}

TEST(Tar, MembersTakeTheirPaddedBlocks)
{
    std::vector<TarEntry> entries = listTar(fixtureFile("sizes.tar"));
    ASSERT_EQ(entries.size(), 4u);
    // 0 bytes: header only; 512: one block; 513: two blocks.
    EXPECT_EQ(entries[0].offset, 512);
    EXPECT_EQ(entries[1].offset, 1024);
    EXPECT_EQ(entries[2].offset, 2048);
    EXPECT_EQ(entries[3].offset, 3584);
    EXPECT_EQ(entries[3].size, 1);
}

// The signature check walks a package with a recording reader: whatever of
// the members it reads or passes over, the digests cover every byte of the
// file, and the listing's checked walk then reads the same members.
TEST(Tar, ARecordingWalkCoversEveryByteOfTheFile)
{
    std::string reason;
    std::shared_ptr<const ListedFile> file = ListedFile::open(fixtureFile("list.tar"), reason);
    ASSERT_NE(file, nullptr) << reason;
    auto record = std::make_shared<SpanDigests>();
    std::vector<TarEntry> walked;
    {
        Tar tar(file, nullptr, record.get());
        TarEntry entry;
        char some[10];
        while (tar.next(entry)) {
            walked.push_back(entry);
            // Only the first member is read at all, and only a little of it.
            if (walked.size() == 1) tar.read(some, sizeof some);
        }
        EXPECT_FALSE(tar.next(entry));
    }
    record->finish();
    EXPECT_EQ(record->coveredBytes(), file->size());

    Tar checked(file, record);
    TarEntry entry;
    std::vector<TarEntry> listed;
    while (checked.next(entry)) listed.push_back(entry);
    ASSERT_EQ(listed.size(), walked.size());
    for (size_t i = 0; i < listed.size(); ++i) {
        EXPECT_EQ(listed[i].name, walked[i].name);
        EXPECT_EQ(listed[i].offset, walked[i].offset);
    }
    CheckedFileReader whole(file, record);
    std::vector<char> bytes(static_cast<size_t>(file->size()));
    EXPECT_NO_THROW(whole.read(0, bytes.data(), file->size()));
}

TEST(Tar, ReadIsBoundedByThePaddedMember)
{
    std::unique_ptr<Tar> opened = openTar(fixtureFile("sizes.tar"));
    Tar& tar = *opened;
    TarEntry entry;
    char buffer[2048];
    ASSERT_TRUE(tar.next(entry));  // empty.img
    EXPECT_EQ(tar.read(buffer, 10), 0);
    ASSERT_TRUE(tar.next(entry));  // s512
    EXPECT_EQ(tar.read(buffer, 100), 100);
    EXPECT_EQ(tar.read(buffer, 2048), 412);
    EXPECT_EQ(tar.read(buffer, 1), 0);
    ASSERT_TRUE(tar.next(entry));  // s513, read in part; next skips the rest
    EXPECT_EQ(tar.read(buffer, 10), 10);
    ASSERT_TRUE(tar.next(entry));
    EXPECT_EQ(entry.offset, 3584);
    ASSERT_EQ(tar.read(buffer, 1), 1);
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_FALSE(tar.next(entry));
    EXPECT_FALSE(tar.next(entry));
}

// The end of the archive: cut after the last member's padding it is whole;
// any shorter, or with a size that does not fit the file, it is truncated.
TEST(Tar, TruncatedArchives)
{
    TempDir dir;
    const std::string full = readFile(fixtureFile("sizes.tar"));
    const std::string member(1000, 'm');
    const std::string paxRecords = "18 size=999999999\n";
    struct Case {
        const char* what;
        std::string bytes;
        size_t members;  // when whole
        bool truncated;
    } cases[] = {
        {"ends after the last padding", full.substr(0, 4096), 4, false},
        {"one byte short", full.substr(0, 4095), 0, true},
        {"short header block at the end", full.substr(0, 4096) + std::string(100, 'h'), 4, false},
        {"size past the end", header("a.img", octal(1000)) + member, 0, true},
        {"padded end is the file end", header("a.img", octal(1000)) + member + std::string(24, '\0'), 1, false},
        {"negative base-256 size",
         header("a.img", std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xfe\x00", 12)) + member, 0, true},
        {"huge base-256 size", header("a.img", std::string("\x80\0\0\0\x7f\xff\xff\xff\xff\xff\xff\xff", 12)) + member,
         0, true},
        {"garbage octal size", header("a.img", "99999999999") + member, 0, true},
        {"pax size record is not applied",
         header("./PaxHeaders/a", octal(static_cast<int64_t>(paxRecords.size())), 'x') + paxRecords
             + std::string(512 - paxRecords.size(), '\0') + header("a.img", octal(1)) + std::string(512, 'a'),
         2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("case.tar");
        writeFile(path, c.bytes);
        if (c.truncated) {
            try {
                listTar(path);
                ADD_FAILURE() << "no exception";
            } catch (const TaviException& e) {
                EXPECT_STREQ(e.what(), "Truncated tar archive");
            }
        } else {
            EXPECT_EQ(listTar(path).size(), c.members);
        }
    }
}

TEST(Tar, ExtendedHeaderRecordsChangeNoOtherMember)
{
    TempDir dir;
    const std::string records = "23 path=images/big.img\n12 size=700\n";
    std::string bytes = header("./PaxHeaders/big", octal(static_cast<int64_t>(records.size())), 'x');
    bytes += records + std::string(512 - records.size(), '\0');
    bytes += header("big.img", octal(1024));
    bytes += std::string(1024, 'b');
    bytes += header("././@LongLink", octal(9), 'L') + std::string("other.img") + std::string(503, '\0');
    bytes += header("next.img", octal(3)) + std::string(512, 'n');
    writeFile(dir.file("ext.tar"), bytes);

    std::vector<TarEntry> entries = listTar(dir.file("ext.tar"));
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].name, "./PaxHeaders/big");
    EXPECT_EQ(entries[0].size, static_cast<int64_t>(records.size()));
    EXPECT_EQ(entries[0].offset, 512);
    EXPECT_EQ(entries[1].name, "big.img");
    EXPECT_EQ(entries[1].size, 1024);
    EXPECT_EQ(entries[1].offset, 1536);
    EXPECT_EQ(entries[2].name, "././@LongLink");
    EXPECT_EQ(entries[3].name, "next.img");
    EXPECT_EQ(entries[3].offset, 4096);
}

TEST(Tar, MissingArchiveIsNotOpen)
{
    std::string reason;
    EXPECT_EQ(ListedFile::open("/nonexistent/AP.tar", reason), nullptr);
    EXPECT_NE(reason.find("/nonexistent/AP.tar"), std::string::npos) << reason;
    Tar tar(nullptr, nullptr);
    TarEntry entry;
    EXPECT_FALSE(tar.next(entry));
    char buffer[16];
    EXPECT_EQ(tar.read(buffer, sizeof buffer), 0);
}

// The firmware set a package gives: the PIT member, the download list,
// skipped manifests, LZ4 and raw images, a folder entry.
TEST(ParseTar, ListsPackageMembers)
{
        const std::string archive = fixtureFile("list.tar");
    const std::vector<TarEntry> entries = listTar(archive);
    ASSERT_EQ(entries.size(), 7u);

    FirmwareBuilder listing;
    std::string out;
    ASSERT_TRUE(listPackage(listing, archive, &out));
    const FirmwareData firmware = listing.build();
    EXPECT_EQ(out, "meta-data/download-list.txt\n");

    EXPECT_EQ(firmware.pitPath(), archive);
    EXPECT_EQ(firmware.pitOffset(), entries[1].offset);
    EXPECT_EQ(firmware.pitSize(), 28);
    EXPECT_EQ(firmware.downloadList(), (std::vector<std::string>{"boot.img", "system.img"}));

    ASSERT_EQ(firmware.items().size(), 4u);
    const FirmwareInfo& boot = firmware.items()[0];
    EXPECT_EQ(boot.name, "boot.img");
    EXPECT_EQ(boot.path, archive);
    EXPECT_EQ(boot.offset, entries[0].offset);
    EXPECT_EQ(boot.size, 300001);
    EXPECT_FALSE(boot.lz4.compressed);
    // Listing assigns no partition: a run's plan starts with none.
    EXPECT_EQ(FirmwareRun(firmware).imageAt(0).partitionId, -1);

    const FirmwareInfo& system = firmware.items()[1];
    const int64_t systemSize = static_cast<int64_t>(readFile(fixtureFile("system.img")).size());
    EXPECT_EQ(system.name, "system.img.lz4");
    EXPECT_EQ(system.offset, entries[4].offset);
    EXPECT_EQ(system.size, entries[4].size);
    EXPECT_TRUE(system.lz4.compressed);
    EXPECT_EQ(system.lz4.blockSize, 262144);
    EXPECT_EQ(system.lz4.contentSize, systemSize);

    // Upper-case LZ4 is not an LZ4 frame to this reader: a raw image.
    const FirmwareInfo& cache = firmware.items()[2];
    EXPECT_EQ(cache.name, "CACHE.IMG.LZ4");
    EXPECT_FALSE(cache.lz4.compressed);
    EXPECT_EQ(firmware.items()[3].name, "folder/");
    EXPECT_EQ(firmware.items()[3].size, 0);

    EXPECT_EQ(firmware.totalBytes(), 300001 + systemSize + cache.size);
}

TEST(ParseTar, DownloadListLines)
{
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    } cases[] = {
        {"a\nb\n", {"a", "b"}},
        {"a\r\nb", {"a\r", "b"}},
        {"a\n\nb", {"a", "", "b"}},
        {std::string("a\nb\0c\n", 6), {"a", "b"}},
        {"", {}},
    };
    TempDir dir;
    runShell("mkdir -p '" + dir.file("meta-data") + "' '" + dir.file("x/meta-data") + "'");
    // A second list replaces the first.
    writeFile(dir.file("x/meta-data/download-list.txt"), "old\n");
    for (const Case& c : cases) {
        writeFile(dir.file("meta-data/download-list.txt"), c.text);
        runShell("cd '" + dir.path() + "' && tar -cf list.tar x/meta-data/download-list.txt meta-data/download-list.txt");
        FirmwareBuilder firmware;
        EXPECT_TRUE(listPackage(firmware, dir.file("list.tar")));
        EXPECT_EQ(firmware.build().downloadList(), c.lines);
        EXPECT_TRUE(firmware.build().items().empty());
    }
}

// Frame headers made by the lz4 tool, and hand-made ones for the cases it
// does not write.
TEST(ParseTar, Lz4FrameHeaders)
{
        const std::string frame = readFile(fixtureFile("system.img.B4.lz4"));
    std::string withDictionary = frame.substr(0, 14) + "DICT" + frame.substr(14);
    withDictionary[4] = static_cast<char>(withDictionary[4] | 0x01);
    std::string badBlockCode = frame;
    badBlockCode[5] = 0x30;

    struct Case {
        const char* what;
        std::string bytes;
        const char* message;  // nullptr: accepted
        int16_t headerSize;
        int32_t blockSize;
        bool blockChecksum;
    } cases[] = {
        {"B4", frame, nullptr, 15, 65536, false},
        {"B5", readFile(fixtureFile("system.img.B5.lz4")), nullptr, 15, 262144, false},
        {"B6", readFile(fixtureFile("system.img.B6.lz4")), nullptr, 15, 1048576, false},
        {"BX", readFile(fixtureFile("system.img.BX.lz4")), nullptr, 15, 65536, true},
        {"dictionary id", withDictionary, nullptr, 19, 65536, false},
        {"no content size", readFile(fixtureFile("system.img.nosize.lz4")), "Contens size is not defined", 0, 0,
         false},
        {"4 MiB blocks", readFile(fixtureFile("system.img.B7.lz4")), "Unsupported block size", 0, 0, false},
        {"block code 0x30", badBlockCode, "Unsupported block size", 0, 0, false},
        {"not a frame", readFile(fixtureFile("boot.img")), "File Format Error", 0, 0, false},
        {"empty member", "", "File Format Error", 0, 0, false},
        {"shorter than its header", frame.substr(0, 12), "File Format Error", 0, 0, false},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(dir.file("image.lz4"), c.bytes);
        runShell("cd '" + dir.path() + "' && tar -cf pkg.tar image.lz4");
        FirmwareBuilder firmware;
        std::string out;
        bool ok = listPackage(firmware, dir.file("pkg.tar"), &out);
        if (c.message != nullptr) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(out, std::string(c.message) + "\n");
            EXPECT_TRUE(firmware.build().items().empty());
            EXPECT_EQ(firmware.build().totalBytes(), 0);
            continue;
        }
        ASSERT_TRUE(ok);
        ASSERT_EQ(firmware.build().items().size(), 1u);
        const Lz4FrameInfo lz4 = firmware.build().items()[0].lz4;
        EXPECT_TRUE(lz4.compressed);
        EXPECT_EQ(lz4.headerSize, c.headerSize);
        EXPECT_EQ(lz4.blockSize, c.blockSize);
        EXPECT_EQ(lz4.blockChecksum, c.blockChecksum);
        EXPECT_EQ(lz4.contentSize, 1288895);
        EXPECT_EQ(firmware.build().totalBytes(), 1288895);
    }
}

// A frame whose content size cannot be added to the images listed before
// it is no image: the run's total of image bytes never wraps around.
TEST(ParseTar, ContentSizesThatOverflowTheTotalAreRefused)
{
    auto withContentSize = [](std::string frame, uint64_t size) {
        for (int i = 0; i < 8; ++i) frame[6 + i] = static_cast<char>(size >> (8 * i));
        return frame;
    };
    const std::string frame = readFile(fixtureFile("system.img.B4.lz4"));
    const uint64_t huge = static_cast<uint64_t>(INT64_MAX) - 1000;
    TempDir dir;
    writeFile(dir.file("a.img.lz4"), withContentSize(frame, huge));
    writeFile(dir.file("b.img.lz4"), withContentSize(frame, huge));
    writeFile(dir.file("c.img.lz4"), withContentSize(frame, 1000));
    writeFile(dir.file("d.img.lz4"), withContentSize(frame, 1001));
    runShell("cd '" + dir.path() + "' && tar -cf two.tar a.img.lz4 b.img.lz4 && tar -cf fits.tar a.img.lz4 c.img.lz4"
             " && tar -cf over.tar d.img.lz4");

    FirmwareBuilder firmware;
    std::string out;
    EXPECT_FALSE(listPackage(firmware, dir.file("two.tar"), &out));
    EXPECT_EQ(out, "File Format Error\n");
    ASSERT_EQ(firmware.build().items().size(), 1u);
    EXPECT_EQ(firmware.build().totalBytes(), static_cast<int64_t>(huge));

    // Up to the largest total exactly; one byte more across packages fails.
    FirmwareBuilder exact;
    EXPECT_TRUE(listPackage(exact, dir.file("fits.tar"), &out));
    EXPECT_EQ(out, "");
    EXPECT_FALSE(listPackage(exact, dir.file("over.tar"), &out));
    EXPECT_EQ(out, "File Format Error\n");
    EXPECT_EQ(exact.build().totalBytes(), INT64_MAX);
    EXPECT_EQ(exact.build().items().size(), 2u);

    // Raw images after such a frame, as a tar member or as a file of their
    // own, are refused the same way.
    writeFile(dir.file("raw.img"), std::string(1001, 'r'));
    runShell("cd '" + dir.path() + "' && tar -cf raw.tar raw.img");
    for (const char* name : {"raw.tar", "raw.img"}) {
        FirmwareBuilder after;
        listPackage(after, dir.file("two.tar"));  // lists a.img.lz4, refuses b.img.lz4
        ASSERT_EQ(after.build().totalBytes(), static_cast<int64_t>(huge));
        std::string rawOut;
        const bool added = listPackage(after, dir.file(name), &rawOut);
        EXPECT_FALSE(added) << name;
        EXPECT_EQ(rawOut.rfind("Total image size too large : ", 0), 0u) << name;
        EXPECT_EQ(after.build().totalBytes(), static_cast<int64_t>(huge)) << name;
        EXPECT_EQ(after.build().items().size(), 1u) << name;
    }
}

TEST(ParseTar, DamagedOrMissingPackageFailsTheAdd)
{
    TempDir dir;
    const std::string full = readFile(fixtureFile("list.tar"));
    writeFile(dir.file("cut.tar"), full.substr(0, 2000));
    FirmwareBuilder firmware;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(firmware.addAP(dir.file("cut.tar"), console()));
    EXPECT_FALSE(firmware.addAP(dir.file("missing.tar"), console()));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Truncated tar archive\nFail parse " + dir.file("cut.tar") + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Can not read " + dir.file("missing.tar") + " : No such file or directory\nFail parse "),
              std::string::npos)
        << out;
    EXPECT_TRUE(firmware.slotPath("AP").empty());
}

// A tar package is known by its name whatever the case of it, and a
// ".md5" suffix means a trailer that decides when no manifest vouches for
// the package. A plain tar without a manifest is read unchecked.
TEST(ParseTar, TarPackageKindsWhateverTheCase)
{
    TempDir dir;
    const std::string good = readFile(fixtureFile("AP.tar.md5"));
    std::string tampered = good;
    tampered[700] = static_cast<char>(tampered[700] ^ 0x01);
    // The trailer's length follows from the name: these are as long as
    // AP.tar.md5, the name md5sum wrote it for.
    for (const char* name : {"fw.tar.md5", "fw.TAR.MD5", "fw.Tar.Md5"}) {
        SCOPED_TRACE(name);
        const std::string path = dir.file(name);
        struct Case {
            const std::string& bytes;
            bool added;
        } cases[] = {{good, true}, {tampered, false}};
        for (const Case& c : cases) {
            writeFile(path, c.bytes);
            FirmwareBuilder firmware;
            testing::internal::CaptureStdout();
            EXPECT_EQ(firmware.addAP(path, console()), c.added);
            const std::string out = testing::internal::GetCapturedStdout();
            EXPECT_EQ(out.rfind("Check file : " + path + "\n", 0), 0u) << out;
            EXPECT_EQ(out.find("md5 fail : ") != std::string::npos, !c.added) << out;
            EXPECT_EQ(firmware.build().itemCount(), c.added ? 2u : 0u);
        }
    }
    for (const char* name : {"pkg.tar", "pkg.TAR"}) {
        const std::string path = dir.file(name);
        writeFile(path, readFile(fixtureFile("list.tar")));
        FirmwareBuilder firmware;
        testing::internal::CaptureStdout();
        EXPECT_TRUE(firmware.addAP(path, console())) << name;
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(firmware.build().itemCount(), 4u) << name;
        EXPECT_EQ(firmware.manifestModel(), "NOTAPPLIED");
    }
}

// The PIT to send is the one named last: a PIT file, or a package's PIT
// member. The byte total counts LZ4 images at their content size.
TEST(ParseTar, LatestPitSourceWinsAndTotalsCountContentSizes)
{
    TempDir dir;
    // The PIT magic and a count of 0: a partition table of 8 bytes.
    writeFile(dir.file("one.pit"), std::string("\x76\x98\x34\x12\0\0\0\0", 8));
    writeFile(dir.file("raw.img"), std::string(1000, 'r'));
    writeFile(dir.file("boot.img"), std::string(4096, 'b'));
    writeFile(dir.file("system.img"), std::string(10000, 's'));
    runShell("cd '" + dir.path() + "' && lz4 -q -f --content-size system.img system.img.lz4"
             " && cp '" + fixtureFile("list.tar") + "' list.tar && tar -cf AP.tar boot.img system.img.lz4");
    const std::string list = dir.file("list.tar");
    const std::vector<TarEntry> entries = listTar(list);

    FirmwareBuilder firmware;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(firmware.setPitFile(dir.file("one.pit"), console()));
    ASSERT_TRUE(firmware.addBL(list, console()));
    EXPECT_EQ(firmware.build().pitPath(), list);
    EXPECT_EQ(firmware.build().pitOffset(), entries[1].offset);
    EXPECT_EQ(firmware.build().pitSize(), 28);
    ASSERT_TRUE(firmware.setPitFile(dir.file("one.pit"), console()));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(firmware.build().pitPath(), dir.file("one.pit"));
    EXPECT_EQ(firmware.build().pitOffset(), 0);
    EXPECT_EQ(firmware.build().pitSize(), 8);

    FirmwareBuilder totals;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(totals.addBL(dir.file("raw.img"), console()));
    ASSERT_TRUE(totals.addAP(dir.file("AP.tar"), console()));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(totals.build().totalBytes(), 15096);
    ASSERT_EQ(totals.build().itemCount(), 3u);
    EXPECT_EQ(totals.build().itemAt(2).lz4.contentSize, 10000);
}
