#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

// Only the user may read or enter what holds the e-mail address and the record of uploads.
inline constexpr unsigned kPrivateFileMode = 0600;
inline constexpr unsigned kPrivateFolderMode = 0700;

// Writes a whole file so that it is either the old one or the new one, never half of each:
// the bytes go to a temporary file with a short name (".kestrova-<random>") in the same
// folder, are flushed to the storage device, and the file is renamed over `path`. A link at
// `path` is replaced by the file, never written through. The file gets `mode` when given;
// otherwise a replaced file's permissions, or the usual ones for a new file.
// FileSystemError with the system's reason and errno on any failure (the old file is left
// as it was, and no temporary file stays behind).
void writeFileAtomically(const QString& path, const QByteArray& bytes,
                         std::optional<unsigned> mode = std::nullopt);

// Creates `path` and any missing folders above it, each only for the user (0700). Folders
// that exist are left as they are. FileSystemError with the system's reason on failure,
// and when `path` is there but not a folder.
void makePrivateFolder(const QString& path);
