#include "protocol/DownloadEngine.h"

// Devices of protocol version 4 and up must have their device-information
// block checked before any PIT is exchanged. Until that check exists such a
// device is refused.
bool DownloadEngine::getDeviceInfo()
{
    return mProtocolVersion <= 3;
}
