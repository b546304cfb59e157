#pragma once
#include "log/Reporter.h"

namespace tavi {

// The command line's reporter: lines and progress on standard output, or
// JSON records in record mode, as Log shows them (its modes are the front
// end's to set). The front end makes one and hands it down.
class ConsoleReporter : public Reporter {
public:
    void info(const std::string& tag, const std::string& message) override;
    void infoFailure(const std::string& tag, const std::string& message) override;
    void print(const std::string& tag, const std::string& message) override;
    void progress(int percent, bool force) override;
    void debug(const std::string& tag, const std::string& message) override;
    // Emitted in record mode only.
    void record(const JsonRecord& record) override;
    // A bare line with the path, as scripts read it, or a "found" record.
    void deviceFound(const std::string& path) override;
    // Lines carry their tag from now on; the device threads report in the
    // record mode of the calling thread.
    void parallelDevices() override;
    void deviceThread(const std::string& path) override;

private:
    bool mRecords = false;
};

} // namespace tavi
