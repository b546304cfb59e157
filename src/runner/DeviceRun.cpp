#include "runner/DeviceRun.h"

#include <memory>

#include "log/JsonRecord.h"
#include "log/Log.h"
#include "package/FirmwareData.h"
#include "package/FirmwareRun.h"
#include "protocol/DownloadEngine.h"

namespace {

std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines) text += (text.empty() ? "" : " | ") + line;
    return text;
}

} // namespace

std::string DeviceRunResult::failureText() const
{
    if (success) return "";
    const std::string lines = joined(reason);
    if (step.empty()) return lines.empty() ? "failed" : lines;
    return lines.empty() ? step : step + ": " + lines;
}

DeviceRunResult runDevice(const std::string& path, const FirmwareData& firmware, bool redownload,
                          const EngineFactory& makeEngine)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    DeviceRunResult result;
    result.bytesTotal = firmware.totalBytes();
    {
        // The lines of opening the device are the reason when it fails.
        std::vector<std::string> openLines;
        Log::collectLines(&openLines);
        std::unique_ptr<DownloadEngine> engine;
        try {
            engine = makeEngine(path, firmware);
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
            const auto since = [start](Clock::time_point t) {
                return std::chrono::duration_cast<std::chrono::milliseconds>(t - start).count();
            };
            for (const DownloadEngine::ImageSpan& span : engine->mImageSpans)
                result.images.push_back(
                    {span.name, since(span.start), span.end == Clock::time_point{} ? -1 : since(span.end)});
            if (const FirmwareRun* run = engine->runIfBegun()) {
                result.bytesSent = run->sentBytes();
                result.bytesTotal = run->totalBytes();
            }
        }
    }
    result.duration = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (Log::recordMode()) {
        JsonRecord record("result");
        record.text("device", path).boolean("success", result.success);
        if (!result.success) record.text("step", result.step).text("reason", joined(result.reason));
        Log::emit(record);
    }
    return result;
}
