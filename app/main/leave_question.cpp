#include "main/leave_question.h"

#include "main/dialog_closed.h"
#include "main/my_app.h"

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
