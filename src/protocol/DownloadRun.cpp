#include <exception>
#include <string>

#include "app/TaviException.h"
#include "log/Log.h"
#include "protocol/DownloadEngine.h"
#include "protocol/RequestCommand.h"

namespace {

// Runs one step of the download; a failed step leaves the sequence.
void runStep(std::string& stepName, const char* name, bool (DownloadEngine::*step)(), DownloadEngine* engine)
{
    stepName = name;
    if (!(engine->*step)()) throw TaviException();
}

} // namespace

bool runDownload(DownloadEngine* engine)
{
    if (engine->mDevice == nullptr) return false;

    std::string stepName;
    try {
        runStep(stepName, "Setup Connection", &DownloadEngine::setupConnection, engine);
        runStep(stepName, "Initialize Connection", &DownloadEngine::initializeConnection, engine);

        if (engine->mProtocolVersion > 3 && !engine->getDeviceInfo()) {
            Log::info(engine->mDevicePath, "Fail Initialize Connection");
            runStep(stepName, "Close Connection", &DownloadEngine::closeConnection, engine);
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
        return false;
    }
}

bool runRedownload(DownloadEngine* engine)
{
    if (engine->mDevice == nullptr) return false;
    try {
        if (engine->requestAndResponse(Close, 2, nullptr, 0)) return true;
        Log::print(engine->mDevicePath, "FAIL reboot download");
        return false;
    } catch (const std::exception& e) {
        std::string reason = e.what();
        if (!reason.empty()) Log::print(engine->mDevicePath, reason);
        Log::print(engine->mDevicePath, "FAIL reboot download");
        return false;
    }
}
