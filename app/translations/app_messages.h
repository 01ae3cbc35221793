#pragma once

#include <QString>

// Messages the application shows beyond the fixed catalog: failures that must never pass
// silently (a run that stopped or waits to try again, photos the service refused or that
// failed, a QR code that cannot be made).
// In the current locale's language, English otherwise.
namespace AppMessages {

QString uploadStopped();   // a run ended by an error not tied to one photo
QString uploadStoppedAt(); // followed by the photo's name
QString photosRefused();   // heading of the list of refused photos
QString qrNotEncodable();  // followed by the cause
QString dismiss();         // tooltip of the button that closes a message

// A run that meets faults goes on; these tell what it is doing and what it left.
QString connectionLost();               // followed by nextTryAt()
QString serviceBusy();                  // followed by nextTryAt()
QString nextTryAt(const QString& time); // "Next try at 20:15:03."
QString waitingForNetwork();            // the system reports no network
QString retryNow();                     // button
QString photosSkipped(int count);       // the event already held them
QString uploadAgain();                  // button: send them anyway
QString photosFailed();                 // heading of the list of photos that could not be uploaded
QString retryFailed(int count);         // button "Retry failed (n)"
QString photosUncertain(); // heading of the list of photos that may or may not have arrived
QString sendAgain();       // button: send the uncertain photos again
QString ledgerSetAside();  // followed by the path of the damaged record
QString signInExpired();   // the run stopped: the sign-in expired and was not renewed
QString eventGone();       // the run stopped: the service no longer lists the event

} // namespace AppMessages
