#pragma once

#include <QByteArray>
#include <QDir>
#include <QList>
#include <QSqlDatabase>
#include <QString>
#include <optional>
#include <stdexcept>

// Accounts, tokens, events and photo records in SQLite under the data folder, and the
// photo files themselves under <data>/photos/<event id>/. Every statement binds its
// values; no outside text is ever spliced into SQL or into a path.
class Store {
  public:
    struct Account {
        qint64 id = 0;
        QString email;
        QString passwordHash;
        QString firstName;
        QString lastName;
        QString phone;
        QString updatedAt; // ISO 8601, UTC
    };

    struct Event {
        qint64 id = 0;
        qint64 accountId = 0;
        QString title;
        QString startsAt; // ISO 8601
        QString endsAt;
        QString folder;
        double credit = 0.0;
        QString qrText;
        QString contactName;
        int status = 4;
        qint64 photoCount = 0;
    };

    struct NewEvent {
        QString title;
        QString qrText;
        QString folder; // empty: "etkinlikler/<id>"
        QString startsAt;
        QString endsAt;
        QString contactName;
        double credit = 10.0;
        int status = 4;
    };

    struct Photo {
        qint64 id = 0;
        qint64 eventId = 0;
        QString storedName;
        QString originalName;
        qint64 size = 0;
    };

    struct Failure : std::runtime_error {
        using std::runtime_error::runtime_error;
    };

    // Opens (creating if needed) the database in `dataDir`. Throws Failure.
    explicit Store(const QString& dataDir);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    std::optional<Account> accountByEmail(const QString& email);
    std::optional<Account> accountById(qint64 id);
    // Creates the account, or sets a new password hash and names on an existing one.
    qint64 upsertAccount(const QString& email, const QString& passwordHash,
                         const QString& firstName, const QString& lastName, const QString& phone);

    // A new live token for the account; only its digest is stored.
    QByteArray issueToken(qint64 accountId, qint64 lifetimeSeconds);
    // The account of a live token, if any.
    std::optional<qint64> accountForToken(const QByteArray& token);
    // Makes every token of the account stale.
    void expireTokens(qint64 accountId);
    // Makes this one token stale.
    void expireToken(const QByteArray& token);

    qint64 addEvent(qint64 accountId, const NewEvent& event);
    QList<Event> events(qint64 accountId, int status);
    std::optional<Event> event(qint64 eventId);
    qint64 eventCount(qint64 accountId);

    // Records the photo and writes its bytes as <record number>_<safeName> in the event's
    // folder (safeName cut at its front if the whole would not fit a file name); either
    // both happen or neither. Returns the record number.
    qint64 storePhoto(qint64 eventId, const QString& originalName, const QString& safeName,
                      const QByteArray& bytes);
    QList<Photo> photos(qint64 eventId);
    std::optional<Photo> photo(qint64 eventId, const QString& storedName);
    QString photoPath(const Photo& photo) const;
    QString eventDir(qint64 eventId) const;

  private:
    void exec(const QString& sql);
    QString connection_;
    QDir dataDir_;
};
