// kestrova-upload: the application's uploads without a screen, for unattended stations
// (--help shows the usage; the manual page tells the rest).
//
//   kestrova-upload --list-events [--json]
//   kestrova-upload --event ID [--watch] [--again] [--in-flight N] [--recursive]
//                   [--min-rating N | --label NAME | --picked] [--json] FOLDER
//
// Signs in with the sign-in the application stored ("Remember me"), or with --user EMAIL and a
// password read from standard input (--password-stdin), never from an argument or the
// environment. Exit codes: see UploadTool.

#include "command_line.h"
#include "core/constants/api_constants.h"
#include "core/net/network_manager.h"
#include "stop_signals.h"
#include "upload_tool.h"

#include <QCoreApplication>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

termios savedTerminal;

// A signal during the prompt must not leave the terminal without its echo.
void restoreTerminalAndDie(int number) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
    std::signal(number, SIG_DFL);
    std::raise(number);
}

// One line of standard input (without its line break); on a terminal asked for on standard
// error and read without echo. None when nothing could be read.
std::optional<QString> readPassword(const QString& email) {
    const bool terminal = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &savedTerminal) == 0;
    if (terminal) {
        std::fprintf(stderr, "Password for %s: ", qPrintable(email));
        std::fflush(stderr);
        termios quiet = savedTerminal;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        std::signal(SIGINT, restoreTerminalAndDie);
        std::signal(SIGTERM, restoreTerminalAndDie);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    bool read = false;
    char c = 0;
    // Byte by byte, so nothing after the line is taken from a pipe that others read on.
    while (line.size() < 4096) {
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        read = true;
        if (c == '\n')
            break;
        line.push_back(c);
    }
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
        std::fputc('\n', stderr);
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (!read || line.empty())
        return std::nullopt;
    QString password = QString::fromStdString(line);
    // The bytes are not left lying in freed memory longer than needed.
    std::fill(line.begin(), line.end(), '\0');
    return password;
}

QCoro::Task<void> drive(UploadTool& tool, int& exitCode, bool& done) {
    try {
        exitCode = co_await tool.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kestrova-upload: %s\n", e.what());
        exitCode = UploadTool::kPhotosFailed;
    }
    done = true;
    QCoreApplication::exit(exitCode);
}

} // namespace

int main(int argc, char** argv) {
    // The application's names: its data folder (the records of uploads) is this program's too.
    QCoreApplication::setOrganizationName(QStringLiteral("Kestrova"));
    QCoreApplication::setApplicationName(QStringLiteral("Kestrova"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KESTROVA_VERSION));
    QCoreApplication app(argc, argv); // image format plug-ins are found through it

    // Only a build for the local service (one that trusts an extra CA) may be pointed at another
    // address; a production build talks to its own service only.
    const bool local = !ApiConstants::shared().extraCaFile.isEmpty();
    const ParsedCommandLine parsed = parseUploadCommandLine(QCoreApplication::arguments(), local);
    switch (parsed.outcome) {
    case ParsedCommandLine::Outcome::Help:
        std::printf("%s", qPrintable(parsed.help));
        return 0;
    case ParsedCommandLine::Outcome::Version:
        std::printf("kestrova-upload %s\n", KESTROVA_VERSION);
        return 0;
    case ParsedCommandLine::Outcome::WrongUsage:
        std::fprintf(stderr, "kestrova-upload: %s\nTry \"kestrova-upload --help\".\n",
                     qPrintable(parsed.error));
        return UploadTool::kWrongUsage;
    case ParsedCommandLine::Outcome::Run:
        break;
    }

    // A local build whose extra CA file is gone can reach nothing: said at once, before any
    // password is asked for.
    if (const QString& caFile = ApiConstants::shared().extraCaFile; !caFile.isEmpty()) {
        if (const QString problem = extraCaFileProblem(caFile); !problem.isEmpty()) {
            std::fprintf(stderr, "kestrova-upload: %s.\n", qPrintable(problem));
            return UploadTool::kPhotosFailed;
        }
    }

    std::optional<QString> password;
    if (parsed.options.passwordStdin) {
        password = readPassword(parsed.options.user);
        if (!password) {
            std::fprintf(stderr, "kestrova-upload: --password-stdin: no password on standard "
                                 "input.\n");
            return UploadTool::kWrongUsage;
        }
    }

    UploadTool tool(parsed.options, std::move(password));
    StopSignals stopSignals;
    QObject::connect(&stopSignals, &StopSignals::received, &tool, &UploadTool::stop);
    QObject::connect(&stopSignals, &StopSignals::pauseAsked, &tool,
                     [&tool] { tool.setPaused(true); });
    QObject::connect(&stopSignals, &StopSignals::resumeAsked, &tool,
                     [&tool] { tool.setPaused(false); });
    int exitCode = UploadTool::kPhotosFailed;
    bool done = false;
    QCoro::Task<void> driven = drive(tool, exitCode, done);
    if (!done)
        app.exec();
    return exitCode;
}
