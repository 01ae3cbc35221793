/*
 * Turns each database call into the same three steps: prepare() finds the open connection by name
 * and compiles the SQL, the method binds values by position, and run() executes. The read helpers
 * then turn rows into structs by column number. SQL errors surface as Failure, while a row that
 * does not exist is an empty optional, an empty list or a zero count. The state shared by all
 * methods is the connection name and the data folder, both set up in the constructor along with
 * the schema. storePhoto() is the one method that opens a transaction, because it must keep a row
 * and a file in step.
 */
#include "store.h"

#include "credentials.h"
#include "upload_check.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <QVariant>

namespace {

constexpr int kMaxFileNameBytes = 255; // NAME_MAX of the common Linux file systems
constexpr int kTempSuffixBytes = 7;    // ".XXXXXX" of the atomic write's temporary file

// The trailing Z and the fixed width with milliseconds mean these texts sort in time order when
// compared as plain strings.
QString nowIso() {
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

// Looks the connection up by name on each call, so no QSqlDatabase handle has to be kept in the
// object. The `false` stops Qt from opening a closed connection on the way. SQLite compiles the
// statement here, so a misspelt column fails before anything is bound. Qt ties a connection to the
// thread that created it, so callers must stay on that thread.
QSqlQuery prepare(const QString& connection, const QString& sql) {
    QSqlQuery query(QSqlDatabase::database(connection, false));
    if (!query.prepare(sql))
        throw Store::Failure("cannot prepare statement: " + query.lastError().text().toStdString());
    return query;
}

void run(QSqlQuery& query) {
    if (!query.exec())
        throw Store::Failure("database statement failed: " +
                             query.lastError().text().toStdString());
}

// Reads by position from the current row, so next() must have returned true. The SELECT lists in
// accountByEmail() and accountById() have to keep this column order; swapping two text columns
// would go unnoticed by the compiler.
Store::Account readAccount(const QSqlQuery& q) {
    Store::Account a;
    a.id = q.value(0).toLongLong();
    a.email = q.value(1).toString();
    a.passwordHash = q.value(2).toString();
    a.firstName = q.value(3).toString();
    a.lastName = q.value(4).toString();
    a.phone = q.value(5).toString();
    a.updatedAt = q.value(6).toString();
    return a;
}

// Shared start of the event queries; its columns are in the order readEvent() expects. The
// trailing blank lets a WHERE clause be appended directly. The photo count is a subquery and not a
// join, so an event without photos still gives one row, with count 0.
const char kEventColumns[] =
    "SELECT e.id, e.account_id, e.title, e.starts_at, e.ends_at, e.folder, e.credit, e.qr_text, "
    "e.contact_name, e.status, (SELECT COUNT(*) FROM photos p WHERE p.event_id = e.id) "
    "FROM events e ";

Store::Event readEvent(const QSqlQuery& q) {
    Store::Event e;
    e.id = q.value(0).toLongLong();
    e.accountId = q.value(1).toLongLong();
    e.title = q.value(2).toString();
    e.startsAt = q.value(3).toString();
    e.endsAt = q.value(4).toString();
    e.folder = q.value(5).toString();
    e.credit = q.value(6).toDouble();
    e.qrText = q.value(7).toString();
    e.contactName = q.value(8).toString();
    e.status = q.value(9).toInt();
    e.photoCount = q.value(10).toLongLong();
    return e;
}

Store::Photo readPhoto(const QSqlQuery& q) {
    Store::Photo p;
    p.id = q.value(0).toLongLong();
    p.eventId = q.value(1).toLongLong();
    p.storedName = q.value(2).toString();
    p.originalName = q.value(3).toString();
    p.size = q.value(4).toLongLong();
    return p;
}

} // namespace

// Qt's connection names are global to the process, and adding a name again replaces the earlier
// connection. The random part lets several Store objects exist side by side.
Store::Store(const QString& dataDir)
    : connection_(QStringLiteral("store-") + QUuid::createUuid().toString(QUuid::WithoutBraces)),
      dataDir_(dataDir) {
    // mkpath() also succeeds when the folder is already there, so a restart passes through here
    // unchanged.
    if (!QDir().mkpath(dataDir_.absolutePath()) || !dataDir_.mkpath(QStringLiteral("photos")))
        throw Failure("cannot create the data folder " + dataDir.toStdString());
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection_);
    db.setDatabaseName(dataDir_.filePath(QStringLiteral("service.sqlite")));
    // Another process (an admin command) may write at the same time; wait briefly for it.
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
    if (!db.open())
        throw Failure("cannot open the database: " + db.lastError().text().toStdString());
    // With write-ahead logging, readers can go on while another connection writes; there is still
    // only one writer at a time.
    exec(QStringLiteral("PRAGMA journal_mode=WAL"));
    // SQLite keeps this setting per connection and not in the file, so it must be set on each
    // open. Without it the REFERENCES clauses below would not be enforced, and a photo could be
    // recorded for an event that does not exist.
    exec(QStringLiteral("PRAGMA foreign_keys=ON"));
    // NOCASE applies to both the UNIQUE rule and the lookup in accountByEmail(), so "Ann@x" and
    // "ann@x" are one account. It folds ASCII letters only. IF NOT EXISTS leaves an existing table
    // as it is, so a column added here does not reach databases already created.
    exec(QStringLiteral(
        "CREATE TABLE IF NOT EXISTS accounts ("
        " id INTEGER PRIMARY KEY, email TEXT NOT NULL UNIQUE COLLATE NOCASE,"
        " password_hash TEXT NOT NULL, first_name TEXT NOT NULL, last_name TEXT NOT NULL,"
        " phone TEXT NOT NULL, updated_at TEXT NOT NULL)"));
    // expires_at is in whole seconds since the epoch, unlike the ISO texts in the other tables, so
    // that expiry is a plain integer comparison.
    exec(QStringLiteral(
        "CREATE TABLE IF NOT EXISTS tokens ("
        " digest TEXT PRIMARY KEY, account_id INTEGER NOT NULL REFERENCES accounts(id),"
        " expires_at INTEGER NOT NULL)"));
    exec(QStringLiteral(
        "CREATE TABLE IF NOT EXISTS events ("
        " id INTEGER PRIMARY KEY, account_id INTEGER NOT NULL REFERENCES accounts(id),"
        " title TEXT NOT NULL, starts_at TEXT NOT NULL, ends_at TEXT NOT NULL,"
        " folder TEXT NOT NULL, credit REAL NOT NULL, qr_text TEXT NOT NULL,"
        " contact_name TEXT NOT NULL, status INTEGER NOT NULL)"));
    exec(QStringLiteral(
        "CREATE TABLE IF NOT EXISTS photos ("
        " id INTEGER PRIMARY KEY, event_id INTEGER NOT NULL REFERENCES events(id),"
        " stored_name TEXT NOT NULL, original_name TEXT NOT NULL, size INTEGER NOT NULL,"
        " uploaded_at TEXT NOT NULL)"));
    // Serves both the photo count computed for each event row and the listing in photos().
    exec(QStringLiteral("CREATE INDEX IF NOT EXISTS photos_by_event ON photos(event_id)"));
}

Store::~Store() {
    QSqlDatabase::database(connection_, false).close();
    // Qt requires that no handle to the connection is alive when it is removed. The temporary in
    // the statement above is gone by now; holding it in a local variable would break this.
    QSqlDatabase::removeDatabase(connection_);
}

void Store::exec(const QString& sql) {
    QSqlQuery q = prepare(connection_, sql);
    run(q);
}

std::optional<Store::Account> Store::accountByEmail(const QString& email) {
    QSqlQuery q = prepare(
        connection_,
        QStringLiteral("SELECT id, email, password_hash, first_name, last_name, phone, updated_at "
                       "FROM accounts WHERE email = ?"));
    q.addBindValue(email);
    run(q);
    if (!q.next())
        return std::nullopt;
    return readAccount(q);
}

std::optional<Store::Account> Store::accountById(qint64 id) {
    QSqlQuery q = prepare(
        connection_,
        QStringLiteral("SELECT id, email, password_hash, first_name, last_name, phone, updated_at "
                       "FROM accounts WHERE id = ?"));
    q.addBindValue(id);
    run(q);
    if (!q.next())
        return std::nullopt;
    return readAccount(q);
}

// An existing account keeps its id, so its events and tokens stay attached, and it keeps the email
// spelling it was first stored with. Tokens are not touched here; ending them takes a separate
// call to expireTokens().
qint64 Store::upsertAccount(const QString& email, const QString& passwordHash,
                            const QString& firstName, const QString& lastName,
                            const QString& phone) {
    if (auto existing = accountByEmail(email)) {
        QSqlQuery q = prepare(
            connection_,
            QStringLiteral(
                "UPDATE accounts SET password_hash = ?, first_name = ?, last_name = ?, phone = ?,"
                " updated_at = ? WHERE id = ?"));
        q.addBindValue(passwordHash);
        q.addBindValue(firstName);
        q.addBindValue(lastName);
        q.addBindValue(phone);
        q.addBindValue(nowIso());
        q.addBindValue(existing->id);
        run(q);
        return existing->id;
    }
    QSqlQuery q = prepare(
        connection_,
        QStringLiteral(
            "INSERT INTO accounts (email, password_hash, first_name, last_name, phone, updated_at)"
            " VALUES (?, ?, ?, ?, ?, ?)"));
    q.addBindValue(email);
    q.addBindValue(passwordHash);
    q.addBindValue(firstName);
    q.addBindValue(lastName);
    q.addBindValue(phone);
    q.addBindValue(nowIso());
    run(q);
    return q.lastInsertId().toLongLong();
}

// First deletes the stale tokens of all accounts; this is the one place where token rows are
// removed. A token issued at second 1000 for 60 seconds gets expires_at 1060: it is accepted at
// 1059, refused at 1060, and deleted by the next issue from 1060 on. The returned value cannot be
// read back later.
QByteArray Store::issueToken(qint64 accountId, qint64 lifetimeSeconds) {
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QSqlQuery prune =
        prepare(connection_, QStringLiteral("DELETE FROM tokens WHERE expires_at <= ?"));
    prune.addBindValue(now);
    run(prune);

    const QByteArray token = credentials::newToken();
    QSqlQuery q = prepare(
        connection_,
        QStringLiteral("INSERT INTO tokens (digest, account_id, expires_at) VALUES (?, ?, ?)"));
    q.addBindValue(QString::fromLatin1(credentials::tokenDigest(token)));
    q.addBindValue(accountId);
    q.addBindValue(now + lifetimeSeconds);
    run(q);
    return token;
}

// The given token is hashed the same way as in issueToken() and looked up by digest. An unknown
// token and an expired one both give an empty result, so the caller cannot tell them apart.
std::optional<qint64> Store::accountForToken(const QByteArray& token) {
    QSqlQuery q = prepare(
        connection_,
        QStringLiteral("SELECT account_id FROM tokens WHERE digest = ? AND expires_at > ?"));
    q.addBindValue(QString::fromLatin1(credentials::tokenDigest(token)));
    q.addBindValue(QDateTime::currentSecsSinceEpoch());
    run(q);
    if (!q.next())
        return std::nullopt;
    return q.value(0).toLongLong();
}

// Zero lies before any current time, so accountForToken() refuses these tokens at once. The rows
// stay until issueToken() next prunes.
void Store::expireTokens(qint64 accountId) {
    QSqlQuery q = prepare(connection_,
                          QStringLiteral("UPDATE tokens SET expires_at = 0 WHERE account_id = ?"));
    q.addBindValue(accountId);
    run(q);
}

// A token that is not in the table matches no row, which is not an error.
void Store::expireToken(const QByteArray& token) {
    QSqlQuery q =
        prepare(connection_, QStringLiteral("UPDATE tokens SET expires_at = 0 WHERE digest = ?"));
    q.addBindValue(QString::fromLatin1(credentials::tokenDigest(token)));
    run(q);
}

// The default folder contains the event's own id, which exists only after the insert. The row
// therefore starts with '' (the column is NOT NULL) and is updated afterwards: event 12 with no
// folder given gets "etkinlikler/12".
qint64 Store::addEvent(qint64 accountId, const NewEvent& event) {
    QSqlQuery q = prepare(
        connection_,
        QStringLiteral(
            "INSERT INTO events (account_id, title, starts_at, ends_at, folder, credit, qr_text,"
            " contact_name, status) VALUES (?, ?, ?, ?, '', ?, ?, ?, ?)"));
    q.addBindValue(accountId);
    q.addBindValue(event.title);
    q.addBindValue(event.startsAt);
    q.addBindValue(event.endsAt);
    q.addBindValue(event.credit);
    q.addBindValue(event.qrText);
    q.addBindValue(event.contactName);
    q.addBindValue(event.status);
    run(q);
    const qint64 id = q.lastInsertId().toLongLong();
    QSqlQuery f = prepare(connection_, QStringLiteral("UPDATE events SET folder = ? WHERE id = ?"));
    f.addBindValue(event.folder.isEmpty() ? QStringLiteral("etkinlikler/%1").arg(id)
                                          : event.folder);
    f.addBindValue(id);
    run(f);
    return id;
}

// Matches one exact status; ordering by id keeps the list stable between calls.
QList<Store::Event> Store::events(qint64 accountId, int status) {
    QSqlQuery q = prepare(
        connection_, QString::fromLatin1(kEventColumns) +
                         QStringLiteral("WHERE e.account_id = ? AND e.status = ? ORDER BY e.id"));
    q.addBindValue(accountId);
    q.addBindValue(status);
    run(q);
    QList<Event> out;
    while (q.next())
        out.append(readEvent(q));
    return out;
}

std::optional<Store::Event> Store::event(qint64 eventId) {
    QSqlQuery q =
        prepare(connection_, QString::fromLatin1(kEventColumns) + QStringLiteral("WHERE e.id = ?"));
    q.addBindValue(eventId);
    run(q);
    if (!q.next())
        return std::nullopt;
    return readEvent(q);
}

// Counts events of every status, so it can exceed the length of a list from events().
qint64 Store::eventCount(qint64 accountId) {
    QSqlQuery q =
        prepare(connection_, QStringLiteral("SELECT COUNT(*) FROM events WHERE account_id = ?"));
    q.addBindValue(accountId);
    run(q);
    return q.next() ? q.value(0).toLongLong() : 0;
}

// Built from the numeric id alone; the event's `folder` text plays no part in where photos are
// kept. Nothing is created here, so the folder may not exist before the first photo.
QString Store::eventDir(qint64 eventId) const {
    return dataDir_.filePath(QStringLiteral("photos/%1").arg(eventId));
}

QString Store::photoPath(const Photo& photo) const {
    return QDir(eventDir(photo.eventId)).filePath(photo.storedName);
}

// The order matters: the insert yields the id, the id goes into the file name, the file is put in
// place, and only then is the row completed and committed. A committed row therefore refers to a
// file that was already written. With foreign keys on, an unknown event fails at the insert,
// before the disk is touched.
qint64 Store::storePhoto(qint64 eventId, const QString& originalName, const QString& safeName,
                         const QByteArray& bytes) {
    QSqlDatabase db = QSqlDatabase::database(connection_, false);
    if (!db.transaction())
        throw Failure("cannot start a transaction: " + db.lastError().text().toStdString());
    QString written;
    try {
        QSqlQuery q = prepare(
            connection_,
            QStringLiteral(
                "INSERT INTO photos (event_id, stored_name, original_name, size, uploaded_at)"
                " VALUES (?, '', ?, ?, ?)"));
        q.addBindValue(eventId);
        q.addBindValue(originalName);
        q.addBindValue(bytes.size());
        q.addBindValue(nowIso());
        run(q);
        const qint64 id = q.lastInsertId().toLongLong();
        // The record number keeps two uploads of one name apart. The whole name, prefix
        // included, must fit the file system's limit in bytes, with room for the suffix of
        // the atomic write's temporary file.
        const QString prefix = QStringLiteral("%1_").arg(id);
        // For record 1234 the prefix "1234_" takes 5 bytes, leaving 255 - 7 - 5 = 243 for the
        // name. The prefix is pure ASCII, so its length in characters is also its length in bytes.
        const QString storedName =
            prefix + upload_check::keepTailBytes(safeName, kMaxFileNameBytes - kTempSuffixBytes -
                                                               int(prefix.size()));

        const QDir dir(eventDir(eventId));
        if (!QDir().mkpath(dir.absolutePath()))
            throw Failure("cannot create the event folder");
        const QString path = dir.filePath(storedName);
        // A slash in the name would move the parent folder: "7_a/b.jpg" in event 3 has the parent
        // photos/3/7_a and not photos/3.
        if (QFileInfo(path).absolutePath() != dir.absolutePath())
            throw Failure("photo name leaves the event folder"); // safeName guarantees this
        // QSaveFile writes to a temporary file and renames it on commit(), so a half-written photo
        // never appears under its final name. If a step fails, the temporary file is discarded
        // with the object. A short write counts as failure too.
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
            throw Failure("cannot write the photo: " + file.errorString().toStdString());
        // Set only once the file is in place, so the handler below removes a file only if this
        // call created it.
        written = path;

        QSqlQuery n =
            prepare(connection_, QStringLiteral("UPDATE photos SET stored_name = ? WHERE id = ?"));
        n.addBindValue(storedName);
        n.addBindValue(id);
        run(n);
        if (!db.commit())
            throw Failure("cannot commit: " + db.lastError().text().toStdString());
        return id;
    } catch (...) {
        // Reached by any failure after the transaction began, a failed commit included. Both
        // halves are undone before the original exception goes on to the caller.
        db.rollback();
        if (!written.isEmpty())
            QFile::remove(written);
        throw;
    }
}

// Ids grow with each insert, so the list comes in upload order.
QList<Store::Photo> Store::photos(qint64 eventId) {
    QSqlQuery q =
        prepare(connection_,
                QStringLiteral("SELECT id, event_id, stored_name, original_name, size FROM photos"
                               " WHERE event_id = ? ORDER BY id"));
    q.addBindValue(eventId);
    run(q);
    QList<Photo> out;
    while (q.next())
        out.append(readPhoto(q));
    return out;
}

// The requested name is only compared with stored names, exactly and with case. A caller that
// passes the result to photoPath() thus builds the path from the record and not from the request.
std::optional<Store::Photo> Store::photo(qint64 eventId, const QString& storedName) {
    QSqlQuery q =
        prepare(connection_,
                QStringLiteral("SELECT id, event_id, stored_name, original_name, size FROM photos"
                               " WHERE event_id = ? AND stored_name = ?"));
    q.addBindValue(eventId);
    q.addBindValue(storedName);
    run(q);
    if (!q.next())
        return std::nullopt;
    return readPhoto(q);
}
