#pragma once

#include "core/upload/folder_watcher.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <memory>

// Follows the photos of every folder below a watched one (a camera card's 100CANON, 101CANON,
// and the folders made later) with a FolderWatcher each, for a watch with subfolders; the
// watched folder's own watcher is its owner's. Folders are looked for once a second, on a
// worker (CardFolders::foldersBelow: links not followed, "out" and hidden folders left out).
class SubfolderWatch : public QObject {
    Q_OBJECT
  public:
    static constexpr int kIntervalMs = 1000;

    explicit SubfolderWatch(QObject* parent = nullptr);
    // `known` as for FolderWatcher::start (paths as listed, of any subfolder): those photos
    // arrive only once their files change. A folder made after the start arrives whole.
    void start(const QString& folder, const FolderWatcher::Options& options,
               const QStringList& known);
    void stop();
    bool isWatching() const { return timer_.isActive(); }

  signals:
    void photosArrived(const QStringList& paths);

  private:
    void look();
    void follow(const QStringList& folders);

    QString folder_;
    FolderWatcher::Options options_;
    QStringList known_;
    QTimer timer_;
    QHash<QString, std::shared_ptr<FolderWatcher>> watchers_;
    int generation_ = 0;
    bool looking_ = false;
};
