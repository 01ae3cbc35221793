#include "main/upload_guard.h"

#include "core/async/unhandled_errors.h"
#include "core/upload/upload_sessions.h"
#include "main/leave_question.h"
#include "main/my_app.h"
#include "translations/app_messages.h"

#include <QCloseEvent>
#include <QCoro/QCoroTask>
#include <cmath>

UploadGuard::UploadGuard(UploadSessions& sessions, QWidget* window)
    : QObject(window), sessions_(sessions), window_(window) {
    window->installEventFilter(this);
    connect(&sessions_, &UploadSessions::changed, this, &UploadGuard::showTitle);
}

QString UploadGuard::titleFor(const UploadSessions& sessions) {
    const UploadSessions::Progress p = sessions.progress();
    const QString dash = QStringLiteral(" \u2014 ");
    if (!p.running || p.total <= 0)
        return p.paused ? AppMessages::paused() + dash + MyApp::kTitle : MyApp::kTitle;
    const int percent = int(std::floor(qBound(0.0, p.fraction, 1.0) * 100));
    const QString progress = AppMessages::titleProgress(percent, p.done, p.total);
    return (p.paused ? AppMessages::paused() + QStringLiteral(" \u00b7 ") + progress : progress) +
           dash + MyApp::kTitle;
}

void UploadGuard::showTitle() {
    if (!window_)
        return;
    const QString title = titleFor(sessions_);
    if (window_->windowTitle() != title)
        window_->setWindowTitle(title);
}

bool UploadGuard::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_ && event->type() == QEvent::Close && !leaving_ &&
        sessions_.anyWorking()) {
        event->ignore();
        if (!asking_)
            runUnawaited(askThenClose());
        return true;
    }
    return QObject::eventFilter(watched, event);
}

QCoro::Task<void> UploadGuard::askThenClose() {
    QPointer<UploadGuard> self(this);
    asking_ = true;
    QCoro::Task<bool> asking = LeaveQuestion::mayLeave(sessions_, LeaveQuestion::Leaving::Quit);
    const bool stop = co_await std::move(asking);
    if (!self || !window_)
        co_return;
    asking_ = false;
    if (!stop)
        co_return;
    // A photo on the wire finishes and is recorded as the sessions go.
    sessions_.closeAll();
    leaving_ = true;
    // From the event loop: the close that asked may still be under way.
    QMetaObject::invokeMethod(window_, &QWidget::close, Qt::QueuedConnection);
}
