#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include "base/TaviException.h"
#include "log/CollectingReporter.h"
#include "package/FirmwareRun.h"
#include "protocol/DownloadEngine.h"
#include "protocol/RequestCommand.h"

namespace tavi {

namespace {

// Runs one step of the download; false when it failed. The failure lines
// of the step are kept as the reason of a failure.
bool runStep(std::string& stepName, std::vector<std::string>& lines, const char* name, bool (DownloadEngine::*step)(),
             DownloadEngine& engine)
{
    stepName = name;
    lines.clear();
    const auto start = std::chrono::steady_clock::now();
    const bool done = (engine.*step)();
    engine.mark(name, start);
    return done;
}

// While it lives, the engine reports through a reporter that also keeps the
// failure lines of the run's steps in lines; then to its own again.
class StepReporter {
public:
    StepReporter(DownloadEngine& engine, std::vector<std::string>& lines)
        : mEngine(engine), mOwn(engine.reporter()), mCollect(mOwn, lines)
    {
        mEngine.reportTo(mCollect);
    }
    ~StepReporter() { mEngine.reportTo(mOwn); }
    StepReporter(const StepReporter&) = delete;
    StepReporter& operator=(const StepReporter&) = delete;

private:
    DownloadEngine& mEngine;
    Reporter& mOwn;
    CollectingReporter mCollect;
};

// The cause an exception from below the sequence stands for: the one it
// names (a package changed since its check, a damaged image, a file that
// cannot be read), or an unexpected failure.
tavi::Error caught(const std::exception& e)
{
    if (const auto* known = dynamic_cast<const TaviException*>(&e)) return tavi::Error(known->cause(), e.what());
    return tavi::Error(tavi::Cause::Unexpected, e.what());
}

// What the engine knows at the end of a run, put into its outcome.
DownloadOutcome& finish(DownloadOutcome& outcome, const DownloadEngine& engine, bool success, std::string failedStep,
                        std::vector<std::string> lines)
{
    outcome.success = success;
    if (!success) {
        outcome.failedStep = std::move(failedStep);
        outcome.failureLines = std::move(lines);
        outcome.error = engine.error();
    }
    outcome.images = engine.imageSpans();
    if (const FirmwareRun* run = engine.runIfBegun()) {
        outcome.planned = true;
        outcome.bytesSent = run->sentBytes();
        outcome.bytesTotal = run->totalBytes();
    }
    return outcome;
}

// The sequence of a download; failedStep and lines say where and why it
// failed.
bool downloadSequence(DownloadEngine& engine, std::string& failedStep, std::vector<std::string>& lines)
{
    std::string stepName;
    // A failed step leaves the sequence: "Fail" and its name.
    const auto failed = [&] {
        engine.reporter().info(engine.devicePath(), "Fail " + stepName);
        if (failedStep.empty()) failedStep = stepName;
        // Every failure names its cause where it happens; this is the net
        // for one that did not.
        engine.fail(tavi::Error(tavi::Cause::Unexpected, stepName + " failed"));
        return false;
    };
    try {
        if (!runStep(stepName, lines, "Setup Connection", &DownloadEngine::setupConnection, engine)) return failed();
        if (!runStep(stepName, lines, "Initialize Connection", &DownloadEngine::initializeConnection, engine)) {
            return failed();
        }

        const auto infoStart = std::chrono::steady_clock::now();
        const bool infoFailed = engine.protocolVersion() > 3 && !engine.getDeviceInfo();
        if (engine.protocolVersion() > 3) engine.mark("device information", infoStart);
        if (infoFailed) {
            engine.reporter().info(engine.devicePath(), "Fail Initialize Connection");
            failedStep = "Initialize Connection";
            const std::vector<std::string> reason = lines;
            // The close's own lines, if it fails too, come after the reason.
            const auto reasonFirst = [&] { lines.insert(lines.begin(), reason.begin(), reason.end()); };
            bool closed = false;
            try {
                closed = runStep(stepName, lines, "Close Connection", &DownloadEngine::closeConnection, engine);
            } catch (...) {
                reasonFirst();
                throw;
            }
            if (!closed) {
                reasonFirst();
                return failed();
            }
            lines = reason;
            engine.fail(tavi::Error(tavi::Cause::Unexpected, "device information failed"));
            return false;
        }

        if (!runStep(stepName, lines, "send PIT info", &DownloadEngine::sendPitInfo, engine)) return failed();
        if (!runStep(stepName, lines, "receive PIT info", &DownloadEngine::receivePitInfo, engine)) return failed();
        if (!runStep(stepName, lines, "uploadBinaries", &DownloadEngine::uploadBinaries, engine)) return failed();
        if (!runStep(stepName, lines, "Close Connection", &DownloadEngine::closeConnection, engine)) return failed();
        return true;
    } catch (const std::exception& e) {
        // What went wrong on the way (a package changed since its check, a
        // damaged image) is said first.
        std::string reason = e.what();
        if (!reason.empty()) engine.reporter().print(engine.devicePath(), reason);
        engine.fail(caught(e));
        return failed();
    }
}

} // namespace

DownloadOutcome downloadTo(DownloadEngine& engine)
{
    DownloadOutcome outcome;
    if (!engine.isOpen()) return finish(outcome, engine, false, "", {});
    std::string failedStep;
    std::vector<std::string> lines;
    bool success = false;
    {
        StepReporter collect(engine, lines);
        success = downloadSequence(engine, failedStep, lines);
    }
    return finish(outcome, engine, success, std::move(failedStep), std::move(lines));
}

DownloadOutcome rebootToDownload(DownloadEngine& engine)
{
    DownloadOutcome outcome;
    if (!engine.isOpen()) return finish(outcome, engine, false, "", {});
    std::vector<std::string> lines;
    bool success = false;
    {
        StepReporter collect(engine, lines);
        try {
            success = engine.requestAndResponse(RequestCommand::Close, 2, nullptr, 0);
            if (!success) {
                engine.reporter().print(engine.devicePath(), "FAIL reboot download");
                engine.fail(tavi::Error(tavi::Cause::Unexpected, "reboot download failed"));
            }
        } catch (const std::exception& e) {
            std::string reason = e.what();
            if (!reason.empty()) engine.reporter().print(engine.devicePath(), reason);
            engine.reporter().print(engine.devicePath(), "FAIL reboot download");
            engine.fail(caught(e));
        }
    }
    return finish(outcome, engine, success, "reboot download", std::move(lines));
}

bool runDownload(DownloadEngine* engine)
{
    return downloadTo(*engine).success;
}

bool runRedownload(DownloadEngine* engine)
{
    return rebootToDownload(*engine).success;
}

} // namespace tavi
