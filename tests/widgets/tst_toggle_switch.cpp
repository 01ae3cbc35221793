#include "support/switch_look.h"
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

    // What is drawn and what a screen reader hears follow every change, however it came:
    // the knob ends at the side of the state (a grab of the widget), the accessible state says
    // the same. Changes made by a click or a key go through Qt's click path, which does not
    // tell the widget the way a program's setChecked() does.
    void drawsItsStateAfterEveryChange_data() {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("startOn");
        QTest::addColumn<bool>("endOn");

        QTest::newRow("click turns on") << "click" << false << true;
        QTest::newRow("click turns off") << "click" << true << false;
        QTest::newRow("two quick clicks end off") << "click-click" << false << false;
        QTest::newRow("space turns on") << "space" << false << true;
        QTest::newRow("space turns off") << "space" << true << false;
        QTest::newRow("return turns on") << "return" << false << true;
        QTest::newRow("right turns on") << "right" << false << true;
        QTest::newRow("left turns off") << "left" << true << false;
        QTest::newRow("program turns on") << "set" << false << true;
        QTest::newRow("program turns off") << "set" << true << false;
        // As a screen's redraw does it: its own handler must not hear the change again.
        QTest::newRow("program, signals blocked") << "set-quietly" << false << true;
        QTest::newRow("click, then the program takes it back") << "click-set" << false << false;
    }

    void drawsItsStateAfterEveryChange() {
        QFETCH(QString, change);
        QFETCH(bool, startOn);
        QFETCH(bool, endOn);

        QWidget window;
        auto* toggle = new ToggleSwitch(&window);
        toggle->setAccessibleName(QStringLiteral("Keep watching this folder"));
        toggle->setChecked(startOn);
        window.resize(120, 60);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        toggle->setFocus();
        QTRY_VERIFY_WITH_TIMEOUT(knobDrawnOnRight(toggle) == startOn, 10000);

        if (change == "click") {
            QTest::mouseClick(toggle, Qt::LeftButton);
        } else if (change == "click-click") {
            QTest::mouseClick(toggle, Qt::LeftButton);
            QTest::mouseClick(toggle, Qt::LeftButton);
        } else if (change == "space") {
            QTest::keyClick(toggle, Qt::Key_Space);
        } else if (change == "return") {
            QTest::keyClick(toggle, Qt::Key_Return);
        } else if (change == "right") {
            QTest::keyClick(toggle, Qt::Key_Right);
        } else if (change == "left") {
            QTest::keyClick(toggle, Qt::Key_Left);
        } else if (change == "set") {
            toggle->setChecked(endOn);
        } else if (change == "set-quietly") {
            const QSignalBlocker quiet(toggle);
            toggle->setChecked(endOn);
        } else if (change == "click-set") {
            QTest::mouseClick(toggle, Qt::LeftButton);
            toggle->setChecked(startOn);
        }

        QCOMPARE(toggle->isChecked(), endOn);
        QAccessibleInterface* access = QAccessible::queryAccessibleInterface(toggle);
        QVERIFY(access);
        QCOMPARE(bool(access->state().checked), endOn);
        // Once the slide has finished the knob rests at the state's side, and stays there.
        QTRY_VERIFY_WITH_TIMEOUT(knobDrawnOnRight(toggle) == endOn, 10000);
        QTest::qWait(300);
        QCOMPARE(knobDrawnOnRight(toggle), endOn);
    }

    // Right to left, "on" is the left end.
    void rightToLeftMirrorsTheKnob() {
        QWidget window;
        window.setLayoutDirection(Qt::RightToLeft);
        auto* toggle = new ToggleSwitch(&window);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTRY_VERIFY(knobDrawnOnRight(toggle));
        QTest::mouseClick(toggle, Qt::LeftButton);
        QVERIFY(toggle->isChecked());
        QTRY_VERIFY_WITH_TIMEOUT(!knobDrawnOnRight(toggle), 10000);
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

        QTRY_VERIFY(knobDrawnOnRight(toggle));
        toggle->setChecked(false);
        QTRY_VERIFY(!knobDrawnOnRight(toggle));
    }
};

QTEST_MAIN(TestToggleSwitch)
#include "tst_toggle_switch.moc"
