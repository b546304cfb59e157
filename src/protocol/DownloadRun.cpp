#include <exception>
#include <string>

#include "base/TaviException.h"
#include "log/Log.h"
#include "protocol/DownloadEngine.h"
#include "protocol/RequestCommand.h"

namespace {

// Runs one step of the download; false when it failed. The failure lines
// of the step are kept as the reason of a failure.
bool runStep(std::string& stepName, const char* name, bool (DownloadEngine::*step)(), DownloadEngine* engine)
{
    stepName = name;
    engine->mFailureLines.clear();
    return (engine->*step)();
}

// Collects the failure lines of the run's steps into the engine while it
// lives.
class StepLines {
public:
    explicit StepLines(DownloadEngine* engine) { Log::collectLines(&engine->mFailureLines); }
    ~StepLines() { Log::collectLines(nullptr); }
    StepLines(const StepLines&) = delete;
    StepLines& operator=(const StepLines&) = delete;
};

// The cause an exception from below the sequence stands for: the one it
// names (a package changed since its check, a damaged image, a file that
// cannot be read), or an unexpected failure.
tavi::Error caught(const std::exception& e)
{
    if (const auto* known = dynamic_cast<const TaviException*>(&e)) return tavi::Error(known->cause(), e.what());
    return tavi::Error(tavi::Cause::Unexpected, e.what());
}

} // namespace

bool runDownload(DownloadEngine* engine)
{
    if (engine->mDevice == nullptr) return false;

    std::string stepName;
    StepLines lines(engine);
    engine->mFailedStep.clear();
    // A failed step leaves the sequence: "Fail" and its name.
    const auto failed = [&] {
        Log::info(engine->mDevicePath, "Fail " + stepName);
        if (engine->mFailedStep.empty()) engine->mFailedStep = stepName;
        // Every failure names its cause where it happens; this is the net
        // for one that did not.
        engine->fail(tavi::Error(tavi::Cause::Unexpected, stepName + " failed"));
        return false;
    };
    try {
        if (!runStep(stepName, "Setup Connection", &DownloadEngine::setupConnection, engine)) return failed();
        if (!runStep(stepName, "Initialize Connection", &DownloadEngine::initializeConnection, engine)) return failed();

        if (engine->mProtocolVersion > 3 && !engine->getDeviceInfo()) {
            Log::info(engine->mDevicePath, "Fail Initialize Connection");
            engine->mFailedStep = "Initialize Connection";
            const std::vector<std::string> reason = engine->mFailureLines;
            // The close's own lines, if it fails too, come after the reason.
            const auto reasonFirst = [&] {
                engine->mFailureLines.insert(engine->mFailureLines.begin(), reason.begin(), reason.end());
            };
            bool closed = false;
            try {
                closed = runStep(stepName, "Close Connection", &DownloadEngine::closeConnection, engine);
            } catch (...) {
                reasonFirst();
                throw;
            }
            if (!closed) {
                reasonFirst();
                return failed();
            }
            engine->mFailureLines = reason;
            engine->fail(tavi::Error(tavi::Cause::Unexpected, "device information failed"));
            return false;
        }

        if (!runStep(stepName, "send PIT info", &DownloadEngine::sendPitInfo, engine)) return failed();
        if (!runStep(stepName, "receive PIT info", &DownloadEngine::receivePitInfo, engine)) return failed();
        if (!runStep(stepName, "uploadBinaries", &DownloadEngine::uploadBinaries, engine)) return failed();
        if (!runStep(stepName, "Close Connection", &DownloadEngine::closeConnection, engine)) return failed();
        return true;
    } catch (const std::exception& e) {
        // What went wrong on the way (a package changed since its check, a
        // damaged image) is said first.
        std::string reason = e.what();
        if (!reason.empty()) Log::print(engine->mDevicePath, reason);
        engine->fail(caught(e));
        return failed();
    }
}

bool runRedownload(DownloadEngine* engine)
{
    if (engine->mDevice == nullptr) return false;
    StepLines lines(engine);
    engine->mFailureLines.clear();
    engine->mFailedStep = "reboot download";
    try {
        if (engine->requestAndResponse(Close, 2, nullptr, 0)) {
            engine->mFailedStep.clear();
            return true;
        }
        Log::print(engine->mDevicePath, "FAIL reboot download");
        engine->fail(tavi::Error(tavi::Cause::Unexpected, "reboot download failed"));
        return false;
    } catch (const std::exception& e) {
        std::string reason = e.what();
        if (!reason.empty()) Log::print(engine->mDevicePath, reason);
        Log::print(engine->mDevicePath, "FAIL reboot download");
        engine->fail(caught(e));
        return false;
    }
}
