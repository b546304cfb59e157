#pragma once
// Packages made by the standard tools (tests/fixtures/make_packages.sh) in
// a temporary folder, plus small file helpers for the package tests.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

// A fresh folder under the system's temporary folder, removed with all it
// holds when the object goes.
class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "tavi4-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        mPath = pattern;
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(mPath, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return mPath; }
    std::string file(const std::string& name) const { return mPath + "/" + name; }

private:
    std::string mPath;
};

// Runs a shell command line; throws when it does not exit with 0.
inline void runShell(const std::string& command)
{
    if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

// The folder of fixture packages, made once per test program.
inline const TempDir& packageFixtures()
{
    static TempDir dir;
    static bool made = [] {
        runShell("bash '" TAVI_SOURCE_DIR "/tests/fixtures/make_packages.sh' '" + dir.path() + "'");
        return true;
    }();
    (void)made;
    return dir;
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
