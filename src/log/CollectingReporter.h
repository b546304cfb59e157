#pragma once
#include <string>
#include <vector>

#include "log/Reporter.h"

namespace tavi {

// Passes everything on to the reporter it wraps and keeps the failure lines
// (print, printValue, infoFailure) in a list as they are shown: a run hands
// one to a step whose failure lines become the reason of its result.
class CollectingReporter : public Reporter {
public:
    // A step reports a handful of failure lines; the bound keeps a runaway
    // loop from growing the list.
    static constexpr size_t MAX_LINES = 32;

    CollectingReporter(Reporter& next, std::vector<std::string>& lines) : mNext(next), mLines(lines) {}

    void info(const std::string& tag, const std::string& message) override;
    void infoFailure(const std::string& tag, const std::string& message) override;
    void print(const std::string& tag, const std::string& message) override;
    void progress(int percent, bool force) override;
    void sent(int64_t bytes, int64_t total) override;
    void debug(const std::string& tag, const std::string& message) override;
    void record(const JsonRecord& record) override;
    void deviceFound(const std::string& path) override;
    void parallelDevices() override;
    void deviceThread(const std::string& path) override;

private:
    void keep(const std::string& line);

    Reporter& mNext;
    std::vector<std::string>& mLines;
};

} // namespace tavi
