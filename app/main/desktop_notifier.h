#pragma once

#include <QObject>
#include <QString>

class QSystemTrayIcon;

// Tells the user something when the window is not in front: through the desktop's
// notification service (freedesktop notifications over the session D-Bus) and, where that is
// missing, through a tray icon's message when the desktop has a tray. Nothing blocks: the
// D-Bus call is answered later, and a failed one falls back to the tray.
class DesktopNotifier : public QObject {
    Q_OBJECT
  public:
    static DesktopNotifier& shared();

    explicit DesktopNotifier(QObject* parent = nullptr);
    ~DesktopNotifier() override;

    void notify(const QString& title, const QString& body);

  signals:
    // How the last notification went out (tests and diagnostics).
    void shown(const QString& title, const QString& body, bool throughDBus);
    // Neither the notification service nor a tray took it.
    void notShown(const QString& title);

  private:
    void showInTray(const QString& title, const QString& body);

    QSystemTrayIcon* tray_ = nullptr;
};
