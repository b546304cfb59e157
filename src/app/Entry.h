#pragma once

// The command line of tavi4: reads the options, fills the firmware set,
// selects the devices and runs one download per device. Returns the exit
// status.
int tavi4Main(int argc, char** argv);

// Prints the help text.
void help();

// Writes the licence text of the program and of the libraries it links.
void showLicenses();
