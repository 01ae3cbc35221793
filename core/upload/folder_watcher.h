#pragma once

#include "core/async/worker_pool.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <chrono>
#include <memory>

class QFileSystemWatcher;

// Watches a folder for photos that appear in it later (a photographer copying from the
// camera as they shoot) and reports each one once, when it is complete.
//
// Which files: those the run's listing would list (DirectoryHelper::readPublicFilesInDirectory:
// the folder's own JPEG-named files, not hidden, so nothing in "out"), with paths spelled as
// that listing spells them (non-UTF-8 names with their bytes kept).
//
// Complete: not empty, and when its content is a JPEG (it starts with FF D8), the marker
// segments before the first scan reach inside the file and it ends with the end marker FF D9
// after them, trailing zero padding allowed. Content that is not a JPEG tells nothing of its
// end.
//
// When: a complete JPEG goes as soon as its writer has closed it or it was moved in whole. Any
// other file (a writer that keeps it open, a share that tells nothing, content that is not a
// JPEG, closed or not) goes once it is complete and its size and modification time stayed the
// same over `settle` (as seen by this watcher's own looks, so a share's clock does not matter).
// A close is no proof that nobody else still writes the file; a JPEG's own end is. So a JPEG
// written in pieces with long pauses, even one cut after an embedded preview's own end marker,
// waits until its last piece, and content that is not a JPEG is taken as it is once settled
// (the run tells what it is). A JPEG that never gets its end marker waits for good (it is
// looked at again only when it changes). A file that disappears before it is complete is
// forgotten; if it comes back it starts over.
//
// How: on Linux the folder is watched through inotify, read on this object's thread. A close
// after writing or a move into the folder looks at that one file at once; a creation, a write,
// a removal looks at it so that it is known to be on its way (later writes to a file already
// waiting just restart its quiet period); an overflow of the system's queue, or the folder
// itself removed or moved away, starts a look at the whole folder. Where inotify cannot be had
// (none, out of watches) or `closeNotices` is off, the system's notices only tell that the
// folder changed (QFileSystemWatcher) and start a look at the whole folder shortly after (one
// for a burst of writes). Either way a periodic look at the whole folder finds what notices
// miss (network shares and FUSE mounts tell only of writes made on this machine, card
// readers), watches a folder made anew, and a look is due again when the first waiting file
// can have settled. Looks list, stat and read on a worker thread, one at a time; notices are
// only hints of where to look: every verdict comes from the file. Files are only ever opened
// for reading, without blocking, and read only when they are regular files (a FIFO under a
// photo's name cannot hold a look).
//
// Which version: a file is known by its path, size and modification time. A reported file that
// changes (a copy finished over a half-written one, a second card's IMG_0001 over the first's)
// settles and is reported again; an untouched one never is. A new modification time alone,
// when inotify told only of a change of the file's attributes since (a copier that sets the
// original's time after closing the copy), is the same version. Whether the event already
// holds its content is not the watcher's to judge: the run's ledger does that.
class FolderWatcher : public QObject {
    Q_OBJECT
  public:
    struct Options {
        std::chrono::milliseconds settle{2000};
        std::chrono::milliseconds scanInterval{1000};
        // Whether the system's change notices start looks; without them only the periodic
        // scan finds new files, each after `settle` of quiet.
        bool systemNotices = true;
        // Whether a JPEG goes as soon as its writer closes it or it is moved in whole, where
        // the system tells (inotify). Off, the notices only tell that the folder changed and
        // every photo waits for `settle` of quiet.
        bool closeNotices = true;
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
        qint64 sinceMs = 0;      // when this size and time were first seen, or told written since
                                 // (steady clock)
        bool incomplete = false; // settled, but not a complete file: wait for a change
        // Told written or closed since it was reported: a new time alone is then no sign of the
        // same content.
        bool written = false;
    };

    // What notices told of files since the last look (internal, exposed for the worker's job).
    // Names are the folder's entries as the system spells them.
    struct Told {
        QList<QByteArray> names;           // to look at, in the order told
        QSet<QByteArray> closed;           // closed after writing, or moved in
        QHash<QByteArray, qint64> written; // created or written: when it was told (steady clock)
        QSet<QByteArray> retimed;          // only attributes changed
    };

  signals:
    // New photos (or new versions of handled ones) that are complete: those a look at the whole
    // folder found in the folder listing's order, those told of in the order they were told; a
    // path comes again only when its file has changed since.
    void photosArrived(const QStringList& paths);
    // Complete RAWs that are the pairs of JPEGs in the folder (not photos of their own).
    void rawPairsArrived(const QStringList& paths);

  private:
    struct CloseNotices;
    enum class Scope { Folder, Told };

    QCoro::Task<void> scan(Scope scope);
    void scanSoon(std::chrono::milliseconds delay);
    void lookAt(const QByteArray& name);
    void setUpNotices();
    void dropNotices();
    void watchFolderChanges();
    bool watchFolder();
    void readNotices();
    bool noticed(quint32 mask, int watch, const QByteArray& name);
    void watchAgainIfMoved(quint64 device, quint64 inode);
    void scanDueWaiting();
    Told takeTold(Scope scope);

    Options options_;
    WorkerPool pool_{1};
    QFileSystemWatcher* directoryNotices_ = nullptr;
    std::unique_ptr<CloseNotices> closeNotices_;
    QTimer periodic_;
    QTimer due_;
    QString folder_;
    // The version of each file known at the start or reported since: an untouched file is
    // not reported again, a changed one is.
    QHash<QString, Version> handled_;
    // RAWs already told as the pairs of JPEGs (rawPairsArrived).
    QSet<QString> pairedRaws_;
    QHash<QString, Seen> waiting_;
    Told told_;
    QSet<QByteArray> toLook_; // the names of told_.names, to tell each once
    // Notices were dropped (the system's queue overflowed): "only attributes changed" is not
    // believed until a look at the whole folder has begun.
    bool noticesLost_ = false;
    bool listed_ = false; // a look at the whole folder listed it since the start
    bool watching_ = false;
    bool scanning_ = false;
    bool scanAgain_ = false;
    quint64 generation_ = 0;
};
