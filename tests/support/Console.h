#pragma once
// The command line's reporter, for tests that call the layers below it and
// look at what reaches standard output (or the records) as the program
// shows it.
#include "log/ConsoleReporter.h"

namespace tavi {

inline ConsoleReporter& console()
{
    static ConsoleReporter reporter;
    return reporter;
}

} // namespace tavi
