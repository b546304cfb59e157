#include "firmware/FirmwareData.h"
#include "log/Log.h"
#include "protocol/DownloadEngine.h"

// The image transfer is not built yet: nothing is sent, and a run that has
// images to write fails here rather than report a download that did not
// happen.
bool DownloadEngine::uploadBinaries()
{
    Log::info(mDevicePath, "Upload Binaries");
    return mFirmware->itemCount() == 0;
}
