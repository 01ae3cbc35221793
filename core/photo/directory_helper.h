#pragma once

#include <QByteArray>
#include <QSet>
#include <QStringList>

class QFile;

// Lists the photos of a folder the user chose. Only class-level operations, no state.
class DirectoryHelper {
  public:
    DirectoryHelper() = delete;

    // The folder's own entries that are files (links followed), not hidden, and end in
    // "jpg" or "jpeg" in any case or in a camera RAW's extension (isRawExtension), in the
    // names' natural order (namesInOrder), without the RAWs whose JPEG is listed too
    // (PhotoPairs: the pair is one photo, the JPEG's). Each path
    // is the folder, "/" and the entry's name. Throws FileSystemError when the folder does
    // not exist or cannot be read.
    //
    // A name that is not valid UTF-8 (an old card, a copy from another system) cannot pass
    // through Qt's file names unchanged, so it is kept losslessly instead: each byte that is
    // not part of valid UTF-8 becomes the lone surrogate U+DC80 + (byte - 0x80). Such a path
    // is opened with openFile() and turned back into the system's bytes with nativePath();
    // displayName() is its best decoding, for people and the wire.
    static QStringList readPublicFilesInDirectory(const QString& folder);
    // The same, and the names of the folder's sidecars (".xmp" in any case, as entryName spells
    // them) gathered on the way: the marks are then read without listing the folder again.
    static QStringList readPublicFilesInDirectory(const QString& folder,
                                                  QSet<QString>* sidecarNames);
    // A directory entry's name as the listing spells it (bytes kept as below).
    static QString entryName(const char* name);

    // The path as the system spells it (QFile::encodeName for every ordinary path).
    static QByteArray nativePath(const QString& path);
    // Whether the path holds bytes kept as above.
    static bool hasKeptBytes(const QString& path);
    // The name as people read it: kept bytes are read as Latin-1 (the code pages of old
    // systems agree with it on letters), those without a printable meaning as U+FFFD.
    static QString displayName(const QString& name);
    // Opens a path for reading, kept bytes and all, without waiting and only when it is a
    // regular file: a FIFO or a device put where a photo was listed would otherwise block the
    // reader until someone writes to it. False on failure, with `reason` (when given) set to
    // the system's words or "not a regular file". Nothing we read is ever opened for writing.
    static bool openFile(QFile& file, const QString& path, QString* reason = nullptr);

    // Whether name `a` comes before `b` as a camera's numbering reads: runs of digits compare
    // by their value (IMG_2 before IMG_10, 0099 before 100), the rest letter by letter without
    // regard to case; names that still tie go by fewer leading zeros, then case, then code
    // points, so that the order is total and the same on every machine and in every locale.
    static bool namesInOrder(const QString& a, const QString& b);

    // The test applied to one listed path (exposed for tests of the Windows form).
    static bool isPublicPhotoPath(const QString& path);
};
