/*
 * Builds the hint line after an illegal option. A missing value names what the option needs, and a
 * bad --wait= asks for seconds. A non-option says where packages, PITs and devices go, and an
 * unknown option may get a known option suggested by edit distance.
 */
#include "cli/UsageHint.h"

#include <algorithm>
#include <vector>

namespace tavi {

namespace {

struct Known {
    const char* name;
    const char* value;  // what its value is, or null when it takes none
};

const std::vector<Known>& knownOptions()
{
    // Built once; the order decides which long option wins a tie in nearest().
    static const std::vector<Known> options = {
        {"-h", nullptr},
        {"-v", nullptr},
        {"-w", nullptr},
        {"-b", "a package path"},
        {"-a", "a package path"},
        {"-c", "a package path"},
        {"-s", "a package path"},
        {"-u", "a package path"},
        {"-e", nullptr},
        {"-V", "a PIT file"},
        {"-p", "a PIT file"},
        {"-i", "a device path"},
        {"-d", "a device path"},
        {"-l", nullptr},
        {"--reboot", nullptr},
        {"--redownload", nullptr},
        {"--help", nullptr},
        {"--version", nullptr},
        {"--json", nullptr},
        {"--list-details", nullptr},
        {"--serial", "a serial number"},
        {"--wait", nullptr},
        {"--progress", nullptr},
        {"--check", nullptr},
        {"--timeline", "a file name"},
    };
    return options;
}

size_t editDistance(const std::string& a, const std::string& b)
{
    // Levenshtein distance kept in one row, where diagonal holds the previous row's value at j-1
    // before it is overwritten; for example "--jsn" to "--json" is 1, one insertion.
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The known option nearest to argument, or "" when none is near: a long
// option within two edits (the part before any '='), or a short option
// that differs only in case.
std::string nearest(const std::string& argument)
{
    const std::string name = argument.substr(0, argument.find('='));
    std::string best;
    // Starting at 3 admits only distances 0 to 2, and the strict < keeps the earliest option among
    // equal distances.
    size_t bestDistance = 3;
    for (const Known& known : knownOptions()) {
        const std::string candidate = known.name;
        // Short names and short options skip edit distance: a two-character name such as "-L"
        // matches "-l" only by case, and a long name is never compared with a short option.
        if (candidate.size() == 2 || name.size() <= 2) {
            if (name.size() == 2 && candidate.size() == 2 && name != candidate
                && std::tolower(static_cast<unsigned char>(name[1])) == std::tolower(static_cast<unsigned char>(candidate[1]))) {
                return candidate;
            }
            continue;
        }
        const size_t distance = editDistance(name, candidate);
        if (distance < bestDistance) {
            bestDistance = distance;
            best = candidate;
        }
    }
    return best;
}

} // namespace

std::string usageHint(const std::string& argument, bool missingValue)
{
    const std::string more = " Try 'tavi4 --help'";
    // Only an option that takes a value gets this line; any other option falls through to the
    // checks below.
    if (missingValue) {
        for (const Known& known : knownOptions()) {
            if (argument == known.name && known.value) return argument + " needs " + known.value + "." + more;
        }
    }
    if (argument.rfind("--wait=", 0) == 0) {
        return "--wait= needs a whole number of seconds (for example --wait=120)." + more;
    }
    // An empty argument or one without a leading dash is taken as a misplaced operand.
    if (argument.empty() || argument[0] != '-') {
        return "'" + argument + "' is no option: name a package after -b, -a, -c, -s or -u, a PIT after -p, a device after -d."
            + more;
    }
    const std::string guess = nearest(argument);
    if (!guess.empty()) return "unknown option " + argument + "; did you mean " + guess + "?" + more;
    return "unknown option " + argument + "." + more;
}

} // namespace tavi
