#pragma once

namespace tavi {

// The command line of tavi4: reads the options, fills the firmware set,
// selects the devices and runs one download per device. Returns the exit
// status.
int tavi4Main(int argc, char** argv);

struct RunEnvironment;
// The same on the given devices (tests serve emulated ones).
int tavi4Main(int argc, char** argv, RunEnvironment& environment);

// Prints the help text.
void help();

// Prints the help text and then the long options ("--help").
void longHelp();

// Writes the licence text of the program and of the libraries it links.
void showLicenses();

} // namespace tavi
