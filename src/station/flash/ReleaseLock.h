#pragma once
#include <memory>
#include <mutex>
#include <string>

#include "base/Expected.h"
#include "station/flash/PackageShelf.h"
#include "station/record/Release.h"

namespace tavi {

// The release a station is locked to (tavi4-station --release): the
// packages it may flash and the models it may flash them on. The shelf
// holds the release's packages, checked in its own thread; a flash starts
// only while every one of them is there, checked, and the same file by
// SHA-256 and size as the release says, and only on a device whose model
// the release names. A release set anew applies to the flashes that start
// after it: a running flash keeps the set and the release it started with.
class ReleaseLock {
public:
    // Whether the station runs locked to a release (else it flashes what
    // its operator chooses, as ever).
    explicit ReleaseLock(bool engaged = false) : mEngaged(engaged) {}

    bool engaged() const { return mEngaged; }
    // The release in force, or none yet with why (the line's database
    // did not answer, nothing is activated for this station).
    void set(std::shared_ptr<const Release> release, const std::string& problem = "");
    std::shared_ptr<const Release> release() const;
    std::string problem() const;

    // The set to flash on a device of model, taken from shelf, and the
    // release's name@version; fails (flash_refused) with the reason when
    // the release is not there to flash or not for that model.
    tavi::Status admit(const PackageShelf& shelf, const std::string& model, PackageShelf::Selection& out,
                       std::string& releaseId) const;
    // Why the shelf does not hold release exactly ("" when it does): "release
    // X incomplete: FILE missing" or "... FILE differs".
    static std::string incomplete(const Release& release, const PackageShelf& shelf);

private:
    bool mEngaged;
    mutable std::mutex mMutex;
    std::shared_ptr<const Release> mRelease;
    std::string mProblem;
};

} // namespace tavi
