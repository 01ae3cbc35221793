#pragma once

#include "core/upload/selection_filter.h"

#include <QString>
#include <QStringList>

// What kestrova-upload was asked to do.
struct UploadToolOptions {
    enum class Mode { ListEvents, Upload };
    Mode mode = Mode::Upload;
    bool json = false;
    // Upload
    qint64 eventId = 0;
    QString folder; // absolute, cleaned
    bool watch = false;
    bool newestFirst = false; // the watch's runs send the newest arrival first
    bool again = false;
    int inFlight = 3;
    // Bytes per second for all uploads together; 0: no limit.
    qint64 bandwidthLimit = 0;
    // --min-rating N, --label NAME, --picked: the photographer's culled photos only.
    SelectionFilter selection;
    // --recursive: the photos of every subfolder too (a camera card's DCIM).
    bool recursive = false;
    // Sign-in: empty user means the sign-in stored by the application.
    QString user;
    bool passwordStdin = false;
    bool remember = false;
    // Local builds only: the service to talk to instead of the build's own.
    QString serviceUrl;
    // Local builds only: the bus logind is on, instead of the system bus.
    QString logindBus;
    // How long a stop waits for the uploads on the wire before it cuts them off (local builds
    // may shorten it).
    static constexpr int kStopGraceSeconds = 60;
    int stopGraceSeconds = kStopGraceSeconds;
};

struct ParsedCommandLine {
    enum class Outcome { Run, Help, Version, WrongUsage };
    Outcome outcome = Outcome::Run;
    UploadToolOptions options;
    QString error; // WrongUsage: what is wrong, as one sentence
    QString help;  // the usage text
};

// Reads the arguments (the program's name first) and checks them, the folder included (it
// must exist and be a folder), so that every wrong use is told before anything is signed in
// or sent. `withServiceOption` adds the hidden --service-url and --stop-grace of local builds.
ParsedCommandLine parseUploadCommandLine(const QStringList& arguments, bool withServiceOption);
