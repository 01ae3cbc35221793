// bench_selection [photos] [runs]: listing a folder of photos (2,000 by default) beside
// listing and selecting it ("Rated 3 and up") when every photo has a sidecar, and when the
// marks sit in the photos themselves; best of `runs` (5) each, measured side by side in one
// run, with the ratio to the bare listing. The goal: listing and selecting at most 2x the
// listing alone. A last line tells where a photo's share goes, on one thread.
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
    // As a session lists a folder (its sidecar names on the way) and reads its photos' marks
    // (readMarksOf: the background workers, in chunks side by side).
    const auto listAndSelect = [&](const QString& folder) {
        selected = 0;
        ListedSidecars names{folder, {}};
        const QStringList listed =
            DirectoryHelper::readPublicFilesInDirectory(folder, &names.names);
        const QList<PhotoMarks> marks = QCoro::waitFor(readMarksOf(listed, std::move(names)));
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

    // Where a photo's share goes, on one thread: the folder's sidecar names (when not had from
    // the listing), the marks from a sidecar (open, read, parse) and the parse alone (quick, and
    // Exiv2's for comparison), the marks inside a photo (open, header, parse).
    const QStringList sidecarPhotos = DirectoryHelper::readPublicFilesInDirectory(sidecars);
    const QStringList embeddedPhotos = DirectoryHelper::readPublicFilesInDirectory(embedded);
    const QSet<QString> sidecarNames = SelectionReader::sidecarNamesIn(sidecars);
    const QByteArray sample = packet(3);
    qint64 bytes = 0;
    const double names = bestMs(runs, [&] { SelectionReader::sidecarNamesIn(sidecars); });
    const double fromSidecar = bestMs(runs, [&] {
        for (const QString& path : sidecarPhotos)
            bytes += SelectionReader::read(path, sidecarNames).rating.value_or(0);
    });
    const double quick = bestMs(runs, [&] {
        for (int i = 0; i < count; ++i)
            bytes += SelectionReader::fromXmpPacketQuickly(sample) ? 1 : 0;
    });
    const double full = bestMs(std::min(runs, 3), [&] {
        for (int i = 0; i < count; ++i)
            bytes += SelectionReader::fromXmpPacketInFull(sample) ? 1 : 0;
    });
    const double inPhoto = bestMs(runs, [&] {
        for (const QString& path : embeddedPhotos)
            bytes += SelectionReader::read(path, {}).rating.value_or(0);
    });
    std::printf(
        "  one thread: sidecar names of the folder %.2f ms; per photo: marks from a sidecar "
        "%.1f us (parse %.1f us; Exiv2's %.1f us), marks inside a photo %.1f us\n",
        names, fromSidecar * 1000 / count, quick * 1000 / count, full * 1000 / count,
        inPhoto * 1000 / count);
    if (bytes < 0)
        std::printf("\n");
    std::printf("goal: listing + selecting at most 2x the listing alone: %s\n",
                withSidecars <= 2 * listing ? "met" : "NOT met");
    return 0;
}
