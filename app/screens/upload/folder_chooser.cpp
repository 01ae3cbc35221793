#include "screens/upload/folder_chooser.h"

#include "core/async/unhandled_errors.h"
#include "core/storage/preferences_store.h"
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

// The dialog opens where the user last chose a folder (kept across starts), not in the
// working directory.
const QString kLastFolderKey = QStringLiteral("lastChosenFolder");

QString& lastFolder() {
    static QString folder;
    return folder;
}

QString startFolder() {
    QString folder = lastFolder();
    if (folder.isEmpty()) {
        if (PreferencesStore& preferences = PreferencesStore::shared(); preferences.isOpen())
            folder = preferences.getString(kLastFolderKey).value_or(QString());
    }
    return !folder.isEmpty() && QFileInfo(folder).isDir() ? folder : QString();
}

void rememberFolder(const QString& folder) {
    lastFolder() = folder;
    if (PreferencesStore& preferences = PreferencesStore::shared(); preferences.isOpen())
        runUnawaited(preferences.setString(kLastFolderKey, folder));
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
    if (const QString start = startFolder(); !start.isEmpty())
        dialog->setDirectory(start);
    dialog->open();

    const int result = co_await DialogClosed(dialog.data());
    if (!dialog)
        co_return std::nullopt;
    const QStringList chosen = dialog->selectedFiles();
    // Deleted later: we may be running inside the dialog's own finished() signal.
    dialog->deleteLater();
    if (result != QDialog::Accepted || chosen.isEmpty() || chosen.first().isEmpty())
        co_return std::nullopt;
    const QString folder = QDir::fromNativeSeparators(QFileInfo(chosen.first()).absoluteFilePath());
    rememberFolder(folder);
    co_return folder;
}
