// The command line as a user meets it: the real binary, its output and
// its exit status.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sys/stat.h>
#include <sstream>

#include "TaviConfig.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

using namespace tavi;

namespace {

// Splits text at newlines; a trailing newline adds no empty last element, so the size equals the
// number of printed lines.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// Binary mode keeps the bytes exactly as they are on disk, so comparisons with the output are byte
// for byte.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One run of the real binary: its arguments, the expected exit status and the whole expected
// stdout.
struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
};

TEST(EntryTest, OptionsPrintAndEndAsDocumented)
{
    // Output is compared whole, so any change to these messages must be matched here.
    const std::string version = "tavi4 version 1.2.1-dc05e3ea\n";
    const std::string none = "cannot find device\n";
    // No arguments gives a usage hint with status 1. -v ends the run with 0 before later options
    // are looked at, and options are handled left to right, so -x after -e fails before -v is
    // reached. An unknown option is reported on two lines, with a suggestion when it differs from
    // a known one by case alone, and its control bytes are shown as \x escapes. -V takes the next
    // argument as its file even when it looks like an option. An empty value ends the run with 1
    // and prints nothing. The -a, -s and -c packages add a parse failure after the read error,
    // while -u does not.
    const Case cases[] = {
        {{}, 1, "Usage: tavi4 -h\n"},
        {{"-v"}, 0, version},
        {{"-v", "-x"}, 0, version},
        {{"-x"}, 1, "tavi4: illegal option -x\nunknown option -x. Try 'tavi4 --help'\n"},
        {{"--Help"}, 1, "tavi4: illegal option --Help\nunknown option --Help; did you mean --help? Try 'tavi4 --help'\n"},
        {{"-x\x1b[2J"}, 1, "tavi4: illegal option -x\\x1b[2J\nunknown option -x\\x1b[2J. Try 'tavi4 --help'\n"},
        {{"-B"}, 1, "tavi4: illegal option -B\nunknown option -B; did you mean -b? Try 'tavi4 --help'\n"},
        {{"-e", "-x", "-v"}, 1, "tavi4: illegal option -x\nunknown option -x. Try 'tavi4 --help'\n"},
        {{"--reboot"}, 1, "Reboot into normal mode\n" + none},
        {{"--redownload"}, 1, "Reboot into download mode if it possible (not working in normal case)\n" + none},
        {{"-e"}, 1, none},
        {{"-V", "/no/such/pit"}, 1, "Can not read /no/such/pit : No such file or directory\n"},
        {{"-V", "-v"}, 1, "Can not read -v : No such file or directory\n"},
        {{"-b", "-a"}, 1, "Fail parse -a\n"},
        {{"-b", ""}, 1, ""},
        {{"-u", ""}, 1, ""},
        {{"-p", ""}, 1, ""},
        {{"-p", "/no/such/pit"}, 1, "Can not read /no/such/pit : No such file or directory\n"},
        {{"-a", "firmware.zip"}, 1, "Can not read firmware.zip : No such file or directory\nFail parse firmware.zip\n"},
        {{"-s", "abc.md5"}, 1, "Can not read abc.md5 : No such file or directory\nFail parse abc.md5\n"},
        {{"-c", "abcd.md5"}, 1, "Can not read abcd.md5 : No such file or directory\nFail parse abcd.md5\n"},
        {{"-u", "firmware.zip"}, 1, "Can not read firmware.zip : No such file or directory\n"},
    };
    // Every case runs the binary; the quoted arguments in the failure message show which case
    // broke.
    for (const Case& c : cases) {
        ProgramResult r = runTavi4(c.args);
        std::string shown;
        for (const auto& a : c.args) shown += "'" + a + "' ";
        EXPECT_EQ(r.status, c.status) << shown;
        EXPECT_EQ(r.out, c.out) << shown;
    }
}

TEST(EntryTest, AValueOptionGivenLastIsIllegal)
{
    // Each option that takes a value, when given last, fails and names what it needs.
    for (const char* option : {"-p", "-b", "-a", "-c", "-s", "-u", "-V", "-i", "-d"}) {
        ProgramResult r = runTavi4({"-e", option});
        EXPECT_EQ(r.status, 1) << option;
        // The letter picks the expected noun: p or V means a PIT file, i or d means a device path,
        // and anything else means a package path.
        const std::string what = std::string(option).find_first_of("pV") != std::string::npos ? "a PIT file"
            : std::string(option).find_first_of("id") != std::string::npos                    ? "a device path"
                                                                                              : "a package path";
        EXPECT_EQ(r.out, std::string("tavi4: illegal option ") + option + "\n" + option + " needs " + what
                             + ". Try 'tavi4 --help'\n");
    }
}

TEST(EntryTest, HelpIsThirtyFiveLinesWithTheUdevRuleForTheBuildsVendor)
{
    ProgramResult r = runTavi4({"-h"});
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> l = lines(r.out);
    // The help text is exactly 35 lines, and the checks pin lines at fixed indexes, so inserting a
    // line shifts every later check.
    ASSERT_EQ(l.size(), 35u);
    EXPECT_EQ(l[0], "Usage : tavi4 [args...]");
    EXPECT_EQ(l[1], "Tavi4 downloader. tavi4 version 1.2.1-dc05e3ea");
    EXPECT_EQ(l[12], " --redownload   Reboot into download mode if it possible (not working in normal case)");
    EXPECT_EQ(l[15], "");
    // The udev rule line embeds the vendor ID as four hex digits taken from the build
    // configuration.
    EXPECT_EQ(l[19], std::string(" SUBSYSTEM==\"usb\", ATTR{idVendor}==\"") + TAVI_VENDOR_ID_HEX4 +
                         "\", MODE=\"0666\", GROUP=\"plugdev\"");
    EXPECT_EQ(std::string(TAVI_VENDOR_ID_HEX4).size(), 4u);
    EXPECT_EQ(l[20].substr(0, 4), "   (");
    EXPECT_EQ(l[25], "");
    EXPECT_EQ(l[33], "");
    // rfind at position 0 acts as a starts-with test.
    EXPECT_EQ(l[34].rfind("Tavi Community : ", 0), 0u);
    EXPECT_EQ(r.out.back(), '\n');
}

TEST(EntryTest, LicenceTextIsWrittenByteForByte)
{
    ProgramResult r = runTavi4({"-w"});
    EXPECT_EQ(r.status, 0);
    // -w must write the licence file from the source tree without a single byte changed.
    const std::string text = readFile(std::string(TAVI_SOURCE_DIR) + "/src/cli/LICENSE.txt");
    EXPECT_EQ(r.out, text);
    std::vector<std::string> l = lines(r.out);
    // The text is pinned to 325 lines, with its title set between two 20-character rules.
    ASSERT_EQ(l.size(), 325u);
    EXPECT_EQ(l[1], "");
    EXPECT_EQ(l[2], std::string(20, '='));
    EXPECT_EQ(l[3], "Open source licenses");
    EXPECT_EQ(l[4], std::string(20, '='));
    // One section for each library linked into the program.
    bool crypto = false, lz4 = false, zlib = false, isal = false, openssl = false;
    // A section heading is the library name with a leading space, followed by a line of dashes as
    // long as the name without that space.
    for (size_t i = 0; i + 1 < l.size(); ++i) {
        if (l[i] == " Crypto++" && l[i + 1] == "--------") crypto = true;
        if (l[i] == " LZ4" && l[i + 1] == "---") lz4 = true;
        if (l[i] == " zlib" && l[i + 1] == "----") zlib = true;
        if (l[i] == " ISA-L" && l[i + 1] == "-----") isal = true;
        if (l[i] == " OpenSSL" && l[i + 1] == "-------") openssl = true;
    }
    EXPECT_TRUE(crypto);
    EXPECT_TRUE(lz4);
    EXPECT_TRUE(zlib);
    EXPECT_TRUE(isal);
    EXPECT_TRUE(openssl);
}

// Every shared library the program needs, apart from the C and C++
// runtimes (and a sanitizer's), has its section in the -w text.
TEST(EntryTest, LicenceTextNamesEveryLibraryLinked)
{
    // Maps each library's base name, as readelf shows it before ".so", to the heading of its
    // licence section.
    const std::map<std::string, std::string> sections = {
        {"libcrypto++", " Crypto++"}, {"liblz4", " LZ4"}, {"libz", " zlib"}, {"libisal", " ISA-L"},
        {"libcrypto", " OpenSSL"}};
    // The C and C++ runtimes, the loader and sanitizer libraries need no section.
    const std::set<std::string> runtime = {"libc", "libm", "libstdc++", "libgcc_s", "libpthread", "libdl",
                                           "librt", "libasan", "libubsan", "ld-linux-x86-64"};
    const std::string text = readFile(std::string(TAVI_SOURCE_DIR) + "/src/cli/LICENSE.txt");

    // readelf prints the binary's dynamic section; the binary path comes from the build
    // configuration, and a nonzero close status fails the test.
    FILE* pipe = ::popen("readelf -d '" TAVI4_BINARY "'", "r");
    ASSERT_NE(pipe, nullptr);
    std::string dynamic;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) dynamic.append(buffer, n);
    ASSERT_EQ(::pclose(pipe), 0);

    std::set<std::string> needed;
    for (const std::string& line : lines(dynamic)) {
        const size_t open = line.find("(NEEDED)");
        const size_t from = line.find('[');
        if (open == std::string::npos || from == std::string::npos) continue;
        // From a NEEDED line carrying "[liblz4.so.1]", the text between '[' and ".so" is kept,
        // here liblz4.
        needed.insert(line.substr(from + 1, line.find(".so", from) - from - 1));
    }
    // lz4 must be a shared dependency, so the scan always finds at least one library to check.
    EXPECT_TRUE(needed.count("liblz4")) << dynamic;
    // Crypto++ is linked in from its archive where that is installed, and
    // named in the licences either way.
    EXPECT_NE(text.find("\n Crypto++\n"), std::string::npos);
    // A linked library that is neither a runtime nor in the map fails the test, so adding a
    // library means adding both its licence section and a map entry.
    for (const std::string& library : needed) {
        if (runtime.count(library)) continue;
        auto section = sections.find(library);
        ASSERT_NE(section, sections.end()) << library << " is linked but has no licence section";
        EXPECT_NE(text.find("\n" + section->second + "\n"), std::string::npos) << library;
    }
}

TEST(EntryTest, PackagesAreReadInOrderBeforeAnOptionThatEndsTheRun)
{
    TempDir dir;
    dir.write("boot.img", std::string(1000, 'b'));

    // Parsed first, then the version: a missing image fails the run first.
    ProgramResult missingFirst = runTavi4({"-b", dir.file("missing.img"), "-v"});
    // Options run in order, so -b's missing file fails with status 1 before -v is reached, and no
    // version line is printed.
    EXPECT_EQ(missingFirst.status, 1);
    EXPECT_NE(missingFirst.out.find("Fail parse " + dir.file("missing.img")), std::string::npos);
    EXPECT_EQ(missingFirst.out.find("tavi4 version"), std::string::npos);

    // With -v first, the run ends with 0 and the missing image is never read.
    ProgramResult versionFirst = runTavi4({"-v", "-b", dir.file("missing.img")});
    EXPECT_EQ(versionFirst.status, 0);
    EXPECT_EQ(versionFirst.out, "tavi4 version 1.2.1-dc05e3ea\n");

    // A readable raw image parses silently, and -v still prints the version.
    ProgramResult good = runTavi4({"-b", dir.file("boot.img"), "-v"});
    EXPECT_EQ(good.status, 0);
    EXPECT_EQ(good.out, "tavi4 version 1.2.1-dc05e3ea\n");
}

TEST(EntryTest, RawImagesFillEverySlotAndThePitFileIsChecked)
{
    TempDir dir;
    // -b, -a, -c and -s accept raw images ending in .bin, in .img of either case, or in .ext4.
    dir.write("bl.bin", "x");
    dir.write("ap.img", "xx");
    dir.write("cp.IMG", "xxx");
    dir.write("csc.ext4", "xxxx");
    dir.write("ums", "");
    dir.write("systemext4", "y");
    dir.write("empty.pit", "");
    // A partition table's header: the PIT magic and a count of 0.
    dir.write("one.pit", std::string("\x76\x98\x34\x12", 4) + std::string(24, '\0'));

    // All five image slots are filled and the PIT file holds no partitions, yet everything is
    // accepted; the run fails only because no device is attached.
    ProgramResult ok = runTavi4({"-b", dir.file("bl.bin"), "-a", dir.file("ap.img"), "-c", dir.file("cp.IMG"), "-s",
                                 dir.file("csc.ext4"), "-u", dir.file("systemext4"), "-p", dir.file("one.pit")});
    EXPECT_EQ(ok.status, 1);
    EXPECT_EQ(ok.out, "SET PIT SUCCESS\ncannot find device\n");

    // An empty PIT file ends the run with 1 without a message, before -v is reached.
    ProgramResult emptyPit = runTavi4({"-p", dir.file("empty.pit"), "-v"});
    EXPECT_EQ(emptyPit.status, 1);
    EXPECT_EQ(emptyPit.out, "");

    // Under -a, a file name without a recognised suffix is not parsed.
    ProgramResult unknown = runTavi4({"-a", dir.file("ums")});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.out, "Fail parse " + dir.file("ums") + "\n");
}

// A file that cannot be read is named with the reason before anything else
// is said about it, and the run ends with status 1.
TEST(EntryTest, FilesThatCannotBeReadAreNamedWithTheReason)
{
    TempDir dir;
    const std::string missing = dir.file("missing.pit");
    const std::string package = dir.file("AP_missing.tar.md5");
    // A missing PIT file prints only its read error, a directory given to -u reports "Is a
    // directory", and a package adds a parse failure after the read error.
    const std::vector<Case> cases = {
        {{"-p", missing, "-v"}, 1, "Can not read " + missing + " : No such file or directory\n"},
        {{"-V", missing, "-v"}, 1, "Can not read " + missing + " : No such file or directory\n"},
        {{"-u", dir.path(), "-v"}, 1, "Can not read " + dir.path() + " : Is a directory\n"},
        {{"-a", package, "-v"}, 1,
         "Can not read " + package + " : No such file or directory\nFail parse " + package + "\n"},
    };
    for (const Case& c : cases) {
        ProgramResult r = runTavi4(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_EQ(r.out, c.out) << c.args[0];
    }
}

TEST(EntryTest, PathsThatAreNotUsbDeviceNodesFailAtOnce)
{
    // Before the mend a FIFO blocked for ever in the descriptor read.
    TempDir dir;
    // A FIFO, a plain file of repeated bytes and /dev/null are all rejected with "Not a USB device
    // node" before any descriptor read; opening the FIFO for reading would otherwise wait for a
    // writer.
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string plain = dir.write("plain", std::string(64, '\x12'));
    const std::string empty = "{\"modelName\":\"\",\"serialNumber\":\"\"}";
    for (const std::string& path : {fifo, plain, std::string("/dev/null")}) {
        ProgramResult info = runTavi4({"-i", path});
        EXPECT_EQ(info.status, 1) << path;
        EXPECT_EQ(info.out, "Not a USB device node\n" + empty + "\n") << path;

        // With -d the path becomes the run's device, and after the rejection the run also reports
        // usb device Fail.
        ProgramResult run = runTavi4({"--redownload", "-d", path});
        EXPECT_EQ(run.status, 1) << path;
        EXPECT_NE(run.out.find("Not a USB device node\nusb device Fail\n"), std::string::npos) << run.out;
    }
}

TEST(EntryTest, TextFromAPackageReachesTheTerminalWithItsControlBytesVisible)
{
    // A tar made by GNU tar, under a name that carries terminal controls,
    // with a trailer whose digest field carries them too (no tool writes
    // such a trailer): no MD5 line is found, and the name is shown.
    TempDir dir;
    dir.write("boot.img", std::string(5000, 'b'));
    const std::string tar = dir.file("BL_X.tar");
    // GNU tar builds a real archive holding boot.img.
    ASSERT_EQ(std::system(("tar -C " + dir.path() + " -cf " + tar + " boot.img").c_str()), 0);
    std::string digest = "\x1b]0;owned\x07\x1b[2J";
    // The digest field is padded with 'f' to 32 bytes, the width of an MD5 hex digest, while it
    // starts with control bytes.
    digest.resize(32, 'f');
    // The package is the tar followed by an md5sum-style line of digest, two spaces and name, and
    // the package's own file name carries the same control bytes.
    const std::string package = dir.write("BL_\x1b]0;owned\x07\x1b[2J.tar.md5", readFile(tar) + digest + "  BL_X.tar\n");
    ProgramResult r = runTavi4({"-b", package});
    EXPECT_EQ(r.status, 1);
    // No raw ESC byte may reach stdout; the name appears with its control bytes as \x escapes.
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("BL_\\x1b]0;owned\\x07\\x1b[2J.tar.md5 : no MD5 line"), std::string::npos) << r.out;
}

} // namespace
