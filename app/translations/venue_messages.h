#pragma once

#include <QString>

// Texts of the venue's needs (the upload limit, the sessions remembered over a restart), in the
// current locale's language, English otherwise.
namespace VenueMessages {

QString uploadLimit();                    // the label of the limit's choice
QString noLimit();                        // its first choice
QString perSecond(qint64 bytesPerSecond); // "4 MB/s", "500 kB/s"
QString uploadLimitHint();                // the choice's tooltip
// The question after a restart: "Resume uploading 120 photos to EVENT?"
QString resumeQuestion(int photos, const QString& event);
QString resumeButton(); // yes
QString notNowButton(); // no: forgets the unfinished run

} // namespace VenueMessages
