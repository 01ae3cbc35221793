#pragma once

#include <QString>

// Messages the application shows beyond the fixed catalog: failures that must never pass
// silently (a photo that could not be uploaded, photos the service refused, a QR code that
// cannot be encoded). In the current locale's language, English otherwise.
namespace AppMessages {

// "IMG_1.JPG could not be uploaded: <reason>"
QString photoFailed(const QString& fileName, const QString& reason);
// Heading above the list of photos the service refused, one "name: message" per line.
QString photosRefusedHeading();
// The event's QR code text is too long for a QR code; nothing was saved.
QString qrNotEncodable();
// A file could not be written; <reason> says why.
QString saveFailed(const QString& reason);
// The button that closes a message.
QString dismiss();

} // namespace AppMessages
