#include "core/upload/subfolder_watch.h"

#include "core/async/unhandled_errors.h"
#include "core/async/worker_pool.h"
#include "core/photo/card_folders.h"

#include <QPointer>

SubfolderWatch::SubfolderWatch(QObject* parent) : QObject(parent) {
    timer_.setInterval(kIntervalMs);
    connect(&timer_, &QTimer::timeout, this, &SubfolderWatch::look);
}

void SubfolderWatch::start(const QString& folder, const FolderWatcher::Options& options,
                           const QStringList& known) {
    stop();
    folder_ = folder;
    options_ = options;
    known_ = known;
    timer_.start();
    look();
}

void SubfolderWatch::stop() {
    timer_.stop();
    watchers_.clear();
    known_.clear();
    ++generation_;
}

void SubfolderWatch::look() {
    if (looking_ || !timer_.isActive())
        return;
    looking_ = true;
    QPointer<SubfolderWatch> self(this);
    const int generation = generation_;
    const auto list = [folder = folder_] { return CardFolders::foldersBelow(folder); };
    QCoro::Task<QStringList> listing = WorkerPool::background().run(list);
    runUnawaited([](QCoro::Task<QStringList> task, QPointer<SubfolderWatch> watch,
                    int generation) -> QCoro::Task<void> {
        const QStringList folders = co_await std::move(task);
        if (!watch)
            co_return;
        watch->looking_ = false;
        if (generation == watch->generation_ && watch->timer_.isActive())
            watch->follow(folders);
    }(std::move(listing), self, generation));
}

void SubfolderWatch::follow(const QStringList& folders) {
    for (const QString& sub : folders) {
        if (watchers_.contains(sub))
            continue;
        auto watcher = std::make_shared<FolderWatcher>();
        watcher->setOptions(options_);
        QStringList knownHere;
        const QString prefix = sub + QLatin1Char('/');
        for (const QString& path : std::as_const(known_)) {
            if (path.startsWith(prefix) && !path.mid(prefix.size()).contains(QLatin1Char('/')))
                knownHere << path;
        }
        connect(watcher.get(), &FolderWatcher::photosArrived, this, &SubfolderWatch::photosArrived);
        watcher->start(sub, knownHere);
        watchers_.insert(sub, watcher);
    }
}
