#pragma once
#include <string>
#include <vector>

namespace tavi {

class ReleaseStore;

// tavi4-line: the line lead's tool. Publishes releases from packages that
// pass the station's full check, lists and shows them, and activates one
// for a station or for the whole line; on the line's PostgreSQL
// (--database) or on a folder of releases (--releases DIR).
class LineTool {
public:
    // Exit status: 0 done, 1 refused or failed, 2 a wrong command line.
    static int main(int argc, char** argv);
    static const char* usage();

private:
    static int publish(ReleaseStore& store, const std::vector<std::string>& args);
    static int list(const ReleaseStore& store);
    static int show(const ReleaseStore& store, const std::string& id);
    static int activate(ReleaseStore& store, const std::vector<std::string>& args);
};

} // namespace tavi
