/*
 * Command-line tool that publishes, lists, shows and activates releases in either the line's
 * PostgreSQL database or a release folder. main takes the global options from anywhere on the
 * command line, opens exactly one ReleaseStore and hands the words after "release COMMAND" to one
 * subcommand. publish runs every package through a PackageShelf, the same check a station makes,
 * and only stores the release when all of them pass. The exit code is 0 on success, 2 on a usage
 * error (with the usage text), and 1 when a package fails, the store fails or refuses, or a
 * subcommand throws.
 */
#include "station/app/LineTool.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "TaviConfig.h"
#include "station/flash/PackageShelf.h"
#include "station/line/LineDatabase.h"
#include "station/record/ReleaseFolder.h"

namespace tavi {

namespace {

// A usage error prints the reason and then the whole usage text, and returns 2 so a script can
// tell it from a store failure, which returns 1.
int usageError(const std::string& text)
{
    std::fprintf(stderr, "tavi4-line: %s\n%s", text.c_str(), LineTool::usage());
    return 2;
}

// A store that failed or refused: said, and the tool ends with 1.
int failed(const tavi::Error& error)
{
    std::fprintf(stderr, "tavi4-line: %s\n", error.detail().c_str());
    return 1;
}

// Joins with ", " and no separator before the first item, so {"A","B"} gives "A, B" and an empty
// list gives "".
std::string joined(const std::vector<std::string>& items)
{
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
}

} // namespace

const char* LineTool::usage()
{
    return "Usage: tavi4-line (--database postgresql://... | --releases DIR) release COMMAND ...\n"
           "The line lead's tool: publishes the releases the line's stations flash.\n"
           "\n"
           "  release publish NAME VERSION --model M [--model M2 ...] --ap FILE\n"
           "                  [--bl FILE] [--cp FILE] [--csc FILE] [--ums FILE] [--notes TEXT]\n"
           "                       checks every package as a station does and publishes them\n"
           "                       (file name, SHA-256, size) for these models; refused when a\n"
           "                       package fails its check or NAME@VERSION exists\n"
           "  release list         every release published\n"
           "  release show NAME@VERSION\n"
           "                       its packages, digests, models and notes\n"
           "  release activate NAME@VERSION [--station NAME]\n"
           "                       the release the stations that follow the line flash (every\n"
           "                       station, or the one named); flashes already running keep theirs\n"
           "\n"
           "  --database CONNINFO  the line's PostgreSQL (a libpq connection string or URI; the\n"
           "                       password from PGPASSWORD or ~/.pgpass, never on the command line)\n"
           "  --releases DIR       a folder of releases, for stations without the line's database\n"
           "  --help, --version\n"
           "\n"
           "A published release never changes: publish a new version instead.\n";
}

int LineTool::main(int argc, char** argv)
{
    std::string database;
    std::string folder;
    std::vector<std::string> args;
    // Global options may sit anywhere among the words; all other words keep their order in args.
    // --help and --version end the tool as soon as they are met, before anything else is checked.
    // A repeated --database or --releases keeps the last value.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(usage(), stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("tavi4-line %s\n", TAVI_VERSION);
            return 0;
        }
        if (arg == "--database" || arg == "--releases") {
            // The value is the next word whatever it is, so "--database --help" takes "--help" as
            // the connection string.
            if (i + 1 >= argc) return usageError("option " + arg + " needs a value");
            (arg == "--database" ? database : folder) = argv[++i];
            continue;
        }
        args.push_back(arg);
    }
    // At least "release" and a command word are needed; anything after them goes to the command.
    if (args.size() < 2 || args[0] != "release") return usageError("say release publish, list, show or activate");
    // Both are empty or both are given exactly when the two empty() results are equal, so this
    // demands exactly one store.
    if (database.empty() == folder.empty()) return usageError("give the line's --database or a --releases DIR");

    std::unique_ptr<ReleaseStore> store;
    if (!database.empty()) {
        const tavi::Expected<bool> conninfo = LineDatabase::isConninfo(database);
        // An answer of false means the text is readable but is not a connection string; an error
        // carries its own reason. Only a true answer reaches the database store.
        if (conninfo.ok() && !*conninfo) return usageError("--database takes a PostgreSQL connection string or URI");
        if (!conninfo) return usageError(conninfo.error().detail());
        store = std::make_unique<LineDatabase>(database);
    } else {
        store = std::make_unique<ReleaseFolder>(folder);
    }
    const std::string command = args[1];
    // rest drops "release COMMAND", so "release show A@1" gives rest = {"A@1"}.
    const std::vector<std::string> rest(args.begin() + 2, args.end());
    // Only the subcommands run inside the try; a thrown exception is printed and ends the tool
    // with 1.
    try {
        if (command == "publish") return publish(*store, rest);
        if (command == "list" && rest.empty()) return list(*store);
        if (command == "show" && rest.size() == 1) return show(*store, rest[0]);
        if (command == "activate") return activate(*store, rest);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tavi4-line: %s\n", e.what());
        return 1;
    }
    // Reached for an unknown command, for list with extra words, or for show without exactly one
    // id.
    return usageError("release " + command + ": not a command, or not with these arguments");
}

int LineTool::publish(ReleaseStore& store, const std::vector<std::string>& args)
{
    // NAME and VERSION are the first two words; options follow.
    if (args.size() < 2) return usageError("release publish NAME VERSION --model M --ap FILE ...");
    Release release;
    release.name = args[0];
    release.version = args[1];
    if (!Release::validPart(release.name) || !Release::validPart(release.version))
        return usageError("a release's name and version are letters, digits and ._-+ (\"" + release.name + "\" \"" +
                          release.version + "\")");
    std::vector<std::pair<std::string, std::string>> files;  // slot, path
    // Every option takes the next word as its value, so "--model --ap" makes "--ap" a model name
    // and an option left without a value is refused.
    for (size_t i = 2; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (i + 1 >= args.size()) return usageError("option " + arg + " needs a value");
        const std::string value = args[++i];
        if (arg == "--model") {
            release.models.push_back(value);
        } else if (arg == "--notes") {
            release.notes = value;
        } else if (arg == "--bl" || arg == "--ap" || arg == "--cp" || arg == "--csc" || arg == "--ums") {
            // The slot is the option name without its dashes, upper-cased: "--csc" becomes "CSC".
            std::string slot = arg.substr(2);
            for (char& c : slot) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            // A slot may be given only once. --model may repeat and adds to the list; a repeated
            // --notes keeps the last text.
            for (const auto& [taken, path] : files)
                if (taken == slot) return usageError(arg + " is given twice");
            files.emplace_back(slot, value);
        } else {
            return usageError("release publish: unknown option " + arg);
        }
    }
    if (release.models.empty()) return usageError("release publish needs at least one --model");
    bool hasAp = false;
    for (const auto& [slot, path] : files) hasAp = hasAp || slot == "AP";
    // AP is the one package a release must carry; the other slots are optional.
    if (!hasAp) return usageError("release publish needs an --ap package");

    // Every package is checked as a station checks it before a flash: the
    // same shelf, the same verification, its digest taken as it is read.
    bool allGood = true;
    for (const auto& [slot, path] : files) {
        const std::filesystem::path file(path);
        // The shelf is opened on the file's own folder, so a bare file name such as "ap.tar" is
        // looked up in ".".
        const std::string directory = file.has_parent_path() ? file.parent_path().string() : ".";
        PackageShelf shelf(directory, nullptr);
        const tavi::Status chosen = shelf.choose(slot, file.filename().string());
        if (!chosen) {
            std::fprintf(stderr, "tavi4-line: %s %s: %s\n", slot.c_str(), path.c_str(),
                         chosen.error().detail().c_str());
            allGood = false;
            // The loop goes on after a failure so that every bad package is reported in one run
            // before the release is refused.
            continue;
        }
        // The shelf's slot of this name gives the state and details of the chosen package; the
        // continue below only leaves that slot.
        for (const PackageShelf::Slot& s : shelf.slots()) {
            if (s.name != slot) continue;
            if (s.state != "verified") {
                std::fprintf(stderr, "tavi4-line: %s %s fails its check:\n", slot.c_str(), path.c_str());
                for (const std::string& line : s.lines) std::fprintf(stderr, "  %s\n", line.c_str());
                allGood = false;
                continue;
            }
            // The file name, digest and size come from the shelf as it verified the file, not from
            // the path given on the command line.
            release.packages.push_back({slot, s.package, s.sha256, s.size});
            std::printf("%-4s %s  sha256:%s  %lld bytes  verified\n", slot.c_str(), s.package.c_str(), s.sha256.c_str(),
                        static_cast<long long>(s.size));
        }
    }
    // If any package failed, nothing is written to the store.
    if (!allGood) {
        std::fprintf(stderr, "tavi4-line: release %s not published\n", release.id().c_str());
        return 1;
    }
    const tavi::Status published = store.publish(release);
    // The store can still refuse, for example when NAME@VERSION has already been published; its
    // reason is printed and the tool returns 1.
    if (!published) return failed(published.error());
    std::printf("release %s published for %s\n", release.id().c_str(), joined(release.models).c_str());
    return 0;
}

int LineTool::list(const ReleaseStore& store)
{
    const tavi::Expected<std::vector<Release>> releases = store.releases();
    if (!releases) return failed(releases.error());
    // Releases are printed in the order the store returns them.
    for (const Release& r : *releases)
        std::printf("%s  published %s by %s  models: %s\n", r.id().c_str(), r.published.c_str(), r.publishedBy.c_str(),
                    joined(r.models).c_str());
    return 0;
}

int LineTool::show(const ReleaseStore& store, const std::string& id)
{
    std::string name, version;
    if (!Release::parseId(id, name, version)) return usageError("release show NAME@VERSION, not \"" + id + "\"");
    const tavi::Expected<std::optional<Release>> found = store.find(name, version);
    if (!found) return failed(found.error());
    // A lookup that succeeds but finds nothing is not a store failure, yet it still ends with 1.
    if (!found->has_value()) {
        std::fprintf(stderr, "tavi4-line: no release %s\n", id.c_str());
        return 1;
    }
    const Release& r = **found;
    std::printf("release %s\npublished %s by %s\nmodels: %s\n", r.id().c_str(), r.published.c_str(),
                r.publishedBy.c_str(), joined(r.models).c_str());
    for (const Release::Package& p : r.packages)
        std::printf("%-4s %s  sha256:%s  %lld bytes\n", p.slot.c_str(), p.file.c_str(), p.sha256.c_str(),
                    static_cast<long long>(p.size));
    // The notes line appears only when the release has notes.
    if (!r.notes.empty()) std::printf("notes: %s\n", r.notes.c_str());
    return 0;
}

int LineTool::activate(ReleaseStore& store, const std::vector<std::string>& args)
{
    if (args.empty()) return usageError("release activate NAME@VERSION [--station NAME]");
    std::string name, version;
    if (!Release::parseId(args[0], name, version))
        return usageError("release activate NAME@VERSION, not \"" + args[0] + "\"");
    std::string station;
    for (size_t i = 1; i < args.size(); ++i) {
        // --station is the only option here. A --station with no value after it is reported as an
        // unknown option.
        if (args[i] != "--station" || i + 1 >= args.size()) return usageError("release activate: unknown option " + args[i]);
        station = args[++i];
        // An empty name is refused because an empty station is what the store receives to mean
        // every station.
        if (station.empty()) return usageError("--station takes a station's name");
    }
    // With no --station given, station stays empty and the message below reports the release as
    // activated for every station.
    const tavi::Status activated = store.activate(name, version, station);
    if (!activated) return failed(activated.error());
    std::printf("release %s activated for %s\n", (name + "@" + version).c_str(),
                station.empty() ? "every station" : ("station " + station).c_str());
    return 0;
}

} // namespace tavi
