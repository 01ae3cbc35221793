/*
 * Reads the arguments in two steps: a plain scan of argv that needs no application object, then a
 * full parse that does. The caller scans first, because the answer decides which kind of
 * application it creates for the parse.
 */
#include "command_line.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <cstring>

namespace {

const char* const kInformationOptions[] = {"-h", "--help", "-?", "--help-all", "-v", "--version"};

} // namespace

bool wantsInformationOnly(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        // Only a whole argument counts, at any position after the program's name.
        for (const char* option : kInformationOptions) {
            if (std::strcmp(argv[i], option) == 0) {
                return true;
            }
        }
    }
    return false;
}

HostOptions parseCommandLine(const QCoreApplication& application) {
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Prepares a folder of photos and uploads it to one of your events on the "
                       "event-photo service."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption checkStart(
        QStringLiteral("check-start"),
        QStringLiteral("Start, wait until the first screen is shown, print the application "
                       "library that was loaded and the screen's name, then quit. Exit code 0 "
                       "when a screen was shown."));
    parser.addOption(checkStart);
    // Every option has to be added before this call, which treats an unknown one as wrong usage.
    parser.process(application);
    HostOptions options;
    options.checkStart = parser.isSet(checkStart);
    return options;
}
