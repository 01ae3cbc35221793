#include "core/upload/ledger.h"

#include "core/errors.h"
#include "core/photo/directory_helper.h"
#include "core/storage/content_hash.h"
#include "core/upload/photo_identity.h"

#include <QAtomicInteger>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <cerrno>
#include <utility>

#ifndef Q_OS_WIN
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#endif

namespace {

constexpr int kSchemaVersion = 1;
// How long one statement waits for another connection's lock once the ledger is open (the
// run's thread waits with it, so briefly). Opening does not wait at all: the run waits for a
// busy ledger itself, telling the user.
constexpr int kBusyTimeoutMs = 1000;
// Set in a ledger started in place of a damaged one, until the user accepts what that means.
const char* const kReplacesDamaged = "replaces_damaged";

// SQLite's primary result codes; an extended code keeps its primary one in the low byte.
constexpr int kSqliteBusy = 5;
constexpr int kSqliteLocked = 6;
constexpr int kSqliteIoErr = 10;
constexpr int kSqliteCorrupt = 11;
constexpr int kSqliteFull = 13;
constexpr int kSqliteCantOpen = 14;
constexpr int kSqliteNotADb = 26;

QString stateText(Ledger::State state) {
    switch (state) {
    case Ledger::State::Sending:
        return QStringLiteral("sending");
    case Ledger::State::Stored:
        return QStringLiteral("stored");
    case Ledger::State::Refused:
        return QStringLiteral("refused");
    case Ledger::State::Uncertain:
        return QStringLiteral("uncertain");
    }
    return QStringLiteral("sending");
}

std::optional<Ledger::State> stateFrom(const QString& text) {
    for (Ledger::State s : {Ledger::State::Sending, Ledger::State::Stored, Ledger::State::Refused,
                            Ledger::State::Uncertain}) {
        if (stateText(s) == text)
            return s;
    }
    return std::nullopt;
}

QString newConnectionName() {
    static QAtomicInteger<quint64> counter;
    return QStringLiteral("kestrova-ledger-%1").arg(counter.fetchAndAddRelaxed(1));
}

bool inMemory(const QString& path) {
    return path == QLatin1String(":memory:");
}

QString shown(const QString& path) {
    return QDir::toNativeSeparators(path);
}

// Every other ledger file besides the database itself.
QStringList companions(const QString& path) {
    return {path + QStringLiteral("-wal"), path + QStringLiteral("-shm")};
}

LedgerError busy(const QString& path) {
    return LedgerError(QStringLiteral("The record of uploads %1 is in use by another upload or "
                                      "program")
                           .arg(shown(path)),
                       LedgerError::Reason::Busy);
}

LedgerError full(const QString& path) {
    return LedgerError(QStringLiteral("The disk is full: the record of uploads %1 cannot be "
                                      "written")
                           .arg(shown(path)),
                       LedgerError::Reason::Full);
}

LedgerError damaged(const QString& path, const QString& why) {
    return LedgerError(
        QStringLiteral("The record of uploads %1 is damaged: %2").arg(shown(path), why),
        LedgerError::Reason::Damaged);
}

LedgerError unusable(const QString& path, const QString& why) {
    return LedgerError(
        QStringLiteral("The record of uploads %1 cannot be used: %2").arg(shown(path), why),
        LedgerError::Reason::Other);
}

// A failed system call on one of the ledger's files.
[[noreturn]] void failWith(int error, const QString& path) {
#ifndef Q_OS_WIN
    if (error == ENOSPC || error == EDQUOT)
        throw full(path);
#endif
    throw unusable(path, systemReason(error));
}

// SQLite reports a write the disk refused as an I/O error as often as "full" (the WAL index
// is grown a page at a time): an I/O error with (almost) no room left is the full disk.
bool almostNoRoom(const QString& path) {
#ifndef Q_OS_WIN
    struct statvfs st = {};
    if (::statvfs(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), &st) != 0)
        return false;
    return quint64(st.f_bavail) * quint64(st.f_frsize) < 256 * 1024;
#else
    Q_UNUSED(path);
    return false;
#endif
}

// The failure of a statement, by what SQLite says of it: only its own "corrupt" or "not a
// database" means damaged; busy and full are told apart so that neither is taken for it.
[[noreturn]] void fail(const QString& path, const QSqlError& error) {
    bool ok = false;
    const int code = error.nativeErrorCode().toInt(&ok) & 0xff;
    const QString why = error.databaseText().isEmpty() ? error.driverText() : error.databaseText();
    if (ok) {
        switch (code) {
        case kSqliteBusy:
        case kSqliteLocked:
            throw busy(path);
        case kSqliteFull:
            throw full(path);
        case kSqliteCorrupt:
        case kSqliteNotADb:
            throw damaged(path, why);
        case kSqliteIoErr:
        case kSqliteCantOpen:
            if (almostNoRoom(path))
                throw full(path);
            break;
        default:
            break;
        }
    }
    throw unusable(path, why);
}

bool renameFile(const QString& from, const QString& to) {
#ifndef Q_OS_WIN
    // Never QFile::rename, which copies when renaming fails: a database is moved whole or not.
    return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
#else
    return QFile::rename(from, to);
#endif
}

void removeWithCompanions(const QString& path) {
    QFile::remove(path);
    for (const QString& c : companions(path))
        QFile::remove(c);
}

// The ledger's folder, made 0700 where it is missing; the folders of ledgers are made 0700
// also when an earlier version left them open to others.
void makeFolder(const QString& path) {
    const QString folder = QFileInfo(path).absolutePath();
#ifndef Q_OS_WIN
    QStringList missing;
    for (QString f = folder; !f.isEmpty() && !QFileInfo::exists(f);) {
        missing.prepend(f);
        const QString parent = QFileInfo(f).absolutePath();
        if (parent == f)
            break;
        f = parent;
    }
    for (const QString& f : std::as_const(missing)) {
        if (::mkdir(QFile::encodeName(f).constData(), 0700) != 0 && errno != EEXIST)
            failWith(errno, path);
    }
    ::chmod(QFile::encodeName(folder).constData(), 0700);
    const QString parent = QFileInfo(folder).absolutePath();
    if (QFileInfo(parent).fileName() == QLatin1String("ledgers"))
        ::chmod(QFile::encodeName(parent).constData(), 0700);
    if (!QFileInfo(folder).isDir())
        throw unusable(path, QStringLiteral("%1 is not a folder").arg(shown(folder)));
#else
    if (!QDir().mkpath(folder))
        throw unusable(path, QStringLiteral("cannot make the folder %1").arg(shown(folder)));
#endif
}

// Takes the ledger's lock at once or throws: Busy when another holder has it.
int takeLock(const QString& path) {
#ifndef Q_OS_WIN
    const QByteArray file = QFile::encodeName(Ledger::lockPathFor(path));
    // Close-on-exec: a program this one starts must not keep the lock after it ends.
    const int fd = ::open(file.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        failWith(errno, path);
    ::fchmod(fd, 0600); // one an earlier version made may be open to others
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK)
            throw busy(path);
        failWith(error, path);
    }
    return fd;
#else
    Q_UNUSED(path);
    return -1;
#endif
}

} // namespace

QString ledgerStateName(Ledger::State state) {
    return stateText(state);
}

QString Ledger::pathFor(const QString& dataFolder, const QString& serviceAddress, qint64 accountId,
                        qint64 eventId) {
    const QByteArray service =
        QCryptographicHash::hash(serviceAddress.toUtf8(), QCryptographicHash::Sha256)
            .toHex()
            .left(16);
    return QDir(dataFolder)
        .filePath(QStringLiteral("ledgers/%1/%2-%3.sqlite")
                      .arg(QString::fromLatin1(service))
                      .arg(accountId)
                      .arg(eventId));
}

QString Ledger::lockPathFor(const QString& path) {
    return path + QStringLiteral(".lock");
}

Ledger::Ledger(QString path) : path_(std::move(path)), connection_(newConnectionName()) {}

Ledger::~Ledger() {
    closeDatabase();
    if (moved_) {
        // SQLite leaves the -wal and -shm of a database that moved where they are: beside the
        // file now at the path they would be replayed into it. Ours go; others are left.
        const QStringList c = companions(path_);
        if (!(wal_ == FileId()) && idOf(c[0]) == wal_)
            QFile::remove(c[0]);
        if (!(shm_ == FileId()) && idOf(c[1]) == shm_)
            QFile::remove(c[1]);
        if (!writeBack_.isEmpty() && !QFileInfo::exists(path_) && !renameFile(writeBack_, path_))
            QFile::remove(writeBack_);
    }
#ifndef Q_OS_WIN
    // After the database: the next holder finds every change of this one in the file.
    if (lock_ >= 0)
        ::close(lock_);
#endif
}

Ledger::FileId Ledger::idOf(const QString& path) {
#ifndef Q_OS_WIN
    struct stat st = {};
    if (::stat(QFile::encodeName(path).constData(), &st) == 0)
        return {quint64(st.st_dev), quint64(st.st_ino)};
#else
    Q_UNUSED(path);
#endif
    return {};
}

void Ledger::closeDatabase() {
    {
        QSqlDatabase db = QSqlDatabase::database(connection_, false);
        if (db.isOpen())
            db.close();
    }
    QSqlDatabase::removeDatabase(connection_);
}

std::unique_ptr<Ledger> Ledger::open(const QString& path) {
    if (!inMemory(path))
        makeFolder(path);
    return openWith(path, -1);
}

std::unique_ptr<Ledger> Ledger::openExclusive(const QString& path) {
    if (inMemory(path))
        return open(path);
    makeFolder(path);
    return openWith(path, takeLock(path));
}

std::unique_ptr<Ledger> Ledger::openWith(const QString& path, int lockHandle) {
    std::unique_ptr<Ledger> ledger(new Ledger(path));
    ledger->lock_ = lockHandle; // released with the object, however this ends
    const QString copy = path + QStringLiteral(".restore");
    if (!inMemory(path) && !QFileInfo::exists(path) && QFileInfo::exists(copy)) {
        // A ledger removed during a run, written back but not yet put in place when the run
        // ended: put now. A -wal or -shm without their database are the removed one's.
        for (const QString& c : companions(path))
            QFile::remove(c);
        renameFile(copy, path);
    }
    try {
        ledger->openDatabase();
        return ledger;
    } catch (const LedgerError& e) {
        // Busy, full, not allowed...: the file is fine, or nothing can be told; it stays.
        if (e.reason() != LedgerError::Reason::Damaged)
            throw;
    }

    // A damaged ledger keeps nothing we can trust, but may matter to whoever looks into what
    // went wrong: it is moved aside, never deleted. Its successor is made whole first, beside
    // it, so that a failure on the way (a full disk) leaves the damaged one in its place to be
    // found again, never an empty ledger that would pass for a new event.
    const QString fresh = path + QStringLiteral(".new");
    removeWithCompanions(fresh); // a set-aside interrupted before
    {
        Ledger made(fresh);
        made.openDatabase();
        made.setMeta(QString::fromLatin1(kReplacesDamaged),
                     QDateTime::currentDateTimeUtc().toMSecsSinceEpoch());
    }
    const QString stamp =
        QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString aside = path + QStringLiteral(".damaged-") + stamp;
    for (int n = 2; QFileInfo::exists(aside); ++n)
        aside = path + QStringLiteral(".damaged-%1-%2").arg(stamp).arg(n);
    ledger->closeDatabase();
    if (!renameFile(path, aside)) {
        const int error = errno;
        removeWithCompanions(fresh);
        throw unusable(
            path,
            QStringLiteral("it is damaged and cannot be set aside: %1").arg(systemReason(error)));
    }
    const QStringList from = companions(path);
    const QStringList to = companions(aside);
    for (int i = 0; i < from.size(); ++i) {
        if (QFileInfo::exists(from[i]) && !renameFile(from[i], to[i]))
            QFile::remove(from[i]);
    }
    const QStringList freshOnes = companions(fresh);
    for (int i = 0; i < freshOnes.size(); ++i) {
        if (QFileInfo::exists(freshOnes[i]))
            renameFile(freshOnes[i], from[i]);
    }
    if (!renameFile(fresh, path))
        failWith(errno, path);
    std::unique_ptr<Ledger> replaced(new Ledger(path));
    replaced->lock_ = std::exchange(ledger->lock_, -1);
    replaced->setAsideAs_ = aside;
    replaced->openDatabase();
    return replaced;
}

template <typename Change> void Ledger::inTransaction(Change&& change) {
    QSqlDatabase db = QSqlDatabase::database(connection_, false);
    // Statements rather than QSqlDatabase::transaction(), whose failures lose SQLite's code
    // (a full disk at commit would not be told from the rest). IMMEDIATE takes the write lock
    // at once, so a busy ledger fails here, before anything of the change is done.
    exec(QStringLiteral("BEGIN IMMEDIATE"));
    try {
        change(db);
        exec(QStringLiteral("COMMIT"));
    } catch (...) {
        QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
        throw;
    }
    // After the commit: a change made to a ledger removed meanwhile is in the copy written
    // back.
    checkInPlace();
}

void Ledger::openDatabase() {
    bool created = false;
#ifndef Q_OS_WIN
    if (!inMemory(path_)) {
        // Made here with the user's own mode rather than by SQLite with the process's: SQLite
        // gives the -wal and -shm files the mode of the database.
        const QByteArray native = QFile::encodeName(path_);
        const int fd =
            ::open(native.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            created = true;
            ::close(fd);
        } else if (errno == EEXIST) {
            // A ledger of an earlier version may be readable by others.
            ::chmod(native.constData(), 0600);
            for (const QString& c : companions(path_))
                ::chmod(QFile::encodeName(c).constData(), 0600);
        } else {
            failWith(errno, path_);
        }
    }
#endif
    try {
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection_);
            db.setDatabaseName(path_);
            // No waiting inside SQLite while opening: a busy ledger is reported at once.
            db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=0"));
            if (!db.open())
                fail(path_, db.lastError());
        }
        QSqlDatabase db = QSqlDatabase::database(connection_, false);
        {
            QSqlQuery check(db);
            if (!check.exec(QStringLiteral("PRAGMA quick_check")))
                fail(path_, check.lastError());
            if (!check.next())
                fail(path_, check.lastError());
            const QString verdict = check.value(0).toString();
            if (verdict != QLatin1String("ok"))
                throw damaged(path_, verdict);
        }
        // WAL keeps a committed change through a crash of the process; FULL through a crash
        // of the machine, which is what "committed before the request leaves" asks for.
        exec(QStringLiteral("PRAGMA journal_mode=WAL"));
        exec(QStringLiteral("PRAGMA synchronous=FULL"));
        // One write transaction, even when everything exists: it finds out now whether anyone
        // else holds the ledger for writing, before the run counts on it.
        inTransaction([&](QSqlDatabase&) {
            exec(QStringLiteral("CREATE TABLE IF NOT EXISTS photos ("
                                " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                                " name TEXT NOT NULL,"
                                " size INTEGER NOT NULL,"
                                " modified_ms INTEGER NOT NULL,"
                                " content_hash BLOB,"
                                " folder TEXT NOT NULL,"
                                " state TEXT NOT NULL,"
                                " record_number INTEGER NOT NULL DEFAULT 0,"
                                " message TEXT NOT NULL DEFAULT '',"
                                " changed_at TEXT NOT NULL)"));
            exec(QStringLiteral(
                "CREATE INDEX IF NOT EXISTS photos_identity ON photos(name, size, modified_ms)"));
            exec(QStringLiteral("CREATE INDEX IF NOT EXISTS photos_hash ON photos(content_hash)"));
            exec(QStringLiteral(
                "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value INTEGER NOT NULL)"));
            ensureSentAgainTable();
            if (!meta(QStringLiteral("schema")))
                setMeta(QStringLiteral("schema"), kSchemaVersion);
        });
        const std::optional<qint64> version = meta(QStringLiteral("schema"));
        if (version != kSchemaVersion)
            throw damaged(
                path_,
                QStringLiteral("schema %1, not %2").arg(version.value_or(0)).arg(kSchemaVersion));
        // Every row must read back; a state we do not know means a file we do not understand.
        QSqlQuery states(db);
        if (!states.exec(QStringLiteral("SELECT DISTINCT state FROM photos")))
            fail(path_, states.lastError());
        while (states.next()) {
            if (!stateFrom(states.value(0).toString()))
                throw damaged(
                    path_, QStringLiteral("unknown state \"%1\"").arg(states.value(0).toString()));
        }
        exec(QStringLiteral("PRAGMA busy_timeout=%1").arg(kBusyTimeoutMs));
        if (!inMemory(path_)) {
            // The write above made the -wal and -shm, which stay while the database is open.
            file_ = idOf(path_);
            wal_ = idOf(companions(path_)[0]);
            shm_ = idOf(companions(path_)[1]);
        }
    } catch (...) {
        closeDatabase();
        // A ledger this call started and could not finish is not left behind: empty, it would
        // pass for an event nothing was sent to.
        if (created)
            removeWithCompanions(path_);
        throw;
    }
}

void Ledger::checkInPlace() {
    if (file_ == FileId() || moved_)
        return; // in memory, or told already
    const FileId now = idOf(path_);
    if (now == file_)
        return;
    moved_ = true;
    QString what;
    if (!(now == FileId())) {
        what = QStringLiteral("was replaced while in use");
    } else if (copyTo(path_ + QStringLiteral(".restore"))) {
        writeBack_ = path_ + QStringLiteral(".restore");
        what = QStringLiteral("was removed while in use; what it held is written back");
    } else {
        what = QStringLiteral("was removed while in use");
    }
    throw LedgerError(QStringLiteral("The record of uploads %1 %2").arg(shown(path_), what),
                      LedgerError::Reason::Gone);
}

bool Ledger::copyTo(const QString& copy) {
    try {
        makeFolder(copy);
    } catch (const LedgerError&) {
        return false;
    }
    removeWithCompanions(copy);
#ifndef Q_OS_WIN
    // Made empty first, so that the copy is the user's own like the ledger (SQLite writes
    // into an empty file).
    const int fd = ::open(QFile::encodeName(copy).constData(),
                          O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    ::close(fd);
#endif
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    if (!q.prepare(QStringLiteral("VACUUM INTO ?"))) {
        QFile::remove(copy);
        return false;
    }
    q.addBindValue(copy);
    if (!q.exec()) {
        removeWithCompanions(copy);
        return false;
    }
    return true;
}

QSqlQuery Ledger::prepare(const QString& sql) const {
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    if (!q.prepare(sql))
        fail(path_, q.lastError());
    return q;
}

void Ledger::run(QSqlQuery& q) const {
    if (!q.exec())
        fail(path_, q.lastError());
}

void Ledger::exec(const QString& sql) const {
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    if (!q.exec(sql))
        fail(path_, q.lastError());
}

void Ledger::setMeta(const QString& key, qint64 value) {
    QSqlQuery q = prepare(QStringLiteral("INSERT INTO meta (key, value) VALUES (?, ?)"
                                         " ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
    q.addBindValue(key);
    q.addBindValue(value);
    run(q);
}

std::optional<qint64> Ledger::meta(const QString& key) const {
    QSqlQuery q = prepare(QStringLiteral("SELECT value FROM meta WHERE key = ?"));
    q.addBindValue(key);
    run(q);
    if (!q.next())
        return std::nullopt;
    return q.value(0).toLongLong();
}

bool Ledger::replacesDamaged() const {
    return meta(QString::fromLatin1(kReplacesDamaged)).has_value();
}

void Ledger::acceptDamage() {
    inTransaction([&](QSqlDatabase&) {
        QSqlQuery q = prepare(QStringLiteral("DELETE FROM meta WHERE key = ?"));
        q.addBindValue(QString::fromLatin1(kReplacesDamaged));
        run(q);
    });
}

QByteArray Ledger::hashOf(const QString& file) {
    QFile f;
    const QString shown = DirectoryHelper::displayName(file);
    QString reason;
    if (!DirectoryHelper::openFile(f, file, &reason))
        throw FileSystemError(QStringLiteral("cannot read %1: %2").arg(shown, reason));
    const std::optional<QByteArray> digest = sha256Of(f);
    if (!digest)
        throw FileSystemError(QStringLiteral("cannot read %1: %2").arg(shown, f.errorString()));
    return *digest;
}

Ledger::Identity Ledger::identityOf(const QString& file) {
#ifndef Q_OS_WIN
    if (DirectoryHelper::hasKeptBytes(file)) {
        // A name that is not valid UTF-8 is looked at, and recorded, as the system spells it:
        // its bytes, percent-encoded after a "/" (which no file name holds), so that the
        // database's text keeps it unchanged and it never equals a name that was valid UTF-8.
        // The same file is then recognised by name in every run.
        const QByteArray native = DirectoryHelper::nativePath(file);
        struct stat st = {};
        if (::stat(native.constData(), &st) != 0 || !S_ISREG(st.st_mode))
            throw FileSystemError(
                QStringLiteral("%1 is not a file").arg(DirectoryHelper::displayName(file)));
        Identity id;
        id.name = QLatin1Char('/') +
                  QString::fromLatin1(native.mid(native.lastIndexOf('/') + 1).toPercentEncoding());
        id.size = qint64(st.st_size);
        id.modifiedMs = qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
        return id;
    }
#endif
    const QFileInfo info(file);
    if (!info.exists() || !info.isFile())
        throw FileSystemError(QStringLiteral("%1 is not a file").arg(file));
    Identity id;
    id.name = info.fileName();
    id.size = info.size();
    id.modifiedMs = info.lastModified().toMSecsSinceEpoch();
    return id;
}

namespace {

Ledger::Entry entryFrom(const QSqlQuery& q) {
    Ledger::Entry e;
    e.id = q.value(0).toLongLong();
    e.identity.name = q.value(1).toString();
    e.identity.size = q.value(2).toLongLong();
    e.identity.modifiedMs = q.value(3).toLongLong();
    e.identity.contentHash = q.value(4).toByteArray();
    e.folder = q.value(5).toString();
    e.state = stateFrom(q.value(6).toString()).value_or(Ledger::State::Uncertain);
    e.recordNumber = q.value(7).toLongLong();
    e.message = q.value(8).toString();
    e.changedAt = QDateTime::fromString(q.value(9).toString(), Qt::ISODateWithMs);
    e.mayBeOnEvent = q.value(10).toBool();
    return e;
}

const char* kColumns = "SELECT id, name, size, modified_ms, content_hash, folder, state,"
                       " record_number, message, changed_at,"
                       " id IN (SELECT photo FROM sent_again) FROM photos";

QString now() {
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

QVariant hashValue(const QByteArray& hash) {
    return hash.isEmpty() ? QVariant(QMetaType(QMetaType::QByteArray)) : QVariant(hash);
}

} // namespace

QList<Ledger::Entry> Ledger::entries() const {
    QSqlQuery q = prepare(QString::fromLatin1(kColumns) + QStringLiteral(" ORDER BY id"));
    run(q);
    QList<Entry> list;
    while (q.next())
        list.append(entryFrom(q));
    return list;
}

QList<Ledger::Entry> Ledger::entriesIn(State state) const {
    QSqlQuery q =
        prepare(QString::fromLatin1(kColumns) + QStringLiteral(" WHERE state = ? ORDER BY id"));
    q.addBindValue(stateText(state));
    run(q);
    QList<Entry> list;
    while (q.next())
        list.append(entryFrom(q));
    return list;
}

std::optional<Ledger::Entry> Ledger::entry(qint64 id) const {
    QSqlQuery q = prepare(QString::fromLatin1(kColumns) + QStringLiteral(" WHERE id = ?"));
    q.addBindValue(id);
    run(q);
    if (!q.next())
        return std::nullopt;
    return entryFrom(q);
}

qint64 Ledger::recordSending(const Identity& identity, const QString& folder) {
    qint64 id = 0;
    inTransaction([&](QSqlDatabase&) {
        QSqlQuery q = prepare(QStringLiteral("INSERT INTO photos (name, size, modified_ms,"
                                             " content_hash, folder, state, changed_at)"
                                             " VALUES (?, ?, ?, ?, ?, ?, ?)"));
        q.addBindValue(identity.name);
        q.addBindValue(identity.size);
        q.addBindValue(identity.modifiedMs);
        q.addBindValue(hashValue(identity.contentHash));
        q.addBindValue(folder);
        q.addBindValue(stateText(State::Sending));
        q.addBindValue(now());
        run(q);
        id = q.lastInsertId().toLongLong();
    });
    return id;
}

void Ledger::markSending(qint64 id, const Identity& identity) {
    inTransaction([&](QSqlDatabase&) {
        QSqlQuery q = prepare(QStringLiteral("UPDATE photos SET name = ?, size = ?,"
                                             " modified_ms = ?, content_hash = ?, state = ?,"
                                             " message = '', changed_at = ? WHERE id = ?"));
        q.addBindValue(identity.name);
        q.addBindValue(identity.size);
        q.addBindValue(identity.modifiedMs);
        q.addBindValue(hashValue(identity.contentHash));
        q.addBindValue(stateText(State::Sending));
        q.addBindValue(now());
        q.addBindValue(id);
        run(q);
    });
}

void Ledger::update(qint64 id, State state, std::optional<qint64> recordNumber,
                    std::optional<QString> message, bool countConfirmed) {
    inTransaction([&](QSqlDatabase&) {
        QSqlQuery q = prepare(QStringLiteral("UPDATE photos SET state = ?,"
                                             " record_number = COALESCE(?, record_number),"
                                             " message = COALESCE(?, message),"
                                             " changed_at = ? WHERE id = ?"));
        q.addBindValue(stateText(state));
        q.addBindValue(recordNumber ? QVariant(*recordNumber)
                                    : QVariant(QMetaType(QMetaType::LongLong)));
        q.addBindValue(message ? QVariant(*message) : QVariant(QMetaType(QMetaType::QString)));
        q.addBindValue(now());
        q.addBindValue(id);
        run(q);
        if (countConfirmed) {
            QSqlQuery c = prepare(QStringLiteral("INSERT INTO meta (key, value)"
                                                 " VALUES ('confirmed', 1) ON CONFLICT(key)"
                                                 " DO UPDATE SET value = value + 1"));
            run(c);
        }
    });
}

void Ledger::markStored(qint64 id, qint64 recordNumber) {
    update(id, State::Stored, recordNumber, QString(), true);
}

void Ledger::markStoredByCount(qint64 id) {
    update(id, State::Stored, std::nullopt, QString(), false);
}

void Ledger::markRefused(qint64 id, const QString& message) {
    update(id, State::Refused, std::nullopt, message, false);
}

void Ledger::markUncertain(qint64 id) {
    update(id, State::Uncertain, std::nullopt, std::nullopt, false);
}

qint64 Ledger::recordAlias(const Identity& identity, const QString& folder, qint64 recordNumber) {
    qint64 id = 0;
    inTransaction([&](QSqlDatabase&) {
        QSqlQuery q = prepare(QStringLiteral("INSERT INTO photos (name, size, modified_ms,"
                                             " content_hash, folder, state, record_number,"
                                             " changed_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"));
        q.addBindValue(identity.name);
        q.addBindValue(identity.size);
        q.addBindValue(identity.modifiedMs);
        q.addBindValue(hashValue(identity.contentHash));
        q.addBindValue(folder);
        q.addBindValue(stateText(State::Stored));
        q.addBindValue(recordNumber);
        q.addBindValue(now());
        run(q);
        id = q.lastInsertId().toLongLong();
    });
    return id;
}

void Ledger::remove(qint64 id) {
    inTransaction([&](QSqlDatabase&) {
        QSqlQuery q = prepare(QStringLiteral("DELETE FROM photos WHERE id = ?"));
        q.addBindValue(id);
        run(q);
    });
}

void Ledger::setCountReading(qint64 count) {
    inTransaction([&](QSqlDatabase&) {
        setMeta(QStringLiteral("count"), count);
        setMeta(QStringLiteral("confirmed"), 0);
    });
}

std::optional<qint64> Ledger::countReading() const {
    return meta(QStringLiteral("count"));
}

qint64 Ledger::confirmedSinceReading() const {
    return meta(QStringLiteral("confirmed")).value_or(0);
}

void Ledger::noteForeignUploads() {
    if (!foreignUploadsSeen())
        inTransaction([&](QSqlDatabase&) { setMeta(QStringLiteral("foreign"), 1); });
}

bool Ledger::foreignUploadsSeen() const {
    return meta(QStringLiteral("foreign")).value_or(0) != 0;
}

void Ledger::ensureSentAgainTable() const {
    // A table of its own: a ledger without it reads as before, and one with it is still read
    // by a build that does not know it.
    exec(QStringLiteral("CREATE TABLE IF NOT EXISTS sent_again ("
                        " photo INTEGER PRIMARY KEY, at TEXT NOT NULL)"));
}

void Ledger::noteSentAgain(qint64 id) {
    ensureSentAgainTable();
    inTransaction([&](QSqlDatabase&) {
        QSqlQuery q =
            prepare(QStringLiteral("INSERT OR IGNORE INTO sent_again (photo, at) VALUES (?, ?)"));
        q.addBindValue(id);
        q.addBindValue(now());
        run(q);
    });
}

QList<Ledger::Entry> Ledger::sentAgain() const {
    ensureSentAgainTable();
    QSqlQuery q = prepare(QString::fromLatin1(kColumns) +
                          QStringLiteral(" WHERE id IN (SELECT photo FROM sent_again)"
                                         " ORDER BY id"));
    run(q);
    QList<Entry> list;
    while (q.next())
        list.append(entryFrom(q));
    return list;
}

QList<Ledger::Match> Ledger::match(const QStringList& files, const QList<Entry>& entries) {
    QHash<QString, const Entry*> byIdentity;
    QHash<QByteArray, const Entry*> byHash;
    // The entry under which each content was first stored, for "same photo as".
    QHash<QByteArray, const Entry*> firstStored;
    QSet<qint64> sizes;
    const auto key = [](const Identity& id) {
        return id.name + QLatin1Char('\n') + QString::number(id.size) + QLatin1Char('\n') +
               QString::number(id.modifiedMs);
    };
    // A stored entry wins over an uncertain one of the same photo.
    const auto replaces = [](const Entry& e, const Entry* had) {
        return !had || (had->state != State::Stored && e.state == State::Stored);
    };
    for (const Entry& e : entries) {
        // A refusal after a lost reply does not undo what the lost reply may have stored.
        if (e.state != State::Stored && e.state != State::Uncertain &&
            !(e.state == State::Refused && e.mayBeOnEvent))
            continue;
        if (replaces(e, byIdentity.value(key(e.identity))))
            byIdentity.insert(key(e.identity), &e);
        if (!e.identity.contentHash.isEmpty()) {
            if (replaces(e, byHash.value(e.identity.contentHash)))
                byHash.insert(e.identity.contentHash, &e);
            if (e.state == State::Stored && !firstStored.contains(e.identity.contentHash))
                firstStored.insert(e.identity.contentHash, &e);
            sizes.insert(e.identity.size);
        }
    }
    QList<Match> result;
    result.reserve(files.size());
    for (const QString& path : files) {
        Match m;
        try {
            // Identity and hash from one open file: a photo saved over meanwhile is read again.
            m.identity =
                PhotoIdentity::read(QDir::toNativeSeparators(path), [&](const Identity& id) {
                    return !byIdentity.contains(key(id)) && sizes.contains(id.size);
                });
            const Entry* found = byIdentity.value(key(m.identity));
            if (!found && !m.identity.contentHash.isEmpty()) {
                found = byHash.value(m.identity.contentHash);
                m.byContent = found != nullptr;
            }
            if (found) {
                m.kind =
                    found->state == State::Stored ? Match::Kind::Stored : Match::Kind::Uncertain;
                m.recordNumber = found->recordNumber;
                m.entryId = found->id;
                const Entry* first = firstStored.value(found->identity.contentHash);
                if (m.kind == Match::Kind::Stored && first &&
                    first->identity.name != m.identity.name)
                    m.sameAs = PhotoIdentity::shownName(first->identity.name);
            }
        } catch (const KestrovaError& e) {
            m.unreadable = e.message();
        }
        result.append(m);
    }
    return result;
}
