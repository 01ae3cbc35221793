// The Upload screen's first screen of thumbnails for a folder of exported photos (plain JPEGs
// without a camera preview, so every thumbnail is a decode unless it is cached):
//
//   no cache   the thumbnail cache cannot be written (what every visit cost before it)
//   first      nothing cached yet; the visit decodes and fills the cache
//   second     a new Upload screen on the same folder: the thumbnails come from the cache
//   managed    the first visit of the same photos tagged with an Adobe RGB profile, whose
//              thumbnails are converted to sRGB (the others need no conversion)
//
// measured side by side, round after round, each round with an empty cache folder.
//
//   bench_thumbnail_cache [--count 500] [--rounds 3] [--photos DIR]
//
// HOME and XDG_CACHE_HOME point into a temporary folder: the user's own cache is never read
// or written. Without --photos the photos are made in a temporary folder (10 distinct 6000 x
// 4000 pictures copied round-robin) and removed afterwards.

#include "core/model/event/event.h"
#include "core/photo/thumbnail_cache.h"
#include "main/my_app.h"
#include "main/screen_frame.h"
#include "screens/upload/folder_chooser.h"
#include "screens/upload/photo_grid.h"
#include "screens/upload/upload.h"
#include "screens/upload/upload_view.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QtMath>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>
#include <lcms2.h>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

// An exported photo: smooth light, hard-edged shapes, fine texture and noise, written by an
// editor's export (JFIF, no EXIF preview) at quality 92.
QByteArray exportedJpeg(quint32 seed, int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    QRandomGenerator random(seed);
    const double phase = random.bounded(6.28);
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const double light = 0.5 + 0.35 * std::sin(x * 0.0011 + phase) * std::cos(y * 0.0017);
            const bool shape = ((x / 700 + y / 500 + int(seed)) % 3) == 0;
            const int texture = ((x / 3 + y / 3) % 2) * 10;
            const int noise = int(random.bounded(16));
            const int base = int(light * 200);
            line[x] = qRgb(std::clamp(base + texture + noise + (shape ? 40 : 0), 0, 255),
                           std::clamp(base - texture + noise, 0, 255),
                           std::clamp(base / 2 + noise + (shape ? 0 : 30), 0, 255));
        }
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(92);
    writer.write(image);
    return bytes;
}

bool makePhotos(const QString& folder, int count, int distinct) {
    if (!QDir().mkpath(folder))
        return false;
    std::vector<QByteArray> pictures;
    for (int i = 0; i < distinct; ++i)
        pictures.push_back(exportedJpeg(quint32(i + 1), 6000, 4000));
    for (int i = 0; i < count; ++i) {
        QFile out(folder + QStringLiteral("/IMG_%1.JPG").arg(i + 1, 4, 10, QLatin1Char('0')));
        const QByteArray& bytes = pictures[size_t(i % distinct)];
        if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size())
            return false;
    }
    return true;
}

// The photo with an Adobe RGB (1998) profile made with lcms2 in an APP2 segment after SOI.
QByteArray withAdobeRgbProfile(const QByteArray& jpeg) {
    const cmsCIExyY white{0.3127, 0.3290, 1.0};
    const cmsCIExyYTRIPLE primaries{{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
    cmsToneCurve* gamma = cmsBuildGamma(nullptr, 563.0 / 256.0);
    cmsToneCurve* curves[3] = {gamma, gamma, gamma};
    cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsFreeToneCurve(gamma);
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(profile, nullptr, &size);
    QByteArray icc(qsizetype(size), '\0');
    cmsSaveProfileToMem(profile, icc.data(), &size);
    cmsCloseProfile(profile);
    QByteArray segment("\xFF\xE2", 2);
    const int length = int(icc.size()) + 2 + 14;
    segment.append(char(length >> 8));
    segment.append(char(length & 0xFF));
    segment.append("ICC_PROFILE\0", 12);
    segment.append(char(1));
    segment.append(char(1));
    segment.append(icc);
    return jpeg.left(2) + segment + jpeg.mid(2);
}

// The folder's photos again in `tagged`, each with an Adobe RGB profile.
bool makeTaggedCopies(const QString& folder, const QString& tagged) {
    if (!QDir().mkpath(tagged))
        return false;
    for (const QString& name : QDir(folder).entryList({QStringLiteral("*.JPG")}, QDir::Files)) {
        QFile in(folder + QLatin1Char('/') + name);
        QFile out(tagged + QLatin1Char('/') + name);
        if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly))
            return false;
        const QByteArray bytes = withAdobeRgbProfile(in.readAll());
        if (out.write(bytes) != bytes.size())
            return false;
    }
    return true;
}

// Answers the folder question with the benchmark's folder.
class FixedFolderChooser : public FolderChooser {
  public:
    explicit FixedFolderChooser(QString folder) : folder_(std::move(folder)) {}
    QCoro::Task<std::optional<QString>> chooseFolder(const QString&) override { co_return folder_; }

  private:
    QString folder_;
};

// Notes when the grid's viewport has been painted with every cell in view holding its
// thumbnail: the moment the user sees a full screen of photos.
class PaintWatch : public QObject {
  public:
    PaintWatch(PhotoGrid* grid, const QElapsedTimer* clock) : grid_(grid), clock_(clock) {
        grid->viewport()->installEventFilter(this);
    }
    bool complete() const { return complete_; }
    qint64 completedAtNs() const { return completedAtNs_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && !complete_ && !pending_ && allInViewReady()) {
            // This paint draws them all; it ends when control is back in the event loop.
            pending_ = true;
            QTimer::singleShot(0, this, [this] {
                complete_ = true;
                completedAtNs_ = clock_->nsecsElapsed();
            });
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    bool allInViewReady() const {
        const QList<int> cells = grid_->visibleCells();
        return !cells.isEmpty() && std::all_of(cells.begin(), cells.end(),
                                               [this](int i) { return grid_->hasThumbnail(i); });
    }

    PhotoGrid* grid_;
    const QElapsedTimer* clock_;
    bool complete_ = false;
    bool pending_ = false;
    qint64 completedAtNs_ = 0;
};

// Waits in the event loop (no busy polling, which would take a core from the workers).
bool waitUntil(const std::function<bool()>& done, int timeoutMs) {
    if (done())
        return true;
    QEventLoop loop;
    QTimer check;
    check.setTimerType(Qt::PreciseTimer);
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    check.start(1);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    return done();
}

double cpuMs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

struct Visit {
    double firstScreenMs = 0;
    double cpuMs = 0;
    int cells = 0;
    int loads = 0;
};

// A fresh Upload screen at 1280 x 800; the folder is chosen and the clock runs until the
// first screen of thumbnails has been painted.
Visit visitFolder(const QString& folder) {
    Event event;
    event.etkinlikId = 1;
    event.etkinlikBaslik = QStringLiteral("Bench");
    event.karekod = QStringLiteral("https://example.com/e/1");
    ScreenFrame frame(std::make_unique<Upload>(event));
    frame.resize(1280, 800);
    frame.show();
    auto* view = qobject_cast<UploadView*>(frame.currentState());
    if (!view || !view->grid())
        throw std::runtime_error("the Upload screen has no grid");
    // The QR code renders when the screen is first shown; let it finish first.
    waitUntil([view] { return view->qrImage.has_value(); }, 60000);
    QCoreApplication::processEvents();

    FolderChooser::setCurrent(std::make_shared<FixedFolderChooser>(folder));
    QElapsedTimer clock;
    PaintWatch watch(view->grid(), &clock);
    Visit visit;
    const double cpuBefore = cpuMs();
    clock.start();
    QCoro::waitFor(view->pickFolderOnTap());
    if (!waitUntil([&] { return watch.complete(); }, 120000))
        throw std::runtime_error("the first screen of thumbnails never completed");
    visit.firstScreenMs = double(watch.completedAtNs()) / 1e6;
    visit.cpuMs = cpuMs() - cpuBefore;
    visit.cells = int(view->grid()->visibleCells().size());
    visit.loads = view->grid()->decodeCount();
    FolderChooser::setCurrent(nullptr);
    return visit;
}

int filesUnder(const QString& folder) {
    int n = 0;
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++n;
    }
    return n;
}

double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

QString loadAverage() {
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("?");
    return QString::fromLatin1(file.readLine()).section(QLatin1Char(' '), 0, 2);
}

int usage() {
    std::fprintf(stderr, "usage: bench_thumbnail_cache [--count N] [--rounds N] [--photos DIR]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    int count = 500;
    int rounds = 3;
    QString photos;
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg = argv[i];
        if (arg == "--count" && i + 1 < argc)
            count = atoi(argv[++i]);
        else if (arg == "--rounds" && i + 1 < argc)
            rounds = atoi(argv[++i]);
        else if (arg == "--photos" && i + 1 < argc)
            photos = QString::fromLocal8Bit(argv[++i]);
        else
            return usage();
    }
    if (count <= 0 || rounds <= 0)
        return usage();

    // A home of its own: the user's thumbnails, preferences and keyring stay untouched.
    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    const QString cacheHome = home.filePath(QStringLiteral("cache"));
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(cacheHome));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.filePath(QStringLiteral("config"))));
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.filePath(QStringLiteral("data"))));
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QStandardPaths::setTestModeEnabled(true);

    try {
        if (photos.isEmpty())
            photos = home.filePath(QStringLiteral("photos"));
        if (QDir(photos).entryList({QStringLiteral("*.JPG")}, QDir::Files).size() != count) {
            std::printf("making %d exported photos (10 distinct, 6000x4000) in %s ...\n", count,
                        qPrintable(photos));
            std::fflush(stdout);
            if (!makePhotos(photos, count, std::min(count, 10)))
                throw std::runtime_error("the photos could not be made");
        }
        const QString tagged = photos + QStringLiteral("-adobe-rgb");
        if (QDir(tagged).entryList({QStringLiteral("*.JPG")}, QDir::Files).size() != count) {
            std::printf("tagging them with an Adobe RGB profile in %s ...\n", qPrintable(tagged));
            std::fflush(stdout);
            if (!makeTaggedCopies(photos, tagged))
                throw std::runtime_error("the tagged photos could not be made");
        }
        MyApp::applyLook();
        ScreenFrame::setTransitionDuration(0);

        std::vector<double> none, first, second, managed, noneCpu, firstCpu, secondCpu, managedCpu;
        Visit last;
        int stored = 0;
        for (int round = 0; round < rounds; ++round) {
            QDir(cacheHome).removeRecursively();
            QDir().mkpath(cacheHome);
            // A file where the thumbnails folder would be: nothing can be stored.
            {
                QFile blocker(cacheHome + QStringLiteral("/thumbnails"));
                blocker.open(QIODevice::WriteOnly);
            }
            const Visit a = visitFolder(photos);
            QFile::remove(cacheHome + QStringLiteral("/thumbnails"));
            const Visit b = visitFolder(photos);
            stored = filesUnder(cacheHome + QStringLiteral("/thumbnails"));
            const Visit c = visitFolder(photos);
            const Visit d = visitFolder(tagged);
            managed.push_back(d.firstScreenMs);
            managedCpu.push_back(d.cpuMs);
            none.push_back(a.firstScreenMs);
            first.push_back(b.firstScreenMs);
            second.push_back(c.firstScreenMs);
            noneCpu.push_back(a.cpuMs);
            firstCpu.push_back(b.cpuMs);
            secondCpu.push_back(c.cpuMs);
            last = c;
            std::printf("round %d: first screen  no cache %.0f ms   first visit %.0f ms   second "
                        "visit %.0f ms   first visit, Adobe RGB %.0f ms\n",
                        round + 1, a.firstScreenMs, b.firstScreenMs, c.firstScreenMs,
                        d.firstScreenMs);
            std::fflush(stdout);
        }

        // One photo alone on this thread: made and stored, then read back.
        const ThumbnailCache cache = ThumbnailCache::forUser();
        const QStringList listed =
            QDir(photos).entryList({QStringLiteral("*.JPG")}, QDir::Files, QDir::Name);
        std::vector<double> made, read;
        QDir(cacheHome).removeRecursively();
        for (int i = 0; i < std::min<int>(10, int(listed.size())); ++i) {
            const QString path = photos + QLatin1Char('/') + listed[i];
            QElapsedTimer one;
            one.start();
            if (cache.load(path, 200).source != ThumbnailCache::Source::decoded)
                throw std::runtime_error("a thumbnail was not made");
            made.push_back(double(one.nsecsElapsed()) / 1e6);
            one.restart();
            if (cache.load(path, 200).source != ThumbnailCache::Source::cache)
                throw std::runtime_error("a thumbnail was not read from the cache");
            read.push_back(double(one.nsecsElapsed()) / 1e6);
        }

        const double secondMs = median(second);
        std::printf("\n== thumbnail cache: %d exported photos without camera previews (6000x4000), "
                    "Upload screen 1280x800 offscreen, %d rounds, medians ==\n",
                    count, rounds);
        std::printf("first screen of thumbnails (%d cells, %d loads started):\n", last.cells,
                    last.loads);
        std::printf("  no cache (cannot be written)     : %6.0f ms  (CPU %5.0f ms)\n", median(none),
                    median(noneCpu));
        std::printf("  first visit (fills the cache)    : %6.0f ms  (CPU %5.0f ms), %d thumbnails "
                    "stored\n",
                    median(first), median(firstCpu), stored);
        std::printf("  second visit (from the cache)    : %6.0f ms  (CPU %5.0f ms)  (goal <= 300 "
                    "ms) %s\n",
                    secondMs, median(secondCpu), secondMs <= 300 ? "MET" : "MISSED");
        std::printf("  first visit / second visit       : %.1f x\n", median(first) / secondMs);
        std::printf("  first visit / no cache           : %.2f x (the cost of storing)\n",
                    median(first) / median(none));
        const double managedRatio = median(managed) / median(first);
        std::printf("  first visit, Adobe RGB photos    : %6.0f ms  (CPU %5.0f ms), converted to "
                    "sRGB: %.2f x the untagged first visit (goal <= 1.10) %s\n",
                    median(managed), median(managedCpu), managedRatio,
                    managedRatio <= 1.10 ? "MET" : "MISSED");
        std::printf("one thumbnail alone (200 px, large class): made and stored median %.1f ms, "
                    "read from the cache median %.2f ms; machine load %s\n\n",
                    median(made), median(read), qPrintable(loadAverage()));
        std::fflush(stdout);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "thumbnail cache benchmark failed: %s\n", error.what());
        return 1;
    }
}
