#pragma once
#include <string>
#include <vector>

#include "station/record/Release.h"

// Where a line's releases are kept and which one each station flashes: the
// line's PostgreSQL, or (a station without one) a folder of its own. Every
// call throws std::runtime_error with the reason when the store cannot be
// read or refuses.
class ReleaseStore {
public:
    virtual ~ReleaseStore() = default;

    // Publishes release (its published time and author are set by the
    // store); refused when name@version exists already.
    virtual void publish(const Release& release) = 0;
    // Every release, oldest first.
    virtual std::vector<Release> releases() const = 0;
    // The release name@version; false when there is none.
    virtual bool find(const std::string& name, const std::string& version, Release& out) const = 0;
    // Makes name@version the release of station ("" every station that has
    // none of its own).
    virtual void activate(const std::string& name, const std::string& version, const std::string& station) = 0;
    // The release activated for station (its own, else the one for every
    // station); false when none is.
    virtual bool active(const std::string& station, Release& out) const = 0;
};
