#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

// RAW+JPEG pairs. A camera set to RAW+JPEG writes IMG_0001.CR3 and IMG_0001.JPG side by side:
// they are one photo. The JPEG goes (it is what the camera made of the RAW); the RAW stays on
// the card as the JPEG's pair and is neither sent, nor failed, nor "not a photo".
//
// A pair is a file with a JPEG extension (jpg, jpeg) and a file with a RAW extension
// (isRawExtension) in the same folder whose names before the last "." are the same without
// regard to case. A RAW without such a JPEG is a photo of its own. Only class-level operations.
class PhotoPairs {
  public:
    PhotoPairs() = delete;

    // The folder and the name before its last ".", the name case-folded: what a pair shares.
    static QString pairKey(const QString& path);
    static bool isJpegPath(const QString& path);
    static bool isRawPath(const QString& path);

    // A listing without the RAWs whose JPEG is listed too; the order is kept.
    static QStringList withoutPairedRaws(const QStringList& listed);
    // The same for files that arrive in a watch: a RAW whose JPEG is already in its folder is
    // left out, whether or not the JPEG arrives with it.
    static QStringList withoutRawsPairedOnDisk(const QStringList& paths);

    // For each listed JPEG that has a RAW beside it, that RAW's path (the first in name order
    // when a camera wrote two). Reads each folder of the photos once.
    static QHash<QString, QString> rawsBeside(const QStringList& photos);

    // Which photo a file is the pair of: a RAW's JPEG, a JPEG's RAW, found in the file's folder;
    // empty when it has none. (A sidecar of either names the pair's marks.)
    static QString pairOf(const QString& path);
};
