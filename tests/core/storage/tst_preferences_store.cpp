/*
 * Checks a preferences store through real JSON files in temporary folders. Values go in through
 * the store's asynchronous setters and are checked either through its getters or by reading the
 * file directly, so both the interface and the on-disk form are pinned down. Each test opens its
 * store before using it, and waitForTask drives each task to its end so that a failure surfaces as
 * a StorageError at the call. Damaged content, foreign entries and file permissions are set up by
 * hand before the store opens.
 */
#include "core/errors.h"
#include "core/storage/preferences_store.h"
#include "support/wait.h"

#include <QCoro/QCoroTask>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

// Qt Test runs each private slot as a test with its own temporary folder. A slot ending in _data
// runs first and supplies the rows for the slot of the same name.
class TestPreferencesStore : public QObject {
    Q_OBJECT
  private slots:
    void valuesAndTypesSurviveAReopen();
    void typeMismatchIsAnError();
    void damagedFileIsAnErrorAndStaysUntouched_data();
    void damagedFileIsAnErrorAndStaysUntouched();
    void keysCarryThePrefixAndForeignEntriesAreKept();
    void missingFileIsAnEmptyStore();
    void fileAndFolderAreTheUsersAlone_data();
    void fileAndFolderAreTheUsersAlone();
};

void TestPreferencesStore::valuesAndTypesSurviveAReopen() {
    QTemporaryDir dir;
    // Nothing here creates "nested", so the test passes only if the store makes the missing parent
    // folder itself.
    const QString path = dir.filePath(QStringLiteral("nested/prefs.json"));
    {
        PreferencesStore store(path);
        waitForTask(store.open());
        waitForTask(store.setString(QStringLiteral("name"), QStringLiteral("Ayşe")));
        waitForTask(store.setString(QStringLiteral("empty"), QString()));
        waitForTask(store.setBool(QStringLiteral("flag"), false));
        waitForTask(store.setBool(QStringLiteral("gone"), true));
        waitForTask(store.remove(QStringLiteral("gone")));
        // Removing an absent key must complete without an error.
        waitForTask(store.remove(QStringLiteral("never written")));
    }
    PreferencesStore reopened(path);
    waitForTask(reopened.open());
    QCOMPARE(reopened.getString(QStringLiteral("name")),
             std::optional<QString>(QStringLiteral("Ayşe")));
    // An empty text is a present value, not an absent one.
    QVERIFY(reopened.getString(QStringLiteral("empty")).has_value());
    // QString compares null and empty as equal, so this accepts either; the has_value() check
    // above is what tells an empty text from a missing one.
    QCOMPARE(*reopened.getString(QStringLiteral("empty")), QString());
    // Comparing the optional itself separates a stored false from an absent key.
    QCOMPARE(reopened.getBool(QStringLiteral("flag")), std::optional<bool>(false));
    QVERIFY(!reopened.getBool(QStringLiteral("gone")).has_value());
    QVERIFY(!reopened.getString(QStringLiteral("never written")).has_value());
}

void TestPreferencesStore::typeMismatchIsAnError() {
    QTemporaryDir dir;
    PreferencesStore store(dir.filePath(QStringLiteral("p.json")));
    waitForTask(store.open());
    waitForTask(store.setString(QStringLiteral("flag"), QStringLiteral("true")));
    waitForTask(store.setBool(QStringLiteral("text"), true));
    // The text "true" must not be converted to a bool, nor the bool below to text.
    QVERIFY_THROWS_EXCEPTION(StorageError, store.getBool(QStringLiteral("flag")));
    QVERIFY_THROWS_EXCEPTION(StorageError, store.getString(QStringLiteral("text")));
}

void TestPreferencesStore::damagedFileIsAnErrorAndStaysUntouched_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("truncated JSON") << QByteArray("{\"kestrova.locale\": \"tr");
    // Valid JSON, but its root is not an object.
    QTest::newRow("an array") << QByteArray("[1, 2]");
    // The length is explicit because the first byte is NUL: measured as a C string the row would
    // be empty. Three escaped bytes plus seven letters make 10.
    QTest::newRow("binary noise") << QByteArray("\x00\xff\x10garbage", 10);
}

void TestPreferencesStore::damagedFileIsAnErrorAndStaysUntouched() {
    QFETCH(QByteArray, content);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("p.json"));
    {
        // The inner scope closes the file, so its buffered bytes are on disk before the store
        // reads them.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    PreferencesStore store(path);
    QVERIFY_THROWS_EXCEPTION(StorageError, waitForTask(store.open()));
    QVERIFY(!store.isOpen());
    // Nothing may be written over the user's file.
    QVERIFY_THROWS_EXCEPTION(StorageError, waitForTask(store.setBool(QStringLiteral("x"), true)));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), content);
}

void TestPreferencesStore::keysCarryThePrefixAndForeignEntriesAreKept() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("p.json"));
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(R"({"kestrova.locale": "tr", "other.setting": 5})");
    }
    PreferencesStore store(path);
    waitForTask(store.open());
    QCOMPARE(store.getString(QStringLiteral("locale")),
             std::optional<QString>(QStringLiteral("tr")));
    waitForTask(store.setBool(QStringLiteral("CacheManagerKey.remember_me"), true));
    // The store is still open here, so the change must have reached the disk by the time the
    // setter's task finished.
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
    // The lookup takes the whole dotted name as one key, so dots in a key must not turn into
    // nested objects.
    QCOMPARE(object.value(QStringLiteral("kestrova.CacheManagerKey.remember_me")),
             QJsonValue(true));
    QCOMPARE(object.value(QStringLiteral("kestrova.locale")), QJsonValue(QStringLiteral("tr")));
    QCOMPARE(object.value(QStringLiteral("other.setting")), QJsonValue(5));
    // Two entries from before plus the new one; an extra copy without the prefix would make it 4.
    QCOMPARE(object.size(), 3);
}

void TestPreferencesStore::missingFileIsAnEmptyStore() {
    QTemporaryDir dir;
    PreferencesStore store(dir.filePath(QStringLiteral("absent.json")));
    waitForTask(store.open());
    QVERIFY(!store.getString(QStringLiteral("locale")).has_value());
    // Opening alone must not create the file.
    QVERIFY(!QFile::exists(store.filePath()));
}

void TestPreferencesStore::fileAndFolderAreTheUsersAlone_data() {
    QTest::addColumn<bool>("existed"); // a readable file in a readable folder from before
    QTest::newRow("new file in a new folder") << false;
    QTest::newRow("a 0644 file in a 0755 folder") << true;
}

void TestPreferencesStore::fileAndFolderAreTheUsersAlone() {
    QFETCH(bool, existed);
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("Kestrova"));
    const QString path = folder + QStringLiteral("/preferences.json");
    if (existed) {
        QVERIFY(QDir().mkpath(folder));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("{}");
        file.close();
        // Set explicitly, since the mode of a newly created file depends on the process's umask.
        QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner |
                                                QFile::ReadGroup | QFile::ReadOther));
        QVERIFY(QFile::setPermissions(
            folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                        QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther));
    }
    PreferencesStore store(path);
    waitForTask(store.open());
    // It holds the e-mail address.
    waitForTask(store.setString(QStringLiteral("email"), QStringLiteral("ayse@example.com")));
    // Qt also reports what the current user may do as separate User flags, which would break an
    // exact comparison. The mask drops those and keeps the owner, group and other bits.
    const auto owner = [](QFile::Permissions p) {
        return p & (QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                    QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther |
                    QFile::ExeOther);
    };
    // Both rows expect 0600, so writing must also narrow a file that was 0644.
    QCOMPARE(owner(QFile::permissions(path)), QFile::ReadOwner | QFile::WriteOwner);
    // A folder made here is private; one from before is left as it is.
    const QFile::Permissions kept = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                    QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                    QFile::ExeOther;
    // With existed false the folder must be 0700; with true it must still be 0755.
    QCOMPARE(owner(QFile::permissions(folder)),
             existed ? kept : QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QTEST_GUILESS_MAIN(TestPreferencesStore)
#include "tst_preferences_store.moc"
