#pragma once

#include <QByteArray>
#include <QString>

// Writes a whole file so that it is either the old one or the new one, never half of each:
// the bytes go to a temporary file beside it, are flushed to the storage device, and then
// replace the file. FileSystemError on any failure (the old file is left as it was).
void writeFileAtomically(const QString& path, const QByteArray& bytes);
