#pragma once

#include <QStringList>

// Lists the photos of a folder the user chose. Only class-level operations, no state.
class DirectoryHelper {
  public:
    DirectoryHelper() = delete;

    // The folder's own entries that are files (links followed), not hidden, and end in
    // "jpg" or "jpeg" in any case, in the order the operating system lists them. Each path
    // is the folder, "/" and the entry's name. Throws FileSystemError when the folder does
    // not exist or cannot be read.
    static QStringList readPublicFilesInDirectory(const QString& folder);

    // The test applied to one listed path (exposed for tests of the Windows form).
    static bool isPublicPhotoPath(const QString& path);
};
