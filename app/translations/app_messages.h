#pragma once

#include "core/upload/folder_account.h"
#include "core/upload/photo_item.h"

#include <QString>
#include <optional>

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
QString twinsSkipped(int count);        // each the same photo as another under a second name
QString uploadAgain();                  // button: send them anyway
QString photosFailed();                 // heading of the list of photos that could not be uploaded
QString retryFailed(int count);         // button "Retry failed (n)"
QString photosUncertain();       // heading of the list of photos that may or may not have arrived
QString sendAgain();             // button: send the uncertain photos again
QString ledgerSetAside();        // followed by the path of the damaged record
QString waitingForLedger();      // another upload or program holds the record of uploads
QString ledgerDamagedQuestion(); // the run stopped to ask: the record of uploads was damaged
QString sendAnyway();            // button: send although photos may go twice
QString signInExpired();         // the run stopped: the sign-in expired and was not renewed
QString eventGone();             // the run stopped: the service no longer lists the event

// What the run shows while it goes on and when it ends.
QString photoState(PhotoState state); // a grid cell's tooltip: "Uploaded", "Refused"...
// A photo as its cell tells it: the name and, once a run has taken it (`touched`), its state,
// the upload's share while on the wire and its cause, the state set off by `separator` (", "
// for a screen reader, a new line for a tooltip): "b.jpeg, Could not be uploaded: ...". A JPEG
// with a RAW beside it (`rawName`) names its pair after its name.
QString describePhoto(const QString& name, PhotoState state, bool touched, qint64 sent,
                      qint64 total, const QString& cause, const QString& separator,
                      const QString& rawName = QString());
// The RAW of a RAW+JPEG pair, listed as the JPEG's: "IMG_0001.CR3: RAW of IMG_0001.JPG".
QString rawPair(const QString& rawName, const QString& jpegName);
// After a run's summary: the RAWs of RAW+JPEG pairs, not sent ("2 RAW files kept with their
// JPEGs, not sent.").
QString rawPairsKept(int count);
// A cause as the core words it (English), in the current language; parts it cannot know
// (a file's path, a decoder's own words) stay as they are.
QString cause(const QString& english);
QString speedAndTimeLeft(std::optional<double> bytesPerSecond, std::optional<qint64> secondsLeft);
QString duration(qint64 seconds);     // "1 min 12 s"
QString speed(double bytesPerSecond); // "2.4 MB/s"
// The run's account: "17 photos uploaded in 1 min 12 s (2.4 MB/s)." and what else happened.
// `sentAgain`: photos sent again after a lost reply, which may be on the event twice.
QString runSummary(int stored, int skipped, int refused, int failed, int uncertain, int notPhotos,
                   qint64 elapsedMs, qint64 bytes, bool cancelled, bool stopped, int sentAgain = 0);
// The window's title while a run goes on: "37% · 12/120".
QString titleProgress(int percent, int done, int total);
QString notificationTitle(bool allWell); // "Upload finished" / "Upload needs attention"
QString keepWatching();                  // the switch "Keep watching this folder"
QString paused();                        // the window title's and the screen's "Paused"
QString cardPaused(int done, int total); // an event card whose run is paused (total 0: a watch)
QString pauseUpload();                   // the button that pauses
QString resumeUpload();                  // the button that resumes
QString newestFirst();                   // the switch "Newest photos first" (while watching)
QString watching(int arrived);           // the line while a folder is watched
QString dropFolderHere();                // the hint while a folder is dragged over the screen

// Uploads go on behind other screens.
QString cardUploading(int done, int total); // an event's card: "Uploading 12/120"
QString cardWatching();                     // an event's card: "Watching"
QString stopAndLogOutQuestion();            // "Stop uploading and log out?"
QString stopAndLogOut();                    // its button
QString stopAndQuitQuestion();              // "Stop uploading and quit?"
QString stopAndQuit();                      // its button
QString keepUploading();                    // the button that stays
// Leaving while a folder is only watched (nothing on its way).
QString stopWatchingAndLogOutQuestion(); // "Stop watching the folder and log out?"
QString stopWatchingAndLogOut();         // its button
QString stopWatchingAndQuitQuestion();   // "Stop watching the folder and quit?"
QString stopWatchingAndQuit();           // its button
QString keepWatchingButton();            // the button that stays

// Signing in, and the sign-in running out while the events are listed.
QString serviceUnreachable();             // the sign-in found no service at the other end
QString signInFailed(const QString& why); // any other failure of the sign-in, with its cause
QString signInExpiredSignInAgain();       // back on the Login screen: nothing to renew it with
QString signInExpiredPasswordRefused();   // back on the Login screen: the kept password failed
QString loadingEvents();                  // while the event list is on its way
QString eventsUnreachable();              // the event list found no service
QString eventsFailed(const QString& why); // any other failure of the event list
QString tryAgain();                       // button
QString logOut();                         // button

// The top bar's actions.
QString eventPageNotOpened(const QString& url); // no browser took the event's page
QString qrSaved(const QString& path);           // where the QR code went
QString qrNotSaved(const QString& why);         // the QR code could not be written

// The folder's account and the photos that need the photographer.
QString accountLine(const FolderAccount& account);  // "On the event 24 (4 sent now) · ..."
QString accountSkipped(int count);                  // the button "Skipped 1" (shows the reasons)
QString needsYou();                                 // heading of the photos that need you
QString needsLine(const FolderAccount::Note& note); // "• b.jpg: damaged: ..."
QString retry(int count);                           // button "Retry (n)"
QString runEnd(int stored, qint64 elapsedMs, qint64 bytes, bool cancelled, bool stopped);
QString uploadAgainQuestion(int photos, int onEvent); // "Send all 20 photos again? ..."
QString sendAgainChoice();                            // its button
QString keepAsIs();                                   // the button that sends nothing
QString notYetSent();                                 // a cell's state between runs
QString stopping();                                   // the run's heading once cancel was pressed
QString stopNow();              // the cancel button then: do not wait for the uploads on the wire
QString waitingForConnection(); // the run's heading while the service cannot be reached

} // namespace AppMessages
