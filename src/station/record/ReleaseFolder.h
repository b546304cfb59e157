#pragma once
#include <string>

#include "station/record/ReleaseStore.h"

// The releases of a station without the line's database: a folder with a
// file per release (NAME@VERSION.json, written once, never replaced) and
// active.json naming the release of each station ("" every station).
class ReleaseFolder : public ReleaseStore {
public:
    explicit ReleaseFolder(std::string folder);

    void publish(const Release& release) override;
    std::vector<Release> releases() const override;
    bool find(const std::string& name, const std::string& version, Release& out) const override;
    void activate(const std::string& name, const std::string& version, const std::string& station) override;
    bool active(const std::string& station, Release& out) const override;

    const std::string& folder() const { return mFolder; }

private:
    std::string read(const std::string& path, bool& found) const;
    void write(const std::string& path, const std::string& text, bool replace) const;

    std::string mFolder;
};
