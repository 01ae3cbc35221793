#pragma once

#include <QCoro/QCoroTask>
#include <QHash>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QTimer>

// Follows the sidecars of a watched folder (NAME.xmp, NAME.EXT.xmp): a culling tool writes or
// rewrites one when the photographer marks a photo, and that is what sends the photo in a
// watch with a selection. The folder watcher follows photos only; sidecars are small and
// written whole, so a look at their sizes and times twice a second is all it takes. Looks run
// on a worker, one at a time. With subfolders ("Include subfolders"), every folder below is
// looked at too (CardFolders::foldersBelow: those made later as well).
class SidecarWatch : public QObject {
    Q_OBJECT
  public:
    static constexpr int kIntervalMs = 500;

    explicit SidecarWatch(QObject* parent = nullptr);
    // The first look reports every sidecar there (one written since the marks were last read
    // counts too); later looks what changed.
    void start(const QString& folder, bool subfolders = false);
    void stop();
    bool isWatching() const { return timer_.isActive(); }

    // Of the photos given (paths as listed), those whose marks a changed sidecar (of `changed`,
    // paths) may carry: a sidecar beside the photo, in its folder.
    static QStringList photosOf(const QStringList& changed, const QStringList& photoPaths);

  signals:
    // Sidecars written, changed or removed since the last look (paths: the folder, "/" and
    // the name, or a subfolder's).
    void changed(const QStringList& paths);

  private:
    QCoro::Task<void> look();

    QString folder_;
    bool subfolders_ = false;
    QTimer timer_;
    QHash<QString, QPair<qint64, qint64>> seen_;
    bool looking_ = false;
    int generation_ = 0;
};
