#pragma once

#include <QCoro/QCoroTask>
#include <QHash>
#include <QObject>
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

    // What tells a sidecar's one writing from another: its size, its modification and status
    // change times to the nanosecond, and its file. A culling tool may rewrite a sidecar at the
    // same size within a millisecond, keep its modification time, or replace it by a rename;
    // the status change time and the file tell each of those.
    struct Stamp {
        qint64 size = -1;
        qint64 modifiedNs = 0;
        qint64 changedNs = 0;
        quint64 file = 0;
        bool operator==(const Stamp&) const = default;
    };

  signals:
    // Sidecars written, changed or removed since the last look (paths: the folder, "/" and
    // the name, or a subfolder's).
    void changed(const QStringList& paths);

  private:
    QCoro::Task<void> look();

    QString folder_;
    bool subfolders_ = false;
    QTimer timer_;
    QHash<QString, Stamp> seen_;
    bool looking_ = false;
    int generation_ = 0;
};
