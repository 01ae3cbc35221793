#include "command_line.h"

#include "core/net/token_bucket.h"
#include "core/upload/upload_engine.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>

namespace {

const QString kDescription = QStringLiteral(
    "Uploads a folder of photos to one of your events exactly as Kestrova does (the same\n"
    "preparation, the same record of what the event already holds, the same retries), or lists\n"
    "your active events. Signs in with the sign-in Kestrova remembered, or with --user and a\n"
    "password read from standard input.\n"
    "\n"
    "  kestrova-upload --list-events [--json]\n"
    "  kestrova-upload --event ID [--watch [--newest-first]] [--again] [--in-flight N]\n"
    "                  [--bwlimit RATE] [--recursive] [--min-rating N | --label NAME | --picked]\n"
    "                  [--json]\n"
    "                  FOLDER\n"
    "\n"
    "Exit codes: 0 every photo stored or skipped; 1 some failed, were refused or are\n"
    "uncertain; 2 wrong usage; 3 no stored sign-in or a wrong password; 4 no such active event;\n"
    "130 interrupted with photos left.");

ParsedCommandLine wrong(ParsedCommandLine parsed, QString error) {
    parsed.outcome = ParsedCommandLine::Outcome::WrongUsage;
    parsed.error = std::move(error);
    return parsed;
}

} // namespace

ParsedCommandLine parseUploadCommandLine(const QStringList& arguments, bool withServiceOption) {
    QCommandLineParser parser;
    parser.setApplicationDescription(kDescription);
    // Only long options: "-event" is a mistake to report, not four letters to read.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and exit."));
    const QCommandLineOption version(QStringLiteral("version"),
                                     QStringLiteral("Show the version and exit."));
    const QCommandLineOption listEvents(QStringLiteral("list-events"),
                                        QStringLiteral("List your active events and exit."));
    const QCommandLineOption event(QStringLiteral("event"),
                                   QStringLiteral("Upload FOLDER to the event with this id."),
                                   QStringLiteral("ID"));
    const QCommandLineOption watch(
        QStringLiteral("watch"),
        QStringLiteral("After the upload, keep watching FOLDER and upload the photos copied into "
                       "it, until SIGINT or SIGTERM."));
    const QCommandLineOption newestFirst(
        QStringLiteral("newest-first"),
        QStringLiteral("While watching, one upload always takes the newest photo that arrived; "
                       "the others go through the rest in name order (needs --watch)."));
    const QCommandLineOption again(
        QStringLiteral("again"),
        QStringLiteral("Upload again: also send the photos the event already holds."));
    const QCommandLineOption inFlight(
        QStringLiteral("in-flight"),
        QStringLiteral("Uploads on the wire at once, %1 to %2 (default %3).")
            .arg(UploadEngine::kMinInFlight)
            .arg(UploadEngine::kMaxInFlight)
            .arg(UploadEngine::kDefaultInFlight),
        QStringLiteral("N"));
    const QCommandLineOption bwlimit(
        QStringLiteral("bwlimit"),
        QStringLiteral("At most RATE bytes per second for all uploads together, as 500k or 4M "
                       "(k = 1000, M = 1000000); 0 for no limit (the default)."),
        QStringLiteral("RATE"));
    const QCommandLineOption minRating(
        QStringLiteral("min-rating"),
        QStringLiteral("Only photos rated N stars or more (1 to 5) in their sidecar or own XMP."),
        QStringLiteral("N"));
    const QCommandLineOption label(
        QStringLiteral("label"),
        QStringLiteral("Only photos with this colour label (\"Red\", any case)."),
        QStringLiteral("NAME"));
    const QCommandLineOption recursive(
        QStringLiteral("recursive"),
        QStringLiteral(
            "Also the photos of every subfolder (a camera card's DCIM); links to folders "
            "are not followed, out and hidden folders left out."));
    const QCommandLineOption picked(QStringLiteral("picked"),
                                    QStringLiteral("Only photos flagged as picks."));
    const QCommandLineOption json(
        QStringLiteral("json"),
        QStringLiteral("Write one JSON object per line: each change of a photo's state, then the "
                       "summary (with --list-events: one per event)."));
    const QCommandLineOption user(
        QStringLiteral("user"),
        QStringLiteral("Sign in with this e-mail address instead of the stored sign-in; the "
                       "password is read from standard input (--password-stdin)."),
        QStringLiteral("EMAIL"));
    const QCommandLineOption passwordStdin(
        QStringLiteral("password-stdin"),
        QStringLiteral("Read the password for --user from standard input (one line)."));
    const QCommandLineOption remember(
        QStringLiteral("remember"),
        QStringLiteral("Store the sign-in of --user as Kestrova's \"Remember me\" does."));
    QCommandLineOption service(QStringLiteral("service-url"),
                               QStringLiteral("The service's API address (local builds)."),
                               QStringLiteral("URL"));
    service.setFlags(QCommandLineOption::HiddenFromHelp);
    QCommandLineOption stopGrace(
        QStringLiteral("stop-grace"),
        QStringLiteral("Seconds a stop waits for the uploads on the wire (local builds)."),
        QStringLiteral("SECONDS"));
    stopGrace.setFlags(QCommandLineOption::HiddenFromHelp);
    QCommandLineOption logindBus(
        QStringLiteral("logind-bus"),
        QStringLiteral("The D-Bus address logind is reached at (local builds)."),
        QStringLiteral("ADDRESS"));
    logindBus.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOptions({help, version, listEvents, event, watch, newestFirst, again, inFlight,
                       bwlimit, minRating, label, picked, recursive, json, user, passwordStdin,
                       remember});
    if (withServiceOption) {
        parser.addOption(service);
        parser.addOption(stopGrace);
        parser.addOption(logindBus);
    }
    parser.addPositionalArgument(QStringLiteral("FOLDER"),
                                 QStringLiteral("The folder of photos to upload."));

    ParsedCommandLine parsed;
    parsed.help = parser.helpText();
    if (!parser.parse(arguments))
        return wrong(parsed, parser.errorText());
    if (parser.isSet(help)) {
        parsed.outcome = ParsedCommandLine::Outcome::Help;
        return parsed;
    }
    if (parser.isSet(version)) {
        parsed.outcome = ParsedCommandLine::Outcome::Version;
        return parsed;
    }
    // An option given twice is a slip whose intent is unclear (which event?).
    for (const QString& name : parser.optionNames()) {
        if (parser.optionNames().count(name) > 1)
            return wrong(parsed, QStringLiteral("--%1 is given more than once.").arg(name));
    }

    UploadToolOptions& o = parsed.options;
    o.json = parser.isSet(json);
    const QStringList positional = parser.positionalArguments();
    // A build without them never asks: the parser warns on every run about options it was
    // not given.
    if (withServiceOption && parser.isSet(service))
        o.serviceUrl = parser.value(service);
    if (withServiceOption && parser.isSet(logindBus))
        o.logindBus = parser.value(logindBus);
    if (withServiceOption && parser.isSet(stopGrace)) {
        bool whole = false;
        o.stopGraceSeconds = parser.value(stopGrace).toInt(&whole);
        if (!whole || o.stopGraceSeconds < 0)
            return wrong(parsed, QStringLiteral("--stop-grace takes a number of seconds."));
    }

    if (parser.isSet(user)) {
        o.user = parser.value(user).trimmed();
        if (o.user.isEmpty())
            return wrong(parsed, QStringLiteral("--user needs an e-mail address."));
    }
    o.passwordStdin = parser.isSet(passwordStdin);
    o.remember = parser.isSet(remember);
    if (!o.user.isEmpty() && !o.passwordStdin)
        return wrong(parsed, QStringLiteral("--user needs --password-stdin: the password is read "
                                            "from standard input, never from an argument."));
    if (o.passwordStdin && o.user.isEmpty())
        return wrong(parsed, QStringLiteral("--password-stdin needs --user EMAIL."));
    if (o.remember && o.user.isEmpty())
        return wrong(parsed, QStringLiteral("--remember needs --user EMAIL and --password-stdin."));

    if (parser.isSet(listEvents)) {
        o.mode = UploadToolOptions::Mode::ListEvents;
        for (const QCommandLineOption* uploadOnly :
             {&event, &watch, &newestFirst, &again, &inFlight, &bwlimit, &minRating, &label,
              &picked, &recursive}) {
            if (parser.isSet(*uploadOnly))
                return wrong(parsed, QStringLiteral("--list-events does not take --%1.")
                                         .arg(uploadOnly->names().constFirst()));
        }
        if (!positional.isEmpty())
            return wrong(parsed, QStringLiteral("--list-events does not take a folder."));
        return parsed;
    }

    if (!parser.isSet(event))
        return wrong(parsed, QStringLiteral("say which event: --event ID FOLDER (the ids are "
                                            "listed by --list-events)."));
    o.mode = UploadToolOptions::Mode::Upload;
    bool number = false;
    const QString id = parser.value(event).trimmed();
    o.eventId = id.toLongLong(&number);
    if (!number || o.eventId <= 0)
        return wrong(parsed, QStringLiteral("\"%1\" is not an event id: ids are whole numbers "
                                            "above zero (--list-events shows them).")
                                 .arg(id));
    o.watch = parser.isSet(watch);
    o.newestFirst = parser.isSet(newestFirst);
    if (o.newestFirst && !o.watch)
        return wrong(parsed, QStringLiteral("--newest-first orders a watch's uploads: it needs "
                                            "--watch."));
    o.again = parser.isSet(again);
    o.recursive = parser.isSet(recursive);
    if (parser.isSet(inFlight)) {
        const QString text = parser.value(inFlight).trimmed();
        o.inFlight = text.toInt(&number);
        if (!number || o.inFlight < UploadEngine::kMinInFlight ||
            o.inFlight > UploadEngine::kMaxInFlight)
            return wrong(parsed, QStringLiteral("--in-flight takes a number from %1 to %2, not "
                                                "\"%3\".")
                                     .arg(UploadEngine::kMinInFlight)
                                     .arg(UploadEngine::kMaxInFlight)
                                     .arg(text));
    }
    if (parser.isSet(bwlimit)) {
        QString why;
        const std::optional<qint64> rate = RateText::parse(parser.value(bwlimit), &why);
        if (!rate)
            return wrong(parsed, QStringLiteral("--bwlimit: %1.").arg(why));
        o.bandwidthLimit = *rate;
    }
    if (int(parser.isSet(minRating)) + int(parser.isSet(label)) + int(parser.isSet(picked)) > 1)
        return wrong(parsed, QStringLiteral("one selection at a time: --min-rating, --label or "
                                            "--picked."));
    if (parser.isSet(minRating)) {
        const QString text = parser.value(minRating).trimmed();
        o.selection.kind = SelectionFilter::Kind::MinRating;
        o.selection.minRating = text.toInt(&number);
        if (!number || o.selection.minRating < 1 || o.selection.minRating > 5)
            return wrong(parsed,
                         QStringLiteral("--min-rating takes 1 to 5 stars, not \"%1\".").arg(text));
    } else if (parser.isSet(label)) {
        o.selection.kind = SelectionFilter::Kind::Label;
        o.selection.label = parser.value(label).trimmed();
        if (o.selection.label.isEmpty() || o.selection.label.size() > 64)
            return wrong(parsed, QStringLiteral("--label needs a label's name, as \"Red\"."));
    } else if (parser.isSet(picked)) {
        o.selection.kind = SelectionFilter::Kind::Picked;
    }
    if (positional.isEmpty())
        return wrong(parsed, QStringLiteral("say which folder to upload: --event ID FOLDER."));
    if (positional.size() > 1)
        return wrong(parsed, QStringLiteral("one folder at a time: \"%1\" and \"%2\" were given.")
                                 .arg(positional.at(0), positional.at(1)));
    const QFileInfo folder(positional.constFirst());
    if (!folder.exists())
        return wrong(parsed, QStringLiteral("no such folder: \"%1\".").arg(folder.filePath()));
    if (!folder.isDir())
        return wrong(parsed, QStringLiteral("\"%1\" is not a folder.").arg(folder.filePath()));
    o.folder = QDir::cleanPath(folder.absoluteFilePath());
    return parsed;
}
