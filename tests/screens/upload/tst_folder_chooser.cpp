#include "screens/upload/folder_chooser.h"
#include "support/scripted_folder_chooser.h"
#include "support/wait.h"

#include <QApplication>
#include <QFileDialog>
#include <QTemporaryDir>
#include <QtTest>

namespace {

QFileDialog* openDialog() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QFileDialog*>(widget);
        if (dialog && dialog->isVisible())
            return dialog;
    }
    return nullptr;
}

} // namespace

class TestFolderChooser : public QObject {
    Q_OBJECT

  private slots:
    void dialogGivesTheChosenFolder();
    void dialogCancelledGivesNothing();
    void dialogClosedWithItsWindowGivesNothing();
    void currentChooserCanBeReplaced();
    void dialogOpensInTheLastFolderChosen();
};

// A folder chosen once is where the next dialog opens (the next folder is usually beside it).
void TestFolderChooser::dialogOpensInTheLastFolderChosen() {
    QTemporaryDir dir;
    const QString chosen = dir.filePath(QStringLiteral("day one"));
    QVERIFY(QDir().mkpath(chosen));
    DialogFolderChooser chooser;
    auto first = chooser.chooseFolder(QStringLiteral("Pick"));
    QFileDialog* dialog = openDialog();
    QVERIFY(dialog);
    dialog->setDirectory(dir.path());
    dialog->selectFile(chosen);
    static_cast<QDialog*>(dialog)->accept();
    QCOMPARE(waitForTask(std::move(first)), std::optional<QString>(chosen));
    QTRY_VERIFY(!openDialog());

    auto second = chooser.chooseFolder(QStringLiteral("Pick"));
    dialog = openDialog();
    QVERIFY(dialog);
    QCOMPARE(dialog->directory().absolutePath(), chosen);
    dialog->reject();
    QCOMPARE(waitForTask(std::move(second)), std::nullopt);
}

void TestFolderChooser::dialogGivesTheChosenFolder() {
    QTemporaryDir dir;
    QWidget window;
    window.show();
    DialogFolderChooser chooser(&window);
    auto choice = chooser.chooseFolder(QStringLiteral("Select the path to save QR code"));

    // Opened without a nested loop: the call has returned and the dialog is up, modal.
    QFileDialog* dialog = openDialog();
    QVERIFY(dialog);
    QVERIFY(!choice.isReady());
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Select the path to save QR code"));
    QCOMPARE(dialog->fileMode(), QFileDialog::Directory);
    QVERIFY(dialog->testOption(QFileDialog::ShowDirsOnly));
    QVERIFY(dialog->isModal());

    dialog->setDirectory(dir.path());
    dialog->selectFile(dir.path());
    static_cast<QDialog*>(dialog)->accept(); // QFileDialog::accept, as the Choose button does
    const std::optional<QString> folder = waitForTask(std::move(choice));
    QCOMPARE(folder, std::optional<QString>(dir.path()));
    QTRY_VERIFY(!openDialog());
}

void TestFolderChooser::dialogCancelledGivesNothing() {
    DialogFolderChooser chooser;
    auto choice = chooser.chooseFolder(QStringLiteral("Pick"));
    QFileDialog* dialog = openDialog();
    QVERIFY(dialog);
    dialog->reject();
    QCOMPARE(waitForTask(std::move(choice)), std::nullopt);
}

void TestFolderChooser::dialogClosedWithItsWindowGivesNothing() {
    auto window = std::make_unique<QWidget>();
    window->show();
    DialogFolderChooser chooser(window.get());
    auto choice = chooser.chooseFolder(QStringLiteral("Pick"));
    QVERIFY(openDialog());
    window.reset(); // takes the dialog with it
    QCOMPARE(waitForTask(std::move(choice), 5000), std::nullopt);
}

void TestFolderChooser::currentChooserCanBeReplaced() {
    QVERIFY(dynamic_cast<DialogFolderChooser*>(FolderChooser::current().get()));
    auto scripted = std::make_shared<ScriptedFolderChooser>(
        std::deque<std::optional<QString>>{QStringLiteral("/photos")});
    FolderChooser::setCurrent(scripted);
    QCOMPARE(FolderChooser::current(), scripted);
    QCOMPARE(waitForTask(FolderChooser::current()->chooseFolder(QStringLiteral("Pick"))),
             std::optional<QString>(QStringLiteral("/photos")));
    QCOMPARE(scripted->prompts, QStringList{QStringLiteral("Pick")});
    FolderChooser::setCurrent(nullptr);
    QVERIFY(dynamic_cast<DialogFolderChooser*>(FolderChooser::current().get()));
}

QTEST_MAIN(TestFolderChooser)
#include "tst_folder_chooser.moc"
