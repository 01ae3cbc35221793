#pragma once

class QCoreApplication;

// What the command line asks of the host besides starting normally.
struct HostOptions {
    // Start, wait for the first screen, report it and quit (for checking an installed copy).
    bool checkStart = false;
};

// True when the arguments only ask for --help or --version, which need no display.
bool wantsInformationOnly(int argc, char** argv);

// Parses the application's arguments. --help, --version and wrong usage print their text and
// end the process, as command-line programs do.
HostOptions parseCommandLine(const QCoreApplication& application);
