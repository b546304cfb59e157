#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>
#include <zlib.h>

#include "format/GzipExtractor.h"
#include "log/Log.h"
#include "package/FirmwareBuilder.h"
#include "package/FirmwareData.h"
#include "support/PackageFixture.h"
#include "support/Console.h"

using namespace tavi;

namespace {

bool exists(const std::string& path)
{
    return std::filesystem::exists(path);
}

// Names in a folder, hidden ones included.
std::set<std::string> namesIn(const std::string& dir)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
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

    FirmwareBuilder firmware;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(firmware.addAP(dir.file("AP.tar.gz"), console()));
    EXPECT_TRUE(firmware.addCSC(dir.file("CSC.tgz"), console()));
    EXPECT_TRUE(firmware.addBL(dir.file("UP.TAR.GZ"), console()));
    EXPECT_TRUE(firmware.addCP(dir.file("two.img.gz"), console()));
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_NE(out.find("Extract AP.tar.gz\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Check file : " + dir.file("AP.tar") + "\n"), std::string::npos) << out;
    EXPECT_EQ(readFile(dir.file("AP.tar")), expected);
    EXPECT_EQ(readFile(dir.file("CSC.tar")), expected);
    EXPECT_EQ(readFile(dir.file("UP.TAR")), expected);
    EXPECT_EQ(readFile(dir.file("two.img")), readFile(fixtureFile("boot.img")) + readFile(fixtureFile("noise.img")));
    EXPECT_EQ(firmware.slotPath("AP"), dir.file("AP.tar.gz"));
    EXPECT_EQ(firmware.slotPath("CSC"), dir.file("CSC.tgz"));

    const FirmwareData set = firmware.build();
    ASSERT_EQ(set.items().size(), 7u);
    EXPECT_EQ(set.items()[0].name, "boot.img");
    EXPECT_EQ(set.items()[0].path, dir.file("AP.tar"));
    EXPECT_EQ(set.items()[2].path, dir.file("CSC.tar"));
    EXPECT_EQ(set.items()[6].name, "two.img");
    EXPECT_EQ(set.pitPath(), dir.file("UP.TAR"));
}

// Damaged gzip data fails the add with the package's name and the
// library's reason, and leaves the folder as it was: no partial output, and
// an earlier extraction under the output name untouched.
TEST(GzipExtraction, DamagedDataFailsTheAddAndLeavesTheFolderAsItWas)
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
        FirmwareBuilder firmware;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(firmware.addAP(dir.file("AP.tar.gz"), console()));
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string head = dir.file("AP.tar.gz") + " : ";
        size_t at = out.find(head);
        ASSERT_NE(at, std::string::npos) << out;
        EXPECT_NE(out.find(c.reason, at), std::string::npos) << out;
        EXPECT_NE(out.find("\nFail parse " + dir.file("AP.tar.gz") + "\n"), std::string::npos) << out;
        EXPECT_EQ(readFile(dir.file("AP.tar")), "an older extraction");
        EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"AP.tar.gz", "AP.tar"}));
        EXPECT_TRUE(firmware.build().items().empty());
        EXPECT_TRUE(firmware.slotPath("AP").empty());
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
        {dir.file("AP.tar.gz"), "Can not write " + dir.file("AP.tar") + " : it exists and is not a regular file"},
    };
    for (const Case& c : cases) {
        FirmwareBuilder firmware;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(firmware.addAP(c.package, console()));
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
    FirmwareBuilder firmware;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(firmware.addAP(dir.file("noise.img.gz"), console()));
    const std::string out = testing::internal::GetCapturedStdout();
    Log::setInteractiveMode(interactive);

    EXPECT_EQ(out, "Extract noise.img.gz\n" + expected);
    EXPECT_EQ(readFile(dir.file("noise.img")).size(), 3000000u);
}

namespace {

// data as one gzip member written by zlib with a full header: file name,
// comment, an extra field and the header's own CRC-16 (FHCRC), which gzip
// itself never writes.
std::string zlibGzipWithHeaderCrc(const std::string& data)
{
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    gz_header header{};
    std::string name = "boot.img";
    std::string comment = "made by zlib";
    std::string extra = "AB\x04\x00wxyz";
    header.name = reinterpret_cast<Bytef*>(name.data());
    header.comment = reinterpret_cast<Bytef*>(comment.data());
    header.extra = reinterpret_cast<Bytef*>(extra.data());
    header.extra_len = static_cast<uInt>(extra.size());
    header.hcrc = 1;
    header.os = 3;
    EXPECT_EQ(deflateSetHeader(&z, &header), Z_OK);
    std::string out(deflateBound(&z, data.size()) + 256, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

} // namespace

// The member header is read as RFC 1952 defines it, the way gzip and zlib
// read it: a header with its CRC-16 is taken (and the CRC checked), a
// header with a reserved flag bit is refused.
TEST(GzipExtraction, MemberHeaderAsRfc1952)
{
    const std::string image = readFile(fixtureFile("boot.img"));
    const std::string withCrc = zlibGzipWithHeaderCrc(image);
    ASSERT_EQ(static_cast<unsigned char>(withCrc[3]) & 0x02, 0x02);
    const std::string plain = readFile(fixtureFile("AP.tar.gz"));  // written by gzip
    auto flagged = [](std::string bytes, unsigned char flag) {
        bytes[3] = static_cast<char>(bytes[3] | flag);
        return bytes;
    };
    std::string badCrc = withCrc;
    const size_t crcAt = withCrc.find("made by zlib") + sizeof "made by zlib";
    badCrc[crcAt] = static_cast<char>(badCrc[crcAt] ^ 0x01);

    struct Case {
        const char* what;
        std::string bytes;
        bool extracts;
    } cases[] = {
        {"header CRC", withCrc, true},
        {"wrong header CRC", badCrc, false},
        {"reserved flag 0x20", flagged(plain, 0x20), false},
        {"reserved flag 0x40", flagged(plain, 0x40), false},
        {"reserved flag 0x80", flagged(plain, 0x80), false},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(dir.file("image.img.gz"), c.bytes);
        std::filesystem::remove(dir.file("image.img"));
        FirmwareBuilder firmware;
        testing::internal::CaptureStdout();
        EXPECT_EQ(firmware.addAP(dir.file("image.img.gz"), console()), c.extracts);
        const std::string out = testing::internal::GetCapturedStdout();
        if (c.extracts) {
            EXPECT_EQ(readFile(dir.file("image.img")), image);
        } else {
            EXPECT_NE(out.find("header decoding error"), std::string::npos) << out;
            EXPECT_FALSE(exists(dir.file("image.img")));
        }
    }
}

// What is already at the output name. The output is written next to it and
// takes the name only when the whole stream checked out: a regular file
// there is replaced, a symbolic link is replaced itself (what it points to
// is never written), and a folder, FIFO or socket is refused without being
// opened. A failure leaves every one of them as it was.
TEST(GzipExtraction, WhatIsAtTheOutputName)
{
    const std::string good = readFile(fixtureFile("AP.tar.gz"));
    const std::string bad = good.substr(0, good.size() - 3);
    const std::string expected = [] {
        TempDir scratch;
        runShell("gzip -dc '" + fixtureFile("AP.tar.gz") + "' > '" + scratch.file("AP.tar") + "'");
        return readFile(scratch.file("AP.tar"));
    }();

    enum class Target { Nothing, Regular, Link, DanglingLink, Folder, Fifo, Socket };
    struct Case {
        const char* what;
        Target target;
        bool refused;  // whatever the data
    } cases[] = {
        {"nothing", Target::Nothing, false},
        {"a regular file", Target::Regular, false},
        {"a link to a file", Target::Link, false},
        {"a link to nowhere", Target::DanglingLink, false},
        {"a folder", Target::Folder, true},
        {"a FIFO", Target::Fifo, true},
        {"a socket", Target::Socket, true},
    };
    for (const Case& c : cases) {
        for (const bool intact : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (intact ? ", good data" : ", damaged data"));
            TempDir dir;
            const std::string target = dir.file("AP.tar");
            const std::string victim = dir.file("victim");
            writeFile(dir.file("AP.tar.gz"), intact ? good : bad);
            writeFile(victim, "not to be written");
            switch (c.target) {
            case Target::Nothing: break;
            case Target::Regular: writeFile(target, "an older extraction"); break;
            case Target::Link: std::filesystem::create_symlink(victim, target); break;
            case Target::DanglingLink: std::filesystem::create_symlink(dir.file("nowhere"), target); break;
            case Target::Folder: std::filesystem::create_directory(target); break;
            case Target::Fifo: ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0); break;
            case Target::Socket:
                runShell("python3 -c 'import socket,sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' '" + target + "'");
                break;
            }
            const auto before = std::filesystem::symlink_status(target).type();
            const std::set<std::string> names = namesIn(dir.path());

            FirmwareBuilder firmware;
            testing::internal::CaptureStdout();
            const bool added = firmware.addAP(dir.file("AP.tar.gz"), console());
            const std::string out = testing::internal::GetCapturedStdout();

            EXPECT_EQ(readFile(victim), "not to be written");
            EXPECT_FALSE(exists(dir.file("nowhere")));
            if (intact && !c.refused) {
                EXPECT_TRUE(added) << out;
                EXPECT_EQ(std::filesystem::symlink_status(target).type(), std::filesystem::file_type::regular);
                EXPECT_EQ(readFile(target), expected);
                std::set<std::string> now = names;
                now.insert("AP.tar");
                EXPECT_EQ(namesIn(dir.path()), now);
                continue;
            }
            EXPECT_FALSE(added);
            if (c.refused) {
                EXPECT_NE(out.find("Can not write " + target + " : it exists and is not a regular file"),
                          std::string::npos) << out;
            }
            EXPECT_EQ(std::filesystem::symlink_status(target).type(), before);
            if (c.target == Target::Regular) {
                EXPECT_EQ(readFile(target), "an older extraction");
            }
            EXPECT_EQ(namesIn(dir.path()), names);
        }
    }
}

// Zero bytes after the last member are padding, taken as gzip -d takes
// them; anything else after it is refused, as are zeros with other bytes
// after them.
TEST(GzipExtraction, ZeroPaddingAfterTheLastMember)
{
    TempDir dir;
    // 256 bytes give a length field ending in zero bytes.
    runShell("cd '" + dir.path() + "' && head -c 256 /dev/urandom > image && gzip -c image > one.gz"
             " && seq 1 3000 > text && (gzip -c image; gzip -c text) > two.gz && cat image text > two");
    const std::string one = readFile(dir.file("one.gz"));
    const std::string two = readFile(dir.file("two.gz"));
    ASSERT_EQ(one.substr(one.size() - 2), std::string(2, '\0'));
    const std::string zeros(3 * 1048576, '\0');

    struct Case {
        const char* what;
        std::string bytes;
        std::string output;  // empty: refused
    } cases[] = {
        {"one zero", one + zeros.substr(0, 1), readFile(dir.file("image"))},
        {"a tape block", one + zeros.substr(0, 10240), readFile(dir.file("image"))},
        {"megabytes of zeros", one + zeros, readFile(dir.file("image"))},
        {"after two members", two + zeros.substr(0, 777), readFile(dir.file("two"))},
        {"zeros then other bytes", one + zeros.substr(0, 2000) + "x", ""},
        {"megabytes of zeros then other bytes", one + zeros + "x", ""},
        {"only zeros", zeros.substr(0, 4096), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(dir.file("padded.img.gz"), c.bytes);
        std::filesystem::remove(dir.file("padded.img"));
        // gzip -d agrees.
        const int gzip = std::system(("gzip -dc '" + dir.file("padded.img.gz") + "' > /dev/null 2>&1").c_str());
        EXPECT_EQ(gzip == 0, !c.output.empty());

        FirmwareBuilder firmware;
        testing::internal::CaptureStdout();
        const bool added = firmware.addAP(dir.file("padded.img.gz"), console());
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(added, !c.output.empty()) << out;
        if (c.output.empty()) {
            EXPECT_NE(out.find("header decoding error"), std::string::npos) << out;
            EXPECT_FALSE(exists(dir.file("padded.img")));
        } else {
            EXPECT_EQ(readFile(dir.file("padded.img")), c.output);
        }
    }
}

// The file is read in blocks of 1 MiB, and a member may end anywhere in
// them. The first member's stored name grows a byte at a time, so that its
// end, its trailer and the next member's header slide across the first
// block's end.
TEST(GzipExtraction, MembersEndAnywhereInTheBlocksRead)
{
    constexpr int64_t BLOCK = GzipExtractor::BLOCK_SIZE;
    constexpr int NAMES = 32;
    TempDir dir;
    runShell("head -c 5000 /dev/urandom > '" + dir.file("second") + "' && gzip -c '" + dir.file("second") + "' > '"
             + dir.file("second.gz") + "'");
    // The first member, gzip's own, of random bytes stored under name.
    auto member = [&dir](const std::string& name) {
        runShell("cd '" + dir.path() + "' && cp first '" + name + "' && gzip -1 -c '" + name + "' > member.gz && rm '" + name + "'");
        return readFile(dir.file("member.gz"));
    };
    // Random bytes barely grow under gzip: trimming them by the excess, a
    // few times over, puts the member's end with a one-letter name about 16
    // bytes before the block's.
    runShell("head -c 1100000 /dev/urandom > '" + dir.file("pool") + "' && cp '" + dir.file("pool") + "' '" + dir.file("first") + "'");
    int64_t bytes = 1100000;
    for (int round = 0; round < 5; ++round) {
        const int64_t excess = static_cast<int64_t>(member("a").size()) - (BLOCK - 16);
        if (excess >= -4 && excess <= 4) break;
        bytes -= excess;
        runShell("cd '" + dir.path() + "' && head -c " + std::to_string(bytes) + " pool > first");
    }
    const int64_t end = static_cast<int64_t>(member("a").size());
    ASSERT_LE(end, BLOCK - 10);
    ASSERT_GE(end + NAMES - 1, BLOCK + 10);

    const std::string expected = readFile(dir.file("first")) + readFile(dir.file("second"));
    const std::string second = readFile(dir.file("second.gz"));
    for (int length = 1; length <= NAMES; ++length) {
        SCOPED_TRACE("first member ends at " + std::to_string(end + length - 1));
        writeFile(dir.file("two.gz"), member(std::string(static_cast<size_t>(length), 'n')) + second);
        testing::internal::CaptureStdout();
        GzipExtractor::extract(dir.file("two.gz"), dir.file("two"), console());
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(readFile(dir.file("two")) == expected);
    }
}
