#pragma once

#include "core/upload/photo_item.h"

#include <QList>
#include <QString>
#include <QStringList>

class UploadSession;

// What the session's folder comes to, photo by photo, however many runs, retries, cancels and
// watches went over it: each photo stands in exactly one place, so the counts add up to the
// folder. Worked out from the session's records (and, for photos no run has taken yet, from
// what the event's record of uploads said when the folder was chosen); it holds nothing that
// could go stale.
struct FolderAccount {
    enum class Standing {
        OnEvent,  // the event holds it (sent by this session, or before)
        NotSent,  // never sent, cut short, or failed through the service or the network
        Refused,  // the service will not keep it
        Damaged,  // its file cannot be read or prepared: goes again only once it changes
        Skipped,  // not a photo, or the same photo as another under a second name
        InFlight, // a run has it now
    };

    int photos = 0;
    int onEvent = 0;
    int sentNow = 0; // of onEvent, stored by this session's runs
    int notSent = 0;
    int refused = 0;
    int damaged = 0;
    int skipped = 0;
    int inFlight = 0;
    // Not yet sent and left out by the photographer's selection: no run takes them.
    int notSelected = 0;

    // A photo that needs the photographer, named once whatever the runs did with it.
    struct Note {
        // Failed: through the service, the network or the disk; Retry may send it.
        enum class Kind { Refused, Damaged, Failed, MayBeTwice, Skipped };
        Kind kind = Kind::Refused;
        int row = -1;
        QString name;
        QString cause; // as the core words it (the screen translates it)
        bool operator==(const Note&) const = default;
    };
    QList<Note> needing;
    // The skipped photos and why (one click away on the screen).
    QList<Note> skippedWhy;
    // What "Retry" sends: photos never sent and those whose failure was the service's or the
    // network's, in the session's order.
    QStringList retryable;

    bool operator==(const FolderAccount&) const = default;

    static FolderAccount of(const UploadSession& session);
    // Where one record stands; `touched`: a run (or the record of uploads) has told its state.
    static Standing standingOf(const PhotoItem& item, bool touched);
    // A failure of the photo's own file (damaged, unreadable, too large), not of the service,
    // the network or the disk the copy goes to.
    static bool isOwnFault(const PhotoItem& item);
};
