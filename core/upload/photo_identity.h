#pragma once

#include "core/upload/ledger.h"

#include <QByteArray>
#include <QString>
#include <functional>

class QFile;

// A photo's identity as the ledger keeps it (name, size, modification time, content hash),
// read from the very file that is hashed and decoded, so that one version's identity never
// goes with another version's copy. An editor may save over a photo while it is read, in
// place or by renaming a new file over its name: the open file is looked at before and after
// reading, and the name must still lead to it; a change means the reading is made again.
namespace PhotoIdentity {

// Readings of a photo that changed while it was read before it fails.
constexpr int kTries = 3;
// The cause of a photo that changed during every reading.
QString keptChanging();

// What the file system says of one file, enough to tell that it changed.
struct Stamp {
    qint64 device = 0;
    qint64 inode = 0;
    qint64 size = 0;
    qint64 modifiedNs = 0; // since the epoch
    qint64 changedNs = 0;  // status change: any write moves it, whatever the file's times say
    bool operator==(const Stamp&) const = default;
};

// Of the file a listed path leads to now (links followed). Throws FileSystemError when there is
// none or it is not a regular file.
Stamp stampOfPath(const QString& path);

// The name the ledger records for a listed path: one that is not valid UTF-8 as "/" and its
// bytes, percent-encoded (see Ledger::Identity).
QString recordedName(const QString& path);
// The name, size and modification time, as the ledger records them.
Ledger::Identity identityOf(const QString& path, const Stamp& stamp);
// A recorded name as people read it.
QString shownName(const QString& recorded);

// Opens a listed photo for reading, without waiting; a path that is not a regular file is
// refused. Returns the open file's stamp. Throws FileSystemError.
Stamp open(QFile& file, const QString& path);
// The SHA-256 of an open file's content, from its start. Throws FileSystemError.
QByteArray hashOf(QFile& open, const QString& path);
// Whether the open file is unchanged since `before` and still the one the path leads to.
bool unchanged(const QFile& open, const QString& path, const Stamp& before);

// The identity of the photo at path, with its hash when `withHash` asks for it given the
// identity without it (only a stat otherwise, so an unchanged folder is checked cheaply).
// Hash and identity come from one open file, read again when it changed meanwhile. Throws
// FileSystemError (keptChanging() after kTries readings that each saw a change).
Ledger::Identity read(const QString& path,
                      const std::function<bool(const Ledger::Identity&)>& withHash);

} // namespace PhotoIdentity
