/*
 * Runs the choice of the start locale against the real preferences store and checks what a
 * LocaleScope then shows. Each data row puts a saved value and a system locale name in place,
 * awaits LocaleScope::initialize() and builds a scope, which ends with either its child or an
 * error label. The store, the system name override, the current locale and the looked-up texts
 * outlive a row, so each row sets both inputs again before it initializes. The rows pin one
 * asymmetry: a system name is reduced to a catalog language, while a saved value is used exactly
 * as written.
 */
#include "core/storage/preferences_store.h"
#include "support/wait.h"
#include "translations/locale_scope.h"
#include "translations/text_lookup.h"

#include <QCoro/QCoroTask>
#include <QLabel>
#include <QSignalSpy>
#include <QtTest>

// The start locale end to end: what is saved, what the system says, which texts the
// screens then get, and the error view for a locale the catalog does not hold.
class TestLocaleScope : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void startLocale_data();
    void startLocale();
};

void TestLocaleScope::initTestCase() {
    // QStandardPaths gives out its test locations only from this call on, so it has to come before
    // anything asks for a path. In the other order, a default path built from it would point at
    // the user's own preferences.
    QStandardPaths::setTestModeEnabled(true);
    QFile::remove(PreferencesStore::defaultFilePath());
}

void TestLocaleScope::startLocale_data() {
    QTest::addColumn<QString>("saved"); // empty: nothing saved
    QTest::addColumn<QString>("system");
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("loginText"); // empty: the error view is shown
    QTest::newRow("Turkish system, Turkey") << ""
                                            << "tr_TR"
                                            << "tr"
                                            << "Giriş Yap";
    QTest::newRow("Turkish system, Cyprus") << ""
                                            << "tr_CY"
                                            << "tr"
                                            << "Giriş Yap";
    QTest::newRow("English system, Britain") << ""
                                             << "en_GB"
                                             << "en"
                                             << "Login";
    // A system language the catalog lacks falls back to en and still shows the screens. The same
    // language as a saved value, in the "saved de" row below, ends in the error view instead.
    QTest::newRow("German system") << ""
                                   << "de_DE"
                                   << "en"
                                   << "Login";
    QTest::newRow("hyphenated system locale") << ""
                                              << "tr-TR"
                                              << "tr"
                                              << "Giriş Yap";
    QTest::newRow("C locale") << ""
                              << "C"
                              << "en"
                              << "Login";
    QTest::newRow("obsolete code mapped, not English") << ""
                                                       << "iw_IL"
                                                       << "en"
                                                       << "Login";
    QTest::newRow("saved tr on an English system") << "tr"
                                                   << "en_US"
                                                   << "tr"
                                                   << "Giriş Yap";
    QTest::newRow("saved en on a Turkish system") << "en"
                                                  << "tr_TR"
                                                  << "en"
                                                  << "Login";
    // The same string gives two results depending on where it comes from: as a system name tr_TR
    // becomes tr and loads, as a saved value it stays tr_TR, which matches no catalog entry.
    QTest::newRow("saved tr_TR gives the error view") << "tr_TR"
                                                      << "tr_TR"
                                                      << "tr_TR"
                                                      << "";
    QTest::newRow("saved de is taken as it is") << "de"
                                                << "tr_TR"
                                                << "de"
                                                << "";
    QTest::newRow("saved language_script_region") << "sr_Latn_RS"
                                                  << "en_US"
                                                  << "sr_Latn_RS"
                                                  << "";
}

void TestLocaleScope::startLocale() {
    QFETCH(QString, saved);
    QFETCH(QString, system);
    QFETCH(QString, locale);
    QFETCH(QString, loginText);

    auto& preferences = PreferencesStore::shared();
    waitForTask(preferences.open());
    // The store is shared by all rows, so a row with nothing saved has to remove the key, or it
    // would start with the value left by an earlier row or run.
    if (saved.isEmpty()) {
        waitForTask(preferences.remove(LocaleScope::kLocalePreferenceKey));
    } else {
        waitForTask(preferences.setString(LocaleScope::kLocalePreferenceKey, saved));
    }
    LocaleScope::setSystemLocaleNameOverride(system);
    waitForTask(LocaleScope::initialize());

    LocaleScope scope([] { return new QLabel(QStringLiteral("child")); });
    // Loading finishes through the event loop, which this macro keeps running. Waiting for either
    // outcome lets a wrong one fail at the specific checks below instead of as a timeout here.
    QTRY_VERIFY(scope.child() || !scope.loadError().isEmpty());
    QCOMPARE(LocaleScope::currentLocale().toString(), locale);
    if (loginText.isEmpty()) {
        QVERIFY(!scope.child());
        auto* errorView = scope.findChild<QLabel*>(QStringLiteral("localeErrorView"));
        // A failed QVERIFY returns from the test function, so the label is not dereferenced below
        // when it was not found.
        QVERIFY(errorView);
        QVERIFY(errorView->text().contains(locale));
        QCOMPARE(errorView->text(), scope.loadError());
    } else {
        QVERIFY(scope.child());
        QVERIFY(!scope.findChild<QLabel*>(QStringLiteral("localeErrorView")));
        // The lookup takes no locale, so this shows that the texts of the chosen language were
        // installed by the time the child exists.
        QCOMPARE(lookUpText(QStringLiteral("login.login")), loginText);
    }
    // The saved locale is read, never written.
    const auto stillSaved = preferences.getString(LocaleScope::kLocalePreferenceKey);
    // A missing value counts as empty, which equals the empty saved column. If initialize() stored
    // its choice, the German system row would find "en" here and fail.
    QCOMPARE(stillSaved.value_or(QString()), saved);
}

QTEST_MAIN(TestLocaleScope)
#include "tst_locale_scope.moc"
