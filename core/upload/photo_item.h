#pragma once

#include <QMetaType>
#include <QString>

// Where one photo of a run stands.
enum class PhotoState {
    Waiting,   // listed, not yet handed to a worker
    Preparing, // with a worker: decoded, scaled, encoded, written to "out", wrapped in its body
    Prepared,  // its request body is ready and waits for its turn
    Uploading, // its request is on the wire
    Stored,    // the service keeps it (recordNumber)
    Refused,   // the service answered that it will not keep it (message)
    Failed,    // it could not be prepared or sent (message)
    Skipped,   // left out of this run: the event already holds it
    NotAPhoto, // no decoder accepts the file
    Uncertain, // its reply was lost and the event's count could not tell whether it arrived
};

// The state's name in lower case, for diagnostics and tests.
QString photoStateName(PhotoState state);

// True for the states a photo keeps once the run is done with it.
bool isFinal(PhotoState state);

struct PhotoItem {
    QString path; // as listed
    QString name; // the text after the last separator; the name sent to the service
    PhotoState state = PhotoState::Waiting;
    QString message;
    qint64 recordNumber = 0;
    int httpStatus = 0;
    qint64 bytesSent = 0;
    qint64 bytesTotal = 0;
    // Tries of its upload that failed and were made again in this run.
    int retries = 0;
    // Its reply was lost and the count could not prove it arrived, so it was sent again: it
    // may be on the event twice.
    bool sentAgain = false;
};

Q_DECLARE_METATYPE(PhotoState)
