#include "core/upload/marks_reading.h"

#include "core/async/worker_pool.h"

#include <QDir>
#include <QHash>
#include <QSet>
#include <algorithm>
#include <vector>

namespace {

// Below this many photos a chunk of its own costs more than it saves.
constexpr qsizetype kChunk = 64;

QString folderOf(const QString& path) {
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QStringLiteral(".") : path.left(std::max<qsizetype>(1, slash));
}

} // namespace

QCoro::Task<QList<PhotoMarks>> readMarksOf(QStringList paths,
                                           std::optional<ListedSidecars> listed) {
    QList<PhotoMarks> marks;
    if (paths.isEmpty())
        co_return marks;
    WorkerPool& pool = WorkerPool::background();
    // Each folder's sidecar names first, once (a card's subfolders side by side): listing a
    // large folder costs about as much as reading the marks of a chunk of its photos.
    QHash<QString, QSet<QString>> sidecars;
    if (listed) {
        // Spelled as the listing's paths spell their folder.
        QString folder = listed->folder;
        while (folder.endsWith(QLatin1Char('/')))
            folder.chop(1);
        sidecars.insert(folderOf(folder + QStringLiteral("/x")), std::move(listed->names));
    }
    QStringList folders;
    {
        QSet<QString> seen;
        for (const QString& path : paths) {
            const QString folder = folderOf(path);
            if (!seen.contains(folder) && !sidecars.contains(folder)) {
                seen.insert(folder);
                folders << folder;
            }
        }
    }
    std::vector<QCoro::Task<QSet<QString>>> listing;
    listing.reserve(size_t(folders.size()));
    for (const QString& folder : folders) {
        const auto listFolder = [folder] { return SelectionReader::sidecarNamesIn(folder); };
        listing.push_back(pool.run(listFolder));
    }
    for (qsizetype i = 0; i < folders.size(); ++i) {
        QSet<QString> names = co_await std::move(listing[size_t(i)]);
        sidecars.insert(folders[i], std::move(names));
    }
    const qsizetype chunks =
        std::clamp<qsizetype>(paths.size() / kChunk, 1, std::max(1, pool.threadCount()));
    const qsizetype each = (paths.size() + chunks - 1) / chunks;
    std::vector<QCoro::Task<QList<PhotoMarks>>> reading;
    reading.reserve(size_t(chunks));
    for (qsizetype first = 0; first < paths.size(); first += each) {
        const auto readChunk = [chunk = paths.mid(first, each), sidecars] {
            QList<PhotoMarks> read;
            read.reserve(chunk.size());
            for (const QString& path : chunk) {
                const auto names = sidecars.constFind(folderOf(path));
                read << SelectionReader::read(QDir::toNativeSeparators(path), *names);
            }
            return read;
        };
        reading.push_back(pool.run(readChunk));
    }
    marks.reserve(paths.size());
    for (QCoro::Task<QList<PhotoMarks>>& chunk : reading) {
        QList<PhotoMarks> read = co_await std::move(chunk);
        marks << read;
    }
    co_return marks;
}

std::function<QCoro::Task<bool>(const QString& path)>
stillWantedOnWorker(std::function<bool(const QString& path)> check) {
    return [check = std::move(check)](const QString& path) {
        const auto ask = [check, path] { return check(path); };
        return WorkerPool::background().run(ask);
    };
}
