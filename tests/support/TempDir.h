#pragma once
// A scratch folder for one test, removed with everything in it.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace tavi {

class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "tavi4-test-XXXXXX").string();
        char* made = ::mkdtemp(pattern.data());
        mPath = made ? made : "";
    }
    ~TempDir()
    {
        std::error_code ec;
        if (!mPath.empty()) std::filesystem::remove_all(mPath, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return mPath; }
    std::string file(const std::string& name) const { return mPath + "/" + name; }

    // Writes a file of the given bytes and returns its path.
    std::string write(const std::string& name, const std::string& bytes) const
    {
        std::string p = file(name);
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }

private:
    std::string mPath;
};

} // namespace tavi
