// bench_prepare [--runs N] [--raw]
//
// Makes a realistic 24-megapixel camera JPEG (6000 x 4000, 4:2:0, quality 92, smooth
// gradients, fine detail and sensor-like noise) and times, side by side in one run:
//   floor     a bare full-size libjpeg-turbo decode of the file (nothing prepares faster)
//   prepare   decodePhoto + placePreparedCopy, the work of an upload run's preparation
//   adobe     the same photo tagged with an Adobe RGB (1998) profile, converted to sRGB
//             after scaling (goal: <= 1.10 x prepare)
//   two       two preparations at once on two threads, as an upload run's workers go
//   vips      vipsthumbnail -s 2000 (quality 90), when installed
//   convert   ImageMagick convert -resize 2000x2000 -quality 90, when installed
// and, for camera RAW files (a DNG written here: a 6000 x 4000 16-bit CFA sensor image):
//   preview   a DNG whose full-size JPEG preview is the photo above, prepared from that preview
//             (goal: <= 1.20 x a bare decode of the preview alone)
//   render    a DNG without a preview, rendered by LibRaw at half size and prepared, beside
//             dcraw -h -w (the same half-size rendering, camera white balance), when installed
// --raw runs the RAW rows alone.
// It prints the medians, the ratios against the goals (prepare <= 1.2 x floor,
// <= 0.6 x vips) and the peak resident memory of preparing one photo in a fresh process
// (goal <= 48 MiB), with the tools' peaks for comparison.
//
// bench_prepare --once FILE FOLDER [REPORT] prepares one photo and exits, writing its peak
// resident memory in KiB (VmHWM) into REPORT (used for the memory figure). The tools' peaks
// come from wait4 and also count this process's resident memory at the spawn.

#include "core/errors.h"
#include "core/photo/image_helper.h"
#include "support/raw_factory.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <jpeglib.h>
#include <lcms2.h>
#include <optional>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// POSIX leaves this declaration to the program. runChild() passes it on so the tools run with the
// same environment.
extern char** environ;

namespace {

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;

// Written row by row so the generator itself stays small.
QByteArray makeCameraJpeg() {
    // libjpeg wants its steps in this order: error handler, create, destination, image
    // description, defaults, then quality.
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // With a null buffer the library allocates the memory itself and enlarges it as needed. It
    // stays ours to release with free(), since destroying the compressor does not do so.
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = kWidth;
    cinfo.image_height = kHeight;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // Reads in_color_space, so that must be set already. It also resets the quantisation tables,
    // so the quality has to follow it.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 92, TRUE); // defaults give 4:2:0, as cameras write
    jpeg_start_compress(&cinfo, TRUE);
    // The fixed seed gives the same noise on each run with the same standard library, which keeps
    // file size and timings comparable.
    std::mt19937 rng(42);
    std::normal_distribution<float> noise(0.0f, 6.0f);
    std::vector<unsigned char> row(size_t(kWidth) * 3);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const float fx = float(x) / kWidth;
            const float fy = float(y) / kHeight;
            // Sky-to-ground gradient, a few soft shapes, fine texture like foliage or fabric.
            const float shape =
                40.0f * std::sin(fx * 9.0f + fy * 4.0f) * std::cos(fy * 7.0f - fx * 3.0f);
            const float detail = 18.0f *
                                 std::sin(float(x) * 0.35f + std::sin(float(y) * 0.05f) * 6.0f) *
                                 std::sin(float(y) * 0.27f + float(x) * 0.01f);
            const float base[3] = {90.0f + 100.0f * fy, 110.0f + 60.0f * (1.0f - fy),
                                   170.0f - 110.0f * fy};
            // Noise is drawn anew for each channel, so the grain is coloured as well as light and
            // dark.
            for (int c = 0; c < 3; ++c) {
                const float v = base[c] + shape * (c == 1 ? 0.7f : 1.0f) + detail + noise(rng);
                // Clamped before the cast, because converting an out-of-range float to unsigned
                // char is undefined. Near the bottom blue starts at about 60; shape and detail can
                // take off 58, and noise may push it below zero.
                row[size_t(x) * 3 + size_t(c)] = (unsigned char)std::clamp(v, 0.0f, 255.0f);
            }
        }
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&cinfo, &r, 1);
    }
    jpeg_finish_compress(&cinfo);
    // The buffer address and size are final only after jpeg_finish_compress(). The bytes are
    // copied here, before the buffer is freed.
    QByteArray out(reinterpret_cast<const char*>(buffer), qsizetype(size));
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return out;
}

// An Adobe RGB (1998) profile made with lcms2, split into APP2 chunks right after SOI.
QByteArray withAdobeRgbProfile(const QByteArray& jpeg) {
    const cmsCIExyY white{0.3127, 0.3290, 1.0};
    const cmsCIExyYTRIPLE primaries{{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
    cmsToneCurve* gamma = cmsBuildGamma(nullptr, 563.0 / 256.0);
    // One curve serves all three channels. The profile takes its own copy, so the curve can be
    // freed right after the call.
    cmsToneCurve* curves[3] = {gamma, gamma, gamma};
    cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsFreeToneCurve(gamma);
    cmsUInt32Number size = 0;
    // The first call, without a buffer, only reports the size; the second one writes the profile.
    cmsSaveProfileToMem(profile, nullptr, &size);
    QByteArray icc(qsizetype(size), '\0');
    cmsSaveProfileToMem(profile, icc.data(), &size);
    cmsCloseProfile(profile);
    QByteArray segment("\xFF\xE2", 2);
    // The JPEG length field counts its own 2 bytes and the 14 of the ICC header, but not the
    // marker. A 560-byte profile gives 576, written high byte first as 02 40. The field holds at
    // most 65,535, so the profile may have up to 65,519 bytes.
    const int length = int(icc.size()) + 2 + 14;
    segment.append(char(length >> 8));
    segment.append(char(length & 0xFF));
    // The explicit length of 12 keeps the terminating zero, which belongs to the signature.
    segment.append("ICC_PROFILE\0", 12);
    // Chunk number and chunk count: the whole profile goes into one segment, 1 of 1.
    segment.append(char(1));
    segment.append(char(1));
    segment.append(icc);
    // The first two bytes are the start-of-image marker, which must stay in front of the new
    // segment.
    return jpeg.left(2) + segment + jpeg.mid(2);
}

// Reads the file and decodes every row at full size into one reused row buffer.
void bareDecode(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        std::abort();
    const QByteArray bytes = file.readAll();
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr err{};
    // The standard handler ends the process on a fatal decoding error, so no error return is
    // checked below.
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    // The decoder reads straight from this array, which therefore has to live until decoding is
    // finished.
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.constData()),
                 (unsigned long)bytes.size());
    jpeg_read_header(&cinfo, TRUE);
    // Fixes the output at 3 bytes a pixel, which the buffer size below relies on.
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    // Room for eight rows, 6000 * 3 * 8 = 144,000 bytes for the test photo, overwritten on each
    // pass.
    std::vector<unsigned char> rows(size_t(cinfo.output_width) * 3 * 8);
    JSAMPROW pointers[8];
    for (int i = 0; i < 8; ++i)
        pointers[i] = rows.data() + size_t(cinfo.output_width) * 3 * size_t(i);
    // A call may deliver fewer rows than asked for, so the loop goes by the decoder's own row
    // counter.
    while (cinfo.output_scanline < cinfo.output_height)
        jpeg_read_scanlines(&cinfo, pointers, 8);
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
}

qint64 prepareOnce(const QString& path, const QString& folder) {
    const std::optional<DecodedPhoto> photo = decodePhoto(path);
    if (!photo)
        std::abort();
    return placePreparedCopy(folder, path, *photo, QLatin1Char('/')).bytes.size();
}

struct ChildResult {
    // Stays negative when the child could not be started or did not exit with 0; medianChild()
    // tests for that.
    double seconds = -1;
    long peakKiB = 0;
};

// Runs one command to its end and measures its wall time, process start included, and its peak
// memory.
ChildResult runChild(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    // The pointers borrow the strings in argv, which outlive the spawn. The cast is needed because
    // posix_spawnp() takes non-const char pointers.
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    QElapsedTimer timer;
    timer.start();
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's output and error streams go to /dev/null, so they do not mix with the report.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Searches PATH for the program and returns an error number instead of setting errno.
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return {};
    int status = 0;
    rusage usage{};
    // wait4() gives the usage of just this child, whereas getrusage() for children would report
    // the largest of all so far.
    wait4(pid, &status, 0, &usage);
    ChildResult result;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        result.seconds = double(timer.nsecsElapsed()) / 1e9;
        // Linux reports this in KiB.
        result.peakKiB = usage.ru_maxrss;
    }
    return result;
}

double threadCpuSeconds() {
    // Counts only the calling thread: time spent waiting, or work done on other threads, does not
    // appear.
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Starts both clocks on construction; main() assigns a fresh one before each measure. stop() may
// be given a null CPU list when only wall time is wanted.
struct Clock {
    QElapsedTimer wall;
    double cpu0 = threadCpuSeconds();
    Clock() { wall.start(); }
    void stop(std::vector<double>* wallTimes, std::vector<double>* cpuTimes) {
        const double w = double(wall.nsecsElapsed()) / 1e9;
        const double c = threadCpuSeconds() - cpu0;
        wallTimes->push_back(w);
        if (cpuTimes)
            cpuTimes->push_back(c);
    }
};

// Sorts its own copy, so the caller's order is kept. An even count gives the upper middle value,
// the third of four; the list must not be empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double medianChild(int runs, const std::vector<std::string>& argv, long* peakKiB) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const ChildResult r = runChild(argv);
        // One failed run discards the whole series, and main() then leaves the tool out of the
        // report.
        if (r.seconds < 0)
            return -1;
        times.push_back(r.seconds);
        *peakKiB = std::max(*peakKiB, r.peakKiB);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// The RAW rows: both DNGs carry the same 24-megapixel sensor image; one also the camera JPEG
// as its full-size preview.
int benchRaw(int runs, const QTemporaryDir& tmp, const QByteArray& cameraJpeg) {
    std::printf("\nMaking 24-megapixel DNGs (6000 x 4000 CFA, 16 bits) ...\n");
    raw_factory::Dng made;
    made.width = kWidth;
    made.height = kHeight;
    const QString bare = tmp.filePath(QStringLiteral("RAW_0001.DNG"));
    const QString withPreview = tmp.filePath(QStringLiteral("RAW_0002.DNG"));
    const QString preview = tmp.filePath(QStringLiteral("RAW_0002_preview.jpg"));
    const auto write = [](const QString& path, const QByteArray& bytes) {
        QFile f(path);
        return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
    };
    if (!write(bare, raw_factory::dng(made)))
        return 1;
    made.previewJpeg = cameraJpeg;
    const QByteArray dng = raw_factory::dng(made);
    if (!write(withPreview, dng) || !write(preview, cameraJpeg))
        return 1;
    std::printf("  %.1f MiB with its preview\n", double(dng.size()) / (1024.0 * 1024.0));

    bareDecode(preview);
    prepareOnce(withPreview, tmp.path());
    prepareOnce(bare, tmp.path());
    std::vector<double> floorWall, floorCpu, previewWall, previewCpu, renderWall, renderCpu;
    for (int i = 0; i < runs; ++i) {
        Clock c;
        bareDecode(preview);
        c.stop(&floorWall, &floorCpu);
        c = Clock();
        prepareOnce(withPreview, tmp.path());
        c.stop(&previewWall, &previewCpu);
        c = Clock();
        prepareOnce(bare, tmp.path());
        c.stop(&renderWall, &renderCpu);
    }
    long dcrawPeak = 0;
    const bool haveDcraw = !QStandardPaths::findExecutable(QStringLiteral("dcraw")).isEmpty();
    const double dcraw =
        haveDcraw ? medianChild(runs, {"dcraw", "-h", "-w", "-c", bare.toStdString()}, &dcrawPeak)
                  : -1;
    const double floor = median(floorWall);
    const double fromPreview = median(previewWall);
    const double render = median(renderWall);
    std::printf("\nRAW, medians of %d runs (seconds):\n", runs);
    std::printf("  floor   bare decode of the preview  %.3f\n", floor);
    std::printf("  preview DNG prepared from preview   %.3f\n", fromPreview);
    std::printf("  render  DNG rendered and prepared   %.3f   (CPU of this thread %.3f)\n", render,
                median(renderCpu));
    if (dcraw > 0)
        std::printf("  dcraw   dcraw -h -w (half size)     %.3f   peak %.1f MiB\n", dcraw,
                    dcrawPeak / 1024.0);
    std::printf("\nRAW ratios:\n");
    std::printf("  preview / floor   = %.2f  (goal <= 1.20) %s   [CPU time: %.3f / %.3f = %.2f]\n",
                fromPreview / floor, fromPreview / floor <= 1.2 ? "met" : "MISSED",
                median(previewCpu), median(floorCpu), median(previewCpu) / median(floorCpu));
    if (dcraw > 0)
        std::printf("  render / dcraw -h = %.2f\n", render / dcraw);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if ((args.size() == 4 || args.size() == 5) && args[1] == QLatin1String("--once")) {
        try {
            prepareOnce(args[2], args[3]);
            // The child's own peak: the one wait4 reports also counts the parent's resident
            // memory at the spawn (the high-water mark survives exec), however large that is.
            if (args.size() == 5) {
                QFile status(QStringLiteral("/proc/self/status"));
                QFile report(args[4]);
                if (!status.open(QIODevice::ReadOnly) || !report.open(QIODevice::WriteOnly))
                    return 1;
                for (const QByteArray& line : status.readAll().split('\n'))
                    if (line.startsWith("VmHWM:"))
                        report.write(line.mid(6).trimmed().split(' ').value(0));
            }
            return 0;
        } catch (const KestrovaError& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
    }
    int runs = 7;
    if (args.size() >= 3 && args[1] == QLatin1String("--runs"))
        runs = std::max(1, args[2].toInt());
    const bool rawOnly = args.contains(QLatin1String("--raw"));

    QTemporaryDir tmp;
    const QString photo = tmp.filePath(QStringLiteral("DSC_0001.JPG"));
    std::printf("Making a %d x %d camera JPEG (4:2:0, quality 92) ...\n", kWidth, kHeight);
    {
        QFile f(photo);
        const QByteArray bytes = makeCameraJpeg();
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
            return 1;
        std::printf("  %.1f MiB\n", double(bytes.size()) / (1024.0 * 1024.0));
    }
    const QString tagged = tmp.filePath(QStringLiteral("DSC_0002.JPG"));
    {
        QFile plain(photo);
        QFile f(tagged);
        const QByteArray bytes =
            plain.open(QIODevice::ReadOnly) ? withAdobeRgbProfile(plain.readAll()) : QByteArray();
        if (bytes.isEmpty() || !f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
            return 1;
    }
    if (rawOnly) {
        QFile f(photo);
        return f.open(QIODevice::ReadOnly) ? benchRaw(runs, tmp, f.readAll()) : 1;
    }
    const std::string photoPath = photo.toStdString();
    const std::string folder = tmp.path().toStdString();

    // Warm the page cache and the code once.
    bareDecode(photo);
    prepareOnce(photo, tmp.path());
    prepareOnce(tagged, tmp.path());

    // The in-process measures alternate run by run, so a busy machine weighs on all alike;
    // wall time and this thread's CPU time are both kept.
    std::vector<double> floorWall, floorCpu, oursWall, oursCpu, decodeWall, writeWall, adobeWall,
        adobeCpu;
    qint64 outBytes = 0;
    std::optional<DecodedPhoto> decoded;
    for (int i = 0; i < runs; ++i) {
        Clock c;
        bareDecode(photo);
        c.stop(&floorWall, &floorCpu);
        c = Clock();
        outBytes = prepareOnce(photo, tmp.path());
        c.stop(&oursWall, &oursCpu);
        c = Clock();
        prepareOnce(tagged, tmp.path());
        c.stop(&adobeWall, &adobeCpu);
        c = Clock();
        decoded = decodePhoto(photo);
        c.stop(&decodeWall, nullptr);
        c = Clock();
        placePreparedCopy(tmp.path(), photo, *decoded, '/');
        c.stop(&writeWall, nullptr);
        decoded.reset();
    }
    // Two preparations at once, as an upload run's two workers go: each thread's CPU per
    // photo against one alone shows what they cost each other on this machine (caches, memory
    // bandwidth, cores that share execution units).
    const QString twin = tmp.filePath(QStringLiteral("DSC_0003.JPG"));
    if (!QFile::copy(photo, twin))
        return 1;
    std::vector<double> pairCpu, pairWall;
    for (int i = 0; i < runs; ++i) {
        double cpu[2] = {0, 0};
        QElapsedTimer wall;
        wall.start();
        std::thread other([&] {
            const double c0 = threadCpuSeconds();
            prepareOnce(twin, tmp.path());
            cpu[1] = threadCpuSeconds() - c0;
        });
        const double c0 = threadCpuSeconds();
        prepareOnce(photo, tmp.path());
        cpu[0] = threadCpuSeconds() - c0;
        other.join();
        pairWall.push_back(double(wall.nsecsElapsed()) / 1e9);
        pairCpu.push_back(cpu[0]);
        pairCpu.push_back(cpu[1]);
    }

    const double floor = median(floorWall);
    const double ours = median(oursWall);
    const double adobe = median(adobeWall);
    const double decodeOnly = median(decodeWall);
    const double writeOnly = median(writeWall);

    long vipsPeak = 0;
    long convertPeak = 0;
    const bool haveVips =
        !QStandardPaths::findExecutable(QStringLiteral("vipsthumbnail")).isEmpty();
    const bool haveConvert = !QStandardPaths::findExecutable(QStringLiteral("convert")).isEmpty();
    const double vips = haveVips ? medianChild(runs,
                                               {"vipsthumbnail", photoPath, "-s", "2000", "-o",
                                                folder + "/vips_%s.jpg[Q=90]"},
                                               &vipsPeak)
                                 : -1;
    const double convert = haveConvert ? medianChild(std::max(1, runs / 2),
                                                     {"convert", photoPath, "-resize", "2000x2000",
                                                      "-quality", "90", folder + "/magick.jpg"},
                                                     &convertPeak)
                                       : -1;

    long ourPeak = 0;
    const std::string self = QCoreApplication::applicationFilePath().toStdString();
    const QString peakFile = tmp.filePath(QStringLiteral("peak.txt"));
    for (int i = 0; i < 3; ++i) {
        if (runChild({self, "--once", photoPath, folder, peakFile.toStdString()}).seconds < 0)
            return 1;
        QFile report(peakFile);
        if (!report.open(QIODevice::ReadOnly))
            return 1;
        ourPeak = std::max(ourPeak, report.readAll().toLong());
    }

    std::printf("\nMedians of %d runs (seconds):\n", runs);
    std::printf("  floor   bare libjpeg-turbo decode   %.3f\n", floor);
    std::printf("  prepare decodePhoto+writeCopy     %.3f   (copy %.2f MiB)\n", ours,
                double(outBytes) / (1024.0 * 1024.0));
    std::printf("  adobe   same, Adobe RGB profile    %.3f   (converted to sRGB after scaling)\n",
                adobe);
    std::printf("     of which decodePhoto           %.3f\n", decodeOnly);
    std::printf(
        "     of which placePreparedCopy     %.3f   (scale copy, encode, stamp, write, fsync)\n",
        writeOnly);
    if (vips > 0)
        std::printf("  vips    vipsthumbnail -s 2000     %.3f   peak %.1f MiB\n", vips,
                    vipsPeak / 1024.0);
    if (convert > 0)
        std::printf("  convert ImageMagick -resize        %.3f   peak %.1f MiB\n", convert,
                    convertPeak / 1024.0);
    std::printf("\nRatios:\n");
    std::printf("  prepare / floor   = %.2f  (goal <= 1.20) %s   [CPU time: %.3f / %.3f = %.2f]\n",
                ours / floor, ours / floor <= 1.2 ? "met" : "MISSED", median(oursCpu),
                median(floorCpu), median(oursCpu) / median(floorCpu));
    std::printf("  adobe / prepare   = %.2f  (goal <= 1.10) %s   [CPU time: %.3f / %.3f = %.2f]\n",
                adobe / ours, adobe / ours <= 1.1 ? "met" : "MISSED", median(adobeCpu),
                median(oursCpu), median(adobeCpu) / median(oursCpu));
    std::printf("  two at once       : CPU per photo of each %.3f vs one alone %.3f = %.2f x; "
                "wall for the pair %.3f (%.2f x one alone)\n",
                median(pairCpu), median(oursCpu), median(pairCpu) / median(oursCpu),
                median(pairWall), median(pairWall) / ours);
    if (vips > 0)
        std::printf("  prepare / vips    = %.2f  (goal <= 0.60) %s\n", ours / vips,
                    ours / vips <= 0.6 ? "met" : "MISSED");
    if (convert > 0)
        std::printf("  prepare / convert = %.2f\n", ours / convert);
    std::printf(
        "Peak resident memory preparing one photo in a fresh process: %.1f MiB (goal <= 48) %s\n",
        ourPeak / 1024.0, ourPeak / 1024.0 <= 48.0 ? "met" : "MISSED");
    QFile camera(photo);
    return camera.open(QIODevice::ReadOnly) ? benchRaw(runs, tmp, camera.readAll()) : 1;
}
