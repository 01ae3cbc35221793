#include "core/upload/folder_account.h"

#include "core/upload/upload_session.h"

namespace {

// The preparation's words for a file that cannot become a photo as it is. Other failures
// before the wire (no room for the copy, no memory) may pass on the next try.
bool namesTheFile(const QString& message) {
    static const char* const kLeads[] = {
        "Damaged ",
        "Photo too large",
        "Photo has no pixels",
        "Cannot read ",
        "Not a JPEG",
        "Premature end",
        "Corrupt JPEG",
        "not a regular file",
        "the file kept changing",
        "Cannot encode an image",
        "A ",
    };
    for (const char* lead : kLeads) {
        if (message.startsWith(QLatin1String(lead))) {
            // "A 100 x 1 photo would scale to ..." only.
            if (qstrcmp(lead, "A ") == 0 && !message.contains(QLatin1String(" would scale to ")))
                continue;
            return true;
        }
    }
    return false;
}

} // namespace

bool FolderAccount::isOwnFault(const PhotoItem& item) {
    // A photo that reached the wire was read and prepared: its failure is the service's or the
    // network's.
    return item.state == PhotoState::Failed && item.bytesTotal == 0 && namesTheFile(item.message);
}

FolderAccount::Standing FolderAccount::standingOf(const PhotoItem& item, bool touched) {
    if (!touched)
        return Standing::NotSent;
    switch (item.state) {
    case PhotoState::Preparing:
    case PhotoState::Prepared:
    case PhotoState::Uploading:
        return Standing::InFlight;
    case PhotoState::Stored:
        return Standing::OnEvent;
    case PhotoState::Skipped:
        // Without a cause the event held it already; with one it is another photo's twin.
        return item.message.isEmpty() ? Standing::OnEvent : Standing::Skipped;
    case PhotoState::NotAPhoto:
        return Standing::Skipped;
    case PhotoState::Refused:
        // A server's own fault worded as a refusal may pass on another try.
        return item.httpStatus >= 500 ? Standing::NotSent : Standing::Refused;
    case PhotoState::Failed:
        return isOwnFault(item) ? Standing::Damaged : Standing::NotSent;
    case PhotoState::Waiting:
    case PhotoState::Uncertain:
        return Standing::NotSent;
    }
    return Standing::NotSent;
}

FolderAccount FolderAccount::of(const UploadSession& session) {
    FolderAccount account;
    account.photos = session.photoCount();
    for (int row = 0; row < session.photoCount(); ++row) {
        const PhotoItem& item = session.photo(row);
        const bool touched = session.isTouched(row);
        switch (standingOf(item, touched)) {
        case Standing::OnEvent:
            ++account.onEvent;
            if (item.state == PhotoState::Stored)
                ++account.sentNow;
            break;
        case Standing::NotSent:
            // The selection leaves it out: nothing is due, and Retry does not send it.
            if (!session.isSelected(row)) {
                ++account.notSelected;
                break;
            }
            ++account.notSent;
            account.retryable << item.path;
            // Why it is not there yet, when a try of it failed.
            if (touched && item.state == PhotoState::Failed)
                account.needing << Note{Note::Kind::Failed, row, item.name, item.message};
            break;
        case Standing::Refused:
            ++account.refused;
            account.needing << Note{Note::Kind::Refused, row, item.name, item.message};
            break;
        case Standing::Damaged:
            ++account.damaged;
            account.needing << Note{Note::Kind::Damaged, row, item.name, item.message};
            break;
        case Standing::Skipped:
            ++account.skipped;
            account.skippedWhy << Note{Note::Kind::Skipped, row, item.name, item.message};
            break;
        case Standing::InFlight:
            ++account.inFlight;
            break;
        }
        // On the event perhaps twice, or perhaps not at all: the photographer may look.
        const bool inDoubt = touched && (item.state == PhotoState::Uncertain ||
                                         (item.sentAgain && item.state == PhotoState::Stored));
        if (inDoubt)
            account.needing << Note{Note::Kind::MayBeTwice, row, item.name, item.message};
    }
    return account;
}
