#include "core/upload/photo_item.h"

QString photoStateName(PhotoState state) {
    switch (state) {
    case PhotoState::Waiting:
        return QStringLiteral("waiting");
    case PhotoState::Preparing:
        return QStringLiteral("preparing");
    case PhotoState::Prepared:
        return QStringLiteral("prepared");
    case PhotoState::Uploading:
        return QStringLiteral("uploading");
    case PhotoState::Stored:
        return QStringLiteral("stored");
    case PhotoState::Refused:
        return QStringLiteral("refused");
    case PhotoState::Failed:
        return QStringLiteral("failed");
    case PhotoState::Skipped:
        return QStringLiteral("skipped");
    case PhotoState::NotAPhoto:
        return QStringLiteral("not a photo");
    case PhotoState::Uncertain:
        return QStringLiteral("uncertain");
    }
    return QStringLiteral("unknown");
}

bool isFinal(PhotoState state) {
    switch (state) {
    case PhotoState::Stored:
    case PhotoState::Refused:
    case PhotoState::Failed:
    case PhotoState::Skipped:
    case PhotoState::NotAPhoto:
    case PhotoState::Uncertain:
        return true;
    default:
        return false;
    }
}
