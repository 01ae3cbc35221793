#pragma once

#include <QByteArray>
#include <QDir>
#include <QString>
#include <mutex>
#include <optional>

// The folder "out" inside a photo folder, where the prepared copies go. Preparation writes
// and deletes only here, and only inside a real folder:
//  - an "out" that is a link or not a folder is refused with a cause that says what to do,
//    and left as it is (a link to the photo folder itself would have the removal of a stale
//    copy delete the original);
//  - "out" is opened once and held, so every later write and removal lands in the folder that
//    was checked, whatever is renamed or swapped in meanwhile;
//  - entries inside are never followed: a stale entry is unlinked itself, and a copy is
//    written to a new temporary file in "out" and renamed over its entry, so a link named
//    like a copy is replaced, never written through;
//  - the photo folder itself is never created (a card taken out is not a folder to make).
// Thread-safe: the workers of a run share one.
class OutFolder {
  public:
    static constexpr const char* kName = "out";

    // `photoFolder` in the system's form; `separator` joins the paths shown in messages.
    explicit OutFolder(QString photoFolder, QChar separator = QDir::separator());
    ~OutFolder();
    OutFolder(const OutFolder&) = delete;
    OutFolder& operator=(const OutFolder&) = delete;

    // photoFolder/out, and the path of one entry in it.
    QString path() const;
    QString pathOf(const QString& name) const;

    // Opens "out", making it when it is missing. FileSystemError when it is refused (see
    // above) or cannot be made or opened, with the system's reason.
    void open();
    // Writes `bytes` as the entry `name`, flushed to the storage device, and returns the
    // entry's path. Opens "out" first as open() does. FileSystemError on any failure; the
    // entry is then as it was.
    QString write(const QString& name, const QByteArray& bytes);
    // Removes the entry `name` (a link itself, never what it points to). True when no such
    // entry is left; false when it could not be removed or "out" is refused. Never creates
    // "out".
    bool remove(const QString& name);
    // The size of the regular file `name`, nothing when there is none.
    std::optional<qint64> sizeOf(const QString& name);
    // Removes the temporary files a writer on this machine left when it died mid-copy (a
    // crash, a kill): their names carry the machine and the process. Files of a living
    // process, of another machine or of anyone else stay. Never creates "out".
    void removeLeftovers();

    // The hidden name a copy is written under before it takes its entry's place.
    static QByteArray temporaryName(qint64 pid, const QByteArray& tag);

  private:
    // The open "out", -1 when it is missing and `create` is false. Throws as open() does.
    int descriptor(bool create);

    QString photoFolder_;
    QChar separator_;
    std::mutex mutex_;
    int fd_ = -1;
};
