#pragma once

#include "core/errors.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

class QSqlQuery;

// What one event already holds from this computer, kept across runs and crashes: one SQLite
// file per service, account and event in the application's data folder, in WAL mode, with
// every change its own committed transaction. A photo is known by its identity (name, size,
// modification time, and the SHA-256 of the source file when it was computed), so a photo
// renamed or copied into another folder is still recognised.
//
// "Sending" is committed before a request leaves and "stored" after its reply, so after a
// crash the one photo that may or may not have arrived is known. Beside the photos the ledger
// keeps the event's uploaded-photo count as last read from the service, the uploads
// confirmed since that reading, and whether anyone else was ever seen uploading to the event,
// which decide whether the count can prove what became of such a photo. "Uncertain" is a
// photo that may or may not have arrived: it is sent again when it is next listed.
//
// A ledger file that SQLite itself finds damaged is set aside (renamed, never deleted) and a
// new one is started; setAsideAs() says where the old one went, and the new one remembers that
// it replaced a damaged one until someone accepts it (replacesDamaged()). Any other failure
// (busy, full disk, no permission) leaves the file as it is and throws a LedgerError that says
// why and names the file.
//
// One run at a time per ledger, across processes: openExclusive() holds a lock on
// "<ledger>.lock" for the life of the object. The files are the user's own (0600, folders
// 0700): they tell which photos went to which event. Used on one thread only.
class Ledger {
  public:
    enum class State { Sending, Stored, Refused, Uncertain };

    struct Identity {
        QString name; // one that is not valid UTF-8: "/" and its bytes, percent-encoded
        qint64 size = 0;
        qint64 modifiedMs = 0;  // milliseconds since the epoch, UTC
        QByteArray contentHash; // SHA-256 of the source file; empty when not computed
        bool operator==(const Identity&) const = default;
    };

    struct Entry {
        qint64 id = 0;
        Identity identity;
        QString folder; // where the photo lay when it was recorded
        State state = State::Sending;
        qint64 recordNumber = 0; // Stored: the service's record number (0 when not told)
        QString message;         // Refused: the service's message
        QDateTime changedAt;     // UTC
        // A request of it had a lost reply that was never settled: the event may hold it,
        // whatever came after (a refusal, a failure, a later run). Kept for good.
        bool mayBeOnEvent = false;
    };

    // The ledger's file for one service address, account and event, under dataFolder. The
    // address only enters as a hash, so no outside text becomes part of a path.
    static QString pathFor(const QString& dataFolder, const QString& serviceAddress,
                           qint64 accountId, qint64 eventId);

    // Opens (creating when needed) the ledger at path. A damaged file is set aside and a new
    // one started. Throws LedgerError when no ledger can be opened: Busy when another
    // connection holds it (try again later), Full, Other.
    static std::unique_ptr<Ledger> open(const QString& path);
    // The same, for a run that writes: first takes the ledger's lock, which one holder at a
    // time has (another process, or another Ledger of this one), and keeps it until the object
    // goes; LedgerError Busy when someone else has it. Every program that uploads to an event
    // opens its ledger this way.
    static std::unique_ptr<Ledger> openExclusive(const QString& path);
    // The file whose lock openExclusive() takes.
    static QString lockPathFor(const QString& path);
    ~Ledger();
    Ledger(const Ledger&) = delete;
    Ledger& operator=(const Ledger&) = delete;

    const QString& path() const { return path_; }
    // Where a damaged ledger was moved when this one was opened; empty when none was.
    const QString& setAsideAs() const { return setAsideAs_; }
    // This ledger replaced a damaged one, so the event may hold photos it does not know of.
    // Kept in the file, across runs and restarts, until acceptDamage().
    bool replacesDamaged() const;
    void acceptDamage();
    // Throws LedgerError Gone when the file at path() is no longer the one this object has
    // open (removed, renamed or replaced): what is written then would be lost to the next
    // run. Every change is checked after it is committed. A removed ledger is written back
    // from what this object holds (in place when the object goes), so that the next run still
    // knows what the event holds; a replaced one is left to whoever put it there.
    void checkInPlace();

    // The SHA-256 of a file's content (read in pieces). Throws FileSystemError.
    static QByteArray hashOf(const QString& file);
    // Name, size and modification time of a file, without its hash. Throws FileSystemError.
    static Identity identityOf(const QString& file);

    // What the ledger says of one listed photo.
    struct Match {
        enum class Kind { New, Stored, Uncertain };
        Kind kind = Kind::New;
        Identity identity; // name, size, time; the hash only when it was computed
        qint64 recordNumber = 0;
        qint64 entryId = 0;     // the entry it matched
        bool byContent = false; // known under another name or in another folder
        // Stored: the name under which the same bytes were first stored, when that is another
        // name (a copy, a link, a renamed photo), as people read it.
        QString sameAs;
        QString unreadable; // the file could not be looked at
    };
    // Compares each file with the stored and uncertain entries (and the refused ones that may
    // be on the event, which match as uncertain): by name, size and
    // modification time first, and by content only when some entry has the same size (a
    // renamed or copied photo), so an unchanged folder is checked without reading its photos.
    // A stored entry wins over an uncertain one of the same photo.
    // Reads files only: safe on a worker with entries taken before.
    static QList<Match> match(const QStringList& files, const QList<Entry>& entries);

    QList<Entry> entries() const;
    QList<Entry> entriesIn(State state) const;
    std::optional<Entry> entry(qint64 id) const;

    // Each of these is one committed transaction. Throws StorageError.
    // A new entry for a photo about to leave; returns its id.
    qint64 recordSending(const Identity& identity, const QString& folder);
    // An existing entry about to leave again (its identity may now carry the hash).
    void markSending(qint64 id, const Identity& identity);
    // Stored: counts one more confirmed upload since the last reading, in the same transaction.
    void markStored(qint64 id, qint64 recordNumber);
    // Stored, learnt from the count (the count already includes it).
    void markStoredByCount(qint64 id);
    void markRefused(qint64 id, const QString& message);
    void markUncertain(qint64 id);
    // A photo recognised as stored under another identity (renamed or copied): recorded as
    // stored too, so the next run knows it by its name at once.
    qint64 recordAlias(const Identity& identity, const QString& folder, qint64 recordNumber);
    // The request did not reach the service (or was answered without storing): forgotten.
    void remove(qint64 id);

    // The event's count as just read from the service; the confirmed uploads start at zero.
    void setCountReading(qint64 count);
    // The last reading, if any, and the uploads confirmed since.
    std::optional<qint64> countReading() const;
    qint64 confirmedSinceReading() const;

    // Someone else uploads to the event (or removes photos from it): a reading of the count
    // that our own uploads did not explain. Kept for good: from then on the count can no
    // longer prove that a photo whose reply was lost arrived.
    void noteForeignUploads();
    bool foreignUploadsSeen() const;

    // A photo sent again after a lost reply that the count could not settle: it may be on
    // the event twice. Noted on its entry for good (kept when the entry is sent again and
    // stored, refused or failed): Entry::mayBeOnEvent.
    void noteSentAgain(qint64 id);
    // The entries so noted, in the order they were recorded.
    QList<Entry> sentAgain() const;

  private:
    explicit Ledger(QString path);
    static std::unique_ptr<Ledger> openWith(const QString& path, int lockHandle);
    void openDatabase();
    void closeDatabase();
    // Copies what the open database holds to `copy` (a new file); false when it cannot.
    bool copyTo(const QString& copy);
    void exec(const QString& sql) const;
    QSqlQuery prepare(const QString& sql) const;
    void run(QSqlQuery& query) const;
    // One committed transaction around `change`; rolled back when it throws.
    template <typename Change> void inTransaction(Change&& change);
    void setMeta(const QString& key, qint64 value);
    std::optional<qint64> meta(const QString& key) const;
    void update(qint64 id, State state, std::optional<qint64> recordNumber,
                std::optional<QString> message, bool countConfirmed);
    // The table of entries sent again, made when first needed.
    void ensureSentAgainTable() const;

    QString path_;
    QString connection_;
    QString setAsideAs_;
    // Device and inode of the file and of its -wal and -shm once open (0 when absent, and in
    // memory): the file at the path must stay the one open, and on the way out only our own
    // companions are removed.
    struct FileId {
        quint64 device = 0;
        quint64 inode = 0;
        bool operator==(const FileId&) const = default;
    };
    static FileId idOf(const QString& path); // {0, 0} when absent
    FileId file_;
    FileId wal_;
    FileId shm_;
    // The file at the path is no longer ours; a copy of what we hold waits at writeBack_ to be
    // put in place when the object goes (empty when none).
    bool moved_ = false;
    QString writeBack_;
    // The lock file's descriptor while openExclusive()'s lock is held; -1 otherwise.
    int lock_ = -1;
};

// Why a ledger could not be opened, read or written; the message names the file.
class LedgerError : public StorageError {
  public:
    enum class Reason {
        Busy,    // another connection or process holds it: not damaged, try later
        Full,    // the disk is full
        Damaged, // SQLite's own check finds it damaged (met during a run)
        Gone,    // removed or replaced while open
        Other,
    };
    LedgerError(const QString& message, Reason reason) : StorageError(message), reason_(reason) {}
    Reason reason() const { return reason_; }
    const char* kind() const override { return "LedgerError"; }

  private:
    Reason reason_;
};

QString ledgerStateName(Ledger::State state);
