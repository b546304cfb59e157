#pragma once
// Lists a tar archive into a firmware listing the way the command line does
// (as its AP package: checked, or listed unchecked when it carries no
// manifest), for tests of what the listing finds in it.
#include <gtest/gtest.h>

#include <string>

#include "package/FirmwareBuilder.h"
#include "support/Console.h"

namespace tavi {

// Lists path into firmware; with out, the listing's own lines go there,
// without the two every add prints around them ("Check file : PATH" before,
// "Fail parse PATH" after a failure).
inline bool listPackage(FirmwareBuilder& firmware, const std::string& path, std::string* out = nullptr)
{
    testing::internal::CaptureStdout();
    const bool ok = firmware.addAP(path, console());
    std::string text = testing::internal::GetCapturedStdout();
    const std::string before = "Check file : " + path + "\n";
    const std::string after = "Fail parse " + path + "\n";
    if (text.rfind(before, 0) == 0) text.erase(0, before.size());
    if (text.size() >= after.size() && text.compare(text.size() - after.size(), after.size(), after) == 0) {
        text.erase(text.size() - after.size());
    }
    if (out != nullptr) *out = text;
    return ok;
}

} // namespace tavi
