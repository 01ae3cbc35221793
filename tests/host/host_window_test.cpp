// Drives the real host: it must load App from beside itself at run time, register the four
// plug-ins in order, and end up with the title and minimum size the application asks for.
#include "engine_view.h"
#include "main_window.h"

#include <QStandardPaths>
#include <QtTest>

class TestHostWindow : public QObject {
    Q_OBJECT
  private slots:
    void startsTheApplicationLibrary();
};

void TestHostWindow::startsTheApplicationLibrary() {
    QStandardPaths::setTestModeEnabled(true);
    MainWindow window(QRect(0, 0, 640, 480));
    window.setWindowTitle(QStringLiteral("starting"));
    window.setUp();
    QCOMPARE(window.engineView()->registry()->registeredNames(),
             QStringList({QStringLiteral("window_effects"), QStringLiteral("key_value_preferences"),
                          QStringLiteral("url_opener"), QStringLiteral("window_size")}));
    QCOMPARE(window.centralWidget(), window.engineView());
    // The frame chosen before set-up survives embedding the view.
    QCOMPARE(window.geometry().size(), QSize(640, 480));
    window.show();
    window.engineView()->runApp();
    QTRY_COMPARE(window.windowTitle(), QStringLiteral("Kestrova"));
    QTRY_COMPARE(window.minimumSize(), QSize(800, 600));
    QVERIFY(window.width() >= 800 && window.height() >= 600);
    window.resize(300, 200);
    QVERIFY(window.width() >= 800 && window.height() >= 600);
    QTRY_VERIFY(window.engineView()->findChild<QWidget*>(QStringLiteral("screenFrame")));
}

QTEST_MAIN(TestHostWindow)
#include "host_window_test.moc"
