#pragma once

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QStringList>
#include <optional>

// The marks a photographer's culling left on a photo: stars, a colour label, a pick flag.
struct PhotoMarks {
    enum class Flag { None, Picked, Rejected };
    enum class Source { None, Sidecar, Embedded };

    std::optional<int> rating; // -1 rejected, 0..5; none when nothing says
    QString label;             // as the tool wrote it ("Red", "Winner"); empty: none
    Flag flag = Flag::None;
    Source source = Source::None;

    bool isRejected() const { return flag == Flag::Rejected || rating == -1; }
    bool isPicked() const { return flag == Flag::Picked; }
    bool operator==(const PhotoMarks&) const = default;
};

// Reads a photo's marks: from its sidecar (NAME.xmp, then NAME.EXT.xmp; either in upper or
// lower case), else from the XMP packet and EXIF block inside the photo (the EXIF rating only
// where the XMP names none). The first source that reads names the marks whole, so a tool that
// cleared a rating in its sidecar is not overruled by what the camera wrote.
//
// The XMP properties read: xmp:Rating and xmp:Label (every common tool), the pick flag as
// xmpDM:pick (1 picked, -1 rejected) and xmpDM:good, photomechanic:Tagged (True: picked), and
// digiKam:PickLabel (1 rejected, 3 accepted).
//
// Files are opened without blocking and read only when they are regular files, and only their
// first bytes: a sidecar of at most kSidecarLimit, the photo's marker segments before its scan.
// A packet with a document type (entities) or nested deeper than kMaxDepth is not handed to
// the XMP parser, so a hostile file costs at most a bounded read and parse. Nothing is ever
// written. Safe on any thread (Exiv2 is set up once, under a lock).
namespace SelectionReader {

constexpr qint64 kSidecarLimit = 1 << 20;
constexpr int kMaxDepth = 64;
// Marker segments of a photo looked at before its scan, and how far into it.
constexpr int kMaxSegments = 64;
constexpr qint64 kHeaderLimit = 16 << 20;

// The sidecar names looked for, in order, for a photo path.
QStringList sidecarPaths(const QString& photoPath);
// Whether a file name is a sidecar's (ends in ".xmp", any case).
bool isSidecarName(const QString& name);
// Whether the sidecar named `sidecarName` may carry the marks of the photo named `photoName`
// (NAME.EXT.xmp names NAME.EXT; NAME.xmp every NAME.* photo). Names only, no folders.
bool sidecarBelongsTo(const QString& sidecarName, const QString& photoName);

PhotoMarks read(const QString& photoPath);
// The same, knowing which sidecar names the photo's folder holds (sidecarNamesIn): only those
// are opened, so a folder of thousands costs one listing, not four failed opens a photo.
PhotoMarks read(const QString& photoPath, const QSet<QString>& sidecarNames);
// The names of the sidecars in a folder (one listing, no stat). Empty when it cannot be listed.
QSet<QString> sidecarNamesIn(const QString& folder);

// One XMP packet (a sidecar's content or a photo's APP1 payload after its name). Nothing when
// it does not parse or is refused by the bounds above. A packet of the common shapes is read by
// QuickXmpReader; any other by Exiv2, with the same result.
std::optional<PhotoMarks> fromXmpPacket(const QByteArray& packet);
// The two readers apart, for tests that hold them to each other: the quick one (nothing where it
// is not sure) and Exiv2's full parse.
std::optional<PhotoMarks> fromXmpPacketQuickly(const QByteArray& packet);
std::optional<PhotoMarks> fromXmpPacketInFull(const QByteArray& packet);
// The rating in an EXIF block (an APP1 payload starting with "Exif\0\0"), if any.
std::optional<int> ratingFromExif(const QByteArray& block);

} // namespace SelectionReader
