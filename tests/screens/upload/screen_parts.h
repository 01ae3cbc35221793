#pragma once

// A screen's parts as the Upload screen's tests reach them: by object name, as a user finds
// what is shown.

#include <QAbstractButton>
#include <QString>
#include <QTest>
#include <QWidget>

namespace upload_test {

template <typename T = QWidget> T* part(QWidget* view, const char* name) {
    return view->findChild<T*>(QString::fromLatin1(name));
}

inline bool shown(QWidget* view, const char* name) {
    QWidget* w = part(view, name);
    return w && w->isVisible();
}

// A click on a button the user can see; the test fails when there is none.
inline void click(QWidget* view, const char* name) {
    auto* b = part<QAbstractButton>(view, name);
    QVERIFY2(b && b->isVisible(), name);
    QTest::mouseClick(b, Qt::LeftButton);
}

} // namespace upload_test
