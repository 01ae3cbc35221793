#include "core/upload/ledger.h"

#include "core/errors.h"
#include "core/photo/directory_helper.h"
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

#ifndef Q_OS_WIN
#include <sys/stat.h>
#endif

namespace {

constexpr int kSchemaVersion = 1;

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

[[noreturn]] void fail(const QString& what, const QSqlError& error) {
    throw StorageError(QStringLiteral("upload record: %1: %2").arg(what, error.text()));
}

QSqlQuery prepared(const QSqlDatabase& db, const QString& sql) {
    QSqlQuery q(db);
    if (!q.prepare(sql))
        fail(sql, q.lastError());
    return q;
}

void run(QSqlQuery& q) {
    if (!q.exec())
        fail(q.lastQuery(), q.lastError());
}

// Every other ledger file besides the database itself.
QStringList companions(const QString& path) {
    return {path + QStringLiteral("-wal"), path + QStringLiteral("-shm")};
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

Ledger::Ledger(QString path) : path_(std::move(path)), connection_(newConnectionName()) {}

Ledger::~Ledger() {
    {
        QSqlDatabase db = QSqlDatabase::database(connection_, false);
        if (db.isOpen())
            db.close();
    }
    QSqlDatabase::removeDatabase(connection_);
}

std::unique_ptr<Ledger> Ledger::open(const QString& path) {
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        throw StorageError(QStringLiteral("upload record: cannot make the folder of %1").arg(path));
    std::unique_ptr<Ledger> ledger(new Ledger(path));
    try {
        ledger->openDatabase();
        return ledger;
    } catch (const StorageError&) {
        // Below: the file is set aside, whatever made it unreadable.
    }
    ledger.reset();

    // A ledger that cannot be read keeps nothing we can use, but may matter to whoever looks
    // into what went wrong: it is moved aside, never deleted.
    const QString stamp =
        QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString aside = path + QStringLiteral(".damaged-") + stamp;
    for (int n = 2; QFileInfo::exists(aside); ++n)
        aside = path + QStringLiteral(".damaged-%1-%2").arg(stamp).arg(n);
    if (!QFile::rename(path, aside))
        throw StorageError(
            QStringLiteral("upload record: %1 is damaged and cannot be set aside").arg(path));
    const QStringList from = companions(path);
    const QStringList to = companions(aside);
    for (int i = 0; i < from.size(); ++i) {
        if (QFileInfo::exists(from[i]) && !QFile::rename(from[i], to[i]))
            QFile::remove(from[i]);
    }
    std::unique_ptr<Ledger> fresh(new Ledger(path));
    fresh->setAsideAs_ = aside;
    fresh->openDatabase();
    return fresh;
}

void Ledger::openDatabase() {
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection_);
        db.setDatabaseName(path_);
        if (!db.open()) {
            const QSqlError error = db.lastError();
            db = QSqlDatabase();
            QSqlDatabase::removeDatabase(connection_);
            fail(QStringLiteral("open %1").arg(path_), error);
        }
    }
    try {
        QSqlDatabase db = QSqlDatabase::database(connection_, false);
        {
            QSqlQuery check(db);
            if (!check.exec(QStringLiteral("PRAGMA quick_check")) || !check.next() ||
                check.value(0).toString() != QLatin1String("ok"))
                fail(QStringLiteral("check %1").arg(path_), check.lastError());
        }
        // WAL keeps a committed change through a crash of the process; FULL through a crash
        // of the machine, which is what "committed before the request leaves" asks for.
        exec(QStringLiteral("PRAGMA journal_mode=WAL"));
        exec(QStringLiteral("PRAGMA synchronous=FULL"));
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
        const std::optional<qint64> version = meta(QStringLiteral("schema"));
        if (!version) {
            setMeta(QStringLiteral("schema"), kSchemaVersion);
        } else if (*version != kSchemaVersion) {
            throw StorageError(QStringLiteral("upload record: %1 has schema %2, not %3")
                                   .arg(path_)
                                   .arg(*version)
                                   .arg(kSchemaVersion));
        }
        // Every row must read back; a state we do not know means a file we do not understand.
        QSqlQuery states(db);
        if (!states.exec(QStringLiteral("SELECT DISTINCT state FROM photos")))
            fail(QStringLiteral("read %1").arg(path_), states.lastError());
        while (states.next()) {
            if (!stateFrom(states.value(0).toString()))
                throw StorageError(QStringLiteral("upload record: %1 holds an unknown state \"%2\"")
                                       .arg(path_, states.value(0).toString()));
        }
    } catch (...) {
        {
            QSqlDatabase db = QSqlDatabase::database(connection_, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(connection_);
        throw;
    }
}

void Ledger::exec(const QString& sql) const {
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    if (!q.exec(sql))
        fail(sql, q.lastError());
}

void Ledger::setMeta(const QString& key, qint64 value) {
    QSqlQuery q =
        prepared(QSqlDatabase::database(connection_, false),
                 QStringLiteral("INSERT INTO meta (key, value) VALUES (?, ?)"
                                " ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
    q.addBindValue(key);
    q.addBindValue(value);
    run(q);
}

std::optional<qint64> Ledger::meta(const QString& key) const {
    QSqlQuery q = prepared(QSqlDatabase::database(connection_, false),
                           QStringLiteral("SELECT value FROM meta WHERE key = ?"));
    q.addBindValue(key);
    run(q);
    if (!q.next())
        return std::nullopt;
    return q.value(0).toLongLong();
}

QByteArray Ledger::hashOf(const QString& file) {
    QFile f;
    const QString shown = DirectoryHelper::displayName(file);
    if (!DirectoryHelper::openFile(f, file))
        throw FileSystemError(QStringLiteral("cannot read %1: %2").arg(shown, f.errorString()));
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&f))
        throw FileSystemError(QStringLiteral("cannot read %1: %2").arg(shown, f.errorString()));
    return hash.result();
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
    return e;
}

const char* kColumns = "SELECT id, name, size, modified_ms, content_hash, folder, state,"
                       " record_number, message, changed_at FROM photos";

QString now() {
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

QVariant hashValue(const QByteArray& hash) {
    return hash.isEmpty() ? QVariant(QMetaType(QMetaType::QByteArray)) : QVariant(hash);
}

// One committed transaction around `change`; rolled back when it throws.
template <typename Change> void inTransaction(const QString& connection, Change&& change) {
    QSqlDatabase db = QSqlDatabase::database(connection, false);
    if (!db.transaction())
        fail(QStringLiteral("begin"), db.lastError());
    try {
        change(db);
    } catch (...) {
        db.rollback();
        throw;
    }
    if (!db.commit()) {
        const QSqlError error = db.lastError();
        db.rollback();
        fail(QStringLiteral("commit"), error);
    }
}

} // namespace

QList<Ledger::Entry> Ledger::entries() const {
    QSqlQuery q = prepared(QSqlDatabase::database(connection_, false),
                           QString::fromLatin1(kColumns) + QStringLiteral(" ORDER BY id"));
    run(q);
    QList<Entry> list;
    while (q.next())
        list.append(entryFrom(q));
    return list;
}

QList<Ledger::Entry> Ledger::entriesIn(State state) const {
    QSqlQuery q =
        prepared(QSqlDatabase::database(connection_, false),
                 QString::fromLatin1(kColumns) + QStringLiteral(" WHERE state = ? ORDER BY id"));
    q.addBindValue(stateText(state));
    run(q);
    QList<Entry> list;
    while (q.next())
        list.append(entryFrom(q));
    return list;
}

std::optional<Ledger::Entry> Ledger::entry(qint64 id) const {
    QSqlQuery q = prepared(QSqlDatabase::database(connection_, false),
                           QString::fromLatin1(kColumns) + QStringLiteral(" WHERE id = ?"));
    q.addBindValue(id);
    run(q);
    if (!q.next())
        return std::nullopt;
    return entryFrom(q);
}

qint64 Ledger::recordSending(const Identity& identity, const QString& folder) {
    qint64 id = 0;
    inTransaction(connection_, [&](QSqlDatabase& db) {
        QSqlQuery q = prepared(db, QStringLiteral("INSERT INTO photos (name, size, modified_ms,"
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
    inTransaction(connection_, [&](QSqlDatabase& db) {
        QSqlQuery q = prepared(db, QStringLiteral("UPDATE photos SET name = ?, size = ?,"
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
    inTransaction(connection_, [&](QSqlDatabase& db) {
        QSqlQuery q = prepared(db, QStringLiteral("UPDATE photos SET state = ?,"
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
            QSqlQuery c = prepared(db, QStringLiteral("INSERT INTO meta (key, value)"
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
    inTransaction(connection_, [&](QSqlDatabase& db) {
        QSqlQuery q = prepared(db, QStringLiteral("INSERT INTO photos (name, size, modified_ms,"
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
    inTransaction(connection_, [&](QSqlDatabase& db) {
        QSqlQuery q = prepared(db, QStringLiteral("DELETE FROM photos WHERE id = ?"));
        q.addBindValue(id);
        run(q);
    });
}

void Ledger::setCountReading(qint64 count) {
    inTransaction(connection_, [&](QSqlDatabase&) {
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
        setMeta(QStringLiteral("foreign"), 1);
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
    inTransaction(connection_, [&](QSqlDatabase& db) {
        QSqlQuery q = prepared(
            db, QStringLiteral("INSERT OR IGNORE INTO sent_again (photo, at) VALUES (?, ?)"));
        q.addBindValue(id);
        q.addBindValue(now());
        run(q);
    });
}

QList<Ledger::Entry> Ledger::sentAgain() const {
    ensureSentAgainTable();
    QSqlQuery q = prepared(QSqlDatabase::database(connection_, false),
                           QString::fromLatin1(kColumns) +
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
    const auto keep = [](QHash<QString, const Entry*>& map, const auto& k, const Entry& e) {
        const Entry* had = map.value(k);
        if (!had || (had->state != State::Stored && e.state == State::Stored))
            map.insert(k, &e);
    };
    for (const Entry& e : entries) {
        if (e.state != State::Stored && e.state != State::Uncertain)
            continue;
        keep(byIdentity, key(e.identity), e);
        if (!e.identity.contentHash.isEmpty()) {
            const Entry* had = byHash.value(e.identity.contentHash);
            if (!had || (had->state != State::Stored && e.state == State::Stored))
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
