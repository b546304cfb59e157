#pragma once
// The command line's reporter, for the programs here that call the layers
// below it: what they report shows as the command line shows it.
#include "log/ConsoleReporter.h"

namespace tavi {

inline ConsoleReporter& console()
{
    static ConsoleReporter reporter;
    return reporter;
}

} // namespace tavi
