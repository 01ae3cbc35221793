#pragma once

#include <QtGlobal>
#include <optional>

// What the event's uploaded-photo count tells of requests whose replies were lost.
enum class CountVerdict {
    Stored,     // the count proves that the pending requests arrived
    NotStored,  // ... that they did not (or none was pending: only a reading)
    Unproven,   // it cannot tell: they may or may not have arrived
    Unreadable, // the count could not be read
    EventGone,
    Cancelled,
};

// One reading of the count beside what the ledger knows of our own uploads.
struct CountReading {
    qint64 count = 0;                // as the service lists it now
    std::optional<qint64> lastCount; // the ledger's last reading, if any
    qint64 confirmedSinceLast = 0;   // our uploads the service confirmed since that reading
    int pending = 0;                 // requests that may or may not have arrived
    bool foreignUploadsSeen = false; // someone else was ever seen uploading to the event
    bool inTime = false;             // read soon enough after the first pending request left
};

struct CountJudgement {
    CountVerdict verdict = CountVerdict::NotStored;
    // The count moved by what our own uploads cannot explain: someone else uploads (or
    // removes photos), noted for good.
    bool foreignUploads = false;
};

// Proof needs an event nobody else was ever seen to upload to, and a reading soon after the
// request: the longer the wait, the likelier an unseen upload by someone else in it, and one
// such upload looks exactly like ours. Pure: the same reading always gets the same verdict.
CountJudgement judgeCount(const CountReading& reading);
