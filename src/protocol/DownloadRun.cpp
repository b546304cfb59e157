#include <exception>
#include <string>

#include "base/TaviException.h"
#include "log/Log.h"
#include "protocol/DownloadEngine.h"
#include "protocol/RequestCommand.h"

namespace {

// Runs one step of the download; a failed step leaves the sequence. The
// failure lines of the step are kept as the reason of a failure.
void runStep(std::string& stepName, const char* name, bool (DownloadEngine::*step)(), DownloadEngine* engine)
{
    stepName = name;
    engine->mFailureLines.clear();
    if (!(engine->*step)()) throw TaviException();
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

} // namespace

bool runDownload(DownloadEngine* engine)
{
    if (engine->mDevice == nullptr) return false;

    std::string stepName;
    StepLines lines(engine);
    engine->mFailedStep.clear();
    try {
        runStep(stepName, "Setup Connection", &DownloadEngine::setupConnection, engine);
        runStep(stepName, "Initialize Connection", &DownloadEngine::initializeConnection, engine);

        if (engine->mProtocolVersion > 3 && !engine->getDeviceInfo()) {
            Log::info(engine->mDevicePath, "Fail Initialize Connection");
            engine->mFailedStep = "Initialize Connection";
            const std::vector<std::string> reason = engine->mFailureLines;
            // The close's own lines, if it fails too, come after the reason.
            try {
                runStep(stepName, "Close Connection", &DownloadEngine::closeConnection, engine);
            } catch (...) {
                engine->mFailureLines.insert(engine->mFailureLines.begin(), reason.begin(), reason.end());
                throw;
            }
            engine->mFailureLines = reason;
            return false;
        }

        runStep(stepName, "send PIT info", &DownloadEngine::sendPitInfo, engine);
        runStep(stepName, "receive PIT info", &DownloadEngine::receivePitInfo, engine);
        runStep(stepName, "uploadBinaries", &DownloadEngine::uploadBinaries, engine);
        runStep(stepName, "Close Connection", &DownloadEngine::closeConnection, engine);
        return true;
    } catch (const std::exception& e) {
        std::string reason = e.what();
        if (!reason.empty()) Log::print(engine->mDevicePath, reason);
        Log::info(engine->mDevicePath, "Fail " + stepName);
        if (engine->mFailedStep.empty()) engine->mFailedStep = stepName;
        return false;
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
        return false;
    } catch (const std::exception& e) {
        std::string reason = e.what();
        if (!reason.empty()) Log::print(engine->mDevicePath, reason);
        Log::print(engine->mDevicePath, "FAIL reboot download");
        return false;
    }
}
