#include <gtest/gtest.h>
#include <cstdio>
#include <string>

#include <unistd.h>

#include "io/ListedFile.h"
#include "io/SpanDigests.h"
#include "log/Log.h"
#include "verify/Md5Trailer.h"
#include "support/PackageFixture.h"
#include "support/RunProgram.h"
#include "support/Console.h"

using namespace tavi;

namespace {

struct Check {
    bool ok;
    std::string out;
};

Check verify(const std::string& path)
{
    const bool interactive = Log::mInteractiveMode;
    Log::setInteractiveMode(false);
    testing::internal::CaptureStdout();
    bool ok = Md5Trailer::verify(path, console());
    Check check{ok, testing::internal::GetCapturedStdout()};
    Log::setInteractiveMode(interactive);
    return check;
}

// What a shell command prints, without its last line feed.
std::string runCommand(const std::string& command)
{
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
        ::pclose(pipe);
    }
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

} // namespace

// Packages made the usual way: a tar file, then `md5sum -t` (or `-b`) of it
// appended, then renamed to .tar.md5. The line is found by its content, so
// the package checks out under any name a user or a browser gives it.
TEST(Md5Trailer, ChecksAPackageWhateverItIsCalled)
{
    EXPECT_EQ(verify(fixtureFile("AP.tar.md5")).ok, true);
    EXPECT_EQ(verify(fixtureFile("AP.tar.md5")).out, "");

    TempDir dir;
    runShell("cd '" + dir.path() + "' && cp '" + fixtureFile("AP.tar.md5") + "' AP.tar"
             " && head -c -41 AP.tar > archive.tar"
             " && cp archive.tar bin.tar && md5sum -b bin.tar >> bin.tar"
             " && cp archive.tar upper.tar && md5sum -t upper.tar | tr a-f A-F >> upper.tar");
    const std::string names[] = {
        "AP.tar.md5",  "BL.tar.md5",  "AP_X.tar.md5", "AP_MINE (1).tar.md5", "a much longer name (copy 2).tar.md5",
        "dir\\AP.tar.md5",
    };
    for (const char* source : {"AP.tar", "bin.tar", "upper.tar"}) {
        for (const std::string& name : names) {
            SCOPED_TRACE(std::string(source) + " saved as " + name);
            runShell("cd '" + dir.path() + "' && cp " + source + " '" + name + "'");
            Check check = verify(dir.file(name));
            EXPECT_TRUE(check.ok);
            EXPECT_EQ(check.out, "");
        }
    }
}

// A mismatch prints the computed digest, then the trailer's, then a line
// that says which is which.
TEST(Md5Trailer, MismatchSaysWhichDigestIsWhich)
{
    const std::string package = readFile(fixtureFile("AP.tar.md5"));
    const std::string line = "  AP.tar\n";
    ASSERT_EQ(package.substr(package.size() - line.size()), line);
    const std::string digest = package.substr(package.size() - line.size() - 32, 32);

    TempDir dir;
    std::string tampered = package;
    tampered[1000] = static_cast<char>(tampered[1000] ^ 0x20);
    const std::string path = dir.file("AP (1).tar.md5");
    writeFile(path, tampered);
    const std::string computed = runCommand("head -c -41 '" + path + "' | md5sum | cut -c1-32");
    ASSERT_EQ(computed.size(), 32u);
    Check check = verify(path);
    EXPECT_FALSE(check.ok);
    EXPECT_EQ(check.out, "md5 fail : " + computed + "\n" + digest + "\n" + path + " : the package's MD5 is " + computed
                             + ", its trailer says " + digest + ": the file is damaged or incomplete\n");

    Check missing = verify(dir.file("missing.tar.md5"));
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.out, "md5 fail : d41d8cd98f00b204e9800998ecf8427e\n\n");
}

// A file whose end is no MD5 line says so in plain words; the whole file is
// hashed (what `md5sum` prints for it) and no bytes of it pass for a digest.
TEST(Md5Trailer, APackageWithoutItsLineSaysSo)
{
    TempDir dir;
    const std::string good = fixtureFile("AP.tar.md5");
    const struct {
        const char* what;
        std::string command;
    } cases[] = {
        {"truncated", "head -c 20000 '" + good + "' > P"},
        {"garbage after the line", "cp '" + good + "' P && echo 'saved by a browser' >> P"},
        {"line without its line feed", "head -c -1 '" + good + "' > P"},
        {"shorter than a line", "head -c 41 '" + good + "' > P"},
        {"a digest one digit short", "head -c -41 '" + good + "' > P && md5sum -t P | cut -c2- >> P"},
        {"a bad separator", "head -c -41 '" + good + "' > P && md5sum -t P | sed 's/  /__/' >> P"},
        {"empty", ": > P"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        runShell("cd '" + dir.path() + "' && " + c.command + " && mv P 'AP (2).tar.md5'");
        const std::string path = dir.file("AP (2).tar.md5");
        const std::string whole = runCommand("md5sum < '" + path + "' | cut -c1-32");
        Check check = verify(path);
        EXPECT_FALSE(check.ok);
        EXPECT_EQ(check.out, path + " : no MD5 line at the end of the package: is the file complete?\nmd5 fail : " + whole
                                 + "\n\n");
    }
}

// From the command line: a good package is checked and listed before any
// device is looked at; a tampered one ends the run before that.
TEST(Md5Trailer, CommandLineChecksThePackage)
{
        TempDir dir;
    runShell("cp '" + fixtureFile("AP.tar.md5") + "' '" + dir.file("AP.tar.md5") + "'");

    ProgramResult good = runTavi4({"-a", dir.file("AP.tar.md5"), "-d", dir.file("no-device")});
    EXPECT_EQ(good.status, 1);
    EXPECT_EQ(good.out.find("Check file : " + dir.file("AP.tar.md5") + "\n"), 0u) << good.out;
    EXPECT_EQ(good.out.find("Fail parse"), std::string::npos) << good.out;
    EXPECT_NE(good.out.find(dir.file("no-device")), std::string::npos) << good.out;

    std::string bytes = readFile(dir.file("AP.tar.md5"));
    bytes[700] = static_cast<char>(bytes[700] ^ 0x01);
    writeFile(dir.file("AP.tar.md5"), bytes);
    ProgramResult bad = runTavi4({"-a", dir.file("AP.tar.md5"), "-d", dir.file("no-device")});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.out.find("\nmd5 fail : "), std::string::npos) << bad.out;
    EXPECT_NE(bad.out.find("\nFail parse " + dir.file("AP.tar.md5") + "\n"), std::string::npos) << bad.out;
    EXPECT_EQ(bad.out.find(dir.file("no-device")), std::string::npos) << bad.out;
}

// Progress follows the hashed bytes, one report per whole percent that
// changed after a 1 MiB block (never 0, 100 once at the end), and only
// when standard input is a terminal.
TEST(Md5Trailer, ReportsProgressOnlyWhenInteractive)
{
    TempDir dir;
    runShell("cd '" + dir.path() + "' && head -c 3000000 /dev/urandom > noise.img && tar -cf AP.tar noise.img"
             " && md5sum -t AP.tar >> AP.tar && mv AP.tar AP.tar.md5");
    const std::string path = dir.file("AP.tar.md5");
    // The trailer: 32 digits, two separators, "AP.tar" and a line feed.
    const int64_t hashed = static_cast<int64_t>(readFile(path).size()) - 41;
    std::string expected;
    int last = 0;
    for (int64_t done = 0; done < hashed;) {
        done = std::min<int64_t>(done + 1048576, hashed);
        const int percent = static_cast<int>(done * 100 / hashed);
        if (percent != last) expected += "(" + std::to_string(percent) + "%)\r";
        last = percent;
    }
    ASSERT_EQ(expected, "(34%)\r(69%)\r(100%)\r");

    EXPECT_EQ(verify(path).out, "");
    const bool interactive = Log::mInteractiveMode;
    Log::setInteractiveMode(true);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(Md5Trailer::verify(path, console()));
    const std::string out = testing::internal::GetCapturedStdout();
    Log::setInteractiveMode(interactive);
    EXPECT_EQ(out, expected);
}

// Adding a package checks it and records the digest of every span of it,
// trailer line included, in one read; a package cut while it is read (by
// the read tap, after its second MiB) cannot be read, which is no mismatch.
TEST(Md5Trailer, RecordsEverySpanOrSaysThePackageCouldNotBeRead)
{
    TempDir dir;
    runShell("cd '" + dir.path() + "' && head -c 5000000 /dev/urandom > noise.img && tar -cf AP.tar noise.img"
             " && md5sum -t AP.tar >> AP.tar && mv AP.tar AP.tar.md5");
    const std::string path = dir.file("AP.tar.md5");
    const std::string bytes = readFile(path);
    const bool interactive = Log::mInteractiveMode;
    Log::setInteractiveMode(false);
    for (const bool cut : {false, true}) {
        SCOPED_TRACE(cut ? "cut while read" : "whole");
        std::string reason;
        std::shared_ptr<const ListedFile> file = ListedFile::open(path, reason);
        ASSERT_TRUE(file) << reason;
        if (cut) {
            file->setReadTap([&](int64_t offset, const char*, int64_t) {
                if (offset == SpanDigests::SPAN) {
                    ASSERT_EQ(::truncate(path.c_str(), 3000000), 0);
                }
            });
        }
        SpanDigests digests;
        testing::internal::CaptureStdout();
        const bool ok = Md5Trailer::verify(*file, &digests, console());
        const std::string out = testing::internal::GetCapturedStdout();
        file->setReadTap(nullptr);
        EXPECT_EQ(ok, !cut);
        EXPECT_EQ(out, cut ? "Can not read " + path + " : file ends early\n" : "");
        if (cut) continue;
        ASSERT_EQ(digests.coveredBytes(), static_cast<int64_t>(bytes.size()));
        for (int64_t i = 0; i * SpanDigests::SPAN < digests.coveredBytes(); ++i) {
            EXPECT_TRUE(digests.check(i, bytes.data() + i * SpanDigests::SPAN, static_cast<size_t>(digests.spanLength(i))))
                << i;
        }
    }
    Log::setInteractiveMode(interactive);
}
