#pragma once

#include "core/upload/ledger.h"

#include <QByteArray>
#include <QChar>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>

class OutFolder;

// One photo's preparation as a worker hands it back: its request body, the copy it was made
// from, and the identity of the very file the copy came from. Worker-thread code: plain
// values in, plain values out, nothing shared but the cancel flag.
struct PhotoPreparation {
    enum class Kind { Prepared, NotAPhoto, Dropped };
    Kind kind = Kind::Dropped;
    std::shared_ptr<OutFolder> out;
    QByteArray copyEntry; // the copy's private entry (OutFolder::writeCopy)
    QByteArray body;
    Ledger::Identity identity; // with the source's content hash

    // Where the photos go, as the request names them.
    struct Target {
        qint64 eventId = 0;
        QString eventFolder;
    };

    // Decodes, scales, encodes and writes the copy, then the body with the copy's base64 text
    // written straight into it; the decoded image is gone before the body is made, so at most
    // the copy and the body coexist. Returns Dropped at once once `dropped` is set (removing
    // a copy it wrote). `afterRead` (tests) runs after the file was read and before it is
    // looked at again. Throws what a photo that cannot be prepared throws.
    static PhotoPreparation prepare(const QString& listed, const std::shared_ptr<OutFolder>& out,
                                    QChar separator, const Target& target,
                                    const std::shared_ptr<std::atomic_bool>& dropped,
                                    const std::function<void(const QString&)>& afterRead);
    // Removes the copy (only the file the run made for it); true when nothing is left.
    bool removeCopy() const;
};
