#pragma once

#include <QString>
#include <QStringList>

// A camera card keeps its photos in subfolders (DCIM/100CANON, DCIM/101CANON): the photos of a
// folder and of every folder below it, for "Include subfolders". Only class-level operations.
class CardFolders {
  public:
    CardFolders() = delete;

    // Folders below this depth are not looked into (a card has two levels; a bind mount of a
    // folder inside itself would otherwise have none).
    static constexpr int kMaxDepth = 16;

    // The photos (DirectoryHelper::readPublicFilesInDirectory) of `folder` and of each folder
    // below it, folders in the names' natural order, each folder's photos after those of the
    // folder above it. Links to folders are not followed (a link to a photo is a photo, as in any
    // listing); "out" folders (the prepared copies) and hidden folders are left out at every
    // depth. Throws FileSystemError when `folder` itself cannot be listed; a subfolder that
    // cannot be is left out.
    static QStringList readPhotosBelow(const QString& folder);

    // Every folder below `folder` (not itself), by the same rules, parents before children.
    static QStringList foldersBelow(const QString& folder);

    // Whether a folder below `folder` holds photos (the chosen folder itself not counted): the
    // screen then offers to include subfolders. Stops at the first it finds.
    static bool hasPhotosBelow(const QString& folder);

    // The folder of a listed photo relative to `root` ("101CANON", "DCIM/100CANON"); empty for
    // a photo in `root` itself.
    static QString subfolderOf(const QString& root, const QString& photoPath);
};
