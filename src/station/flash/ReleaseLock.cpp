#include "station/flash/ReleaseLock.h"

void ReleaseLock::set(std::shared_ptr<const Release> release, const std::string& problem)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mRelease = std::move(release);
    mProblem = problem;
}

std::shared_ptr<const Release> ReleaseLock::release() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mRelease;
}

std::string ReleaseLock::problem() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mProblem;
}

std::string ReleaseLock::incomplete(const Release& release, const PackageShelf& shelf)
{
    const std::string head = "release " + release.id() + " incomplete: ";
    for (const PackageShelf::Slot& slot : shelf.slots()) {
        const Release::Package* wanted = release.package(slot.name);
        if (wanted == nullptr) {
            if (!slot.package.empty()) return head + slot.package + " is in " + slot.name + ", which the release leaves empty";
            continue;
        }
        std::string path;
        if (!shelf.resolve(wanted->file, path)) return head + wanted->file + " missing";
        if (slot.package != wanted->file || slot.state == "verifying") return head + wanted->file + " is being checked";
        if (slot.state != "verified") return head + wanted->file + " fails its check";
        if (slot.sha256 != wanted->sha256 || slot.size != wanted->size) return head + wanted->file + " differs";
    }
    return "";
}

bool ReleaseLock::admit(const PackageShelf& shelf, const std::string& model, PackageShelf::Selection& out,
                        std::string& releaseId, std::string& reason) const
{
    const std::shared_ptr<const Release> release = this->release();
    if (!release) {
        const std::string why = problem();
        reason = "no release to flash" + (why.empty() ? std::string() : ": " + why);
        return false;
    }
    reason = incomplete(*release, shelf);
    if (!reason.empty()) return false;
    if (!release->hasModel(model)) {
        reason = "model " + (model.empty() ? std::string("(unknown)") : model) + " is not in release " + release->id();
        return false;
    }
    if (!shelf.selection(out, reason)) return false;
    // The set taken must be the one just looked at: a package chosen again
    // in between shows in its digest.
    for (const RecordStore::Package& p : out.packages) {
        const Release::Package* wanted = release->package(p.slot);
        if (wanted == nullptr || wanted->file != p.name || wanted->sha256 != p.sha256) {
            reason = "release " + release->id() + " incomplete: " + p.name + " differs";
            return false;
        }
    }
    if (out.packages.size() != release->packages.size()) {
        reason = "release " + release->id() + " incomplete: a package is being checked";
        return false;
    }
    releaseId = release->id();
    return true;
}
