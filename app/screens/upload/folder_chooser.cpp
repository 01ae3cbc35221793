#include "screens/upload/folder_chooser.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <coroutine>

namespace {

std::shared_ptr<FolderChooser>& currentChooser() {
    static std::shared_ptr<FolderChooser> chooser;
    return chooser;
}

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

} // namespace

std::shared_ptr<FolderChooser> FolderChooser::current() {
    auto& chooser = currentChooser();
    if (!chooser)
        chooser = std::make_shared<DialogFolderChooser>();
    return chooser;
}

void FolderChooser::setCurrent(std::shared_ptr<FolderChooser> chooser) {
    currentChooser() = std::move(chooser);
}

DialogFolderChooser::DialogFolderChooser(QWidget* parent) : parent_(parent) {}

QCoro::Task<std::optional<QString>> DialogFolderChooser::chooseFolder(const QString& prompt) {
    QWidget* parent = parent_ ? parent_.data() : QApplication::activeWindow();
    QPointer<QFileDialog> dialog = new QFileDialog(parent, prompt);
    dialog->setObjectName(QStringLiteral("folderChooserDialog"));
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->open();

    const int result = co_await DialogClosed(dialog.data());
    if (!dialog)
        co_return std::nullopt;
    const QStringList chosen = dialog->selectedFiles();
    // Deleted later: we may be running inside the dialog's own finished() signal.
    dialog->deleteLater();
    if (result != QDialog::Accepted || chosen.isEmpty() || chosen.first().isEmpty())
        co_return std::nullopt;
    co_return QDir::fromNativeSeparators(QFileInfo(chosen.first()).absoluteFilePath());
}
