#pragma once

#include "core/async/worker_pool.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <chrono>

class QFileSystemWatcher;

// Watches a folder for photos that appear in it later (a photographer copying from the
// camera as they shoot) and reports each one once, when it is complete.
//
// Which files: those the run's listing would list (DirectoryHelper::readPublicFilesInDirectory:
// the folder's own JPEG-named files, not hidden, so nothing in "out"), with paths spelled as
// that listing spells them (non-UTF-8 names with their bytes kept).
//
// Complete: the file's size and modification time stayed the same over `settle` (as seen by
// this watcher's own scans, so a share's clock does not matter), it is not empty, and when
// its content is a JPEG (it starts with FF D8), the marker segments before the first scan
// reach inside the file and it ends with the end marker FF D9 after them, trailing zero
// padding allowed. So a JPEG written in pieces with long pauses, even one cut after an
// embedded preview's own end marker, waits until its last piece. A JPEG that never gets its
// end marker waits for good (it is looked at again only when it changes). A file that
// disappears before it is complete is forgotten; if it comes back it starts over.
//
// How: the system's change notices on the folder (QFileSystemWatcher) start a scan shortly
// after (one for a burst of writes), a periodic scan finds what they miss (network shares, card
// readers), and a scan is due again when the first waiting file can have settled. Scans list, stat
// and read on a worker thread; files are only ever opened for reading, without blocking, and
// read only when they are regular files (a FIFO under a photo's name cannot hold a scan).
//
// Which version: a file is known by its path, size and modification time. A reported file that
// changes (a copy finished over a half-written one, a second card's IMG_0001 over the first's)
// settles and is reported again; an untouched one never is. Whether the event already holds
// its content is not the watcher's to judge: the run's ledger does that.
class FolderWatcher : public QObject {
    Q_OBJECT
  public:
    struct Options {
        std::chrono::milliseconds settle{2000};
        std::chrono::milliseconds scanInterval{1000};
        // Whether the system's change notices start scans; without them only the periodic
        // scan finds new files.
        bool systemNotices = true;
    };

    explicit FolderWatcher(QObject* parent = nullptr);
    ~FolderWatcher() override;

    // Takes effect at once, also while watching.
    void setOptions(Options o);
    Options options() const { return options_; }

    // Starts watching `folder` (after stopping any watch under way). The photos in `known`
    // (paths as the folder listing gives them) are taken as handled in the version the first
    // scan finds: they are reported only once they change. One of them missing at the first
    // scan is forgotten, so a file that later appears under its name is new.
    void start(const QString& folder, const QStringList& known);
    // Stops watching and forgets the files waiting to settle. Nothing is reported after it.
    void stop();
    bool isWatching() const { return watching_; }
    QString folder() const { return folder_; }
    // Whether files are on their way: seen and not yet settled (a copy still being written),
    // or a scan is under way. A settled file that is not a complete photo does not count: it
    // may wait for good.
    bool isSettling() const;

    // A file's version: what tells a changed or replaced file from the one already handled.
    struct Version {
        qint64 size = -1; // -1: known at the start, version not yet seen
        qint64 modifiedNs = 0;
        bool operator==(const Version&) const = default;
    };

    // Whether the regular file at `path` is, in the `version` a scan saw, as complete as a writer
    // will make it (see the class). Opens without blocking and reads only a regular file of that
    // version; anything else is NotRegular or Changed. Exposed for tests: a FIFO swapped in
    // between a scan's look and its read cannot be staged any other way.
    enum class Completeness { Complete, Incomplete, Changed, NotRegular };
    static Completeness completeness(const QString& path, Version version);

    // A file's state as one scan saw it (internal, exposed for the worker's job).
    struct Seen {
        qint64 size = -1;
        qint64 modifiedNs = 0;
        qint64 sinceMs = 0;      // when this size and time were first seen (steady clock)
        bool incomplete = false; // settled, but not a complete file: wait for a change
    };

  signals:
    // New photos (or new versions of handled ones) that are complete, in the folder listing's
    // order; a path comes again only when its file has changed since.
    void photosArrived(const QStringList& paths);

  private:
    QCoro::Task<void> scan();
    void scanSoon(std::chrono::milliseconds delay);

    Options options_;
    WorkerPool pool_{1};
    QFileSystemWatcher* notices_ = nullptr;
    QTimer periodic_;
    QTimer due_;
    QString folder_;
    // The version of each file known at the start or reported since: an untouched file is
    // not reported again, a changed one is.
    QHash<QString, Version> handled_;
    QHash<QString, Seen> waiting_;
    bool watching_ = false;
    bool scanning_ = false;
    bool scanAgain_ = false;
    quint64 generation_ = 0;
};
