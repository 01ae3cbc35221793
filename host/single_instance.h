#pragma once

#include <QByteArray>
#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <memory>

class QWidget;

// One Kestrova per user session, as desktop applications are. The first start takes a lock
// and listens on a local socket, both named for the user in the session's runtime folder
// ($XDG_RUNTIME_DIR/kestrova-<uid>); a later start finds the lock taken, asks the running one
// through the socket to bring its window to the front, and ends. Two copies on one event and
// folder would send every photo twice.
//
// A crash leaves its lock and socket behind: the lock names its process, which is gone, so
// the next start takes the lock over and replaces the socket.
class SingleInstance : public QObject {
    Q_OBJECT
  public:
    enum class Claim {
        First,       // this process is the one: it answers later starts
        Raised,      // another one runs and was asked to come to the front: end with 0
        Unavailable, // neither was possible (see problem()): this process goes on alone
    };

    explicit SingleInstance(QObject* parent = nullptr);
    ~SingleInstance() override;

    // The socket's path; the lock is beside it. Empty when the session has no runtime folder.
    static QString socketPath();

    // Takes the session, or asks the process that has it to raise its window. Waits at most
    // a few seconds for a running one that is still starting.
    Claim claim();
    // Why the last claim() was Unavailable, in a sentence.
    QString problem() const { return problem_; }

  signals:
    // A later start asked for the window. `activationToken` is the one its launcher gave it
    // (empty when none): a Wayland compositor gives focus only with it.
    void raiseRequested(const QByteArray& activationToken);

  private:
    bool listen(const QString& path);
    Claim askToRaise(const QString& path);
    void answer();

    std::unique_ptr<QLockFile> lock_;
    QLocalServer server_;
    QString problem_;
};

// Brings `window` to the front: out of the task bar when minimized, raised and focused.
void raiseWindow(QWidget* window, const QByteArray& activationToken);
