#include "single_instance.h"

#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <unistd.h>

// Quiet unless asked for (QT_LOGGING_RULES="kestrova.instance.debug=true").
Q_LOGGING_CATEGORY(lcInstance, "kestrova.instance", QtInfoMsg)

namespace {

// How long a later start waits for the running one: it may still be starting, or busy.
constexpr int kAnswerMs = 5000;
constexpr int kRetryMs = 100;
// A request is one short line; a peer that sends more, or nothing, is not one of ours.
constexpr qint64 kMaxRequest = 1024;
const QByteArray kRaise = QByteArrayLiteral("raise");

// A token as launchers make them: printable, no spaces, short. Anything else is dropped
// rather than put in the environment.
bool isToken(const QByteArray& token) {
    if (token.isEmpty() || token.size() > 512)
        return false;
    for (const char c : token) {
        if (c <= ' ' || c > '~')
            return false;
    }
    return true;
}

} // namespace

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {}

SingleInstance::~SingleInstance() {
    server_.close(); // removes the socket before the lock goes
}

QString SingleInstance::socketPath() {
    // Made by the session for this user alone (0700); Qt checks its owner and mode.
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        return {};
    return folder + QStringLiteral("/kestrova-%1").arg(::getuid());
}

SingleInstance::Claim SingleInstance::claim() {
    problem_.clear();
    const QString path = socketPath();
    if (path.isEmpty()) {
        problem_ = QStringLiteral("The session has no runtime folder to tell whether Kestrova "
                                  "is already running.");
        return Claim::Unavailable;
    }
    auto lock = std::make_unique<QLockFile>(path + QStringLiteral(".lock"));
    // Stale only when the process it names is gone, however long that one has run.
    lock->setStaleLockTime(0);
    const QDeadlineTimer deadline(kAnswerMs);
    for (;;) {
        if (lock->tryLock(0)) {
            lock_ = std::move(lock);
            listen(path);
            return Claim::First;
        }
        if (lock->error() != QLockFile::LockFailedError) {
            problem_ = QStringLiteral("Cannot take %1.lock.").arg(path);
            return Claim::Unavailable;
        }
        if (askToRaise(path) == Claim::Raised)
            return Claim::Raised;
        if (deadline.hasExpired())
            break;
        // Between its lock and its socket, or gone just now (its lock is then stale).
        QThread::msleep(kRetryMs);
    }
    qint64 pid = 0;
    QString host;
    QString application;
    lock->getLockInfo(&pid, &host, &application);
    problem_ =
        QStringLiteral("Kestrova is already running (process %1) but does not answer.").arg(pid);
    return Claim::Unavailable;
}

bool SingleInstance::listen(const QString& path) {
    // A socket left by a crash: the lock says it is ours to replace.
    QLocalServer::removeServer(path);
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_.listen(path)) {
        qCWarning(lcInstance, "cannot listen on %s (%s): a later start will not find this one",
                  qPrintable(path), qPrintable(server_.errorString()));
        return false;
    }
    connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::answer);
    qCDebug(lcInstance, "waiting for later starts on %s", qPrintable(path));
    return true;
}

SingleInstance::Claim SingleInstance::askToRaise(const QString& path) {
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(kRetryMs * 10))
        return Claim::Unavailable;
    QByteArray request = kRaise;
    const QByteArray token = qgetenv("XDG_ACTIVATION_TOKEN");
    if (isToken(token))
        request += ' ' + token;
    request += '\n';
    socket.write(request);
    if (!socket.waitForBytesWritten(kAnswerMs))
        return Claim::Unavailable;
    // Its answer says it was heard. One too busy to answer in time was asked all the same,
    // and brings its window up once it can; a second copy would be worse.
    if (!socket.waitForReadyRead(kAnswerMs) || !socket.readLine(kMaxRequest).startsWith("ok"))
        qCWarning(lcInstance, "the running Kestrova did not answer in time");
    return Claim::Raised;
}

void SingleInstance::answer() {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        QTimer::singleShot(kAnswerMs, socket, [socket] {
            socket->abort();
            socket->deleteLater();
        });
        const auto read = [this, socket] {
            if (!socket->canReadLine()) {
                if (socket->bytesAvailable() > kMaxRequest)
                    socket->abort();
                return;
            }
            const QByteArray line = socket->readLine(kMaxRequest).trimmed();
            const QList<QByteArray> words = line.split(' ');
            if (words.first() == kRaise) {
                QByteArray token = words.value(1);
                if (!isToken(token))
                    token.clear();
                qCDebug(lcInstance, "a later start asked for the window");
                emit raiseRequested(token);
                socket->write("ok\n");
            }
            socket->disconnectFromServer();
        };
        connect(socket, &QLocalSocket::readyRead, this, read);
        if (socket->bytesAvailable() > 0)
            read();
    }
}

void raiseWindow(QWidget* window, const QByteArray& activationToken) {
    // Qt's Wayland windows hand this token to the compositor on activation, then drop it.
    if (!activationToken.isEmpty() &&
        QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
        qputenv("XDG_ACTIVATION_TOKEN", activationToken);
    window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window->show();
    window->raise();
    window->activateWindow();
    qCDebug(lcInstance, "the window was brought to the front");
}
