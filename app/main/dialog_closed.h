#pragma once

#include <QApplication>
#include <QDialog>
#include <QObject>
#include <coroutine>
#include <memory>

// Resumes the waiting coroutine with the dialog's result, or with Rejected when the dialog is
// destroyed first (its parent window closed), so a waiting caller is never left hanging.
class DialogClosed {
  public:
    explicit DialogClosed(QDialog* dialog) : dialog_(dialog) {}

    bool await_ready() const noexcept { return false; }

    void await_suspend(std::coroutine_handle<> waiting) {
        auto done = std::make_shared<bool>(false);
        int* result = &result_;
        auto finish = [done, result, waiting](int code) {
            if (*done)
                return;
            *done = true;
            *result = code;
            waiting.resume();
        };
        QObject::connect(dialog_, &QDialog::finished, dialog_, finish);
        // destroyed() comes from inside the dialog's destructor: resume only once it has
        // finished, so the waiting code never sees a half-destroyed dialog.
        QObject::connect(dialog_, &QObject::destroyed, [finish] {
            QMetaObject::invokeMethod(
                qApp, [finish] { finish(QDialog::Rejected); }, Qt::QueuedConnection);
        });
    }

    int await_resume() const noexcept { return result_; }

  private:
    QDialog* dialog_;
    int result_ = QDialog::Rejected;
};
