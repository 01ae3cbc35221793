#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QWidget>

class UploadSessions;

// What the window shows of the application's upload sessions, whatever screen is in front:
// the progress of all runs under way in its title, and a question before it closes while a
// session uploads ("Stop uploading and quit?") or watches ("Stop watching the folder and
// quit?").
class UploadGuard : public QObject {
    Q_OBJECT
  public:
    // `sessions` must outlive this object; it is the window's child.
    UploadGuard(UploadSessions& sessions, QWidget* window);

    // The title for the runs under way: "37% · 12/120 — Kestrova", or the application's name.
    static QString titleFor(const UploadSessions& sessions);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void showTitle();
    QCoro::Task<void> askThenClose();

    UploadSessions& sessions_;
    QPointer<QWidget> window_;
    bool asking_ = false;
    // The user chose to stop and quit: the next close goes through.
    bool leaving_ = false;
};
