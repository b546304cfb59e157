/*
 * Turns one device's download run into a DeviceRunResult and the JSON records that report it.
 * runDevice opens the device through the factory and runs the download or the reboot. It fills in
 * the step, reason, cause, image times and byte counts, then emits the result record. exitStatus
 * and the summaryRecord overloads fold many results into one status and one summary, and
 * failedResult covers runs that never reached the device.
 */
#include "runner/DeviceRun.h"

#include <map>
#include <memory>

#include "log/JsonRecord.h"
#include "log/CollectingReporter.h"
#include "package/FirmwareData.h"
#include "protocol/DownloadEngine.h"

namespace tavi {

namespace {

std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    // Lines are joined with " | ": {"a", "b"} gives "a | b", one line gives itself, and none gives
    // "".
    for (const std::string& line : lines) text += (text.empty() ? "" : " | ") + line;
    return text;
}

} // namespace

std::string DeviceRunResult::failureText() const
{
    if (success) return "";
    const std::string lines = joined(reason);
    // For example, step "write" with lines {"x"} gives "write: x", and no step with no lines gives
    // "failed".
    if (step.empty()) return lines.empty() ? "failed" : lines;
    return lines.empty() ? step : step + ": " + lines;
}

JsonRecord DeviceRunResult::record(const std::string& path) const
{
    JsonRecord record("result");
    record.text("device", path).boolean("success", success);
    // A success carries only device, success and serial; the failure fields are left out.
    if (success) {
        if (!serial.empty()) record.text("serial", serial);
        return record;
    }
    record.text("step", step).text("reason", joined(reason));
    record.text("code", code()).text("advice", error.advice()).text("detail", error.detail());
    if (!error.answer().empty()) record.text("answer", error.answer());
    if (!serial.empty()) record.text("serial", serial);
    return record;
}

DeviceRunResult failedResult(const std::string& step, tavi::Error error)
{
    DeviceRunResult result;
    result.step = step;
    // The error's detail also serves as the single reason line.
    result.reason.push_back(error.detail());
    result.error = std::move(error);
    return result;
}

int exitStatus(const std::vector<DeviceRunResult>& results)
{
    for (const DeviceRunResult& result : results) {
        // Any failure makes the status 1, and an empty list gives 0.
        if (!result.success) return 1;
    }
    return 0;
}

JsonRecord summaryRecord(const std::vector<DeviceRunResult>& results)
{
    int64_t succeeded = 0;
    std::map<std::string, int64_t> failures;
    for (const DeviceRunResult& result : results) {
        if (result.success) {
            ++succeeded;
        } else {
            ++failures[result.code()];
        }
    }
    // Failures are counted by code in a std::map, so they come out sorted by code. For example,
    // one success and two failures with the same code give succeeded 1, failed 2, and that code
    // counted 2.
    const int64_t failed = static_cast<int64_t>(results.size()) - succeeded;
    JsonRecord record("summary");
    record.number("succeeded", succeeded).number("failed", failed);
    if (failed > 0) record.counts("failures", {failures.begin(), failures.end()});
    return record;
}

JsonRecord summaryRecord(const tavi::Error& error)
{
    JsonRecord record("summary");
    record.number("succeeded", 0).number("failed", 0);
    record.text("code", error.code()).text("advice", error.advice()).text("detail", error.detail());
    return record;
}

DeviceRunResult runDevice(const std::string& path, const FirmwareData& firmware, bool redownload,
                          const EngineFactory& makeEngine, Reporter& reporter, const std::string& serial)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    DeviceRunResult result;
    result.serial = serial;
    result.bytesTotal = firmware.totalBytes();
    {
        // The lines of opening the device are the reason when it fails.
        std::vector<std::string> openLines;
        // openLines gathers what opening reports, so it can become the reason if opening fails.
        CollectingReporter opening(reporter, openLines);
        std::unique_ptr<DownloadEngine> engine = makeEngine(path, firmware, opening);
        // Once opened, the engine reports straight to reporter.
        if (engine) engine->reportTo(reporter);
        if (!engine || !engine->isOpen()) {
            result.step = "open";
            result.reason = openLines;
            // The engine's own error is preferred; with no engine, or an engine with no error, the
            // cause is NoDevice.
            result.error = engine && !engine->error().ok()
                ? engine->error()
                : tavi::Error(tavi::Cause::NoDevice, path + ": no device in download mode");
        } else {
            // The result is made from what the run returns.
            const DownloadOutcome outcome = redownload ? rebootToDownload(*engine) : downloadTo(*engine);
            result.success = outcome.success;
            if (!result.success) {
                result.step = outcome.failedStep;
                result.reason = outcome.failureLines;
                // A failing outcome with no error still gets a cause, Unexpected, named after the
                // step.
                result.error = outcome.error.ok() ? tavi::Error(tavi::Cause::Unexpected, result.step + " failed")
                                                  : outcome.error;
            }
            const auto since = [start](Clock::time_point t) {
                return std::chrono::duration_cast<std::chrono::milliseconds>(t - start).count();
            };
            for (const DownloadOutcome::ImageSpan& span : outcome.images)
                result.images.push_back(
                    {span.name, since(span.start), span.end == Clock::time_point{} ? -1 : since(span.end)});
            // Byte counts come from the outcome only when it was planned; otherwise bytesSent
            // stays 0 out of the firmware's total.
            if (outcome.planned) {
                result.bytesSent = outcome.bytesSent;
                result.bytesTotal = outcome.bytesTotal;
            }
        }
    }
    // The duration is measured after the engine's block has ended, so the engine is already
    // destroyed.
    result.duration = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    reporter.record(result.record(path));
    return result;
}

} // namespace tavi
