#pragma once
// Packages made by the standard tools (tests/fixtures/make_packages.sh),
// plus small file helpers for the package tests.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>

#include "support/TempDir.h"

namespace tavi {

// Runs a shell command line; throws when it does not exit with 0.
inline void runShell(const std::string& command)
{
    if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

// The folder of fixture packages, made once per build and script version
// next to the tavi4 binary and shared by the test programs. It is built in
// a private folder and renamed into place, so test programs running at the
// same time never see half of it.
inline const std::string& packageFixtures()
{
    static const std::string dir = [] {
        const std::string script = TAVI_SOURCE_DIR "/tests/fixtures/make_packages.sh";
        std::ifstream in(script, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::filesystem::path root = std::filesystem::path(TAVI4_BINARY).parent_path() / "test-fixtures";
        const std::string ready = (root / ("packages-" + std::to_string(std::hash<std::string>{}(text)))).string();
        if (std::filesystem::is_directory(ready)) return ready;

        std::filesystem::create_directories(root);
        std::string work = ready + ".XXXXXX";
        if (::mkdtemp(work.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        runShell("bash '" + script + "' '" + work + "'");
        std::error_code taken;
        std::filesystem::rename(work, ready, taken);
        if (taken) std::filesystem::remove_all(work);  // made meanwhile by another test program
        return ready;
    }();
    return dir;
}

inline std::string fixtureFile(const std::string& name)
{
    return packageFixtures() + "/" + name;
}

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string readFileRange(const std::string& path, int64_t offset, int64_t length)
{
    return readFile(path).substr(static_cast<size_t>(offset), static_cast<size_t>(length));
}

inline void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

} // namespace tavi
