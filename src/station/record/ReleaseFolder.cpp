#include "station/record/ReleaseFolder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <pwd.h>
#include <sys/stat.h>
#include <tuple>
#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

#include "station/record/UtcClock.h"

namespace tavi {

namespace fs = std::filesystem;

namespace {

// A text fails only once it passes this size, so a file of exactly 1048576 bytes still reads.
constexpr size_t MAX_FILE = 1024 * 1024;

// Who publishes: the name of the user the program runs as.
std::string userName()
{
    // getpwuid_r fills entry from buffer; if the lookup fails or finds nothing, the number stands
    // in instead, e.g. "uid 1000".
    passwd entry {};
    passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
        found->pw_name != nullptr)
        return found->pw_name;
    return "uid " + std::to_string(::getuid());
}

} // namespace

ReleaseFolder::ReleaseFolder(std::string folder) : mFolder(std::move(folder)) {}

// Gives "" with found false only when there is no such file (ENOENT); any other open or read error
// throws. An existing empty file gives "" with found true. O_NOFOLLOW makes a symlink at path fail
// to open, which throws.
std::string ReleaseFolder::read(const std::string& path, bool& found) const
{
    found = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return "";
        throw std::runtime_error("releases: cannot read " + path + " : " + std::strerror(errno));
    }
    std::string text;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        // An interrupted read is retried, not treated as an error.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const std::string why = std::strerror(errno);
            ::close(fd);
            throw std::runtime_error("releases: cannot read " + path + " : " + why);
        }
        if (got == 0) break;
        text.append(buffer, static_cast<size_t>(got));
        // The check runs after each append: sixteen full 64 KiB reads reach exactly MAX_FILE and
        // pass, and one more byte throws.
        if (text.size() > MAX_FILE) {
            ::close(fd);
            throw std::runtime_error("releases: " + path + " is too long");
        }
    }
    ::close(fd);
    found = true;
    return text;
}

// replace true (active.json) renames over whatever is at path; false (a release) links, which
// fails with EEXIST when path exists.
void ReleaseFolder::write(const std::string& path, const std::string& text, bool replace) const
{
    std::error_code error;
    // The error is ignored: a folder that cannot be made shows up as the open failure below.
    fs::create_directories(mFolder, error);
    // Written whole under a temporary name, then linked (a release: never
    // over one that is there) or renamed (the activations) into place.
    const std::string temporary = path + ".new." + std::to_string(::getpid());
    ::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("releases: cannot write " + temporary + " : " + std::strerror(errno));
    // One write must take every byte and fsync must succeed; a short write counts as a failure.
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    // Read before close can change errno; it is used only when written is false.
    const std::string why = std::strerror(errno);
    ::close(fd);
    if (!written) {
        ::unlink(temporary.c_str());
        throw std::runtime_error("releases: cannot write " + temporary + " : " + why);
    }
    int placed = 0;
    if (replace) {
        ::chmod(temporary.c_str(), 0644);
        placed = ::rename(temporary.c_str(), path.c_str());
    } else {
        ::chmod(temporary.c_str(), 0444);
        placed = ::link(temporary.c_str(), path.c_str());
        ::unlink(temporary.c_str());
    }
    if (placed != 0) {
        // Saved before unlink can overwrite errno.
        const int code = errno;
        ::unlink(temporary.c_str());
        // This bare message is what publishNow matches to report a release that is already
        // published.
        if (code == EEXIST) throw std::runtime_error("exists");
        throw std::runtime_error("releases: cannot write " + path + " : " + std::strerror(code));
    }
}

// Stamps a copy with the UTC time and the user's name (the caller's release is left as it is),
// then writes it without replacing.
void ReleaseFolder::publishNow(const Release& release)
{
    if (!Release::validPart(release.name) || !Release::validPart(release.version))
        throw std::runtime_error("releases: not a release name and version: " + release.id());
    Release kept = release;
    kept.published = UtcClock::now();
    kept.publishedBy = userName();
    try {
        write(mFolder + "/" + kept.id() + ".json", kept.toJson().dump(2) + "\n", false);
    } catch (const std::runtime_error& e) {
        if (std::string(e.what()) == "exists")
            throw std::runtime_error("release " + kept.id() +
                                     " is published already: a published release never changes (publish a new "
                                     "version instead)");
        throw;
    }
}

// The error_code overload means a missing or unreadable folder gives an empty list, not a failure.
// Each matching file is re-read through findNow, so one bad file fails the whole listing.
std::vector<Release> ReleaseFolder::releasesNow() const
{
    std::vector<Release> list;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(mFolder, error)) {
        const std::string file = entry.path().filename().string();
        // The size test skips a name that is only ".json"; active.json is not a release.
        if (file.size() <= 5 || file.compare(file.size() - 5, 5, ".json") != 0 || file == "active.json") continue;
        std::string name, version;
        if (!Release::parseId(file.substr(0, file.size() - 5), name, version)) continue;
        Release r;
        if (findNow(name, version, r)) list.push_back(std::move(r));
    }
    // published comes from UtcClock::now, and its fixed-width form sorts as text in time order;
    // name and version break ties.
    std::sort(list.begin(), list.end(), [](const Release& a, const Release& b) {
        return std::tie(a.published, a.name, a.version) < std::tie(b.published, b.name, b.version);
    });
    return list;
}

// Invalid parts and a missing file give false; a file that exists but holds no release, or holds
// another one, throws.
bool ReleaseFolder::findNow(const std::string& name, const std::string& version, Release& out) const
{
    if (!Release::validPart(name) || !Release::validPart(version)) return false;
    bool found = false;
    const std::string path = mFolder + "/" + name + "@" + version + ".json";
    const std::string text = read(path, found);
    if (!found) return false;
    // With exceptions off, malformed text parses to a discarded value instead of throwing, and
    // fromJson judges the result.
    tavi::Expected<Release> read = Release::fromJson(nlohmann::json::parse(text, nullptr, false));
    if (!read) throw std::runtime_error("releases: " + path + " is no release: " + read.error().detail());
    out = std::move(*read);
    // Catches a file copied or renamed under another release's id.
    if (out.name != name || out.version != version)
        throw std::runtime_error("releases: " + path + " names another release (" + out.id() + ")");
    return true;
}

// The release must exist before any station can point to it. active.json is rewritten whole, and
// only this station's entry changes.
void ReleaseFolder::activateNow(const std::string& name, const std::string& version, const std::string& station)
{
    Release release;
    if (!findNow(name, version, release)) throw std::runtime_error("no release " + name + "@" + version);
    bool found = false;
    const std::string path = mFolder + "/active.json";
    // A missing file reads as "", which parses to a discarded value, so the object starts out
    // empty.
    nlohmann::json active = nlohmann::json::parse(read(path, found), nullptr, false);
    // Text that is not an object is replaced, which drops the other stations' entries.
    if (!active.is_object()) active = nlohmann::json::object();
    active[station] = release.id();
    write(path, active.dump(2) + "\n", true);
}

// The station's own entry wins over the "" entry, and an entry that is not a string is ignored.
// With {"": "a@1", "s2": "b@2"}, station s2 gets b@2 and s1 gets a@1.
bool ReleaseFolder::activeNow(const std::string& station, Release& out) const
{
    bool found = false;
    const nlohmann::json active = nlohmann::json::parse(read(mFolder + "/active.json", found), nullptr, false);
    if (!found || !active.is_object()) return false;
    std::string id;
    if (active.contains(station) && active[station].is_string()) id = active[station].get<std::string>();
    else if (active.contains("") && active[""].is_string()) id = active[""].get<std::string>();
    std::string name, version;
    // An id that does not parse gives none, not a failure.
    if (!Release::parseId(id, name, version)) return false;
    // An id whose release file is gone also gives none.
    return findNow(name, version, out);
}

namespace {

// The exception's message becomes the failure's detail.
tavi::Error refused(const std::exception& e) { return tavi::fail(tavi::Cause::ReleaseUnusable, e.what()); }

} // namespace

tavi::Status ReleaseFolder::publish(const Release& release)
{
    try {
        publishNow(release);
        return {};
    } catch (const std::exception& e) {
        return refused(e);
    }
}

tavi::Expected<std::vector<Release>> ReleaseFolder::releases() const
{
    try {
        return releasesNow();
    } catch (const std::exception& e) {
        return refused(e);
    }
}

// Catching here means find only reports none for a missing release; a broken file becomes a
// failure.
tavi::Expected<std::optional<Release>> ReleaseFolder::find(const std::string& name, const std::string& version) const
{
    try {
        Release out;
        if (!findNow(name, version, out)) return std::optional<Release>();
        return std::optional<Release>(std::move(out));
    } catch (const std::exception& e) {
        return refused(e);
    }
}

tavi::Status ReleaseFolder::activate(const std::string& name, const std::string& version, const std::string& station)
{
    try {
        activateNow(name, version, station);
        return {};
    } catch (const std::exception& e) {
        return refused(e);
    }
}

tavi::Expected<std::optional<Release>> ReleaseFolder::active(const std::string& station) const
{
    try {
        Release out;
        if (!activeNow(station, out)) return std::optional<Release>();
        return std::optional<Release>(std::move(out));
    } catch (const std::exception& e) {
        return refused(e);
    }
}

} // namespace tavi
