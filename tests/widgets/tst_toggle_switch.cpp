#include "widgets/toggle_switch.h"

#include <QAccessible>
#include <QSignalSpy>
#include <QTest>

// The switch through real input events on the offscreen platform.
class TestToggleSwitch : public QObject {
    Q_OBJECT

  private slots:
    void input_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<bool>("startOn");
        QTest::addColumn<bool>("endOn");
        QTest::addColumn<int>("toggles");

        QTest::newRow("click turns on") << "click" << false << true << 1;
        QTest::newRow("click turns off") << "click" << true << false << 1;
        QTest::newRow("click on the edge of the widget") << "click-edge" << false << true << 1;
        QTest::newRow("space turns on") << "space" << false << true << 1;
        QTest::newRow("enter turns off") << "enter" << true << false << 1;
        QTest::newRow("right turns on") << "right" << false << true << 1;
        QTest::newRow("right leaves on") << "right" << true << true << 0;
        QTest::newRow("left turns off") << "left" << true << false << 1;
        QTest::newRow("left leaves off") << "left" << false << false << 0;
        QTest::newRow("other keys do nothing") << "a" << false << false << 0;
    }

    void input() {
        QFETCH(QString, input);
        QFETCH(bool, startOn);
        QFETCH(bool, endOn);
        QFETCH(int, toggles);

        QWidget window;
        auto* toggle = new ToggleSwitch(&window);
        toggle->setChecked(startOn);
        window.resize(120, 60);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        toggle->setFocus();
        QSignalSpy toggled(toggle, &ToggleSwitch::toggled);

        if (input == "click") {
            QTest::mouseClick(toggle, Qt::LeftButton);
        } else if (input == "click-edge") {
            QTest::mouseClick(toggle, Qt::LeftButton, {}, QPoint(1, 1));
        } else if (input == "space") {
            QTest::keyClick(toggle, Qt::Key_Space);
        } else if (input == "enter") {
            QTest::keyClick(toggle, Qt::Key_Return);
        } else if (input == "right") {
            QTest::keyClick(toggle, Qt::Key_Right);
        } else if (input == "left") {
            QTest::keyClick(toggle, Qt::Key_Left);
        } else {
            QTest::keyClick(toggle, Qt::Key_A);
        }
        QCOMPARE(toggle->isChecked(), endOn);
        QCOMPARE(toggled.size(), toggles);
        if (toggles) {
            QCOMPARE(toggled.last().first().toBool(), endOn);
        }
    }

    void disabledIgnoresInput() {
        QWidget window;
        auto* toggle = new ToggleSwitch(&window);
        toggle->setEnabled(false);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTest::mouseClick(toggle, Qt::LeftButton);
        QTest::keyClick(toggle, Qt::Key_Space);
        QVERIFY(!toggle->isChecked());
    }

    void lookAndAccessibility() {
        QWidget window;
        auto* toggle = new ToggleSwitch(&window);
        toggle->setAccessibleName(QStringLiteral("Remember Me"));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        QCOMPARE(toggle->cursor().shape(), Qt::PointingHandCursor);
        QVERIFY(toggle->focusPolicy() & Qt::TabFocus);
        QVERIFY(toggle->sizeHint().width() > toggle->sizeHint().height());

        QAccessibleInterface* access = QAccessible::queryAccessibleInterface(toggle);
        QVERIFY(access);
        QCOMPARE(access->text(QAccessible::Name), QStringLiteral("Remember Me"));
        QVERIFY(access->state().checkable);
        QVERIFY(!access->state().checked);
        toggle->setChecked(true);
        QVERIFY(access->state().checked);

        // The knob is drawn at the end that matches the state: the right end turns white once
        // the slide has finished.
        const auto knobOnRight = [toggle] {
            const QImage image = toggle->grab().toImage();
            const int y = image.height() / 2;
            return image.pixelColor(image.width() - 14, y).lightness() >
                   image.pixelColor(14, y).lightness();
        };
        QTRY_VERIFY(knobOnRight());
        toggle->setChecked(false);
        QTRY_VERIFY(!knobOnRight());
    }
};

QTEST_MAIN(TestToggleSwitch)
#include "tst_toggle_switch.moc"
