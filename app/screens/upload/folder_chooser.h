#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <memory>
#include <optional>

// Asks the user for an existing folder. The Upload screen uses it for the photo folder and
// for the place of the QR code; tests put their own chooser in with setCurrent().
class FolderChooser {
  public:
    virtual ~FolderChooser() = default;

    // The chosen folder's absolute path with "/" separators, or nullopt when the user cancelled.
    virtual QCoro::Task<std::optional<QString>> chooseFolder(const QString& prompt) = 0;

    // The chooser the screens use: a DialogFolderChooser unless one was set.
    static std::shared_ptr<FolderChooser> current();
    // Replaces the chooser the screens use; nullptr brings back the dialog.
    static void setCurrent(std::shared_ptr<FolderChooser> chooser);
};

// A modal folder dialog. It is opened with QFileDialog::open() and awaited, so the event loop
// keeps running normally (no nested exec() loop) while the user chooses.
class DialogFolderChooser : public FolderChooser {
  public:
    // Without a parent the dialog centres on the window that is active when it opens.
    explicit DialogFolderChooser(QWidget* parent = nullptr);

    QCoro::Task<std::optional<QString>> chooseFolder(const QString& prompt) override;

  private:
    QPointer<QWidget> parent_;
};
