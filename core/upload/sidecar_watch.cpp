#include "core/upload/sidecar_watch.h"

#include "core/async/unhandled_errors.h"
#include "core/async/worker_pool.h"
#include "core/photo/card_folders.h"
#include "core/photo/selection_reader.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QPointer>
#include <utility>

SidecarWatch::SidecarWatch(QObject* parent) : QObject(parent) {
    timer_.setInterval(kIntervalMs);
    connect(&timer_, &QTimer::timeout, this, [this] {
        if (!looking_)
            runUnawaited(look());
    });
}

void SidecarWatch::start(const QString& folder, bool subfolders) {
    stop();
    folder_ = folder;
    subfolders_ = subfolders;
    timer_.start();
    runUnawaited(look());
}

void SidecarWatch::stop() {
    timer_.stop();
    seen_.clear();
    ++generation_;
}

namespace {

QString folderOf(const QString& path) {
    return path.left(path.lastIndexOf(QLatin1Char('/')));
}
QString nameOf(const QString& path) {
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

} // namespace

QStringList SidecarWatch::photosOf(const QStringList& changed, const QStringList& photoPaths) {
    QHash<QString, QStringList> byFolder;
    for (const QString& sidecar : changed)
        byFolder[folderOf(sidecar)] << nameOf(sidecar);
    QStringList photos;
    for (const QString& path : photoPaths) {
        const auto here = byFolder.constFind(folderOf(path));
        if (here == byFolder.cend())
            continue;
        const QString name = nameOf(path);
        for (const QString& sidecar : *here) {
            if (SelectionReader::sidecarBelongsTo(sidecar, name)) {
                photos << path;
                break;
            }
        }
    }
    return photos;
}

QCoro::Task<void> SidecarWatch::look() {
    using Seen = QHash<QString, QPair<qint64, qint64>>;
    QPointer<SidecarWatch> self(this);
    const int generation = generation_;
    looking_ = true;
    const auto list = [folder = folder_, subfolders = subfolders_] {
        Seen seen;
        QStringList folders{folder};
        if (subfolders)
            folders << CardFolders::foldersBelow(folder);
        for (const QString& each : std::as_const(folders)) {
            // Hidden files too: a culling tool may save a sidecar under a hidden name first.
            const QFileInfoList entries =
                QDir(each).entryInfoList(QDir::Files | QDir::NoDotAndDotDot);
            const QString prefix = each.endsWith(QLatin1Char('/')) ? each : each + QLatin1Char('/');
            for (const QFileInfo& info : entries) {
                if (SelectionReader::isSidecarName(info.fileName()))
                    seen.insert(prefix + info.fileName(),
                                {info.size(), info.lastModified().toMSecsSinceEpoch()});
            }
        }
        return seen;
    };
    Seen seen = co_await WorkerPool::background().run(list);
    if (!self)
        co_return;
    looking_ = false;
    if (generation != generation_ || !timer_.isActive())
        co_return;
    QStringList names;
    for (auto it = seen.cbegin(); it != seen.cend(); ++it) {
        if (seen_.value(it.key(), {-1, -1}) != it.value())
            names << it.key();
    }
    for (auto it = seen_.cbegin(); it != seen_.cend(); ++it) {
        if (!seen.contains(it.key()))
            names << it.key();
    }
    seen_ = std::move(seen);
    if (names.isEmpty())
        co_return;
    emit changed(names);
}
