#include "core/photo/directory_helper.h"
#include "core/upload/folder_watcher.h"
#include "support/fifo.h"
#include "support/photo_factory.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <fcntl.h>
#include <future>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// The watched folder on real files in a temporary folder, written the way a copy from a
// camera writes them: in pieces, with pauses, sometimes never finished. Settling is shortened
// so that the tests stay fast; the pauses between pieces are longer than it.

using namespace std::chrono_literals;

namespace {

constexpr auto kSettle = 100ms;
constexpr auto kScan = 40ms;
constexpr int kPauseMs = 3 * int(kSettle.count());

// Appends through the system's own spelling of the name, so names with kept bytes work too.
void append(const QByteArray& nativePath, const QByteArray& bytes) {
    const int fd = ::open(nativePath.constData(), O_CREAT | O_WRONLY | O_APPEND, 0644);
    if (fd < 0)
        qFatal("cannot open %s", nativePath.constData());
    if (!bytes.isEmpty() && ::write(fd, bytes.constData(), size_t(bytes.size())) != bytes.size())
        qFatal("cannot write %s", nativePath.constData());
    ::close(fd);
}

void append(const QString& path, const QByteArray& bytes) {
    append(QFile::encodeName(path), bytes);
}

// Writes over the file's bytes from `offset`, as a copy into a preallocated file does.
void writeAt(const QString& path, qint64 offset, const QByteArray& bytes) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY);
    if (fd < 0 || ::pwrite(fd, bytes.constData(), size_t(bytes.size()), offset) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
    ::close(fd);
}

// A writer that keeps its file open between pieces, as a tethering program or a slow copy
// does; closed when it goes out of scope.
class HeldWriter {
  public:
    explicit HeldWriter(const QString& path)
        : fd_(::open(QFile::encodeName(path).constData(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC,
                     0644)) {
        if (fd_ < 0)
            qFatal("cannot open %s", qPrintable(path));
    }
    HeldWriter(const HeldWriter&) = delete;
    HeldWriter& operator=(const HeldWriter&) = delete;
    ~HeldWriter() { close(); }
    void write(const QByteArray& bytes) {
        if (::write(fd_, bytes.constData(), size_t(bytes.size())) != bytes.size())
            qFatal("cannot write");
    }
    void close() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

// What happens to a file while it is watched.
enum Change { Untouched, Completed, FilledIn, Replaced, Appears, Fifo, Folder, Gone };

// How a photo comes into the folder.
enum Arrival { WrittenAndClosed, PiecesThenClosed, MovedIn, RenamedFromHidden };

// What a photo's name holds instead of a photo of the folder's own.
enum Odd {
    FifoWrittenAndClosed,
    LinkToAFifo,
    LinkToAPhotoBeingWritten,
    LinkToAWholePhoto,
    NotAJpegClosed
};

QByteArray native(const QString& path) {
    return QFile::encodeName(path);
}

QByteArray photo(quint32 seed = 1) {
    return photo_factory::jpeg(photo_factory::texture(64, 48, seed), 90);
}

QStringList reported(const QSignalSpy& spy) {
    QStringList all;
    for (const QList<QVariant>& emission : spy)
        all << emission.at(0).toStringList();
    return all;
}

FolderWatcher::Options fast() {
    FolderWatcher::Options o;
    o.settle = kSettle;
    o.scanInterval = kScan;
    return o;
}

} // namespace

class TestFolderWatcher : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> tmp_;

  private slots:
    void init() { tmp_ = std::make_unique<QTemporaryDir>(); }

    // Each piece is followed by a pause longer than the settle time; only the last piece
    // may make the file complete.
    void takesAFileOnlyWhenComplete_data() {
        QTest::addColumn<QList<QByteArray>>("pieces");
        QTest::addColumn<bool>("taken");

        const QByteArray whole = photo();
        const qint64 n = whole.size();
        QTest::newRow("JPEG at once") << QList<QByteArray>{whole} << true;
        QTest::newRow("JPEG in pieces")
            << QList<QByteArray>{whole.left(100), whole.mid(100, n / 2 - 100),
                                 whole.mid(n / 2, n / 2 - 1), whole.right(1)}
            << true;
        // A camera preview inside the EXIF segment has its own end marker: a copy cut right
        // after it ends in FF D9 but is far from complete.
        const QByteArray preview = photo_factory::jpeg(photo_factory::texture(16, 12, 7), 80);
        const QByteArray withPreview =
            photo_factory::withSegment(whole, 0xE1, photo_factory::exifWithPreview(1, preview));
        const qint64 previewEnd = withPreview.indexOf(QByteArray("\xFF\xD9", 2)) + 2;
        QVERIFY(previewEnd > 2 && previewEnd < withPreview.size() - 100);
        QTest::newRow("cut after an embedded preview")
            << QList<QByteArray>{withPreview.left(previewEnd), withPreview.mid(previewEnd)} << true;
        QTest::newRow("JPEG padded with zeros")
            << QList<QByteArray>{whole.chopped(2), whole.right(2) + QByteArray(70000, '\0')}
            << true;
        QTest::newRow("JPEG without its end marker")
            << QList<QByteArray>{whole.chopped(2)} << false;
        QTest::newRow("zeros but no end marker")
            << QList<QByteArray>{whole.chopped(2) + QByteArray(300, '\0')} << false;
        // Not a JPEG inside: settling is all; the run tells what it is.
        QTest::newRow("not a JPEG inside")
            << QList<QByteArray>{photo_factory::encodeWithQt(photo_factory::texture(20, 10), "PNG")}
            << true;
        QTest::newRow("empty") << QList<QByteArray>{QByteArray()} << false;
    }

    void takesAFileOnlyWhenComplete() {
        QFETCH(QList<QByteArray>, pieces);
        QFETCH(bool, taken);
        FolderWatcher watcher;
        watcher.setOptions(fast());
        QSignalSpy spy(&watcher, &FolderWatcher::photosArrived);
        watcher.start(tmp_->path(), {});
        QVERIFY(watcher.isWatching());
        QCOMPARE(watcher.folder(), tmp_->path());

        const QString path = tmp_->filePath(QStringLiteral("IMG_0001.JPG"));
        QByteArray written;
        for (int i = 0; i < pieces.size(); ++i) {
            append(path, pieces[i]);
            written += pieces[i];
            if (i + 1 < pieces.size()) {
                QTest::qWait(kPauseMs);
                QVERIFY2(spy.isEmpty(), qPrintable(QStringLiteral("taken after piece %1").arg(i)));
            }
        }
        struct stat before {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &before), 0);
        if (taken) {
            QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 1, 5000);
            QCOMPARE(reported(spy), QStringList{path});
        } else {
            QTest::qWait(4 * kPauseMs);
            QCOMPARE(spy.size(), 0);
        }
        // Read, never written.
        QCOMPARE(photo_factory::readFile(path), written);
        struct stat after {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &after), 0);
        QCOMPARE(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        QCOMPARE(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    }

    // What the run's listing would not list is ignored ("out", hidden, other names, a FIFO);
    // the known photos are reported only once they change; new ones once each, in the
    // listing's order.
    void reportsNewPhotosOnceInListingOrder() {
        const QString folder = tmp_->path();
        QDir(folder).mkpath(QStringLiteral("out"));
        append(folder + QStringLiteral("/known.jpg"), photo(1));
        for (const char* name : {"n3.jpeg", "n1.jpg", "N2.JPG", "n4.jpg"})
            append(folder + QLatin1Char('/') + QLatin1String(name), photo(2));
        const QStringList expected = [&] {
            QStringList l = DirectoryHelper::readPublicFilesInDirectory(folder);
            l.removeAll(folder + QStringLiteral("/known.jpg"));
            return l;
        }();
        QCOMPARE(expected.size(), 4);

        FolderWatcher watcher;
        watcher.setOptions(fast());
        QSignalSpy spy(&watcher, &FolderWatcher::photosArrived);
        watcher.start(folder, {folder + QStringLiteral("/known.jpg")});
        QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 1, 5000);
        QCOMPARE(spy.at(0).at(0).toStringList(), expected);

        append(folder + QStringLiteral("/out/copy.jpg"), photo(3));
        append(folder + QStringLiteral("/.hidden.jpg"), photo(3));
        append(folder + QStringLiteral("/notes.txt"), "notes");
        append(folder + QStringLiteral("/scan.tif"), photo(3));
        QCOMPARE(
            ::mkfifo(QFile::encodeName(folder + QStringLiteral("/pipe.jpg")).constData(), 0600), 0);
        append(folder + QStringLiteral("/known.jpg"), QByteArray(10, '\0'));
        append(folder + QStringLiteral("/late.jpg"), photo(4));
        // The camera's RAW of late.jpg, written after it: the pair, not a photo of its own.
        append(folder + QStringLiteral("/LATE.CR2"), photo(5));
        QTRY_COMPARE_WITH_TIMEOUT(reported(spy).size(), 4 + 2, 5000);
        QStringList later = reported(spy).mid(4);
        later.sort();
        QCOMPARE(later, QStringList({folder + QStringLiteral("/known.jpg"),
                                     folder + QStringLiteral("/late.jpg")}));
        QTest::qWait(4 * kPauseMs);
        QCOMPARE(reported(spy).size(), 4 + 2);
    }

    // A file is known by its path, size and modification time: one known at the start (a
    // run's photo) or reported since is reported again once it changes, and never while it
    // stays as it was. Every change here leaves a whole JPEG, whose report comes before that of
    // a file written and closed after it, so a marker copied afterwards tells when to look.
    void aChangedFileIsReportedAgain_data() {
        QTest::addColumn<bool>("known");
        QTest::addColumn<int>("change");
        QTest::addColumn<bool>("again");
        QTest::newRow("known, untouched") << true << int(Untouched) << false;
        QTest::newRow("known, half-written, completed") << true << int(Completed) << true;
        QTest::newRow("known, a new photo under its name") << true << int(Replaced) << true;
        QTest::newRow("known, not there at the start, copied") << true << int(Appears) << true;
        QTest::newRow("reported, untouched") << false << int(Untouched) << false;
        QTest::newRow("reported, preallocated, then written") << false << int(FilledIn) << true;
        QTest::newRow("reported, a new photo under its name") << false << int(Replaced) << true;
    }

    void aChangedFileIsReportedAgain() {
        QFETCH(bool, known);
        QFETCH(int, change);
        QFETCH(bool, again);
        const QString path = tmp_->filePath(QStringLiteral("IMG_0001.JPG"));
        const QString marker1 = tmp_->filePath(QStringLiteral("IMG_0002.JPG"));
        const QString marker2 = tmp_->filePath(QStringLiteral("IMG_0003.JPG"));
        const QByteArray whole = photo(1);
        const QByteArray before = change == Completed  ? whole.left(whole.size() / 2)
                                  : change == FilledIn ? QByteArray(whole.size(), '\0')
                                  : change == Appears  ? QByteArray()
                                                       : whole;
        FolderWatcher watcher;
        watcher.setOptions(fast());
        QSignalSpy spy(&watcher, &FolderWatcher::photosArrived);
        const auto count = [&](const QString& p) { return int(reported(spy).count(p)); };
        if (known && !before.isEmpty())
            append(path, before);
        append(marker1, photo(2));
        watcher.start(tmp_->path(), known ? QStringList{path} : QStringList{});
        if (!known)
            append(path, before);
        QTRY_COMPARE_WITH_TIMEOUT(count(marker1), 1, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(count(path), known ? 0 : 1, 5000);

        switch (change) {
        case Completed:
            append(path, whole.mid(before.size()));
            break;
        case FilledIn:
            writeAt(path, 0, whole); // the same size, a new modification time
            break;
        case Replaced:
            QVERIFY(QFile::remove(path));
            append(path, photo(3));
            break;
        case Appears:
            append(path, whole);
            break;
        default:
            break;
        }
        append(marker2, photo(4));
        QTRY_COMPARE_WITH_TIMEOUT(count(marker2), 1, 5000);
        QCOMPARE(count(path), (known ? 0 : 1) + (again ? 1 : 0));
        QTest::qWait(4 * kPauseMs);
        QCOMPARE(count(path), (known ? 0 : 1) + (again ? 1 : 0));
        QCOMPARE(count(marker1), 1);
    }

    // The completeness check reads only the regular file a scan saw: a FIFO that took the
    // name since (whose plain open waits for a writer for good), a folder or a newer version
    // is not read. Run on a thread; a check that hangs is freed by a writer on the FIFO.
    void theCheckReadsOnlyTheFileItSaw_data() {
        QTest::addColumn<int>("swap");
        QTest::addColumn<int>("expected");
        using C = FolderWatcher::Completeness;
        QTest::newRow("the photo as seen") << int(Untouched) << int(C::Complete);
        QTest::newRow("a FIFO under its name") << int(Fifo) << int(C::NotRegular);
        QTest::newRow("a folder under its name") << int(Folder) << int(C::NotRegular);
        QTest::newRow("written over since") << int(Replaced) << int(C::Changed);
        QTest::newRow("gone") << int(Gone) << int(C::Changed);
    }

    void theCheckReadsOnlyTheFileItSaw() {
        QFETCH(int, swap);
        QFETCH(int, expected);
        const QString path = tmp_->filePath(QStringLiteral("IMG_0001.JPG"));
        const QByteArray native = QFile::encodeName(path);
        append(path, photo(1));
        struct stat seen {};
        QCOMPARE(::stat(native.constData(), &seen), 0);
        const FolderWatcher::Version version{qint64(seen.st_size),
                                             qint64(seen.st_mtim.tv_sec) * 1'000'000'000 +
                                                 qint64(seen.st_mtim.tv_nsec)};
        QCOMPARE(int(FolderWatcher::completeness(path, version)),
                 int(FolderWatcher::Completeness::Complete));
        QTest::qWait(20); // a modification time that differs from the first
        switch (swap) {
        case Fifo:
            QCOMPARE(::unlink(native.constData()), 0);
            QCOMPARE(::mkfifo(native.constData(), 0600), 0);
            break;
        case Folder:
            QCOMPARE(::unlink(native.constData()), 0);
            QVERIFY(QDir().mkdir(path));
            break;
        case Replaced:
            QVERIFY(QFile::remove(path));
            append(path, photo(2));
            break;
        case Gone:
            QVERIFY(QFile::remove(path));
            break;
        default:
            break;
        }
        std::promise<FolderWatcher::Completeness> judged;
        std::future<FolderWatcher::Completeness> result = judged.get_future();
        std::thread check([&] { judged.set_value(FolderWatcher::completeness(path, version)); });
        const bool answered =
            result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        if (!answered) {
            const int writer = ::open(native.constData(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0)
                ::close(writer);
        }
        check.join();
        QVERIFY2(answered, "the check waited on the file");
        QCOMPARE(int(result.get()), expected);
    }

    // Stopped, nothing more is reported, not even a file that was settling (whole, but its
    // writer holds it open) and is closed afterwards.
    void stopStops() {
        FolderWatcher watcher;
        FolderWatcher::Options o = fast();
        o.settle = 1s;
        watcher.setOptions(o);
        QSignalSpy spy(&watcher, &FolderWatcher::photosArrived);
        watcher.start(tmp_->path(), {});
        HeldWriter settling(tmp_->filePath(QStringLiteral("settling.jpg")));
        settling.write(photo());
        QTRY_VERIFY_WITH_TIMEOUT(watcher.isSettling(), 5000);
        watcher.stop();
        QVERIFY(!watcher.isWatching());
        QVERIFY(!watcher.isSettling());
        settling.close();
        append(tmp_->filePath(QStringLiteral("after.jpg")), photo(2));
        QTest::qWait(int(2 * o.settle.count()));
        QCOMPARE(spy.size(), 0);
    }

    // A file that disappears before it is complete is forgotten: written again under the
    // same name, it is judged afresh and reported once.
    void aFileThatVanishesIsForgotten() {
        FolderWatcher watcher;
        watcher.setOptions(fast());
        QSignalSpy spy(&watcher, &FolderWatcher::photosArrived);
        watcher.start(tmp_->path(), {});
        const QString path = tmp_->filePath(QStringLiteral("gone.jpg"));
        const QByteArray whole = photo();
        append(path, whole.left(whole.size() / 2));
        QTest::qWait(kPauseMs);
        QVERIFY(QFile::remove(path));
        QTest::qWait(kPauseMs);
        QCOMPARE(spy.size(), 0);
        append(path, whole);
        QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 1, 5000);
        QCOMPARE(reported(spy), QStringList{path});
        QTest::qWait(kPauseMs);
        QCOMPARE(spy.size(), 1);
    }

    // Each way of noticing finds a new file on its own: the periodic scan without the
    // system's notices (a share that sends none), and the notices with a scan that would
    // come far too late, be they of a writer's close or only of the folder's changes (where
    // the system tells no more).
    void eachWayOfNoticingFindsAFile_data() {
        QTest::addColumn<bool>("notices");
        QTest::addColumn<bool>("closeNotices");
        QTest::addColumn<int>("scanMs");
        QTest::newRow("periodic scan only") << false << true << int(kScan.count());
        QTest::newRow("system notices only") << true << true << 3'600'000;
        QTest::newRow("notices of the folder's changes only") << true << false << 3'600'000;
    }

    void eachWayOfNoticingFindsAFile() {
        QFETCH(bool, notices);
        QFETCH(bool, closeNotices);
        QFETCH(int, scanMs);
        FolderWatcher watcher;
        FolderWatcher::Options o = fast();
        o.systemNotices = notices;
        o.closeNotices = closeNotices;
        o.scanInterval = std::chrono::milliseconds(scanMs);
        watcher.setOptions(o);
        QSignalSpy spy(&watcher, &FolderWatcher::photosArrived);
        watcher.start(tmp_->path(), {});
        QTest::qWait(kPauseMs); // the first scan found an empty folder
        const QString path = tmp_->filePath(QStringLiteral("new.jpg"));
        append(path, photo());
        QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 1, 5000);
        QCOMPARE(reported(spy), QStringList{path});
    }

    // A photo goes as soon as its writer is done with it: closed after writing (at once or in
    // pieces) or moved in whole. The quiet period is far longer than the wait allowed, so only
    // the writer's close can have let it go; while its writer holds it open, a photo closed
    // after it is reported and it is not.
    void aPhotoGoesWhenItsWriterIsDone_data() {
        QTest::addColumn<int>("arrival");
        QTest::newRow("written and closed") << int(WrittenAndClosed);
        QTest::newRow("written in pieces, closed after the last") << int(PiecesThenClosed);
        QTest::newRow("written elsewhere, moved in") << int(MovedIn);
        QTest::newRow("written under a hidden name, renamed") << int(RenamedFromHidden);
    }

    void aPhotoGoesWhenItsWriterIsDone() {
        QFETCH(int, arrival);
        const QString folder = tmp_->filePath(QStringLiteral("event"));
        const QString elsewhere = tmp_->filePath(QStringLiteral("elsewhere"));
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(QDir().mkpath(elsewhere));
        FolderWatcher watcher;
        FolderWatcher::Options o = fast();
        o.settle = 30s;
        watcher.setOptions(o);
        QSignalSpy spy(&watcher, &FolderWatcher::photosArrived);
        watcher.start(folder, {});
        const QString path = folder + QStringLiteral("/IMG_0001.JPG");
        const QString marker = folder + QStringLiteral("/IMG_0002.JPG");
        const QByteArray whole = photo();
        switch (arrival) {
        case WrittenAndClosed:
            append(path, whole);
            break;
        case PiecesThenClosed: {
            HeldWriter writer(path);
            const qsizetype third = whole.size() / 3;
            writer.write(whole.left(third));
            QTest::qWait(kPauseMs);
            writer.write(whole.mid(third, third));
            QTest::qWait(kPauseMs);
            writer.write(whole.mid(2 * third));
            append(marker, photo(2));
            QTRY_VERIFY_WITH_TIMEOUT(reported(spy).contains(marker), 10000);
            QVERIFY2(!reported(spy).contains(path), "taken while its writer held it open");
            break; // the writer closes it
        }
        case MovedIn: {
            const QString written = elsewhere + QStringLiteral("/IMG_0001.JPG");
            append(written, whole);
            QVERIFY(QFile::rename(written, path));
            break;
        }
        case RenamedFromHidden: {
            const QString written = folder + QStringLiteral("/.IMG_0001.JPG.part");
            append(written, whole);
            QVERIFY(QFile::rename(written, path));
            break;
        }
        default:
            break;
        }
        QTRY_VERIFY_WITH_TIMEOUT(reported(spy).contains(path), 10000);
        QCOMPARE(reported(spy).count(path), 1);
        QCOMPARE(reported(spy).size(), arrival == PiecesThenClosed ? 2 : 1);
    }

    // A writer that keeps the photo open is waited for by the quiet period alone: each pause
    // is longer than it, yet the photo is not taken before its last piece, nor when another
    // writer closes it half written; after its last piece it is taken once the quiet period
    // has passed, while its writer still holds it, and its close then changes nothing.
    void aPhotoKeptOpenWaitsForTheQuietPeriod_data() {
        QTest::addColumn<bool>("otherCloses");
        QTest::newRow("one writer") << false;
        QTest::newRow("another writer closes it half written") << true;
    }

    void aPhotoKeptOpenWaitsForTheQuietPeriod() {
        QFETCH(bool, otherCloses);
        FolderWatcher watcher;
        FolderWatcher::Options o = fast();
        o.settle = 400ms;
        watcher.setOptions(o);
        QSignalSpy spy(&watcher, &FolderWatcher::photosArrived);
        watcher.start(tmp_->path(), {});
        const QString path = tmp_->filePath(QStringLiteral("IMG_0001.JPG"));
        const QByteArray whole = photo();
        const qsizetype quarter = whole.size() / 4;
        int markers = 0;
        // A photo written and closed now is reported after what the watch was told of `path`
        // before it.
        const auto markerReported = [&] {
            const QString marker = tmp_->filePath(QStringLiteral("marker-%1.jpg").arg(++markers));
            append(marker, photo(quint32(10 + markers)));
            return QTest::qWaitFor([&] { return reported(spy).contains(marker); }, 10000);
        };
        HeldWriter writer(path);
        for (int i = 0; i < 3; ++i) {
            writer.write(whole.mid(i * quarter, quarter));
            if (otherCloses && i == 1) {
                append(path, QByteArray()); // opened for writing and closed
                QVERIFY(markerReported());
            }
            QTest::qWait(int(2 * o.settle.count()));
            QVERIFY2(!reported(spy).contains(path),
                     qPrintable(QStringLiteral("taken after piece %1").arg(i)));
        }
        QElapsedTimer sinceLastPiece;
        sinceLastPiece.start();
        writer.write(whole.mid(3 * quarter));
        QTRY_VERIFY_WITH_TIMEOUT(reported(spy).contains(path), 10000);
        QVERIFY(sinceLastPiece.elapsed() >= o.settle.count());
        writer.close();
        QVERIFY(markerReported());
        QCOMPARE(reported(spy).count(path), 1);
    }

    // A copier that sets the original's time on the copy after closing it: the photo goes at
    // its close, and the new time alone is not a new version. Written again in place (the
    // same size, the same bytes even) before its time is set, it is one, whether that writer
    // closed it or still holds it.
    void aTimeSetAfterTheCloseIsNoChange_data() {
        QTest::addColumn<int>("rewritten"); // 0: not, 1: and closed, 2: and held open
        QTest::addColumn<int>("reports");
        QTest::newRow("its time set after its close") << 0 << 1;
        QTest::newRow("written again in place, its time set") << 1 << 2;
        QTest::newRow("written again in place and held open, its time set") << 2 << 2;
    }

    void aTimeSetAfterTheCloseIsNoChange() {
        QFETCH(int, rewritten);
        QFETCH(int, reports);
        FolderWatcher watcher;
        FolderWatcher::Options o = fast();
        o.settle = 1s;
        watcher.setOptions(o);
        QSignalSpy spy(&watcher, &FolderWatcher::photosArrived);
        watcher.start(tmp_->path(), {});
        const QString path = tmp_->filePath(QStringLiteral("IMG_0001.JPG"));
        const QByteArray whole = photo(1);
        append(path, whole);
        QTRY_VERIFY_WITH_TIMEOUT(reported(spy).contains(path), 10000);
        const int held =
            rewritten == 2 ? ::open(native(path).constData(), O_WRONLY | O_CLOEXEC) : -1;
        if (rewritten == 1)
            writeAt(path, 0, whole);
        if (held >= 0) {
            QCOMPARE(::pwrite(held, whole.constData(), size_t(whole.size()), 0), whole.size());
            // Seen written before its time is set.
            const QString marker = tmp_->filePath(QStringLiteral("IMG_0003.JPG"));
            append(marker, photo(4));
            QTRY_VERIFY_WITH_TIMEOUT(reported(spy).contains(marker), 10000);
        }
        const struct timespec times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
        QCOMPARE(::utimensat(AT_FDCWD, native(path).constData(), times, 0), 0);
        const QString marker = tmp_->filePath(QStringLiteral("IMG_0002.JPG"));
        append(marker, photo(3));
        QTRY_VERIFY_WITH_TIMEOUT(reported(spy).contains(marker), 10000);
        if (reports > 1)
            QTRY_COMPARE_WITH_TIMEOUT(int(reported(spy).count(path)), reports, 10000);
        else
            QTest::qWait(int(2 * o.settle.count()));
        QCOMPARE(int(reported(spy).count(path)), reports);
        if (held >= 0)
            ::close(held);
    }

    // What a photo's name may hold instead of a photo of the folder neither holds the watch
    // nor passes for a photo: a FIFO written to and closed (its close is told like a file's),
    // a link to a FIFO, a link moved in to a photo elsewhere that is still being written
    // (taken once that photo is whole). A link to a whole photo is a photo, as in the folder's
    // listing. Content that is not a JPEG tells nothing of its end: closed, it still waits for
    // the quiet period. A photo closed after the odd entry is reported, so nothing waits on it.
    void oddEntriesNeitherHoldNorFoolTheWatch_data() {
        QTest::addColumn<int>("odd");
        QTest::addColumn<bool>("reportedAtLast");
        QTest::newRow("a FIFO written to and closed") << int(FifoWrittenAndClosed) << false;
        QTest::newRow("a link to a FIFO") << int(LinkToAFifo) << false;
        QTest::newRow("a link to a photo being written, moved in")
            << int(LinkToAPhotoBeingWritten) << true;
        QTest::newRow("a link to a whole photo, moved in") << int(LinkToAWholePhoto) << true;
        QTest::newRow("not a JPEG inside, closed") << int(NotAJpegClosed) << true;
    }

    void oddEntriesNeitherHoldNorFoolTheWatch() {
        QFETCH(int, odd);
        QFETCH(bool, reportedAtLast);
        const QString folder = tmp_->filePath(QStringLiteral("event"));
        const QString elsewhere = tmp_->filePath(QStringLiteral("elsewhere"));
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(QDir().mkpath(elsewhere));
        FolderWatcher watcher;
        FolderWatcher::Options o = fast();
        o.settle = 500ms;
        watcher.setOptions(o);
        QSignalSpy spy(&watcher, &FolderWatcher::photosArrived);
        watcher.start(folder, {});
        const QString path = folder + QStringLiteral("/IMG_0001.JPG");
        const bool fifoRow = odd == FifoWrittenAndClosed || odd == LinkToAFifo;
        const QString target =
            elsewhere + (fifoRow ? QStringLiteral("/pipe.jpg") : QStringLiteral("/IMG_0001.JPG"));
        const QByteArray whole = photo();
        std::optional<HeldWriter> writer;
        int reader = -1;
        fifo::Janitor janitor{odd == FifoWrittenAndClosed ? path : target};
        switch (odd) {
        case FifoWrittenAndClosed: {
            QCOMPARE(::mkfifo(native(path).constData(), 0600), 0);
            reader = ::open(native(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            QVERIFY(reader >= 0);
            const int fd = ::open(native(path).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            QVERIFY(fd >= 0);
            QCOMPARE(::write(fd, whole.constData(), 100), 100);
            ::close(fd);
            break;
        }
        case LinkToAFifo:
            QCOMPARE(::mkfifo(native(target).constData(), 0600), 0);
            QCOMPARE(::symlink(native(target).constData(), native(path).constData()), 0);
            break;
        case LinkToAPhotoBeingWritten:
        case LinkToAWholePhoto: {
            writer.emplace(target);
            writer->write(odd == LinkToAWholePhoto ? whole : whole.left(whole.size() / 2));
            if (odd == LinkToAWholePhoto)
                writer->close();
            const QString link = elsewhere + QStringLiteral("/link.jpg");
            QCOMPARE(::symlink(native(target).constData(), native(link).constData()), 0);
            QCOMPARE(::rename(native(link).constData(), native(path).constData()), 0);
            break;
        }
        case NotAJpegClosed:
            append(path, photo_factory::encodeWithQt(photo_factory::texture(20, 10), "PNG"));
            break;
        default:
            break;
        }
        const QString marker = folder + QStringLiteral("/IMG_0002.JPG");
        append(marker, photo(2));
        QTRY_VERIFY_WITH_TIMEOUT(reported(spy).contains(marker), 10000);
        if (odd != LinkToAWholePhoto)
            QVERIFY(!reported(spy).contains(path));
        if (odd == LinkToAPhotoBeingWritten) {
            writer->write(whole.mid(whole.size() / 2));
            writer->close();
        }
        if (reportedAtLast) {
            QTRY_VERIFY_WITH_TIMEOUT(reported(spy).contains(path), 10000);
        } else {
            QTest::qWait(int(3 * o.settle.count()));
        }
        QCOMPARE(reported(spy).count(path), reportedAtLast ? 1 : 0);
        if (reader >= 0)
            ::close(reader);
    }

    // When the system's queue of notices overflows, a scan of the whole folder makes up for
    // what it dropped: a photo whose every notice was lost is found, though the periodic scan
    // is an hour away. The notices pile up unread while this test writes.
    void lostNoticesAreMadeUpForByAScan() {
        QFile limitFile(QStringLiteral("/proc/sys/fs/inotify/max_queued_events"));
        if (!limitFile.open(QIODevice::ReadOnly))
            QSKIP("no queue of notices to fill");
        const int limit = limitFile.readAll().trimmed().toInt();
        if (limit <= 0 || limit > 200000)
            QSKIP("the queue of notices is too long to fill here");
        FolderWatcher watcher;
        FolderWatcher::Options o = fast();
        o.scanInterval = 1h;
        watcher.setOptions(o);
        QSignalSpy spy(&watcher, &FolderWatcher::photosArrived);
        const QString first = tmp_->filePath(QStringLiteral("IMG_0001.JPG"));
        append(first, photo(1));
        watcher.start(tmp_->path(), {});
        QTRY_VERIFY_WITH_TIMEOUT(reported(spy).contains(first), 10000); // the first scan is done
        // Each write is two notices (modified, closed).
        const QByteArray noise = native(tmp_->filePath(QStringLiteral("noise.txt")));
        for (int i = 0; i < limit / 2 + 1000; ++i)
            append(noise, "x");
        const QString lost = tmp_->filePath(QStringLiteral("IMG_0002.JPG"));
        append(lost, photo(2));
        QTRY_VERIFY_WITH_TIMEOUT(reported(spy).contains(lost), 10000);
    }

    // The watched folder removed or moved away and made again: once the periodic scan has
    // found the new folder, a photo closed in it goes at once again.
    void aFolderMadeAgainIsWatchedAgain_data() {
        QTest::addColumn<bool>("movedAway");
        QTest::newRow("removed and made again") << false;
        QTest::newRow("moved away and made again") << true;
    }

    void aFolderMadeAgainIsWatchedAgain() {
        QFETCH(bool, movedAway);
        const QString folder = tmp_->filePath(QStringLiteral("event"));
        QVERIFY(QDir().mkpath(folder));
        FolderWatcher watcher;
        FolderWatcher::Options o = fast();
        o.settle = 30s;
        watcher.setOptions(o);
        QSignalSpy spy(&watcher, &FolderWatcher::photosArrived);
        watcher.start(folder, {});
        QTest::qWait(kPauseMs);
        if (movedAway)
            QVERIFY(QDir().rename(folder, tmp_->filePath(QStringLiteral("event.old"))));
        else
            QVERIFY(QDir().rmdir(folder));
        QVERIFY(QDir().mkpath(folder));
        // Photos written before the new folder was found wait for the quiet period: one more
        // each time, until one goes at once.
        bool atOnce = false;
        for (int i = 0; i < 10 && !atOnce; ++i) {
            const QString path = folder + QStringLiteral("/IMG_%1.JPG").arg(i);
            append(path, photo(quint32(10 + i)));
            atOnce = QTest::qWaitFor([&] { return reported(spy).contains(path); }, 1500);
        }
        QVERIFY(atOnce);
    }

    // With neither, the file is not found: the two above are not the first scan's work.
    void withoutEitherNothingIsFound() {
        FolderWatcher watcher;
        FolderWatcher::Options o = fast();
        o.systemNotices = false;
        o.scanInterval = std::chrono::hours(1);
        watcher.setOptions(o);
        QSignalSpy spy(&watcher, &FolderWatcher::photosArrived);
        watcher.start(tmp_->path(), {});
        QTest::qWait(kPauseMs);
        append(tmp_->filePath(QStringLiteral("new.jpg")), photo());
        QTest::qWait(4 * kPauseMs);
        QCOMPARE(spy.size(), 0);
    }

    // A name that is not UTF-8 is reported as the listing spells it, and is read through it.
    void aNameThatIsNotUtf8() {
        const QByteArray native = QFile::encodeName(tmp_->path()) + "/caf\xE9.jpg";
        FolderWatcher watcher;
        watcher.setOptions(fast());
        QSignalSpy spy(&watcher, &FolderWatcher::photosArrived);
        watcher.start(tmp_->path(), {});
        const QByteArray whole = photo();
        append(native, whole.chopped(2));
        QTest::qWait(kPauseMs);
        QCOMPARE(spy.size(), 0);
        append(native, whole.right(2));
        QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 1, 5000);
        const QStringList paths = reported(spy);
        QCOMPARE(paths, DirectoryHelper::readPublicFilesInDirectory(tmp_->path()));
        QVERIFY(DirectoryHelper::hasKeptBytes(paths.first()));
        QCOMPARE(DirectoryHelper::nativePath(paths.first()), native);
        // QTemporaryDir cannot spell the name to remove it.
        QCOMPARE(::unlink(native.constData()), 0);
    }

    // Restarted on another folder, the first folder's files are not reported.
    void aNewStartForgetsTheOldFolder() {
        const QString first = tmp_->filePath(QStringLiteral("first"));
        const QString second = tmp_->filePath(QStringLiteral("second"));
        QDir().mkpath(first);
        QDir().mkpath(second);
        FolderWatcher watcher;
        watcher.setOptions(fast());
        QSignalSpy spy(&watcher, &FolderWatcher::photosArrived);
        watcher.start(first, {});
        append(first + QStringLiteral("/a.jpg"), photo().chopped(2));
        QTest::qWait(kPauseMs);
        watcher.start(second, {});
        append(first + QStringLiteral("/a.jpg"), photo().right(2));
        append(second + QStringLiteral("/b.jpg"), photo(2));
        QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 1, 5000);
        QTest::qWait(kPauseMs);
        QCOMPARE(reported(spy), QStringList{second + QStringLiteral("/b.jpg")});
    }
};

QTEST_GUILESS_MAIN(TestFolderWatcher)
#include "tst_folder_watcher.moc"
