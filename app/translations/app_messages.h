#pragma once

#include <QString>

// Messages the application shows beyond the fixed catalog: failures that must never pass
// silently (a run that stopped, photos the service refused, a QR code that cannot be made).
// In the current locale's language, English otherwise.
namespace AppMessages {

QString uploadStopped();   // a run ended by an error not tied to one photo
QString uploadStoppedAt(); // followed by the photo's name
QString photosRefused();   // heading of the list of refused photos
QString qrNotEncodable();  // followed by the cause
QString dismiss();         // tooltip of the button that closes a message

} // namespace AppMessages
