#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

// Thumbnails kept on disk as the freedesktop.org thumbnail standard says, so that a second
// visit to a folder shows its photos without decoding them again and file managers share
// them: $XDG_CACHE_HOME/thumbnails (or ~/.cache/thumbnails), a folder per size class
// ("normal" 128 px, "large" 256 px, "x-large" 512 px, "xx-large" 1024 px), each thumbnail a PNG
// named after the MD5 of the photo's file URI and carrying Thumb::URI, Thumb::MTime and
// Thumb::Size. A cached thumbnail counts only while its URI, modification time and size match
// the photo and it says its pixels are sRGB (X-Kestrova::Colour, as makeThumbnail converts
// them); otherwise, or when it cannot be read, it is made again. A file that can be read
// but not decoded is noted under "fail/" and not tried again until it changes. Files are written
// whole (a temporary file renamed over) and private (0600, folders 0700). Nothing is ever written
// beside the photos, and the photos are only read.
//
// All functions are thread-safe; the grid calls them on its workers.
class ThumbnailCache {
  public:
    enum class Source {
        cache,   // read from a valid cached thumbnail
        decoded, // made from the photo (and stored when it could be)
        none,    // not a photo, damaged or unreadable (now or, unchanged, before)
    };
    struct Result {
        QImage image;
        Source source = Source::none;
    };

    // `root` is the thumbnails folder itself (…/thumbnails).
    explicit ThumbnailCache(QString root);
    // The user's: $XDG_CACHE_HOME/thumbnails when that is an absolute path, else
    // $HOME/.cache/thumbnails.
    static ThumbnailCache forUser();

    // The thumbnail of a photo (a path as DirectoryHelper lists it), upright, longer side at
    // most `maxSide`: from the cache when valid, else made with makeThumbnail and stored. A
    // cache that cannot be written is no error; the thumbnail is still returned.
    Result load(const QString& path, int maxSide) const;

    // The size class serving `maxSide` ("normal", "large", ...) and its pixel size; empty and
    // 0 when the asked size is above the largest class (then nothing is cached).
    static QString sizeClassFor(int maxSide, int* pixels = nullptr);
    // The photo's absolute file URI as the standard hashes it: "file://" + the absolute path
    // without "." or ".." parts, in the system's bytes, each byte outside
    // A-Z a-z 0-9 ! $ & ' ( ) * + , - . / : = @ _ ~ written as %XX.
    static QByteArray fileUri(const QString& path);
    // Where the thumbnail of `path` in `sizeClass` lies.
    QString thumbnailPath(const QString& path, const QString& sizeClass) const;
    // Where the note lies that `path` could be read but not decoded ("fail/kestrova-<the
    // application's version>/", as the standard keeps failures per program and version). It
    // holds for the state of the file it names, like a thumbnail.
    QString failurePath(const QString& path) const;

    const QString& root() const { return root_; }

  private:
    QString root_;
};

// The grid's entry: ThumbnailCache::forUser().load(path, maxSide).image.
QImage loadThumbnail(const QString& path, int maxSide);
