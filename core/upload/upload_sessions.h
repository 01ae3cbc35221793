#pragma once

#include "core/upload/upload_session.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <memory>

class IEventService;

// The application's upload sessions: at most one per event, each on the folder chosen for it.
// Made once at the application's entry with the service it uploads through, and handed to
// the screens, so that a run or a watch goes on while the photographer looks at other events.
class UploadSessions : public QObject {
    Q_OBJECT
  public:
    // `service` must outlive this object.
    explicit UploadSessions(IEventService& service, QObject* parent = nullptr);
    ~UploadSessions() override;

    IEventService& service() const { return service_; }

    // What the sessions made from now on start with.
    void setLedgerFolder(QString folder) { settings_.ledgerFolder = std::move(folder); }
    void setRetryOptions(RetryPolicy::Options options) { settings_.retry = options; }
    void setSignInRenewal(std::function<QCoro::Task<bool>()> renew) {
        settings_.renewSignIn = std::move(renew);
    }
    void setInFlight(int count) { settings_.inFlight = count; }
    // Also for the sessions there are.
    void setWatchOptions(FolderWatcher::Options options);
    const UploadSession::Settings& settings() const { return settings_; }

    // A new session, not yet listed or kept; adopt() keeps it.
    std::unique_ptr<UploadSession> make(UploadSession::Target target, QString folder) const;
    // Keeps `session` as its event's session. The event's session before it is closed.
    UploadSession* adopt(std::unique_ptr<UploadSession> session);
    // The event's session, or null.
    UploadSession* sessionFor(qint64 eventId) const;
    QList<UploadSession*> sessions() const;
    // Stops the event's session and lets it go (once its run has ended, when one goes on).
    void close(qint64 eventId);
    // Closes every session (quitting).
    void closeAll();
    // Closes every session and forgets them: nothing of this account comes back after a
    // restart.
    void logOut();

    // Some session uploads or watches: leaving it would stop it.
    bool anyWorking() const;

    // The runs under way, together: what the window's title shows.
    struct Progress {
        int done = 0;
        int total = 0;
        double fraction = 0; // of the runs' photos, each run weighted by its photos
        bool running = false;
        bool paused = false; // a session that uploads or watches is paused
    };
    Progress progress() const;

  signals:
    // The photographer let the event's session go (-1: every session, logging out): it is not
    // to come back after a restart.
    void forgotten(qint64 eventId);
    // A session was kept or let go, or one began or ended a run or a watch, or progressed (at
    // most ten times a second per session).
    void changed();

  private:
    // Stops it and deletes it once its run has ended.
    void retire(UploadSession* session);

    IEventService& service_;
    UploadSession::Settings settings_;
    QHash<qint64, UploadSession*> byEvent_;
};
