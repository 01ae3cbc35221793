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

QCoro::Task<QList<PhotoMarks>> readMarksOf(QStringList paths) {
    QList<PhotoMarks> marks;
    if (paths.isEmpty())
        co_return marks;
    WorkerPool& pool = WorkerPool::background();
    const qsizetype chunks =
        std::clamp<qsizetype>(paths.size() / kChunk, 1, std::max(1, pool.threadCount()));
    const qsizetype each = (paths.size() + chunks - 1) / chunks;
    std::vector<QCoro::Task<QList<PhotoMarks>>> reading;
    reading.reserve(size_t(chunks));
    for (qsizetype first = 0; first < paths.size(); first += each) {
        const auto readChunk = [chunk = paths.mid(first, each)] {
            // Each folder's sidecar names once per chunk (a card's subfolders each have theirs).
            QHash<QString, QSet<QString>> sidecars;
            QList<PhotoMarks> read;
            read.reserve(chunk.size());
            for (const QString& path : chunk) {
                const QString folder = folderOf(path);
                auto it = sidecars.find(folder);
                if (it == sidecars.end())
                    it = sidecars.insert(folder, SelectionReader::sidecarNamesIn(folder));
                read << SelectionReader::read(QDir::toNativeSeparators(path), *it);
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
