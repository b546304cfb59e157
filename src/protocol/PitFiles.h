#pragma once
#include <memory>
#include <vector>

class FirmwareData;

// The PIT files a download run reads. Both throw TaviException with the
// reason when the file cannot be read in full.

// The mPitSize bytes at mPitOffset of mPitPath: the PIT to send.
std::shared_ptr<std::vector<char>> loadPitToSend(const FirmwareData& firmware);

// The whole file named by mHomeValidationPitPath.
std::shared_ptr<std::vector<char>> loadHomeValidationPit(const FirmwareData& firmware);
