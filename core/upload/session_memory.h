#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <functional>

class IEventService;
class PreferencesStore;
class UploadSession;
class UploadSessions;

// The upload sessions as they were, kept across restarts per account: for each event its
// folder, whether its folder was watched, and whether a run was unfinished (one under way, or
// one that stopped on an error). Kept in the preferences as one small record, written whenever
// a session begins, changes or is let go, so that a crash or a reboot leaves the latest.
//
// Quitting keeps them (the sessions are stopped but not forgotten); clearing a folder forgets
// its event's session, and logging out every session of the account.
//
// restore(), after a sign-in (or at the start when the sign-in is stored), brings them back
// for the events the account still has: a watch begins again by itself, and for an unfinished
// run the photographer is asked whether to resume it, told how many photos the event does not
// hold yet (the record of uploads knows which it holds, so none goes twice).
class SessionMemory : public QObject {
    Q_OBJECT
  public:
    static inline const QString kPreferenceKey = QStringLiteral("rememberedSessions");

    struct Record {
        qint64 accountId = 0;
        qint64 eventId = 0;
        QString folder;
        bool watch = false;
        bool unfinished = false;
        bool operator==(const Record&) const = default;
    };

    // Both must outlive this object; `store` must be open.
    SessionMemory(PreferencesStore& store, UploadSessions& sessions, QObject* parent = nullptr);

    // As stored now, every account's.
    QList<Record> records() const;

    // Asks whether to resume an unfinished run of `photos` photos to the event titled `event`.
    using Ask = std::function<QCoro::Task<bool>(int photos, QString event)>;
    struct Restored {
        int watches = 0; // watches begun again
        int asked = 0;   // unfinished runs offered
        int resumed = 0; // of them, resumed
    };
    // Brings the account's sessions back (see the class). The event list tells which account
    // is signed in and which events are still there; when it cannot be read nothing is
    // restored (a later sign-in tries again). A session already there is left as it is, and
    // each unfinished run is offered once per process.
    QCoro::Task<Restored> restore(IEventService& events, Ask ask);

    // How many photos of `folder` the ledger at `ledgerPath` does not hold as stored (all of
    // them without a ledger). Reads on a worker.
    static QCoro::Task<int> photosLeft(QString folder, QString ledgerPath);

  private:
    void snapshot();
    void forget(qint64 eventId);
    void write(const QList<Record>& records);
    Record recordOf(const UploadSession& session) const;

    PreferencesStore& store_;
    UploadSessions& sessions_;
    // Offered and not yet answered: still unfinished whatever the session shows.
    QSet<qint64> asking_;
    QSet<qint64> offered_;
    // The account last restored, forgotten at log-out with the sessions' own.
    qint64 account_ = 0;
};
