#pragma once
// Builds firmware packages for tests with tools/mkpackage (GNU tar, openssl
// and md5sum underneath) and runs other shell tools.
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace tavi {

inline std::string shellQuote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

// Runs a command line with /bin/sh; true when it exits with status 0.
inline bool runShell(const std::string& command)
{
    int status = std::system(command.c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline std::string mkpackageTool() { return std::string(TAVI_SOURCE_DIR) + "/tools/mkpackage"; }

inline std::string testSigningKey()
{
    return std::string(TAVI_SOURCE_DIR) + "/tests/fixtures/keys/test-signing-key.pem";
}

// The SHA-256 fingerprint of the public key in a PEM file, as openssl gives
// it (the digest of its DER form) in lower-case hexadecimal; "" on failure.
inline std::string publicKeyFingerprint(const std::string& pem)
{
    const std::string command = "openssl pkey -pubin -in " + shellQuote(pem) + " -outform DER | sha256sum";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    char digest[65] = {};
    const size_t got = std::fread(digest, 1, 64, pipe);
    return ::pclose(pipe) == 0 && got == 64 ? std::string(digest, 64) : std::string();
}

// mkpackage -o output args...; true when the package was written.
inline bool makePackage(const std::string& output, const std::vector<std::string>& args)
{
    // Debian's interpreter when it is there: it starts faster than a shim.
    std::string python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    std::string command = python + " " + shellQuote(mkpackageTool()) + " -o " + shellQuote(output);
    for (const std::string& arg : args) command += " " + shellQuote(arg);
    return runShell(command);
}

} // namespace tavi
