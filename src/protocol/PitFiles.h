#pragma once
#include <memory>
#include <vector>

class FirmwareData;

// The PITs a download run uses, as read when the firmware set was listed.

// The mPitSize bytes of the PIT to send. Throws TaviException when they
// were not read.
std::shared_ptr<std::vector<char>> loadPitToSend(const FirmwareData& firmware);

// The bytes of the -V PIT.
std::shared_ptr<std::vector<char>> loadHomeValidationPit(const FirmwareData& firmware);
