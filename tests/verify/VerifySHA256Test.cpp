// Whole packages made by tools/mkpackage (GNU tar, openssl, md5sum) checked
// against their signed manifests, and the run's manifest model.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "format/TarNumber.h"
#include "package/FirmwareBuilder.h"
#include "package/FirmwareData.h"
#include "support/CaptureLog.h"
#include "support/PackageMaker.h"
#include "support/TempDir.h"
#include "verify/Manifest.h"
#include "support/Console.h"

using namespace tavi;

namespace {

// Lists path as a package of fw's listing; true when its signed manifest
// vouched for it. A package whose manifest fails is still listed by its MD5
// trailer, or unchecked, or refused; none of these is a signed listing.
bool listedOnManifest(FirmwareBuilder& fw, const std::string& path)
{
    const size_t before = fw.packageChecks().size();
    if (!fw.addAP(path, console())) return false;
    return fw.packageChecks().size() > before && fw.packageChecks().back().method == "signed manifest";
}

const std::string MODEL = "TAVI4TEST_XX";
const std::string NOT_APPLIED = "NOTAPPLIED";

std::string pattern(size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : bytes) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return bytes;
}

// Byte offset of the header block of a member, or -1.
int64_t headerOffset(const std::string& package, const std::string& member)
{
    std::ifstream in(package, std::ios::binary);
    char block[512];
    int64_t position = 0;
    while (in.read(block, 512) && block[0] != '\0') {
        int64_t size = parseTarNumber(block + 124);
        if (std::string(block, strnlen(block, 100)) == member) return position;
        position += 512 + (size + 511) / 512 * 512;
        in.seekg(position);
    }
    return -1;
}

void patch(const std::string& path, int64_t offset, const std::string& bytes)
{
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(offset);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<int> progressValues(const std::vector<std::string>& records)
{
    std::vector<int> values;
    const std::string head = "{\"type\":\"progress\",\"value\":";
    for (const std::string& r : records) {
        if (r.rfind(head, 0) == 0) values.push_back(std::stoi(r.substr(head.size())));
    }
    return values;
}

} // namespace

class VerifySHA256 : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        keys = new TempDir;
        ASSERT_TRUE(runShell("openssl genrsa -out " + shellQuote(keys->file("foreign.pem")) + " 2048 2>/dev/null"));
    }
    static void TearDownTestSuite()
    {
        delete keys;
        keys = nullptr;
    }
    static std::string foreignKey() { return keys->file("foreign.pem"); }

    void SetUp() override
    {
        boot = dir.write("boot.img", pattern(5000, 1));
        system = dir.write("system.img", pattern(1048577, 2)); // crosses a 1 MiB hashing chunk
        empty = dir.write("empty.bin", "");
        // A partition table: the PIT magic, then anything.
        pit = dir.write("layout.pit", std::string("\x76\x98\x34\x12", 4) + pattern(1020, 3));
    }

    // A package of the four files plus the given mkpackage arguments.
    std::string package(const std::string& name, std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {boot, system + "=images/system.img", empty, "--pit", pit};
        args.insert(args.end(), extra.begin(), extra.end());
        std::string out = dir.file(name);
        EXPECT_TRUE(makePackage(out, args)) << name;
        return out;
    }

    static TempDir* keys;
    LogModes modes;
    TempDir dir;
    std::string boot, system, empty, pit;
};

TempDir* VerifySHA256::keys = nullptr;

TEST_F(VerifySHA256, SignedPackageIsAcceptedAndNamesTheRunModel)
{
    std::string ap = package("AP.tar.md5", {"--download-list", "boot.img", "--model", MODEL});
    RecordCollector collector;
    FirmwareBuilder fw;
    EXPECT_TRUE(listedOnManifest(fw, ap));
    EXPECT_EQ(fw.manifestModel(), MODEL);

    // Progress follows the file position once, up to the final 100.
    std::vector<int> values = progressValues(collector.records);
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.back(), 100);
    for (size_t i = 1; i < values.size(); ++i) EXPECT_LE(values[i - 1], values[i]);
    EXPECT_GT(values.front(), 0);
}

TEST_F(VerifySHA256, Md5TrailerDecidesOnlyWhenTheManifestFails)
{
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool added;
    };
    const Case cases[] = {
        {"good manifest, wrong trailer", {"--bad-md5"}, true},
        // A signed manifest that a member does not match; one whose
        // signature fails keeps the package out whatever the trailer says.
        {"bad manifest, good trailer", {"--tamper-member", "images/system.img"}, true},
        {"bad manifest, wrong trailer", {"--tamper-member", "images/system.img", "--bad-md5"}, false},
    };
    for (const Case& c : cases) {
        std::string ap = package("AP.tar.md5", c.args);
        FirmwareBuilder fw;
        EXPECT_EQ(fw.addAP(ap, console()), c.added) << c.what;
        std::filesystem::remove(ap);
    }
    FirmwareBuilder fw;
    ASSERT_TRUE(fw.addAP(package("AP.tar.md5", {"--bad-md5"}), console()));
    EXPECT_EQ(fw.manifestModel(), MODEL);
    EXPECT_EQ(fw.build().itemCount(), 3u); // the PIT and the manifest are no images
}

TEST_F(VerifySHA256, EveryPackageOfTheRunMustNameTheSameModel)
{
    std::string first = package("BL.tar", {"--model", "MODEL_A"});
    std::string same = package("AP.tar.md5", {"--model", "MODEL_A"});
    std::string other = package("CP.tar", {"--model", "MODEL_B"});
    std::string later = package("CSC.tar", {"--model", "MODEL_A"});

    FirmwareBuilder fw;
    EXPECT_TRUE(listedOnManifest(fw, first));
    EXPECT_TRUE(listedOnManifest(fw, same));
    EXPECT_EQ(fw.manifestModel(), "MODEL_A");
    EXPECT_FALSE(listedOnManifest(fw, other));
    EXPECT_EQ(fw.manifestModel(), NOT_APPLIED);

    // From now on no manifest is even read: no progress, no change. The
    // listing names each package it is given, and that is all it says.
    RecordCollector collector;
    EXPECT_FALSE(listedOnManifest(fw, later));
    EXPECT_FALSE(listedOnManifest(fw, first));
    EXPECT_EQ(collector.records,
              (std::vector<std::string>{R"({"type":"info","value":"Check file : )" + later + "\"}",
                                        R"({"type":"info","value":"Check file : )" + first + "\"}"}));
    EXPECT_EQ(fw.manifestModel(), NOT_APPLIED);
    EXPECT_EQ(fw.build().manifestModel(), NOT_APPLIED);
}

TEST_F(VerifySHA256, FailedPackageMakesEveryLaterOneUntrusted)
{
    std::string bad = package("BL.tar", {"--tamper-member", "boot.img"});
    std::string good = package("AP.tar");
    FirmwareBuilder fw;
    EXPECT_FALSE(listedOnManifest(fw, bad));
    EXPECT_FALSE(listedOnManifest(fw, good));
    EXPECT_EQ(fw.manifestModel(), NOT_APPLIED);
    FirmwareBuilder fresh;
    EXPECT_TRUE(listedOnManifest(fresh, good));
}

TEST_F(VerifySHA256, ManifestWithoutModelCannotVouchForTheRun)
{
    // An empty model would leave the run without a model, and a later
    // package of any model would then pass.
    std::string noModel = package("BL.tar", {"--model", ""});
    std::string other = package("AP.tar", {"--model", "MODEL_B"});
    FirmwareBuilder fw;
    EXPECT_FALSE(listedOnManifest(fw, noModel));
    EXPECT_FALSE(listedOnManifest(fw, other));
    EXPECT_EQ(fw.manifestModel(), NOT_APPLIED);
}

TEST_F(VerifySHA256, TamperedOrMalformedPackagesAreRefused)
{
    std::string extra = dir.write("extra.bin", pattern(700, 9));
    std::string bootDigestLine = "boot.img " + std::string(64, '0');
    struct Case {
        const char* what;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        {"member added after signing", {"--add-after-signing", extra}},
        {"member data changed after signing", {"--tamper-member", "images/system.img"}},
        {"empty member not in the manifest", {"--add-after-signing", empty + "=late-empty.bin"}},
        {"forged signature", {"--tamper-signature"}},
        {"signed with a foreign key", {"--key", foreignKey()}},
        {"ciphertext changed after signing", {"--tamper-ciphertext"}},
        {"count 0", {"--count", "0"}},
        {"count 101", {"--count", "101"}},
        {"count -1", {"--count", "-1"}},
        {"count above the entry lines", {"--count", "5"}},
        {"a name given twice", {"--extra-line", bootDigestLine}},
        {"uppercase digests", {"--uppercase-digests"}},
        {"no manifest", {"--no-manifest"}},
        {"manifest name in the wrong case", {"--manifest-name", "meta-data/manifest.MF"}},
    };
    for (const Case& c : cases) {
        std::string path = package("case.tar", c.args);
        RecordCollector collector;
        FirmwareBuilder fw;
        EXPECT_FALSE(listedOnManifest(fw, path)) << c.what;
        EXPECT_EQ(fw.manifestModel(), NOT_APPLIED) << c.what;
        std::filesystem::remove(path);
    }
}

// A package whose manifest this build cannot verify as signed (another
// build's key, or a damaged signature) is taken as one without a manifest:
// a .tar.md5 is decided by its MD5 trailer, a .tar listed unchecked, with a
// line that says so, and the set holds no verified model. One without a
// manifest, or whose members do not match a signed manifest, says nothing of
// the kind.
TEST_F(VerifySHA256, PackagesSignedForAnotherBuildFallBackToTheirTrailer)
{
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool foreign;  // the line about the key
        bool listedMd5;  // as a .tar.md5 (a plain .tar is always listed)
    };
    const std::vector<Case> cases = {
        {"foreign key, good trailer", {"--key", foreignKey()}, true, true},
        {"foreign key, wrong trailer", {"--key", foreignKey(), "--bad-md5"}, true, false},
        {"damaged signature, good trailer", {"--tamper-signature"}, true, true},
        {"no manifest", {"--no-manifest"}, false, true},
        {"member changed after signing", {"--tamper-member", "images/system.img"}, false, true},
    };
    for (const char* suffix : {".tar", ".tar.md5"}) {
        const bool md5 = std::string(suffix) == ".tar.md5";
        for (const Case& c : cases) {
            if (!md5 && c.args.back() == "--bad-md5") continue;
            SCOPED_TRACE(std::string(c.what) + ", " + suffix);
            std::string path = package(std::string("AP") + suffix, c.args);
            FirmwareBuilder fw;
            testing::internal::CaptureStdout();
            bool listed = fw.addAP(path, console());
            std::string out = testing::internal::GetCapturedStdout();
            const bool expectListed = md5 ? c.listedMd5 : true;
            EXPECT_EQ(listed, expectListed) << out;
            const std::string line = path + " : its manifest is not signed with this build's verification key; "
                + (md5 ? "checked by its MD5 trailer instead" : "listed unchecked") + "\n";
            EXPECT_EQ(out.find(line) != std::string::npos, c.foreign) << out;
            EXPECT_FALSE(fw.build().hasVerifiedModel());
            // A wrong trailer refuses the package with the MD5 lines.
            EXPECT_EQ(out.find("md5 fail : ") != std::string::npos, !expectListed) << out;
            if (!expectListed) {
                EXPECT_EQ(fw.build().itemCount(), 0u);
            }
            std::filesystem::remove(path);
        }
    }
}

TEST_F(VerifySHA256, MetaDataMembersNeedNoEntry)
{
    std::string notes = dir.write("notes.txt", "not listed\n");
    std::string path = package("AP.tar", {"--download-list", "boot.img", "--download-list", "images/system.img",
                                             notes + "=meta-data/notes.txt", notes + "=fw/meta-data/deep.txt",
                                             "--manifest-first"});
    FirmwareBuilder fw;
    EXPECT_TRUE(listedOnManifest(fw, path));
}

// The listing sends a PIT found under meta-data/ like any other, so such a
// PIT must be signed too: one the manifest does not list fails the check.
TEST_F(VerifySHA256, PitUnderMetaDataNeedsItsEntry)
{
    std::string path = package("AP.tar", {pit + "=meta-data/other.pit"});
    FirmwareBuilder fw;
    EXPECT_FALSE(listedOnManifest(fw, path));
    EXPECT_EQ(fw.manifestModel(), "NOTAPPLIED");
    ASSERT_TRUE(fw.slotPath("AP") == path);
    EXPECT_EQ(fw.build().pitPath(), path);
}

TEST_F(VerifySHA256, PackageWithoutManifestReportsNoProgress)
{
    std::string path = package("AP.tar", {"--no-manifest"});
    RecordCollector collector;
    Manifest manifest(path.c_str());
    EXPECT_FALSE(manifest.verifyPackage(console()));
    EXPECT_TRUE(collector.records.empty());
}

TEST_F(VerifySHA256, ChangedMemberFailsAfterEarlierMembersWereHashed)
{
    std::string path = package("AP.tar", {"--tamper-member", "layout.pit"});
    RecordCollector collector;
    Manifest manifest(path.c_str());
    EXPECT_FALSE(manifest.verifyPackage(console()));
    std::vector<int> values = progressValues(collector.records);
    ASSERT_FALSE(values.empty());
    EXPECT_LT(values.back(), 100);
}

TEST_F(VerifySHA256, OversizedManifestNameIsPassedOverForALaterManifest)
{
    // 131,071 bytes is still read as a manifest (and refused as one);
    // 131,072 is an ordinary meta-data member.
    const struct {
        size_t size;
        bool accepted;
    } cases[] = {{131071, false}, {131072, true}};
    for (const auto& c : cases) {
        std::string decoy = dir.write("decoy.mf", pattern(c.size, 7));
        std::string path = package("AP.tar", {decoy + "=meta-data/decoy.mf"});
        FirmwareBuilder fw;
        EXPECT_EQ(listedOnManifest(fw, path), c.accepted) << c.size;
    }
}

TEST_F(VerifySHA256, BadManifestEndsTheCheckEvenWithAGoodOneLater)
{
    std::string foreign = package("foreign.tar", {"--key", foreignKey()});
    std::string forged = dir.file("forged.mf");
    ASSERT_TRUE(runShell("tar -xOf " + shellQuote(foreign) + " meta-data/manifest.mf > " + shellQuote(forged)));
    std::string path = package("AP.tar", {forged + "=meta-data/aaa.mf"});
    ASSERT_LT(headerOffset(path, "meta-data/aaa.mf"), headerOffset(path, "meta-data/manifest.mf"));
    FirmwareBuilder fw;
    EXPECT_FALSE(listedOnManifest(fw, path));
}

TEST_F(VerifySHA256, ArchiveEndingRightAfterTheLastMemberReportsHundredOnceMore)
{
    // The last member's data ends exactly at the end of the file: no padding,
    // no end blocks. The walk reaches 100 on the data and reports it again
    // at the end of the archive.
    std::string last = dir.write("last.img", pattern(1048576, 5));
    std::string path = package("AP.tar", {last, "--manifest-first"});
    int64_t header = headerOffset(path, "last.img");
    ASSERT_GT(header, 0);
    std::filesystem::resize_file(path, static_cast<uintmax_t>(header + 512 + 1048576));

    RecordCollector collector;
    FirmwareBuilder fw;
    EXPECT_TRUE(listedOnManifest(fw, path));
    std::vector<int> values = progressValues(collector.records);
    ASSERT_GE(values.size(), 2u);
    EXPECT_EQ(values[values.size() - 2], 100);
    EXPECT_EQ(values.back(), 100);
}

TEST_F(VerifySHA256, CutPackageFailsEvenWhenTheMissingBytesAreZero)
{
    // The bytes cut off are zeros: hashing a zero-filled buffer in place of
    // the missing data would reproduce the listed digest.
    std::string tail = dir.write("tail.img", pattern(1000, 6) + std::string(300000, '\0'));
    std::string path = package("AP.tar", {tail, "--manifest-first"});
    int64_t header = headerOffset(path, "tail.img");
    ASSERT_GT(header, 0);
    std::filesystem::resize_file(path, static_cast<uintmax_t>(header + 512 + 200000));

    FirmwareBuilder fw;
    EXPECT_FALSE(listedOnManifest(fw, path));
}

TEST_F(VerifySHA256, NegativeMemberSizeIsRefused)
{
    // Base-256 size fields of -1 and -512: a walk that seeks by them would
    // go backwards forever.
    const std::string minusOne(12, '\xff');
    const std::string minus512 = std::string(10, '\xff') + "\xfe" + '\0';
    struct Case {
        const char* member;
        std::string field;
        bool manifestFirst;
    };
    const Case cases[] = {
        {"boot.img", minusOne, false},
        {"boot.img", minus512, false},
        {"boot.img", minus512, true},
        {"meta-data/download-list.txt", minus512, false},
        {"meta-data/download-list.txt", minus512, true},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--download-list", "boot.img"};
        if (c.manifestFirst) args.push_back("--manifest-first");
        std::string path = package("AP.tar", args);
        int64_t header = headerOffset(path, c.member);
        ASSERT_GE(header, 0);
        patch(path, header + 124, c.field);
        FirmwareBuilder fw;
        EXPECT_FALSE(listedOnManifest(fw, path)) << c.member << (c.manifestFirst ? " after the manifest" : "");
    }
}

TEST_F(VerifySHA256, MissingPackageFails)
{
    FirmwareBuilder fw;
    EXPECT_FALSE(listedOnManifest(fw, dir.file("absent.tar")));
    EXPECT_FALSE(fw.build().hasVerifiedModel());
}

namespace {

// A tar header block: name, octal size and type flag (checksum left empty;
// neither reader looks at it).
std::string tarHeader(const std::string& name, int64_t size, char type)
{
    std::string block(512, '\0');
    block.replace(0, name.size(), name);
    char field[13];
    std::snprintf(field, sizeof field, "%011llo", static_cast<long long>(size));
    block.replace(124, 11, field);
    block[156] = type;
    return block;
}

std::string readFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string padded(const std::string& data)
{
    return data + std::string((512 - data.size() % 512) % 512, '\0');
}

// One pax record: "<length> <key>=<value>\n", the length counting itself.
std::string paxRecord(const std::string& key, const std::string& value)
{
    const std::string body = " " + key + "=" + value + "\n";
    size_t length = body.size() + 1;
    while (std::to_string(length).size() + body.size() != length) ++length;
    return std::to_string(length) + body;
}

} // namespace

// Members under meta-data/ are not hashed, so nothing in them may change
// what the listing makes of the signed members: a header that looks like a
// pax extended header or a GNU long-name record there must not stretch a
// signed image over unsigned bytes, nor rename it for another partition.
TEST_F(VerifySHA256, MetaDataMembersCannotChangeTheSignedImages)
{
    const std::string original = package("AP.tar");
    const std::string bytes = readFileBytes(original);
    const int64_t boot = headerOffset(original, "boot.img");
    ASSERT_GE(boot, 0);
    const int64_t bootEnd = boot + 512 + 5120;
    const std::string payload(1024, 'E');
    const std::string junk = tarHeader("meta-data/junk.bin", static_cast<int64_t>(payload.size()), '0') + payload;
    const int64_t stretched = 5120 + static_cast<int64_t>(junk.size());

    struct Case {
        const char* what;
        std::string extension;  // inserted right before boot.img's header
    };
    const std::string paxSize = paxRecord("size", std::to_string(stretched));
    const std::string paxPath = paxRecord("path", "recovery.img");
    const std::string longName = std::string("recovery.img") + '\0';
    const Case cases[] = {
        {"pax size", tarHeader("meta-data/PaxHeaders/boot.img", static_cast<int64_t>(paxSize.size()), 'x')
                         + padded(paxSize)},
        {"pax path", tarHeader("meta-data/PaxHeaders/boot.img", static_cast<int64_t>(paxPath.size()), 'x')
                         + padded(paxPath)},
        {"GNU long name", tarHeader("meta-data/././@LongLink", static_cast<int64_t>(longName.size()), 'L')
                              + padded(longName)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.write("crafted.tar", bytes.substr(0, static_cast<size_t>(boot)) + c.extension
                + bytes.substr(static_cast<size_t>(boot), static_cast<size_t>(bootEnd - boot)) + junk
                + bytes.substr(static_cast<size_t>(bootEnd)));

        FirmwareBuilder fw;
        ASSERT_TRUE(listedOnManifest(fw, path));
        ASSERT_TRUE(fw.slotPath("AP") == path);
        const std::string crafted = readFileBytes(path);
        bool found = false;
        const FirmwareData listed = fw.build();
        for (const FirmwareInfo& item : listed.items()) {
            EXPECT_NE(item.name, "recovery.img");
            if (item.name != "boot.img") continue;
            found = true;
            EXPECT_EQ(item.size, 5000);
            EXPECT_TRUE(crafted.substr(static_cast<size_t>(item.offset), static_cast<size_t>(item.size))
                        == readFileBytes(this->boot));
        }
        EXPECT_TRUE(found);
    }
}
