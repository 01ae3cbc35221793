#pragma once

#include "core/api/event_service.h"
#include "core/model/event/event.h"
#include "core/net/network_manager.h"
#include "core/upload/upload_engine.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <atomic>
#include <map>
#include <optional>
#include <thread>
#include <vector>

class LocalService;

namespace bench {

// Points the application's settings at the local service and signs in the way the Login
// screen does (the token lands in the keychain and the upload calls carry it from there);
// the first event the service lists, or none (with a message on standard error).
std::optional<Event> signInToFirstEvent(const LocalService& service);

// A client of the local service of its own, with a token the service issued, and the first
// event it lists: what an engine outside the screens uploads through. Throws when the service
// lists no event.
struct ServiceClient {
    explicit ServiceClient(const LocalService& service);
    HttpClient client;
    EventService events;
    UploadEngine::Target target;
};

// A camera-like 24-megapixel JPEG: 6000 x 4000, 4:2:0, quality 92, an EXIF block with
// orientation 1, a scene of smooth light, hard-edged shapes, fine texture and sensor noise.
// Different seeds give different pictures of about the same file size.
QByteArray cameraJpeg(quint32 seed, int width = 6000, int height = 4000);

// Makes the photos in a child process (this program's "make-photos" mode), so the memory the
// maker needs never shows in the measuring process. `distinct` pictures are made and copied
// round-robin up to `count` files named IMG_0001.JPG, IMG_0002.JPG, ...
bool makePhotosInChild(const QString& folder, int count, int distinct);
// The child's side of the above.
int makePhotosMain(const QString& folder, int count, int distinct);

// The photos of a benchmark folder and their total size; false (with a message on standard
// error) when the folder does not hold exactly `count` photos.
bool listBenchPhotos(const QString& folder, int count, QStringList* photos, qint64* totalBytes);

// Fields of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when missing.
qint64 procStatusKiB(const char* field);
// Resets VmHWM to the current resident size (writes 5 to /proc/self/clear_refs).
bool resetPeakRss();

// CPU time (user + system) used so far by this process, and by another process of ours
// (10 ms resolution; -1 when it cannot be read).
double selfCpuMs();
double processCpuMs(qint64 pid);
// The pid of a child process of this one whose command line contains `name`, or 0.
qint64 childPid(const QByteArray& name);

// CPU time so far of each thread of this process, in milliseconds, by thread id, with its
// name and how often it ran (from /proc/self/task; nanosecond resolution).
struct ThreadCpu {
    QByteArray name;
    double ms = 0;
    qint64 slices = 0; // times it was put on a CPU
};
std::map<qint64, ThreadCpu> threadCpuMs();

// The first three fields of /proc/loadavg.
QString loadAverage();

double median(std::vector<double> values);
double mib(qint64 kib);

// Largest gap between ticks of a 2 ms timer on the calling thread's event loop: how long the
// loop was kept from handling events at worst.
class StallMeter : public QObject {
  public:
    explicit StallMeter(QObject* parent = nullptr);
    void start();
    void stop();
    double maxGapMs() const { return maxGapNs_ / 1e6; }
    // Milliseconds from start() to the end of the worst gap.
    double maxGapAtMs() const { return maxGapEndNs_ / 1e6; }
    int gapsOver(double ms) const;
    qint64 ticks() const { return qint64(gaps_.size()); }

  private:
    void tick();

    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    qint64 maxGapNs_ = 0;
    qint64 maxGapEndNs_ = 0;
    std::vector<qint64> gaps_;
};

// Samples the resident size on its own thread every few milliseconds; a cross-check of VmHWM.
// It reads /proc/self/statm (the same count as VmRSS) into a buffer on the stack: the whole
// status page and its lines in QByteArrays cost the measured process more than the sample is
// worth. Its own CPU time is kept, so that a figure of the application can leave it out.
class RssSampler {
  public:
    explicit RssSampler(int intervalMs = 5);
    ~RssSampler();
    qint64 maxKiB() const { return max_.load(); }
    // CPU time of the sampler's thread up to its latest sample.
    double cpuMs() const { return double(cpuNs_.load()) / 1e6; }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<qint64> max_{0};
    std::atomic<qint64> cpuNs_{0};
    std::thread thread_;
};

} // namespace bench
