#include "runner/DeviceRun.h"

#include <memory>

#include "log/JsonRecord.h"
#include "log/Log.h"
#include "package/FirmwareData.h"
#include "protocol/DownloadEngine.h"

namespace {

std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines) text += (text.empty() ? "" : " | ") + line;
    return text;
}

} // namespace

DeviceRunResult runDevice(const std::string& path, FirmwareData& firmware, bool redownload,
                          const EngineFactory& makeEngine)
{
    DeviceRunResult result;
    {
        // The lines of opening the device are the reason when it fails.
        std::vector<std::string> openLines;
        Log::collectLines(&openLines);
        std::unique_ptr<DownloadEngine> engine;
        try {
            engine = makeEngine(path, &firmware);
        } catch (...) {
            Log::collectLines(nullptr);
            throw;
        }
        Log::collectLines(nullptr);
        if (!engine || engine->mDevice == nullptr) {
            result.step = "open";
            result.reason = openLines;
        } else {
            result.success = redownload ? runRedownload(engine.get()) : runDownload(engine.get());
            if (!result.success) {
                result.step = engine->mFailedStep;
                result.reason = engine->mFailureLines;
            }
        }
    }
    if (Log::recordMode()) {
        JsonRecord record("result");
        record.text("device", path).boolean("success", result.success);
        if (!result.success) record.text("step", result.step).text("reason", joined(result.reason));
        Log::emit(record);
    }
    return result;
}
