#pragma once
#include <string>

#include "station/record/ReleaseStore.h"

namespace tavi {

// The releases of a station without the line's database: a folder with a
// file per release (NAME@VERSION.json, written once, never replaced) and
// active.json naming the release of each station ("" every station).
class ReleaseFolder : public ReleaseStore {
public:
    explicit ReleaseFolder(std::string folder);

    tavi::Status publish(const Release& release) override;
    tavi::Expected<std::vector<Release>> releases() const override;
    tavi::Expected<std::optional<Release>> find(const std::string& name, const std::string& version) const override;
    tavi::Status activate(const std::string& name, const std::string& version, const std::string& station) override;
    tavi::Expected<std::optional<Release>> active(const std::string& station) const override;

    const std::string& folder() const { return mFolder; }

private:
    // The calls above, throwing std::runtime_error with the reason (caught
    // by each of them, once).
    void publishNow(const Release& release);
    std::vector<Release> releasesNow() const;
    bool findNow(const std::string& name, const std::string& version, Release& out) const;
    void activateNow(const std::string& name, const std::string& version, const std::string& station);
    bool activeNow(const std::string& station, Release& out) const;
    std::string read(const std::string& path, bool& found) const;
    void write(const std::string& path, const std::string& text, bool replace) const;

    std::string mFolder;
};

} // namespace tavi
