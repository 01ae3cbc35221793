/*
 * Sends a title and body to the desktop's notification service over the session bus, and to a tray
 * message when there is no bus or the call fails. With a bus, notify() returns at once and the
 * reply handler picks the route later; without one, the tray is tried before notify() returns. The
 * outcome is reported by signal, so listeners have to be connected before the call.
 */
#include "main/desktop_notifier.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QSystemTrayIcon>
#include <QVariantMap>

namespace {

const char kService[] = "org.freedesktop.Notifications";
const char kPath[] = "/org/freedesktop/Notifications";
const char kInterface[] = "org.freedesktop.Notifications";
// A notification stays until the desktop's own rule removes it.
constexpr int kDesktopDefaultTimeout = -1;

} // namespace

DesktopNotifier& DesktopNotifier::shared() {
    // The QApplication must exist before the first call: it becomes the parent that deletes the
    // notifier.
    static DesktopNotifier* notifier = new DesktopNotifier(qApp);
    return *notifier;
}

DesktopNotifier::DesktopNotifier(QObject* parent) : QObject(parent) {}

DesktopNotifier::~DesktopNotifier() = default;

void DesktopNotifier::notify(const QString& title, const QString& body) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        showInTray(title, body);
        return;
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                                       QString::fromLatin1(kInterface), QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("app.kestrova.Kestrova"));
    // The body is plain text: a name with "<" must not turn into markup.
    QString plain = body.toHtmlEscaped();
    // Order and types must match the service's Notify call: uint(0) replaces no earlier
    // notification, and a plain 0 would go out as a signed integer.
    call << QCoreApplication::applicationName() << uint(0)
         << QStringLiteral("app.kestrova.Kestrova") << title << plain << QStringList() << hints
         << kDesktopDefaultTimeout;
    // After 5000 ms without an answer the reply counts as an error, which leads to the tray.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, title, body] {
        // Deleted later, because the watcher is still emitting its signal here.
        watcher->deleteLater();
        const QDBusPendingReply<uint> reply = *watcher;
        if (reply.isError()) {
            showInTray(title, body);
            return;
        }
        emit shown(title, body, true);
    });
}

void DesktopNotifier::showInTray(const QString& title, const QString& body) {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        emit notShown(title);
        return;
    }
    if (!tray_) {
        tray_ = new QSystemTrayIcon(QApplication::windowIcon(), this);
    }
    // The icon has to be visible before it can show a message, and it stays visible afterwards.
    tray_->show();
    tray_->showMessage(title, body, QSystemTrayIcon::Information);
    emit shown(title, body, false);
}
