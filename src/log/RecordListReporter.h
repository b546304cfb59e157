#pragma once
#include <string>
#include <vector>

#include "log/Reporter.h"

namespace tavi {

// Keeps what is reported about the device at path as the JSON records
// record mode makes of it ("info", "message", "progress"), in a list: for a
// caller that answers with what a device said rather than printing it.
class RecordListReporter : public Reporter {
public:
    RecordListReporter(const std::string& path, std::vector<std::string>& records) : mPath(path), mRecords(records) {}

    void info(const std::string& tag, const std::string& message) override;
    void print(const std::string& tag, const std::string& message) override;
    void progress(int percent, bool force) override;

private:
    std::string mPath;
    std::vector<std::string>& mRecords;
};

} // namespace tavi
