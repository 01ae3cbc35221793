#include "main/leave_question.h"

#include "core/upload/upload_sessions.h"
#include "main/dialog_closed.h"
#include "main/my_app.h"
#include "translations/app_messages.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

namespace {

std::shared_ptr<LeaveQuestion>& currentQuestion() {
    static std::shared_ptr<LeaveQuestion> question;
    return question;
}

} // namespace

std::shared_ptr<LeaveQuestion> LeaveQuestion::current() {
    auto& question = currentQuestion();
    if (!question)
        question = std::make_shared<DialogLeaveQuestion>();
    return question;
}

void LeaveQuestion::setCurrent(std::shared_ptr<LeaveQuestion> question) {
    currentQuestion() = std::move(question);
}

std::optional<LeaveQuestion::Texts> LeaveQuestion::textsFor(const UploadSessions& sessions,
                                                            Leaving leaving) {
    if (!sessions.anyWorking())
        return std::nullopt;
    const bool logOut = leaving == Leaving::LogOut;
    if (sessions.progress().running)
        return Texts{logOut ? AppMessages::stopAndLogOutQuestion()
                            : AppMessages::stopAndQuitQuestion(),
                     logOut ? AppMessages::stopAndLogOut() : AppMessages::stopAndQuit(),
                     AppMessages::keepUploading()};
    // Only watching: nothing is on its way, but photos copied in later would stay behind.
    return Texts{logOut ? AppMessages::stopWatchingAndLogOutQuestion()
                        : AppMessages::stopWatchingAndQuitQuestion(),
                 logOut ? AppMessages::stopWatchingAndLogOut() : AppMessages::stopWatchingAndQuit(),
                 AppMessages::keepWatchingButton()};
}

QCoro::Task<bool> LeaveQuestion::mayLeave(const UploadSessions& sessions, Leaving leaving) {
    const std::optional<Texts> texts = textsFor(sessions, leaving);
    if (!texts)
        co_return true;
    const std::shared_ptr<LeaveQuestion> question = current();
    QCoro::Task<bool> asking = question->ask(texts->question, texts->stop, texts->stay);
    co_return co_await std::move(asking);
}

QCoro::Task<bool> DialogLeaveQuestion::ask(const QString& question, const QString& stop,
                                           const QString& stay) {
    QPointer<QMessageBox> box = new QMessageBox(QApplication::activeWindow());
    box->setObjectName(QStringLiteral("leaveQuestion"));
    box->setIcon(QMessageBox::Question);
    box->setWindowTitle(MyApp::kTitle);
    box->setText(question);
    QPushButton* stopButton = box->addButton(stop, QMessageBox::DestructiveRole);
    QPushButton* stayButton = box->addButton(stay, QMessageBox::RejectRole);
    // Staying is what a stray Enter chooses: nothing is lost by it.
    box->setDefaultButton(stayButton);
    box->setEscapeButton(stayButton);
    box->setWindowModality(Qt::ApplicationModal);
    box->open();
    co_await DialogClosed(box.data());
    if (!box)
        co_return false;
    const bool stopChosen = box->clickedButton() == stopButton;
    // Deleted later: we may be running inside the box's own finished() signal.
    box->deleteLater();
    co_return stopChosen;
}
