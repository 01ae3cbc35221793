/*
 * Exercises the thumbnail cache on real files in two temporary folders, one for a home with its
 * cache and one for photos. initTestCase() points HOME and XDG_CACHE_HOME at the first, and init()
 * clears cache and photos before each row, so a first load finds nothing stored. Photos are flat
 * colours; where a test plants a picture of another colour in the cache, the centre pixel tells
 * whether a load decoded the photo or read the cache. Modification times are set after the last
 * write to a photo, since writing changes them.
 */
#include "core/photo/directory_helper.h"
#include "core/photo/image_helper.h"
#include "core/photo/thumbnail_cache.h"
#include "support/fifo.h"
#include "support/photo_factory.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QImageReader>
#include <QImageWriter>
#include <QTemporaryDir>
#include <QtConcurrent/QtConcurrentRun>
#include <QtEndian>
#include <QtTest>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QImage filled(int w, int h, QColor colour) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// An exported photo: a plain JPEG without a camera preview.
QByteArray exported(int w, int h, QColor colour) {
    return photo_factory::jpeg(filled(w, h, colour), 90);
}

QColor centre(const QImage& image) {
    return image.pixelColor(image.width() / 2, image.height() / 2);
}

// Each channel may be off by up to 39, which leaves room for JPEG loss and scaling: a red of 216
// still passes for 255, 215 does not. A null image yields an invalid colour with zero components,
// which matches none of the colours tested here.
bool isColour(const QImage& image, QColor colour) {
    const QColor c = centre(image);
    return std::abs(c.red() - colour.red()) < 40 && std::abs(c.green() - colour.green()) < 40 &&
           std::abs(c.blue() - colour.blue()) < 40;
}

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky, so a
// comparison with 0600 is exact. A missing file gives -1, which equals no mode.
int modeOf(const QString& path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return int(info.st_mode & 07777);
}

// Sets a file's modification time without touching its bytes.
void setMTime(const QString& path, qint64 seconds) {
    // Access and modification time are both set, with zero nanoseconds, so the value agrees with
    // the whole seconds kept in Thumb::MTime. A later write to the file would undo it.
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    QVERIFY(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0);
}

qint64 mtimeOf(const QString& path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return qint64(info.st_mtime);
}

// The hash is taken over the URI's bytes as they stand, percent escapes included, and written as
// 32 lower-case hex digits. Computing it here keeps the expected name independent of the class
// under test.
QString md5Name(const QByteArray& uri) {
    return QString::fromLatin1(QCryptographicHash::hash(uri, QCryptographicHash::Md5).toHex()) +
           QStringLiteral(".png");
}

// A PNG as another program (or an older state) would have left it; `sRGB` says, as ours do,
// that its colours were converted from the photo's profile.
QByteArray pngWithKeys(const QImage& image, const QByteArray& uri, const QString& mtime,
                       bool sRGB = true) {
    // Works on a copy, as setText() would otherwise change the caller's image. An empty argument
    // leaves its key out altogether, which is how the rows with missing keys are made. No
    // Thumb::Size is written, so the cache hits on such files show that a thumbnail without that
    // key is accepted.
    QImage tagged = image;
    if (!uri.isEmpty())
        tagged.setText(QStringLiteral("Thumb::URI"), QString::fromLatin1(uri));
    if (!mtime.isEmpty())
        tagged.setText(QStringLiteral("Thumb::MTime"), mtime);
    if (sRGB)
        tagged.setText(QStringLiteral("X-Kestrova::Colour"), QStringLiteral("sRGB"));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter(&buffer, "png").write(tagged);
    return bytes;
}

// The names in a folder and below it, relative to it (the cache's whole content).
QStringList filesUnder(const QString& folder) {
    QStringList found;
    // Hidden and System make the listing include dot files and special files such as FIFOs, so a
    // leftover temporary file shows up when a test compares the complete content.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        found << QDir(folder).relativeFilePath(it.next());
    found.sort();
    return found;
}

// The tEXt chunks ahead of the image data, as GLib's check reads them (it ignores compressed
// text and stops at the first other chunk once it has the keys).
QMap<QByteArray, QByteArray> textBeforeImageData(const QByteArray& png) {
    // Starts at 8, behind the PNG signature. A chunk is a big-endian length, a four-byte type, the
    // data and a four-byte checksum, so a text chunk with 24 bytes of data moves `at` on by 36.
    // The text is keyword, NUL, value. Keys placed after the first IDAT are not returned and fail
    // the comparison as missing.
    QMap<QByteArray, QByteArray> keys;
    qsizetype at = 8;
    while (at + 12 <= png.size()) {
        const quint32 length = qFromBigEndian<quint32>(png.constData() + at);
        const QByteArray type = png.mid(at + 4, 4);
        if (type == "IDAT")
            break;
        if (type == "tEXt") {
            const QByteArray body = png.mid(at + 8, length);
            const qsizetype nul = body.indexOf('\0');
            keys.insert(body.left(nul), body.mid(nul + 1));
        }
        at += 12 + qsizetype(length);
    }
    return keys;
}

} // namespace

// Thumbnails kept on disk the freedesktop way: the file managers' folder and naming, the keys
// that tie a thumbnail to one state of one file, private files written whole, and a cache that
// is only ever a shortcut: anything wrong with it means the photo is decoded again.
class TestThumbnailCache : public QObject {
    Q_OBJECT

    QTemporaryDir home_;
    // The value of XDG_CACHE_HOME during the cases. init() removes the folder, so a test that
    // plants a file in it has to create the path first.
    QString cacheHome_;
    QString thumbnails_;
    // Kept apart from home_, so the listing of photos and the listing of the cache do not mix.
    QTemporaryDir photos_;

    QString photo(const QString& name, const QByteArray& bytes) {
        const QString path = photos_.filePath(name);
        photo_factory::writeFile(path, bytes);
        return path;
    }
    // Joins the parts without any percent-encoding, so it suits names of plain letters, digits,
    // underscore and dot. The result does not come from ThumbnailCache::fileUri(), which makes it
    // an independent expectation.
    QByteArray uriOf(const QString& name) const {
        return "file://" + QFile::encodeName(photos_.path()) + '/' + name.toLatin1();
    }

  private slots:
    void initTestCase();
    void init();
    // Clears the photo folder by raw name bytes once more, before photos_ removes itself, so that
    // a name which is not UTF-8 is not left to that removal.
    void cleanupTestCase() { init(); }

    void storedWhereFileManagersLook_data();
    void storedWhereFileManagersLook();
    void secondLoadReadsTheCache();
    void changedPhotoIsRemade_data();
    void changedPhotoIsRemade();
    void damagedOrForeignCacheIsRemade_data();
    void damagedOrForeignCacheIsRemade();
    void uriEncodesTheNameBytes_data();
    void uriEncodesTheNameBytes();
    void nonUtf8NameMapsToItsBytes();
    void smallCameraPreviewsAreNotStored_data();
    void smallCameraPreviewsAreNotStored();
    void undecodableFileIsNotedAndNotTriedAgain();
    void unwritableCacheStillGivesTheThumbnail();
    void cacheFolderFollowsTheEnvironment_data();
    void cacheFolderFollowsTheEnvironment();
    void loadsInParallel();
    void fifoNeverHoldsTheLoader_data();
    void fifoNeverHoldsTheLoader();
    void coloursAsInTheCopy_data();
    void coloursAsInTheCopy();
};

void TestThumbnailCache::initTestCase() {
    // If this fails, QTest skips the cases. HOME is set as well as XDG_CACHE_HOME because some
    // rows unset the latter and expect the cache under the home folder; the user's own cache stays
    // out of it.
    QVERIFY(home_.isValid() && photos_.isValid());
    cacheHome_ = home_.filePath(QStringLiteral("cache"));
    thumbnails_ = cacheHome_ + QStringLiteral("/thumbnails");
    qputenv("HOME", QFile::encodeName(home_.path()));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(cacheHome_));
}

void TestThumbnailCache::init() {
    // A clean cache and photo folder for each case (names that are not UTF-8 included).
    QDir(cacheHome_).removeRecursively();
    const QByteArray folder = QFile::encodeName(photos_.path());
    // Reads and unlinks the names as bytes, without a round trip through QString that could alter
    // them. The test on the first character skips "." and "..", and with them other dot names.
    if (DIR* dir = ::opendir(folder.constData())) {
        while (const dirent* e = ::readdir(dir))
            if (e->d_name[0] != '.')
                ::unlink((folder + '/' + e->d_name).constData());
        ::closedir(dir);
    }
    // Restores the variable, which the rows of cacheFolderFollowsTheEnvironment() unset or
    // replace.
    qputenv("XDG_CACHE_HOME", QFile::encodeName(cacheHome_));
}

void TestThumbnailCache::storedWhereFileManagersLook_data() {
    // The size class is the smallest of 128, 256 and 512 that holds the side asked for: 200 falls
    // into "large". There 256 * 400 / 600 = 170.67 is stored as 170 rows, and the 133 given agree
    // with scaling the stored picture, 200 * 170 / 256 = 132.8.
    QTest::addColumn<int>("maxSide");
    QTest::addColumn<QString>("sizeClass");
    QTest::addColumn<QSize>("stored");
    QTest::addColumn<QSize>("given");
    // A 600 x 400 photo; the grid asks about twice its cell.
    QTest::newRow("normal") << 100 << "normal" << QSize(128, 85) << QSize(100, 66);
    QTest::newRow("large, the grid on a plain screen")
        << 200 << "large" << QSize(256, 170) << QSize(200, 133);
    QTest::newRow("x-large, the grid on a double-density screen")
        << 400 << "x-large" << QSize(512, 341) << QSize(400, 266);
}

void TestThumbnailCache::storedWhereFileManagersLook() {
    QFETCH(int, maxSide);
    QFETCH(QString, sizeClass);
    QFETCH(QSize, stored);
    QFETCH(QSize, given);
    const QString path = photo(QStringLiteral("IMG_0001.JPG"), exported(600, 400, Qt::blue));
    const QByteArray photoBytes = photo_factory::readFile(path);
    setMTime(path, 1700000000);

    const ThumbnailCache::Result result = ThumbnailCache::forUser().load(path, maxSide);
    QCOMPARE(result.source, ThumbnailCache::Source::decoded);
    QCOMPARE(result.image.size(), given);
    QVERIFY(isColour(result.image, Qt::blue));

    const QByteArray uri = uriOf(QStringLiteral("IMG_0001.JPG"));
    const QString file =
        thumbnails_ + QLatin1Char('/') + sizeClass + QLatin1Char('/') + md5Name(uri);
    // Compares the content of the whole cache, so a temporary file or a second size class would
    // fail here too.
    QCOMPARE(filesUnder(thumbnails_), QStringList{sizeClass + QLatin1Char('/') + md5Name(uri)});
    QImageReader reader(file, "png");
    const QImage thumb = reader.read();
    QCOMPARE(QString::fromLatin1(reader.format()), QStringLiteral("png"));
    QCOMPARE(thumb.size(), stored);
    QVERIFY(isColour(thumb, Qt::blue));
    // Read from the raw bytes and not through QImage::text(), which would not tell where in the
    // file the keys stand.
    const QMap<QByteArray, QByteArray> keys = textBeforeImageData(photo_factory::readFile(file));
    QCOMPARE(keys.value("Thumb::URI"), uri);
    QCOMPARE(keys.value("Thumb::MTime"), QByteArray("1700000000"));
    QCOMPARE(keys.value("Thumb::Size"), QByteArray::number(photoBytes.size()));
    QCOMPARE(modeOf(file), 0600);
    QCOMPARE(modeOf(thumbnails_), 0700);
    QCOMPARE(modeOf(thumbnails_ + QLatin1Char('/') + sizeClass), 0700);
    // The photo is only read, and nothing lands beside it.
    QCOMPARE(photo_factory::readFile(path), photoBytes);
    QCOMPARE(mtimeOf(path), 1700000000);
    QCOMPARE(QDir(photos_.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{QStringLiteral("IMG_0001.JPG")});
}

void TestThumbnailCache::secondLoadReadsTheCache() {
    const QString path = photo(QStringLiteral("IMG_0002.JPG"), exported(600, 400, Qt::blue));
    const ThumbnailCache cache = ThumbnailCache::forUser();
    QCOMPARE(cache.load(path, 200).source, ThumbnailCache::Source::decoded);
    // Replace the stored picture by another one under the same keys: a load that decodes the
    // photo would give blue, one that reads the cache gives green.
    const QString file = cache.thumbnailPath(path, QStringLiteral("large"));
    // The planted file must repeat the photo's URI and its present modification time; with either
    // one off, the load would decode the photo and return blue. The photo itself is not touched
    // between the two loads.
    photo_factory::writeFile(file,
                             pngWithKeys(filled(256, 170, Qt::green), ThumbnailCache::fileUri(path),
                                         QString::number(mtimeOf(path))));
    const ThumbnailCache::Result again = cache.load(path, 200);
    QCOMPARE(again.source, ThumbnailCache::Source::cache);
    QVERIFY(isColour(again.image, Qt::green));
    // Scaled from the planted 256 x 170 picture: 200 * 170 / 256 = 132.8, given as 133 rows.
    QCOMPARE(again.image.size(), QSize(200, 133));
}

void TestThumbnailCache::changedPhotoIsRemade_data() {
    QTest::addColumn<bool>("sameMTime");
    QTest::newRow("edited, later modification time") << false;
    // Saved again within the same second: the size tells.
    QTest::newRow("edited within the same second, other size") << true;
}

void TestThumbnailCache::changedPhotoIsRemade() {
    QFETCH(bool, sameMTime);
    const QString path = photo(QStringLiteral("IMG_0003.JPG"), exported(600, 400, Qt::blue));
    setMTime(path, 1700000000);
    const ThumbnailCache cache = ThumbnailCache::forUser();
    QCOMPARE(cache.load(path, 200).source, ThumbnailCache::Source::decoded);

    // Colour and shape both change, so the result can be told from the old thumbnail. In the row
    // with the same time, URI and modification time still match the stored keys, and the file size
    // is what is left to reveal the change.
    photo_factory::writeFile(path, exported(900, 400, Qt::red));
    setMTime(path, sameMTime ? 1700000000 : 1700000100);
    const ThumbnailCache::Result result = cache.load(path, 200);
    QCOMPARE(result.source, ThumbnailCache::Source::decoded);
    QVERIFY(isColour(result.image, Qt::red));
    // 88 rows fit the new 900 x 400 shape; the old 600 x 400 photo would have given 133.
    QCOMPARE(result.image.size(), QSize(200, 88));
    // The thumbnail on disk now belongs to the new state, and serves the next visit.
    const QImage stored(cache.thumbnailPath(path, QStringLiteral("large")));
    QVERIFY(isColour(stored, Qt::red));
    QCOMPARE(stored.text(QStringLiteral("Thumb::MTime")),
             QString::number(sameMTime ? 1700000000 : 1700000100));
    QCOMPARE(cache.load(path, 200).source, ThumbnailCache::Source::cache);
}

void TestThumbnailCache::damagedOrForeignCacheIsRemade_data() {
    QTest::addColumn<QByteArray>("cached");
    // The name and the time have to be those the test slot uses, or the rows would fail for the
    // wrong reason. `valid` carries matching keys, so rows built from it differ from a usable
    // thumbnail in their damage.
    const QString path = photos_.filePath(QStringLiteral("IMG_0004.JPG"));
    const QByteArray uri = ThumbnailCache::fileUri(path);
    const QString mtime = QStringLiteral("1700000000");
    const QByteArray valid = pngWithKeys(filled(256, 171, Qt::green), uri, mtime);
    QTest::newRow("empty file") << QByteArray();
    QTest::newRow("cut short") << valid.left(valid.size() / 2);
    QTest::newRow("not a PNG") << QByteArray(4000, 'x');
    // The first 60 bytes keep the 8-byte signature and the 25-byte IHDR chunk, so the file still
    // begins like a PNG of the right size. The rest is overwritten at unchanged length.
    QTest::newRow("damaged pixel data") << valid.left(60) + QByteArray(valid.size() - 60, '\x55');
    const QImage green = filled(256, 171, Qt::green);
    QTest::newRow("no keys") << pngWithKeys(green, {}, {});
    QTest::newRow("no time") << pngWithKeys(green, uri, {});
    QTest::newRow("another file's")
        << pngWithKeys(green, ThumbnailCache::fileUri(path + "x"), mtime);
    QTest::newRow("another time") << pngWithKeys(green, uri, QStringLiteral("1600000000"));
    // A parser that stops at the first character that is no digit would read the right time here;
    // the key has to be a number as a whole.
    QTest::newRow("time not a number") << pngWithKeys(green, uri, QStringLiteral("1700000000x"));
    QTest::newRow("larger than its class")
        << pngWithKeys(filled(4000, 3000, Qt::green), uri, mtime);
    // Ours from before thumbnails were colour-managed, or another program's: they may hold a
    // wide-gamut photo's raw numbers.
    QTest::newRow("colours not said to be sRGB") << pngWithKeys(green, uri, mtime, false);
}

void TestThumbnailCache::damagedOrForeignCacheIsRemade() {
    QFETCH(QByteArray, cached);
    const QString path = photo(QStringLiteral("IMG_0004.JPG"), exported(600, 400, Qt::blue));
    setMTime(path, 1700000000);
    const ThumbnailCache cache = ThumbnailCache::forUser();
    const QString file = cache.thumbnailPath(path, QStringLiteral("large"));
    // init() has removed the cache, so the folder for the planted file does not exist yet.
    QVERIFY(QDir().mkpath(QFileInfo(file).path()));
    photo_factory::writeFile(file, cached);

    const ThumbnailCache::Result result = cache.load(path, 200);
    QCOMPARE(result.source, ThumbnailCache::Source::decoded);
    QVERIFY(isColour(result.image, Qt::blue));
    const QImage stored(file);
    QVERIFY(isColour(stored, Qt::blue));
    QCOMPARE(stored.text(QStringLiteral("Thumb::URI")),
             QString::fromLatin1(ThumbnailCache::fileUri(path)));
    // The file must end up private even though the one in its place was written by the test and
    // not by the cache.
    QCOMPARE(modeOf(file), 0600);
    QCOMPARE(cache.load(path, 200).source, ThumbnailCache::Source::cache);
}

void TestThumbnailCache::uriEncodesTheNameBytes_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("uri");
    QTest::newRow("plain") << "/home/ayse/Photos/IMG_0001.JPG"
                           << QByteArray("file:///home/ayse/Photos/IMG_0001.JPG");
    // The percent sign is encoded as well, to %25, so a name that happens to look like an escape
    // cannot be confused with an encoded one.
    QTest::newRow("space, hash, percent, question mark")
        << "/p/a b#1%?.jpg" << QByteArray("file:///p/a%20b%231%25%3F.jpg");
    QTest::newRow("characters left as they are")
        << "/p/!$&'()*+,-.:=@_~.jpg" << QByteArray("file:///p/!$&'()*+,-.:=@_~.jpg");
    QTest::newRow("other punctuation")
        << "/p/[a];{b}|\"<>^`\\.jpg"
        << QByteArray("file:///p/%5Ba%5D%3B%7Bb%7D%7C%22%3C%3E%5E%60%5C.jpg");
    QTest::newRow("UTF-8 bytes, upper-case hex")
        << "/p/Düğün şöleni.jpg"
        << QByteArray("file:///p/D%C3%BC%C4%9F%C3%BCn%20%C5%9F%C3%B6leni.jpg");
    // The "." goes, the doubled slash counts as one, and ".." takes x away, which leaves
    // /p/y/IMG.jpg. Different spellings of one path thus share one URI and with it one thumbnail.
    QTest::newRow("dot parts and doubled slashes")
        << "/p/./x//../y/IMG.jpg" << QByteArray("file:///p/y/IMG.jpg");
}

void TestThumbnailCache::uriEncodesTheNameBytes() {
    QFETCH(QString, path);
    QFETCH(QByteArray, uri);
    QCOMPARE(ThumbnailCache::fileUri(path), uri);
}

void TestThumbnailCache::nonUtf8NameMapsToItsBytes() {
    // "Düğün.jpg" as an old Windows system wrote it (code page 1254): not UTF-8.
    const QByteArray name("D\xFC\xF0\xFCn.jpg");
    const QByteArray folder = QFile::encodeName(photos_.path());
    const QByteArray native = folder + '/' + name;
    // Created through the system call so that the bytes reach the disk unchanged. O_EXCL makes a
    // leftover file of that name an error.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    QVERIFY(fd >= 0);
    const QByteArray bytes = exported(600, 400, Qt::blue);
    QCOMPARE(::write(fd, bytes.constData(), size_t(bytes.size())), ssize_t(bytes.size()));
    ::close(fd);

    const QStringList listed = DirectoryHelper::readPublicFilesInDirectory(photos_.path());
    QCOMPARE(listed.size(), 1);
    const QString path = listed.first();
    QCOMPARE(DirectoryHelper::nativePath(path), native);

    const QByteArray uri = "file://" + folder + "/D%FC%F0%FCn.jpg";
    QCOMPARE(ThumbnailCache::fileUri(path), uri);
    const ThumbnailCache cache = ThumbnailCache::forUser();
    QCOMPARE(cache.load(path, 200).source, ThumbnailCache::Source::decoded);
    const QString file = thumbnails_ + QStringLiteral("/large/") + md5Name(uri);
    const QImage stored(file);
    QVERIFY(isColour(stored, Qt::blue));
    QCOMPARE(stored.text(QStringLiteral("Thumb::URI")).toLatin1(), uri);
    const ThumbnailCache::Result again = cache.load(path, 200);
    QCOMPARE(again.source, ThumbnailCache::Source::cache);
    QVERIFY(isColour(again.image, Qt::blue));
}

void TestThumbnailCache::smallCameraPreviewsAreNotStored_data() {
    QTest::addColumn<QSize>("preview");
    QTest::addColumn<bool>("stored");
    // The grid's 200 px fall in the 256 px class.
    QTest::newRow("preview below the class: read again next time") << QSize(180, 120) << false;
    QTest::newRow("preview as large as the class") << QSize(300, 200) << true;
}

void TestThumbnailCache::smallCameraPreviewsAreNotStored() {
    QFETCH(QSize, preview);
    QFETCH(bool, stored);
    // The preview is red and the full photo blue, so the colour of the result shows which of the
    // two was decoded. In the first row the preview is used even though its 180 pixels are fewer
    // than the 200 asked for.
    const QByteArray previewJpeg =
        photo_factory::jpeg(filled(preview.width(), preview.height(), Qt::red), 90);
    const QString path =
        photo(QStringLiteral("IMG_0005.JPG"),
              photo_factory::withSegment(exported(1200, 800, Qt::blue), 0xE1,
                                         photo_factory::exifWithPreview(1, previewJpeg)));
    const ThumbnailCache cache = ThumbnailCache::forUser();
    const ThumbnailCache::Result result = cache.load(path, 200);
    QCOMPARE(result.source, ThumbnailCache::Source::decoded);
    QVERIFY(isColour(result.image, Qt::red)); // the camera's preview
    // A 180-pixel picture filed under "large" would pass for a 256-pixel thumbnail on later
    // visits, so nothing is stored and the second load decodes again. The 300-pixel preview covers
    // the class and is kept.
    QCOMPARE(QFile::exists(cache.thumbnailPath(path, QStringLiteral("large"))), stored);
    QCOMPARE(cache.load(path, 200).source,
             stored ? ThumbnailCache::Source::cache : ThumbnailCache::Source::decoded);
}

void TestThumbnailCache::undecodableFileIsNotedAndNotTriedAgain() {
    const QString path = photo(QStringLiteral("notes.jpg"), QByteArray("not a photo at all"));
    setMTime(path, 1700000000);
    const ThumbnailCache cache = ThumbnailCache::forUser();
    const ThumbnailCache::Result result = cache.load(path, 200);
    QCOMPARE(result.source, ThumbnailCache::Source::none);
    QVERIFY(result.image.isNull());
    // Only the failure is noted, where the standard keeps this program's failures.
    const QString note = cache.failurePath(path);
    QCOMPARE(QFileInfo(note).path(), thumbnails_ + QStringLiteral("/fail/kestrova-0"));
    // The listing holds the note and nothing else, so no empty thumbnail was filed in a size
    // class.
    QCOMPARE(filesUnder(thumbnails_), QStringList{QStringLiteral("fail/kestrova-0/") +
                                                  md5Name(ThumbnailCache::fileUri(path))});
    const QMap<QByteArray, QByteArray> keys = textBeforeImageData(photo_factory::readFile(note));
    QCOMPARE(keys.value("Thumb::URI"), ThumbnailCache::fileUri(path));
    QCOMPARE(keys.value("Thumb::MTime"), QByteArray("1700000000"));
    QCOMPARE(modeOf(note), 0600);

    // A note for this very state keeps the decoder away: even a photo by now is not tried
    // (a note from another program writing the file in place would say so too).
    photo_factory::writeFile(path, exported(600, 400, Qt::blue));
    setMTime(path, 1700000000);
    // The file is a good photo now, with another size but the old modification time. The planted
    // note names the URI and the time and carries no size, so it still applies to the file and the
    // load returns none.
    photo_factory::writeFile(note,
                             pngWithKeys(filled(1, 1, Qt::black), ThumbnailCache::fileUri(path),
                                         QStringLiteral("1700000000")));
    QCOMPARE(cache.load(path, 200).source, ThumbnailCache::Source::none);
    // Changed since: decoded, stored, and the note no longer counts.
    setMTime(path, 1700000100);
    const ThumbnailCache::Result now = cache.load(path, 200);
    QCOMPARE(now.source, ThumbnailCache::Source::decoded);
    QVERIFY(isColour(now.image, Qt::blue));

    // A file that is not there is nothing, and noted nowhere.
    QVERIFY(loadThumbnail(photos_.filePath(QStringLiteral("missing.jpg")), 200).isNull());
    // Without a file there is no modification time to tie a note to, and a photo that appears
    // later must not find one.
    QVERIFY(!QFile::exists(cache.failurePath(photos_.filePath(QStringLiteral("missing.jpg")))));
}

void TestThumbnailCache::unwritableCacheStillGivesTheThumbnail() {
    const QString path = photo(QStringLiteral("IMG_0006.JPG"), exported(600, 400, Qt::blue));
    // The cache folder is a file: nothing can be stored under it.
    QVERIFY(QDir().mkpath(cacheHome_));
    // A plain file takes the name of the folder, so creating a size class below it fails. The load
    // still returns the decoded picture, and the file in the way keeps its content.
    photo_factory::writeFile(thumbnails_, "in the way");
    const ThumbnailCache::Result result = ThumbnailCache::forUser().load(path, 200);
    QCOMPARE(result.source, ThumbnailCache::Source::decoded);
    QVERIFY(isColour(result.image, Qt::blue));
    QCOMPARE(photo_factory::readFile(thumbnails_), QByteArray("in the way"));
}

void TestThumbnailCache::cacheFolderFollowsTheEnvironment_data() {
    QTest::addColumn<QByteArray>("xdgCacheHome");
    QTest::addColumn<QString>("root");
    // "SET" is a marker within this table, not a path: the slot then leaves the value from init()
    // in place. An empty value means unset, and anything else is put into the variable as it
    // stands.
    QTest::newRow("XDG_CACHE_HOME") << QByteArray("SET") << "cache/thumbnails";
    QTest::newRow("unset: ~/.cache") << QByteArray() << ".cache/thumbnails";
    QTest::newRow("relative, so ignored: ~/.cache")
        << QByteArray("relative/cache") << ".cache/thumbnails";
}

void TestThumbnailCache::cacheFolderFollowsTheEnvironment() {
    QFETCH(QByteArray, xdgCacheHome);
    QFETCH(QString, root);
    if (xdgCacheHome.isEmpty())
        qunsetenv("XDG_CACHE_HOME");
    else if (xdgCacheHome != "SET")
        qputenv("XDG_CACHE_HOME", xdgCacheHome);
    const QString path = photo(QStringLiteral("IMG_0007.JPG"), exported(600, 400, Qt::blue));
    // Goes through loadThumbnail(), which takes no cache argument, so it has to work out the
    // folder from the environment changed just above.
    QVERIFY(!loadThumbnail(path, 200).isNull());
    const QString expected = home_.filePath(root) + QStringLiteral("/large/") +
                             md5Name(uriOf(QStringLiteral("IMG_0007.JPG")));
    QVERIFY2(QFile::exists(expected), qPrintable(expected));
    QCOMPARE(modeOf(home_.filePath(root)), 0700);
    // init() clears cacheHome_ but not this folder. The two fallback rows expect the same file, so
    // a thumbnail left by the first would let the second pass without having stored anything.
    QDir(home_.filePath(QStringLiteral(".cache"))).removeRecursively();
}

void TestThumbnailCache::loadsInParallel() {
    // The grid's workers load side by side, the same photo too when a resize asks again.
    QStringList paths;
    const QColor colours[] = {Qt::blue, Qt::red, Qt::green, Qt::yellow};
    for (int i = 0; i < 4; ++i)
        paths << photo(QStringLiteral("P%1.JPG").arg(i), exported(600, 400, colours[i]));
    // 24 loads, queued round by round in the order of `paths`. Load i therefore belongs to photo i
    // % 4: number 5 is the second photo in the second round, which is red.
    QList<QFuture<ThumbnailCache::Result>> loads;
    const ThumbnailCache cache = ThumbnailCache::forUser();
    for (int round = 0; round < 6; ++round)
        for (const QString& path : paths) {
            // Cache and path are captured by value, since the task may run after the loop has
            // moved on to another path.
            auto load = [cache, path] { return cache.load(path, 200); };
            loads << QtConcurrent::run(load);
        }
    for (int i = 0; i < loads.size(); ++i) {
        const ThumbnailCache::Result result = loads[i].result();
        // Whether a load decodes or finds a thumbnail that another one has just stored depends on
        // timing, so either source is accepted.
        QVERIFY(result.source != ThumbnailCache::Source::none);
        QVERIFY(isColour(result.image, colours[i % 4]));
    }
    // One whole thumbnail per photo, no temporary file left behind.
    QStringList expected;
    for (int i = 0; i < 4; ++i)
        expected << QStringLiteral("large/") + md5Name(uriOf(QStringLiteral("P%1.JPG").arg(i)));
    expected.sort();
    QCOMPARE(filesUnder(thumbnails_), expected);
    for (const QString& path : paths)
        QCOMPARE(cache.load(path, 200).source, ThumbnailCache::Source::cache);
}

void TestThumbnailCache::fifoNeverHoldsTheLoader_data() {
    QTest::addColumn<QString>("where");
    QTest::addColumn<ThumbnailCache::Source>("source");
    QTest::newRow("the cached thumbnail") << "thumbnail" << ThumbnailCache::Source::decoded;
    QTest::newRow("the failure note") << "note" << ThumbnailCache::Source::decoded;
    QTest::newRow("the photo") << "photo" << ThumbnailCache::Source::none;
}

// A FIFO in the shared cache (or in place of the photo) is not a thumbnail: opening it does
// not wait for a writer, so the grid's loader goes on; a thumbnail is made instead.
void TestThumbnailCache::fifoNeverHoldsTheLoader() {
    QFETCH(QString, where);
    QFETCH(ThumbnailCache::Source, source);
    const QString path = photo(QStringLiteral("IMG_0008.JPG"), exported(600, 400, Qt::blue));
    const ThumbnailCache cache = ThumbnailCache::forUser();
    const QString fifoPath = where == QLatin1String("thumbnail")
                                 ? cache.thumbnailPath(path, QStringLiteral("large"))
                             : where == QLatin1String("note") ? cache.failurePath(path)
                                                              : path;
    // In the thumbnail and note rows the folder does not exist yet, as nothing has been loaded.
    QVERIFY(QDir().mkpath(QFileInfo(fifoPath).path()));
    QVERIFY(fifo::put(fifoPath));

    // Runs on a thread of its own so that this one can give up after 20 seconds. With a deferred
    // launch, wait_for() would report that state at once and not ready.
    std::future<ThumbnailCache::Result> load =
        std::async(std::launch::async, [cache, path] { return cache.load(path, 200); });
    const fifo::Janitor janitor{fifoPath}; // frees a stuck loader before `load` is waited for
    QVERIFY2(load.wait_for(std::chrono::seconds(20)) == std::future_status::ready,
             "the loader waits on the FIFO");
    const ThumbnailCache::Result result = load.get();
    QCOMPARE(result.source, source);
    if (source == ThumbnailCache::Source::decoded) {
        QVERIFY(isColour(result.image, Qt::blue));
        // The first load has put a proper thumbnail where it is looked for, also in the row where
        // the FIFO had that name, so the second load reads it.
        QCOMPARE(cache.load(path, 200).source, ThumbnailCache::Source::cache);
    }
}

namespace {

// Six flat patches, 3 x 2, saturated and mid colours and a dark one.
QImage patchPhoto(int width, int height) {
    const std::vector<std::vector<QColor>> colours = {
        {QColor(40, 200, 60), QColor(200, 40, 40), QColor(50, 60, 210)},
        {QColor(230, 200, 40), QColor(128, 128, 128), QColor(20, 30, 60)}};
    QImage image(width, height, QImage::Format_RGB32);
    // Integer division picks the patch: at 600 x 400, x = 199 gives column 0 and x = 200 column 1,
    // while y = 200 starts the lower row.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixelColor(x, y, colours[size_t(y * 2 / height)][size_t(x * 3 / width)]);
    return image;
}

// Samples the middle of each patch at any image size, in the row order of patchPhoto(). For 200 x
// 133 the columns fall at 33, 100 and 166 and the rows at 33 and 99. Thumbnails and full copies
// can thus be compared although their sizes differ.
QList<QColor> patchColours(const QImage& image) {
    QList<QColor> found;
    for (int row = 0; row < 2; ++row)
        for (int col = 0; col < 3; ++col)
            found << image.pixelColor((2 * col + 1) * image.width() / 6,
                                      (2 * row + 1) * image.height() / 4);
    return found;
}

// The largest gap in one channel of one patch, so a single wrong colour is not averaged away. `b`
// needs at least as many entries as `a`.
int largestDifference(const QList<QColor>& a, const QList<QColor>& b) {
    int worst = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        worst =
            std::max({worst, std::abs(a[i].red() - b[i].red()),
                      std::abs(a[i].green() - b[i].green()), std::abs(a[i].blue() - b[i].blue())});
    return worst;
}

} // namespace

// A thumbnail shows the colours of the photo's prepared copy: a photo with a profile other
// than sRGB is converted as the copy is (from the camera's preview too, and CMYK through its
// profile), in the grid and on disk; an sRGB or untagged photo's thumbnail is what it was.
void TestThumbnailCache::coloursAsInTheCopy_data() {
    // `plain` and `tagged` hold the same picture data and differ in the embedded profile.
    // `converted` says whether that profile should change the colours shown. The local `photo`
    // below hides the member function of that name.
    QTest::addColumn<QByteArray>("plain");
    QTest::addColumn<QByteArray>("tagged");
    QTest::addColumn<bool>("converted");
    using photo_factory::RgbSpace;
    const QImage photo = patchPhoto(600, 400);
    const QByteArray jpeg = photo_factory::jpeg(photo, 95);
    const QByteArray adobe = photo_factory::iccRgb(RgbSpace::adobeRgb);
    QTest::newRow("jpeg adobe rgb") << jpeg << photo_factory::withIccProfile(jpeg, adobe) << true;
    QTest::newRow("jpeg prophoto")
        << jpeg << photo_factory::withIccProfile(jpeg, photo_factory::iccRgb(RgbSpace::proPhoto))
        << true;
    // The preview repeats the patches at 300 x 200, large enough for the 256 class, so its
    // thumbnail is stored and can be compared as well.
    const QByteArray withPreview = photo_factory::withSegment(
        photo_factory::jpeg(patchPhoto(1200, 800), 95), 0xE1,
        photo_factory::exifWithPreview(1, photo_factory::jpeg(patchPhoto(300, 200), 95)));
    QTest::newRow("jpeg adobe rgb, camera preview")
        << withPreview << photo_factory::withIccProfile(withPreview, adobe) << true;
    const QByteArray cmyk = photo_factory::jpeg(photo, 95, photo_factory::Sampling::s444,
                                                photo_factory::JpegColor::cmykAdobe);
    QTest::newRow("jpeg cmyk with its profile")
        << cmyk << photo_factory::withIccProfile(cmyk, photo_factory::iccCmyk()) << true;
    const QByteArray grey = photo_factory::jpeg(photo, 95, photo_factory::Sampling::s444,
                                                photo_factory::JpegColor::grey);
    QTest::newRow("jpeg grey, gamma 1.8")
        << grey << photo_factory::withIccProfile(grey, photo_factory::iccGrey(1.8)) << true;
    // The test slot writes these bytes under a .jpg name, so the format has to be recognised from
    // the content.
    QTest::newRow("png adobe rgb") << photo_factory::encodeWithQt(photo, "png")
                                   << photo_factory::encodeWithQt(photo, "png", adobe) << true;
    QTest::newRow("jpeg srgb") << jpeg
                               << photo_factory::withIccProfile(
                                      jpeg, photo_factory::iccRgb(RgbSpace::srgb))
                               << false;
    QTest::newRow("jpeg srgb, camera preview")
        << withPreview
        << photo_factory::withIccProfile(withPreview, photo_factory::iccRgb(RgbSpace::srgb))
        << false;
}

void TestThumbnailCache::coloursAsInTheCopy() {
    QFETCH(QByteArray, plain);
    QFETCH(QByteArray, tagged);
    QFETCH(bool, converted);
    const QString plainPath = photo(QStringLiteral("plain.jpg"), plain);
    const QString path = photo(QStringLiteral("tagged.jpg"), tagged);
    QTemporaryDir copies;
    const std::optional<DecodedPhoto> decoded = decodePhoto(path);
    QVERIFY(decoded);
    // The reference comes from the way a prepared copy is made: decode, place the copy, read its
    // JPEG bytes back. The cache takes no part in it, so an error there cannot hide in the
    // expectation.
    const QList<QColor> inCopy = patchColours(
        QImage::fromData(placePreparedCopy(copies.path(), path, *decoded).bytes, "JPEG"));

    const ThumbnailCache cache = ThumbnailCache::forUser();
    const ThumbnailCache::Result made = cache.load(path, 200);
    QCOMPARE(made.source, ThumbnailCache::Source::decoded);
    const QImage stored(cache.thumbnailPath(path, QStringLiteral("large")));
    QVERIFY(!stored.isNull());
    const ThumbnailCache::Result again = cache.load(path, 200);
    QCOMPARE(again.source, ThumbnailCache::Source::cache);
    const QImage raw = cache.load(plainPath, 200).image;
    // The fresh result, the file on disk and the picture read back are checked alike, so colours
    // lost in storing or in loading would show too.
    for (const QImage& thumb : {made.image, stored, again.image}) {
        const QList<QColor> shown = patchColours(thumb);
        // Up to 6 of 255 per channel is allowed, as the copy and the thumbnail differ in size and
        // in JPEG loss.
        const int offCopy = largestDifference(shown, inCopy);
        QVERIFY2(offCopy <= 6, qPrintable(QString::number(offCopy)));
        // The plain file's thumbnail has to miss the copy by more than 12, twice the tolerance
        // above. A profile too close to sRGB would let an unconverted thumbnail pass, and the row
        // would prove nothing.
        if (converted) {
            // The profile matters: the raw numbers are far from the copy's.
            QVERIFY(largestDifference(patchColours(raw), inCopy) > 12);
        }
    }
    // Here the comparison is exact, pixel by pixel: an sRGB profile must not send the picture
    // through a conversion that rounds its values.
    if (!converted)
        QCOMPARE(made.image, raw);
}

// QImage works without a GUI application, so the test needs no display. The moc include has to
// follow, as the Q_OBJECT class is defined in this .cpp file.
QTEST_GUILESS_MAIN(TestThumbnailCache)
#include "tst_thumbnail_cache.moc"
