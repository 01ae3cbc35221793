#include "core/photo/directory_helper.h"
#include "core/upload/folder_watcher.h"
#include "support/photo_factory.h"

#include <QDir>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <fcntl.h>
#include <future>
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

// What happens to a file while it is watched.
enum Change { Untouched, Completed, FilledIn, Replaced, Appears, Fifo, Folder, Gone };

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
        append(folder + QStringLiteral("/raw.cr2"), photo(3));
        QCOMPARE(
            ::mkfifo(QFile::encodeName(folder + QStringLiteral("/pipe.jpg")).constData(), 0600), 0);
        append(folder + QStringLiteral("/known.jpg"), QByteArray(10, '\0'));
        append(folder + QStringLiteral("/late.jpg"), photo(4));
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
    // stays as it was. A later report always comes before that of a file copied after the
    // change, so a marker copied afterwards tells when to look.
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

    // Stopped, nothing more is reported, not even a file that was settling.
    void stopStops() {
        FolderWatcher watcher;
        watcher.setOptions(fast());
        QSignalSpy spy(&watcher, &FolderWatcher::photosArrived);
        watcher.start(tmp_->path(), {});
        append(tmp_->filePath(QStringLiteral("settling.jpg")), photo());
        QTest::qWait(int(kScan.count()) * 2);
        watcher.stop();
        QVERIFY(!watcher.isWatching());
        append(tmp_->filePath(QStringLiteral("after.jpg")), photo(2));
        QTest::qWait(4 * kPauseMs);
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

    // Either way of noticing finds a new file on its own: the periodic scan without the
    // system's notices (a share that sends none), and the notices with a scan that would
    // come far too late.
    void eachWayOfNoticingFindsAFile_data() {
        QTest::addColumn<bool>("notices");
        QTest::addColumn<int>("scanMs");
        QTest::newRow("periodic scan only") << false << int(kScan.count());
        QTest::newRow("system notices only") << true << 3'600'000;
    }

    void eachWayOfNoticingFindsAFile() {
        QFETCH(bool, notices);
        QFETCH(int, scanMs);
        FolderWatcher watcher;
        FolderWatcher::Options o = fast();
        o.systemNotices = notices;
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
