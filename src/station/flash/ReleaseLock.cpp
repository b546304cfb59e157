/*
 * Holds the release in force behind a mutex and gates each flash on it. admit takes one snapshot
 * of the release, checks the shelf against it with incomplete and checks the model. It then takes
 * the shelf's selection and checks that selection against the release again. A release set after
 * admit has read it does not affect that flash, since admit works from its own shared pointer.
 */
#include "station/flash/ReleaseLock.h"

namespace tavi {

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
    // Walks the shelf's slots in the shelf's order and stops at the first problem, so the message
    // names one file only.
    for (const PackageShelf::Slot& slot : shelf.slots()) {
        const Release::Package* wanted = release.package(slot.name);
        if (wanted == nullptr) {
            // A slot the release does not name must be empty; a filled one means the shelf holds
            // more than the release.
            if (!slot.package.empty()) return head + slot.package + " is in " + slot.name + ", which the release leaves empty";
            continue;
        }
        if (!shelf.resolve(wanted->file)) return head + wanted->file + " missing";
        // The checks run from coarse to fine: the file is present, the slot holds the release's
        // file and is not still verifying, it passed its check, and then digest and size match.
        if (slot.package != wanted->file || slot.state == "verifying") return head + wanted->file + " is being checked";
        if (slot.state != "verified") return head + wanted->file + " fails its check";
        if (slot.sha256 != wanted->sha256 || slot.size != wanted->size) return head + wanted->file + " differs";
    }
    return "";
}

tavi::Status ReleaseLock::admit(const PackageShelf& shelf, const std::string& model, PackageShelf::Selection& out,
                               std::string& releaseId) const
{
    const auto refused = [](const std::string& why) { return tavi::fail(tavi::Cause::FlashRefused, why); };
    // Read once into a local, so every check below sees the same release even if set runs
    // meanwhile.
    const std::shared_ptr<const Release> release = this->release();
    if (!release) {
        const std::string why = problem();
        return refused("no release to flash" + (why.empty() ? std::string() : ": " + why));
    }
    const std::string missing = incomplete(*release, shelf);
    if (!missing.empty()) return refused(missing);
    if (!release->hasModel(model))
        return refused("model " + (model.empty() ? std::string("(unknown)") : model) + " is not in release " +
                       release->id());
    tavi::Expected<PackageShelf::Selection> chosen = shelf.selection();
    if (!chosen) return refused(chosen.error().detail());
    out = std::move(*chosen);
    // The set taken must be the one just looked at: a package chosen again
    // in between shows in its digest.
    for (const RecordStore::Package& p : out.packages) {
        const Release::Package* wanted = release->package(p.slot);
        if (wanted == nullptr || wanted->file != p.name || wanted->sha256 != p.sha256)
            return refused("release " + release->id() + " incomplete: " + p.name + " differs");
    }
    // Each taken package matched the release above, so a count different from the release's means
    // the selection does not cover the release exactly.
    if (out.packages.size() != release->packages.size())
        return refused("release " + release->id() + " incomplete: a package is being checked");
    releaseId = release->id();
    return {};
}

} // namespace tavi
