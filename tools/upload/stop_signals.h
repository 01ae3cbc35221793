#pragma once

#include <QObject>

class QSocketNotifier;

// SIGINT and SIGTERM (stop), SIGUSR1 (pause) and SIGUSR2 (resume) as Qt signals on the thread
// that made this object: the handler only
// writes the signal's number into a pipe, and the rest happens on the event loop, where an
// upload run can be asked to stop between its steps. One object per process; the system's
// default handling comes back when it goes.
class StopSignals : public QObject {
    Q_OBJECT
  public:
    explicit StopSignals(QObject* parent = nullptr);
    ~StopSignals() override;

  signals:
    // SIGINT or SIGTERM arrived (`number` says which).
    void received(int number);
    // SIGUSR1 and SIGUSR2.
    void pauseAsked();
    void resumeAsked();

  private:
    void drain();

    QSocketNotifier* notifier_ = nullptr;
};
