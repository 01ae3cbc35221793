#include "screens/upload/folder_chooser.h"

#include "main/dialog_closed.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>

namespace {

std::shared_ptr<FolderChooser>& currentChooser() {
    static std::shared_ptr<FolderChooser> chooser;
    return chooser;
}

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
