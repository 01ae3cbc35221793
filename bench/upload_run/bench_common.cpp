#include "bench_common.h"

#include "core/api/auth_service.h"
#include "core/api/event_service.h"
#include "core/constants/api_constants.h"
#include "core/photo/directory_helper.h"
#include "support/local_service.h"
#include "support/photo_factory.h"
#include "support/upload_checks.h"
#include "support/wait.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTextStream>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <jpeglib.h>
#include <pthread.h>
#include <stdexcept>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

namespace bench {

namespace {

HttpClientOptions optionsFor(const LocalService& service) {
    HttpClientOptions options;
    options.baseUrl = service.baseUrl().toString();
    options.extraCaFile = service.caFile();
    return options;
}

} // namespace

ServiceClient::ServiceClient(const LocalService& service)
    : client(optionsFor(service)), events(client) {
    client.addInterceptor(std::make_shared<upload_test::FixedToken>(service.issueToken()));
    const QList<Event> listed = waitForTask(events.fetchEvents());
    if (listed.isEmpty())
        throw std::runtime_error("the local service listed no events");
    target = UploadEngine::Target{listed.front().etkinlikId, listed.front().etkinlikDizini};
}

std::optional<Event> signInToFirstEvent(const LocalService& service) {
    ApiConstants::shared().baseUrl = service.baseUrl().toString();
    ApiConstants::shared().webUrl = service.webUrl().toString();
    ApiConstants::shared().extraCaFile = service.caFile();
    LoginRequest login{service.email(), service.password()};
    const LoginResponse signedIn = waitForTask(AuthService::shared().loginUser(login));
    if (!signedIn.token) {
        std::fprintf(stderr, "sign-in gave no token\n");
        return std::nullopt;
    }
    const QList<Event> events = waitForTask(EventService::shared().fetchEvents());
    if (events.isEmpty()) {
        std::fprintf(stderr, "the service listed no events\n");
        return std::nullopt;
    }
    return events.front();
}

namespace {

quint32 mix(quint32 v) {
    v ^= v >> 16;
    v *= 0x7feb352du;
    v ^= v >> 15;
    v *= 0x846ca68bu;
    v ^= v >> 16;
    return v;
}

struct Shape {
    int x0, y0, x1, y1;
    int rgb[3];
};

// Scene rows are made one at a time and handed straight to the encoder, so a 24-megapixel
// picture never sits whole in memory.
class Scene {
  public:
    Scene(quint32 seed, int width, int height) : seed_(seed), width_(width), height_(height) {
        quint32 s = mix(seed + 1);
        auto next = [&s] { return s = mix(s + 0x9e3779b9u); };
        auto unit = [&] { return double(next() % 10000) / 10000.0; };
        for (int c = 0; c < 3; ++c) {
            const double fx = 1.0 + 3.0 * unit(), px = 6.283 * unit();
            const double fy = 1.0 + 2.0 * unit(), py = 6.283 * unit();
            const double base = 60.0 + 90.0 * unit();
            col_[c].resize(size_t(width));
            row_[c].resize(size_t(height));
            for (int x = 0; x < width; ++x)
                col_[c][size_t(x)] = float(35.0 * std::sin(px + fx * 6.283 * x / width));
            for (int y = 0; y < height; ++y)
                row_[c][size_t(y)] =
                    float(base + 30.0 * std::sin(py + fy * 6.283 * y / height) - 25.0 * y / height);
        }
        for (int i = 0; i < 40; ++i) {
            Shape shape{};
            const int w = int(width * (0.03 + 0.2 * unit()));
            const int h = int(height * (0.03 + 0.3 * unit()));
            shape.x0 = int((width - w) * unit());
            shape.y0 = int((height - h) * unit());
            shape.x1 = shape.x0 + w;
            shape.y1 = shape.y0 + h;
            for (int& v : shape.rgb)
                v = int(20 + 200 * unit()) - 110;
            shapes_.push_back(shape);
        }
    }

    void row(int y, uchar* out) const {
        std::vector<int> add(size_t(width_) * 3, 0);
        for (const Shape& shape : shapes_) {
            if (y < shape.y0 || y >= shape.y1)
                continue;
            for (int x = shape.x0; x < shape.x1; ++x)
                for (int c = 0; c < 3; ++c)
                    add[size_t(x) * 3 + size_t(c)] = shape.rgb[c];
        }
        quint32 state = mix(seed_ * 7919u + quint32(y));
        for (int x = 0; x < width_; ++x) {
            // Fine texture: a value-noise cell of 3 x 3 pixels, like foliage or fabric.
            const int texture =
                int(mix(seed_ ^ quint32((x / 3) * 73856093) ^ quint32((y / 3) * 19349663)) % 29) -
                14;
            state = state * 1664525u + 1013904223u;
            const int luma = int((state >> 24) % 9) + int((state >> 16) % 9) - 8;
            for (int c = 0; c < 3; ++c) {
                state = state * 1664525u + 1013904223u;
                const int chroma = int((state >> 26) % 3) - 1;
                const float v = row_[c][size_t(y)] + col_[c][size_t(x)] +
                                float(add[size_t(x) * 3 + size_t(c)] + texture + luma + chroma);
                out[x * 3 + c] = uchar(std::clamp(int(v), 0, 255));
            }
        }
    }

  private:
    quint32 seed_;
    int width_, height_;
    std::vector<float> col_[3], row_[3];
    std::vector<Shape> shapes_;
};

} // namespace

QByteArray cameraJpeg(quint32 seed, int width, int height) {
    const Scene scene(seed, width, height);
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = JDIMENSION(width);
    cinfo.image_height = JDIMENSION(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 92, TRUE);
    cinfo.comp_info[0].h_samp_factor = cinfo.comp_info[0].v_samp_factor = 2;
    cinfo.comp_info[1].h_samp_factor = cinfo.comp_info[1].v_samp_factor = 1;
    cinfo.comp_info[2].h_samp_factor = cinfo.comp_info[2].v_samp_factor = 1;
    cinfo.optimize_coding = TRUE;
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<uchar> line(size_t(width) * 3);
    for (int y = 0; y < height; ++y) {
        scene.row(y, line.data());
        JSAMPROW rows[1] = {line.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    QByteArray jpeg(reinterpret_cast<const char*>(buffer), qsizetype(size));
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    // Cameras put their EXIF block first, right after SOI, with a 160 x 120 preview in which
    // a 3:2 picture sits letterboxed between black bars.
    QImage preview(160, 120, QImage::Format_RGB888);
    preview.fill(Qt::black);
    const int shown = int(160.0 * height / width);
    for (int py = 0; py < shown; ++py) {
        scene.row(int(qint64(py) * height / shown), line.data());
        uchar* out = preview.scanLine((120 - shown) / 2 + py);
        for (int px = 0; px < 160; ++px) {
            const size_t x = size_t(qint64(px) * width / 160) * 3;
            std::memcpy(out + px * 3, line.data() + x, 3);
        }
    }
    QByteArray previewJpeg;
    QBuffer previewOut(&previewJpeg);
    previewOut.open(QIODevice::WriteOnly);
    preview.save(&previewOut, "JPEG", 85);
    return photo_factory::withSegment(jpeg, 0xE1, photo_factory::exifWithPreview(1, previewJpeg));
}

bool listBenchPhotos(const QString& folder, int count, QStringList* photos, qint64* totalBytes) {
    *photos = DirectoryHelper::readPublicFilesInDirectory(folder);
    if (photos->size() != count) {
        std::fprintf(stderr, "expected %d photos in %s, found %lld\n", count, qPrintable(folder),
                     qint64(photos->size()));
        return false;
    }
    *totalBytes = 0;
    for (const QString& path : *photos)
        *totalBytes += QFileInfo(path).size();
    return true;
}

int makePhotosMain(const QString& folder, int count, int distinct) {
    QDir().mkpath(folder);
    QStringList made;
    for (int i = 0; i < count; ++i) {
        const QString path =
            QDir(folder).filePath(QStringLiteral("IMG_%1.JPG").arg(i + 1, 4, 10, QLatin1Char('0')));
        if (i < distinct) {
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly) || file.write(cameraJpeg(quint32(i + 1))) < 0) {
                std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
                return 1;
            }
            made << path;
        } else if (!QFile::copy(made[i % distinct], path)) {
            std::fprintf(stderr, "cannot copy to %s\n", qPrintable(path));
            return 1;
        }
    }
    return 0;
}

bool makePhotosInChild(const QString& folder, int count, int distinct) {
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(
        QCoreApplication::applicationFilePath(),
        {QStringLiteral("make-photos"), folder, QString::number(count), QString::number(distinct)});
    return child.waitForFinished(-1) && child.exitStatus() == QProcess::NormalExit &&
           child.exitCode() == 0;
}

qint64 procStatusKiB(const char* field) {
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

bool resetPeakRss() {
    QFile file(QStringLiteral("/proc/self/clear_refs"));
    if (!file.open(QIODevice::WriteOnly))
        return false;
    return file.write("5") == 1;
}

double selfCpuMs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

double processCpuMs(qint64 pid) {
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray stat = file.readAll();
    // Fields after the command name, which is in parentheses and may hold spaces.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    const double ticks = double(fields[11].toLongLong() + fields[12].toLongLong()); // utime, stime
    return ticks * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

std::map<qint64, ThreadCpu> threadCpuMs() {
    std::map<qint64, ThreadCpu> threads;
    for (const QString& task :
         QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        QFile sched(QStringLiteral("/proc/self/task/%1/schedstat").arg(task));
        if (!comm.open(QIODevice::ReadOnly) || !sched.open(QIODevice::ReadOnly))
            continue;
        // schedstat: time on a CPU in ns, time waiting for one, slices.
        const QList<QByteArray> fields = sched.readAll().trimmed().split(' ');
        threads[task.toLongLong()] =
            ThreadCpu{comm.readAll().trimmed(), fields.value(0).toDouble() / 1e6,
                      fields.value(2).toLongLong()};
    }
    return threads;
}

qint64 childPid(const QByteArray& name) {
    for (const QString& task :
         QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile children(QStringLiteral("/proc/self/task/%1/children").arg(task));
        if (!children.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& pid : children.readAll().split(' ')) {
            QFile cmdline(
                QStringLiteral("/proc/%1/cmdline").arg(QString::fromLatin1(pid.trimmed())));
            if (!pid.trimmed().isEmpty() && cmdline.open(QIODevice::ReadOnly) &&
                cmdline.readAll().contains(name))
                return pid.trimmed().toLongLong();
        }
    }
    return 0;
}

QString loadAverage() {
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly)
               ? QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 2)
               : QStringLiteral("?");
}

double median(std::vector<double> values) {
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

double mib(qint64 kib) {
    return double(kib) / 1024.0;
}

StallMeter::StallMeter(QObject* parent) : QObject(parent) {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(2);
    connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
}

void StallMeter::start() {
    gaps_.clear();
    maxGapNs_ = maxGapEndNs_ = 0;
    clock_.start();
    last_ = 0;
    timer_.start();
}

void StallMeter::stop() {
    tick(); // the gap that ends now counts too
    timer_.stop();
}

void StallMeter::tick() {
    const qint64 now = clock_.nsecsElapsed();
    const qint64 gap = now - last_;
    last_ = now;
    gaps_.push_back(gap);
    if (gap > maxGapNs_) {
        maxGapNs_ = gap;
        maxGapEndNs_ = now;
    }
}

int StallMeter::gapsOver(double ms) const {
    return int(std::count_if(gaps_.begin(), gaps_.end(),
                             [ms](qint64 gap) { return gap > qint64(ms * 1e6); }));
}

RssSampler::RssSampler(int intervalMs) {
    thread_ = std::thread([this, intervalMs] {
        pthread_setname_np(pthread_self(), "rss-sampler");
        const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
        const long pageKiB = sysconf(_SC_PAGESIZE) / 1024;
        while (!stop_.load()) {
            char text[128];
            // Read again from the start: the kernel writes the figures anew for each read.
            const ssize_t n = fd < 0 ? -1 : ::pread(fd, text, sizeof text - 1, 0);
            if (n > 0) {
                text[n] = '\0';
                // "size resident shared text lib data dt", in pages.
                const char* resident = std::strchr(text, ' ');
                const qint64 rss = resident ? std::strtoll(resident + 1, nullptr, 10) * pageKiB : 0;
                if (rss > max_.load())
                    max_.store(rss);
            }
            timespec cpu{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
            cpuNs_.store(qint64(cpu.tv_sec) * 1'000'000'000 + cpu.tv_nsec);
            std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
        }
        if (fd >= 0)
            ::close(fd);
    });
}

RssSampler::~RssSampler() {
    stop_.store(true);
    thread_.join();
}

} // namespace bench
