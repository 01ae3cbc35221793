// bench_selection [photos] [runs]: listing a folder of photos (2,000 by default) beside
// listing and selecting it ("Rated 3 and up") when every photo has a sidecar, and when the
// marks sit in the photos themselves; best of `runs` (5) each, measured side by side in one
// run, with the ratio to the bare listing. The goal: listing and selecting at most 2x the
// listing alone.
#include "core/async/worker_pool.h"
#include "core/photo/directory_helper.h"
#include "core/photo/selection_reader.h"
#include "core/upload/marks_reading.h"
#include "core/upload/selection_filter.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <cstdio>
#include <functional>

namespace {

QByteArray smallJpeg(const QByteArray& xmpPacket) {
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 85);
    if (xmpPacket.isEmpty())
        return bytes;
    const QByteArray payload = QByteArray("http://ns.adobe.com/xap/1.0/\0", 29) + xmpPacket;
    const int length = int(payload.size()) + 2;
    QByteArray segment("\xFF\xE1", 2);
    segment.append(char(length >> 8));
    segment.append(char(length & 0xFF));
    return bytes.left(2) + segment + payload + bytes.mid(2);
}

QByteArray packet(int stars) {
    // As a culling tool writes one: a few namespaces, the marks, some history.
    return "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
           "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"XMP Core 6.0.0\">\n"
           " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
           "  <rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"\n"
           "    xmlns:photoshop=\"http://ns.adobe.com/photoshop/1.0/\"\n"
           "    xmlns:xmpMM=\"http://ns.adobe.com/xap/1.0/mm/\"\n"
           "    xmp:Rating=\"" +
           QByteArray::number(stars) +
           "\" xmp:Label=\"Red\" xmp:ModifyDate=\"2026-06-01T18:00:00+02:00\"\n"
           "    photoshop:DateCreated=\"2026-06-01T17:59:58\"\n"
           "    xmpMM:DocumentID=\"xmp.did:0f6d3c2a-7b1e-4c36-9c4f-2a1d3b4e5f60\"/>\n"
           " </rdf:RDF>\n</x:xmpmeta>\n<?xpacket end=\"w\"?>";
}

void write(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

double bestMs(int runs, const std::function<void()>& work) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer clock;
        clock.start();
        work();
        best = std::min(best, double(clock.nsecsElapsed()) / 1e6);
    }
    return best;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? std::max(1, atoi(argv[1])) : 2000;
    const int runs = argc > 2 ? std::max(1, atoi(argv[2])) : 5;
    QTemporaryDir tmp;
    const QString plain = tmp.filePath(QStringLiteral("plain"));
    const QString sidecars = tmp.filePath(QStringLiteral("sidecars"));
    const QString embedded = tmp.filePath(QStringLiteral("embedded"));
    for (const QString& folder : {plain, sidecars, embedded})
        QDir().mkpath(folder);
    const QByteArray bare = smallJpeg({});
    for (int i = 0; i < count; ++i) {
        const QString name = QStringLiteral("IMG_%1").arg(i + 1, 4, 10, QLatin1Char('0'));
        write(plain + "/" + name + ".JPG", bare);
        write(sidecars + "/" + name + ".JPG", bare);
        write(sidecars + "/" + name + ".xmp", packet(i % 6));
        write(embedded + "/" + name + ".JPG", smallJpeg(packet(i % 6)));
    }
    SelectionFilter filter;
    filter.kind = SelectionFilter::Kind::MinRating;
    filter.minRating = 3;
    int selected = 0;
    // As a session lists a folder and reads its photos' marks (readMarksOf: the background
    // workers, in chunks side by side).
    const auto listAndSelect = [&](const QString& folder) {
        selected = 0;
        const QStringList listed = DirectoryHelper::readPublicFilesInDirectory(folder);
        const QList<PhotoMarks> marks = QCoro::waitFor(readMarksOf(listed));
        for (const PhotoMarks& m : marks)
            selected += filter.selects(m) ? 1 : 0;
    };
    // Warm the page cache and Exiv2 alike before anything is timed.
    listAndSelect(sidecars);
    listAndSelect(embedded);

    const double listing =
        bestMs(runs, [&] { DirectoryHelper::readPublicFilesInDirectory(plain); });
    const double listingSidecars =
        bestMs(runs, [&] { DirectoryHelper::readPublicFilesInDirectory(sidecars); });
    const double withSidecars = bestMs(runs, [&] { listAndSelect(sidecars); });
    const int selectedSidecars = selected;
    const double withEmbedded = bestMs(runs, [&] { listAndSelect(embedded); });
    const int selectedEmbedded = selected;

    std::printf("bench_selection: %d photos, best of %d, %d background workers\n", count, runs,
                WorkerPool::background().threadCount());
    std::printf("  listing, no sidecars                 %8.2f ms   1.00x\n", listing);
    std::printf("  listing, with sidecars (not read)    %8.2f ms   %.2fx\n", listingSidecars,
                listingSidecars / listing);
    std::printf("  listing + selecting, sidecars        %8.2f ms   %.2fx   (%d selected)\n",
                withSidecars, withSidecars / listing, selectedSidecars);
    std::printf("  listing + selecting, embedded XMP    %8.2f ms   %.2fx   (%d selected)\n",
                withEmbedded, withEmbedded / listing, selectedEmbedded);
    std::printf("  per photo: sidecar %.1f us, embedded %.1f us\n",
                (withSidecars - listingSidecars) * 1000 / count,
                (withEmbedded - listing) * 1000 / count);
    std::printf("goal: listing + selecting at most 2x the listing alone: %s\n",
                withSidecars <= 2 * listing ? "met" : "NOT met");
    return 0;
}
