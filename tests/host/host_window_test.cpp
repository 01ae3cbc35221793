// Drives the real host: it must load App from beside itself at run time, register the four
// plug-ins in order, and end up with the title and minimum size the application asks for.
#include "engine_view.h"
#include "main_window.h"
#include "window_placement.h"

#include <QStandardPaths>
#include <QtTest>

class TestHostWindow : public QObject {
    Q_OBJECT
  private slots:
    void startsTheApplicationLibrary();
    void firstFrameFitsAndCentres_data();
    void firstFrameFitsAndCentres();
    void opensWhereItWasLeft();
};

// The first start: the preferred size where the screen has room, smaller on a small screen
// (nothing cut off), never below the minimum, always centred in the free area.
void TestHostWindow::firstFrameFitsAndCentres_data() {
    QTest::addColumn<QRect>("available");
    QTest::addColumn<QSize>("size");
    QTest::newRow("large screen") << QRect(0, 0, 1920, 1050) << QSize(1100, 760);
    QTest::newRow("1280 x 800 laptop, a panel on top")
        << QRect(0, 27, 1280, 773) << QSize(1100, 735);
    QTest::newRow("second screen to the right") << QRect(1920, 0, 1366, 738) << QSize(1100, 702);
    QTest::newRow("smaller than the minimum") << QRect(0, 0, 800, 600) << QSize(800, 600);
}

void TestHostWindow::firstFrameFitsAndCentres() {
    QFETCH(QRect, available);
    QFETCH(QSize, size);
    const QRect frame =
        WindowPlacement::firstFrame(available, WindowPlacement::kPreferred, QSize(800, 600));
    QCOMPARE(frame.size(), size);
    QVERIFY(qAbs(frame.center().x() - available.center().x()) <= 1);
    QVERIFY(qAbs(frame.center().y() - available.center().y()) <= 1);
    if (size.width() < available.width())
        QVERIFY(available.contains(frame));
}

// Closed somewhere, opened there again; with nothing kept, centred on the screen.
void TestHostWindow::opensWhereItWasLeft() {
    QStandardPaths::setTestModeEnabled(true);
    QFile::remove(WindowPlacement::file());
    QWidget first;
    WindowPlacement::restore(first, QSize(800, 600));
    const QRect screen = first.screen()->availableGeometry();
    QCOMPARE(first.geometry(),
             WindowPlacement::firstFrame(screen, WindowPlacement::kPreferred, QSize(800, 600)));
    first.setGeometry(QRect(screen.topLeft() + QPoint(30, 40), QSize(900, 650)));
    first.show();
    QVERIFY(QTest::qWaitForWindowExposed(&first));
    WindowPlacement::save(first);
    const QRect left = first.geometry();
    first.close();

    QWidget again;
    WindowPlacement::restore(again, QSize(800, 600));
    again.show();
    QVERIFY(QTest::qWaitForWindowExposed(&again));
    QCOMPARE(again.geometry(), left);
    QFile::remove(WindowPlacement::file());
}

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
