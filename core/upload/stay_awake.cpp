#include "core/upload/stay_awake.h"

#include "core/upload/upload_sessions.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFileInfo>
#include <QPointer>
#include <QUuid>

StayAwake::StayAwake(QString busAddress, QObject* parent)
    : QObject(parent), busAddress_(std::move(busAddress)) {}

StayAwake::~StayAwake() {
    release();
    if (!connectionName_.isEmpty())
        QDBusConnection::disconnectFromBus(connectionName_);
}

void StayAwake::setWanted(bool wanted, const QString& reason) {
    if (!reason.isEmpty())
        reason_ = reason;
    if (wanted == wanted_)
        return;
    wanted_ = wanted;
    if (wanted_)
        ask();
    else
        release();
}

void StayAwake::ask() {
    if (asking_ || isHeld())
        return;
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!busAddress_.isEmpty()) {
        if (connectionName_.isEmpty())
            connectionName_ = QStringLiteral("kestrova-stay-awake-") +
                              QUuid::createUuid().toString(QUuid::WithoutBraces);
        bus = QDBusConnection::connectToBus(busAddress_, connectionName_);
    }
    if (!bus.isConnected())
        return; // no bus here: nothing to hold
    QDBusMessage call =
        QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                                       QString::fromLatin1(kInterface), QStringLiteral("Inhibit"));
    call << QString::fromLatin1(kWhat) << QString::fromLatin1(kWho)
         << (reason_.isEmpty() ? QStringLiteral("Uploading photos") : reason_)
         << QString::fromLatin1(kMode);
    asking_ = true;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher* done) {
                done->deleteLater();
                asking_ = false;
                const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *done;
                if (reply.isError() || !reply.value().isValid())
                    return; // no logind, or it refused: the uploads go on without
                if (!wanted_)
                    return; // withdrawn meanwhile: the descriptor closes as the reply goes
                held_ = reply.value();
                emit heldChanged(true);
            });
}

void StayAwake::release() {
    if (!isHeld())
        return;
    // The descriptor's last copy closes: logind lets the inhibitor go.
    held_ = QDBusUnixFileDescriptor();
    emit heldChanged(false);
}

QString StayAwake::reasonFor(const UploadSessions& sessions) {
    QStringList folders;
    for (const UploadSession* session : sessions.sessions()) {
        if (session->isWorking())
            folders << QFileInfo(session->folder()).fileName();
    }
    if (folders.size() == 1)
        return QStringLiteral("Uploading photos from %1").arg(folders.constFirst());
    return QStringLiteral("Uploading photos to %1 events").arg(folders.size());
}

void StayAwake::follow(UploadSessions& sessions) {
    QPointer<UploadSessions> watched(&sessions);
    const auto update = [this, watched] {
        if (!watched)
            return;
        const bool working = watched->anyWorking();
        setWanted(working, working ? reasonFor(*watched) : QString());
    };
    connect(&sessions, &UploadSessions::changed, this, update);
    connect(&sessions, &QObject::destroyed, this, [this] { setWanted(false); });
    update();
}
