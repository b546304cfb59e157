#pragma once
#include <optional>
#include <string>
#include <vector>

#include "base/Expected.h"
#include "station/record/Release.h"

namespace tavi {

// Where a line's releases are kept and which one each station flashes: the
// line's PostgreSQL, or (a station without one) a folder of its own. Every
// call fails with the reason when the store cannot be read (the line's
// database: line_unreachable) or refuses (release_unusable).
class ReleaseStore {
public:
    virtual ~ReleaseStore() = default;

    // Publishes release (its published time and author are set by the
    // store); refused when name@version exists already.
    virtual tavi::Status publish(const Release& release) = 0;
    // Every release, oldest first.
    virtual tavi::Expected<std::vector<Release>> releases() const = 0;
    // The release name@version; none when there is none.
    virtual tavi::Expected<std::optional<Release>> find(const std::string& name, const std::string& version) const = 0;
    // Makes name@version the release of station ("" every station that has
    // none of its own).
    virtual tavi::Status activate(const std::string& name, const std::string& version, const std::string& station) = 0;
    // The release activated for station (its own, else the one for every
    // station); none when none is.
    virtual tavi::Expected<std::optional<Release>> active(const std::string& station) const = 0;
};

} // namespace tavi
