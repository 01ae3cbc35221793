#pragma once

#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QString>
#include <memory>

class UploadSessions;

// Keeps the machine from sleeping (and from idling into sleep) while photos are on their way:
// a logind inhibitor ("sleep:idle", who "Kestrova", a reason naming the upload, mode "block"),
// taken from org.freedesktop.login1.Manager.Inhibit over D-Bus and held as the file descriptor
// it returns; closing the descriptor releases it. Where there is no system bus or no logind (a
// container, another platform) nothing is held and nothing is said: uploads go on as before.
//
// The call is asynchronous; one that answers after the wish was withdrawn is released at once,
// so an inhibitor is never left behind.
class StayAwake : public QObject {
    Q_OBJECT
  public:
    static constexpr const char* kService = "org.freedesktop.login1";
    static constexpr const char* kPath = "/org/freedesktop/login1";
    static constexpr const char* kInterface = "org.freedesktop.login1.Manager";
    static constexpr const char* kWhat = "sleep:idle";
    static constexpr const char* kWho = "Kestrova";
    static constexpr const char* kMode = "block";

    // `busAddress`: the bus logind is on; empty for the system bus (tests point it at their
    // own bus).
    explicit StayAwake(QString busAddress = {}, QObject* parent = nullptr);
    ~StayAwake() override;

    // Asks for the inhibitor (with `reason`) or lets it go. A new reason while it is held keeps
    // the one held.
    void setWanted(bool wanted, const QString& reason = {});
    bool isWanted() const { return wanted_; }
    // logind answered and the descriptor is held.
    bool isHeld() const { return held_.isValid(); }

    // Holds the inhibitor while any of `sessions` uploads or watches, with a reason that names
    // the folder (or the number of events), for as long as both live.
    void follow(UploadSessions& sessions);
    // The reason for what `sessions` are doing, for people ("Uploading photos from Wedding").
    static QString reasonFor(const UploadSessions& sessions);

  signals:
    void heldChanged(bool held);

  private:
    void ask();
    void release();

    QString busAddress_;
    QString connectionName_;
    bool wanted_ = false;
    bool asking_ = false;
    QString reason_;
    QDBusUnixFileDescriptor held_;
};
