#pragma once

#include <QByteArray>
#include <QDir>
#include <QHash>
#include <QString>
#include <mutex>
#include <optional>

// The folder "out" inside a photo folder, where the prepared copies go. "out" is a common name,
// and the photographer's own files may be in it (exported edits named like the photos): what
// is written or removed here is only ever a file this object made itself.
//  - A run's copy (writeCopy) lives under a hidden name of ours that carries this machine and
//    this process (temporaryName), made new (O_EXCL) and removed by that name once it is sent;
//    never under the photo's own name. Runs on the same folder at once, in this process or in
//    others, never meet: each removes only the names it made.
//  - kestrova-prepare's copy (place) takes the entry "out/<photo name>", but never over an
//    entry that is there already: a file with the very bytes of the copy is left as it is
//    (Unchanged), anything else is kept and the photo's copy not written (Kept).
//  - An "out" that is a link or not a folder is refused with a cause that says what to do,
//    and left as it is (a link to the photo folder itself would lead into the originals).
//  - "out" is opened once and held, so every later write and removal lands in the folder that
//    was checked, whatever is renamed or swapped in meanwhile; entries inside are never
//    followed.
//  - The photo folder itself is never created (a card taken out is not a folder to make).
//  - Where "out" cannot be made or written (a write-protected card, a read-only share: EROFS,
//    EACCES, EPERM), a run's copies go to a spare folder of ours instead, when one is given:
//    <spareRoot>/<hash of the photo folder's path>, 0700, under the same rules.
//  - An "out" this object made, and its spare folder, are removed when this object goes if
//    they are empty then (rmdir only); an "out" that was there before stays.
//  - removeLeftovers() removes the copies of runs of this machine whose process is gone (a
//    crash, a kill): nothing of a living process, of another machine or of anyone else.
// Thread-safe: the workers of a run share one.
class OutFolder {
  public:
    static constexpr const char* kName = "out";

    // What place() did with the entry.
    enum class Placed {
        Written,   // the copy is at out/<name> now
        Unchanged, // out/<name> already held exactly these bytes
        Kept,      // out/<name> is something else; it stays, and the copy was not written
    };

    // A run's copy: its private entry, where it lies, and the size the file system reports.
    struct Copy {
        QByteArray entry;
        QString path;
        qint64 size = 0;
    };

    // `photoFolder` in the system's form; `separator` joins the paths shown in messages.
    // `spareRoot`: where the spare folders of photo folders that cannot be written go (see
    // above); empty: none, such a folder fails its copies with the system's reason.
    explicit OutFolder(QString photoFolder, QChar separator = QDir::separator(),
                       QString spareRoot = {});
    ~OutFolder();
    OutFolder(const OutFolder&) = delete;
    OutFolder& operator=(const OutFolder&) = delete;

    // photoFolder/out, and the path of one entry in it.
    QString path() const;
    QString pathOf(const QString& name) const;
    // The spare folder this photo folder's copies go to when it cannot be written (whether
    // or not it is used); empty without a spare root.
    QString sparePath() const;

    // Opens the folder the copies go to, making "out" when it is missing. FileSystemError when
    // "out" is refused (see above), or cannot be made or opened and there is no spare folder,
    // with the system's reason.
    void open();
    // Writes `bytes` as a new copy of this run (see above), flushed to the storage device.
    // `photoName` names it in messages. FileSystemError on any failure; nothing is left then.
    Copy writeCopy(const QString& photoName, const QByteArray& bytes);
    // Removes a copy writeCopy() made. True when it is gone; false for an entry this object did
    // not write (left alone) or one that could not be removed.
    bool removeCopy(const QByteArray& entry);
    // The size of a copy writeCopy() made, nothing when it is no longer a regular file.
    std::optional<qint64> sizeOfCopy(const QByteArray& entry);

    // Writes `bytes` as out/<name> (see above), flushed. Only in "out", never in the spare
    // folder. FileSystemError on any failure; the entry is then as it was.
    Placed place(const QString& name, const QByteArray& bytes);

    // Removes what runs of this machine left when their process died (see above), in "out"
    // and in the spare folder. Never creates either.
    void removeLeftovers();
    // The run is over: its copies still here, and the folders it made when they are empty
    // then, are removed now rather than when the last holder of this object lets go.
    void release();

    // The hidden name of a file being written, or of a run's copy, by process `pid`.
    static QByteArray temporaryName(qint64 pid, const QByteArray& tag);
    // The user's cache folder for copies (QStandardPaths::CacheLocation/copies); empty when
    // the system names none.
    static QString defaultSpareRoot();
    // For a process that ends at once (a second stop signal): every copy the OutFolders of this
    // process still hold is removed, and the folders they made when empty; no copy is written
    // by them after this.
    static void abandonAll();

  private:
    struct Place {
        int fd = -1;
        bool made = false; // made by this object, or ours by construction (the spare folder)
    };

    // The folder the copies go to now, "out" or the spare folder; -1 when "out" is missing and
    // `create` is false. Throws as open() does.
    int copiesFolder(bool create, bool* spare = nullptr);
    // "out" alone, without the spare folder. With `useSpare`, reports instead of throwing that
    // "out" cannot be made or opened for want of permission.
    int outFolder(bool create, bool* useSpare = nullptr);
    int spareFolder(bool create);
    QString placePath(bool spare) const;
    // With the registry's mutex and mutex_ held: the copies go, and the folders made when empty
    // (an "out" another folder of this process still uses is left to it).
    void endLocked();
    void removeCopiesLocked();
    void removeMadeFoldersLocked();

    QString photoFolder_;
    QChar separator_;
    QString spareRoot_;
    QString spareName_;
    std::mutex mutex_;
    Place out_;
    Place spare_;
    bool onSpare_ = false;
    bool closed_ = false;
    // The files this object made and has not removed yet, and whether each is in the spare
    // folder.
    QHash<QByteArray, bool> live_;
};
