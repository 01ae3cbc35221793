#include "core/upload/sidecar_watch.h"

#include "core/async/unhandled_errors.h"
#include "core/async/worker_pool.h"
#include "core/photo/card_folders.h"
#include "core/photo/directory_helper.h"
#include "core/photo/selection_reader.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QPointer>
#include <utility>
#ifndef Q_OS_WIN
#include <sys/stat.h>
#endif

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

namespace {

// The stamp of a sidecar; none (size -1) when it cannot be looked at.
SidecarWatch::Stamp stampOf(const QFileInfo& info) {
    SidecarWatch::Stamp stamp;
#ifndef Q_OS_WIN
    struct stat st {};
    if (::stat(DirectoryHelper::nativePath(info.filePath()).constData(), &st) != 0)
        return stamp;
    stamp.size = qint64(st.st_size);
    stamp.modifiedNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    stamp.changedNs = qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    stamp.file = quint64(st.st_ino);
#else
    stamp.size = info.size();
    stamp.modifiedNs = info.lastModified().toMSecsSinceEpoch() * 1000000;
    stamp.changedNs = info.metadataChangeTime().toMSecsSinceEpoch() * 1000000;
#endif
    return stamp;
}

} // namespace

QCoro::Task<void> SidecarWatch::look() {
    using Seen = QHash<QString, Stamp>;
    QPointer<SidecarWatch> self(this);
    const int generation = generation_;
    looking_ = true;
    const auto list = [folder = folder_, subfolders = subfolders_] {
        Seen seen;
        QStringList folders{folder};
        if (subfolders)
            folders << CardFolders::foldersBelow(folder);
        for (const QString& each : std::as_const(folders)) {
            // Hidden names are left out, as hidden photos are: a tool that saves under a
            // hidden name first renames the sidecar into place, and that is seen then.
            const QFileInfoList entries =
                QDir(each).entryInfoList(QDir::Files | QDir::NoDotAndDotDot);
            const QString prefix = each.endsWith(QLatin1Char('/')) ? each : each + QLatin1Char('/');
            for (const QFileInfo& info : entries) {
                if (SelectionReader::isSidecarName(info.fileName()))
                    seen.insert(prefix + info.fileName(), stampOf(info));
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
        if (const auto was = seen_.constFind(it.key()); was == seen_.cend() || *was != it.value())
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
