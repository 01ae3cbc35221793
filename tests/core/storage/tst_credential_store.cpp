#include "core/errors.h"
#include "core/storage/credential_store.h"
#include "core/storage/preferences_store.h"
#include "support/wait.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QDirIterator>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>

// CredentialStore against the real stores: the Secret Service of the test session (an unlocked
// gnome-keyring in a private D-Bus session) and the preferences file in a throwaway home.

namespace {

template <typename T> T await(QCoro::Task<T>&& task) {
    return waitForTask(std::move(task));
}

QJsonValue toJson(const std::optional<QString>& value) {
    return value ? QJsonValue(*value) : QJsonValue();
}

// The child side: reads every value in a fresh process, or writes a token when asked to, and
// prints the result as one JSON object.
int childMain() {
    const QByteArray mode = qgetenv("KESTROVA_CREDENTIALS_CHILD");
    QJsonObject result;
    try {
        CredentialStore& store = CredentialStore::shared();
        if (mode == "write-token") {
            await(store.saveToken(QStringLiteral("child-token")));
            result.insert(QStringLiteral("written"), true);
        } else {
            result.insert(QStringLiteral("token"), toJson(await(store.getToken())));
            result.insert(QStringLiteral("username"), toJson(await(store.getUsername())));
            result.insert(QStringLiteral("password"), toJson(await(store.getPassword())));
            const auto rememberMe = await(store.getRememberMe());
            result.insert(QStringLiteral("remember_me"),
                          rememberMe ? QJsonValue(*rememberMe) : QJsonValue());
        }
    } catch (const KestrovaError& error) {
        result.insert(QStringLiteral("error"),
                      QString::fromLatin1(error.kind()) + QStringLiteral(": ") + error.message());
    }
    std::fputs(QJsonDocument(result).toJson(QJsonDocument::Compact).constData(), stdout);
    return 0;
}

QJsonObject runChild(const QByteArray& mode, const QProcessEnvironment& env) {
    QProcess child;
    QProcessEnvironment childEnv = env;
    childEnv.insert(QStringLiteral("KESTROVA_CREDENTIALS_CHILD"), QString::fromLatin1(mode));
    child.setProcessEnvironment(childEnv);
    child.start(QCoreApplication::applicationFilePath(), {});
    if (!child.waitForFinished(60000)) {
        qWarning() << "child did not finish";
        return {};
    }
    const QByteArray out = child.readAllStandardOutput();
    if (child.exitCode() != 0) {
        qWarning() << "child failed:" << child.readAllStandardError();
    }
    return QJsonDocument::fromJson(out).object();
}

const QList<CredentialKey> kAllKeys{CredentialKey::token, CredentialKey::username,
                                    CredentialKey::password, CredentialKey::remember_me};

} // namespace

class TestCredentialStore : public QObject {
    Q_OBJECT

  private slots:
    // Without a usable default collection every secret fails; say why once, clearly.
    void initTestCase() {
        try {
            await(CredentialStore::shared().saveToken(QStringLiteral("probe")));
        } catch (const std::exception& error) {
            QFAIL(qPrintable(
                QStringLiteral(
                    "The Secret Service of this session cannot store a value (%1). The "
                    "login keyring must exist and be unlocked: start gnome-keyring-daemon "
                    "--unlock with a non-empty password.")
                    .arg(QString::fromUtf8(error.what()))));
        }
    }

    void cleanupTestCase() { await(CredentialStore::shared().clearKeys(kAllKeys)); }

    void init() { await(CredentialStore::shared().clearKeys(kAllKeys)); }

    void keyTexts() {
        QCOMPARE(credentialKeyText(CredentialKey::token), QStringLiteral("CacheManagerKey.token"));
        QCOMPARE(credentialKeyText(CredentialKey::remember_me),
                 QStringLiteral("CacheManagerKey.remember_me"));
    }

    void cleanAccountHasNothing() {
        CredentialStore& store = CredentialStore::shared();
        QVERIFY(!await(store.getToken()));
        QVERIFY(!await(store.getUsername()));
        QVERIFY(!await(store.getPassword()));
        QVERIFY(!await(store.getRememberMe()));
    }

    void valuesRoundTrip_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("empty text is present") << QString();
        QTest::newRow("non-ASCII and spaces") << QString::fromUtf8(" şifre ü€ \t\"'\\ ");
        QTest::newRow("long token") << QString(4096, u'x');
    }
    void valuesRoundTrip() {
        QFETCH(QString, text);
        CredentialStore& store = CredentialStore::shared();
        await(store.saveToken(text));
        await(store.saveCredentials(text + QStringLiteral("@user"), text));
        await(store.saveRememberMe(false));
        QCOMPARE(await(store.getToken()), std::optional<QString>(text));
        QCOMPARE(await(store.getUsername()),
                 std::optional<QString>(text + QStringLiteral("@user")));
        QCOMPARE(await(store.getPassword()), std::optional<QString>(text));
        QCOMPARE(await(store.getRememberMe()), std::optional<bool>(false));
    }

    void secretsStayOutOfThePreferencesFile() {
        CredentialStore& store = CredentialStore::shared();
        await(store.saveToken(QStringLiteral("secret-token-123")));
        await(
            store.saveCredentials(QStringLiteral("user@x"), QStringLiteral("secret-password-456")));
        QFile file(PreferencesStore::shared().filePath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        QVERIFY(bytes.contains("user@x"));
        QVERIFY(!bytes.contains("secret-token-123"));
        QVERIFY(!bytes.contains("secret-password-456"));
    }

    void clearKeysInOrderAndAcceptsUnwrittenKeys() {
        CredentialStore& store = CredentialStore::shared();
        await(store.clearKeys({}));
        await(store.clearKeys(kAllKeys)); // none of them written
        await(store.saveToken(QStringLiteral("t")));
        await(store.saveCredentials(QStringLiteral("u"), QStringLiteral("p")));
        await(store.clearKeys({CredentialKey::password, CredentialKey::username}));
        QVERIFY(!await(store.getPassword()));
        QVERIFY(!await(store.getUsername()));
        QCOMPARE(await(store.getToken()), std::optional<QString>(QStringLiteral("t")));
    }

    // Sign in with remember-me on, then again with it off, the way the Login screen stores.
    void twoSignInsLeaveTheRightValues() {
        CredentialStore& store = CredentialStore::shared();
        await(store.saveToken(QStringLiteral("first")));
        await(store.saveRememberMe(true));
        await(store.saveCredentials(QStringLiteral("ayse@example.com"), QStringLiteral("pw1")));
        QCOMPARE(await(store.getPassword()), std::optional<QString>(QStringLiteral("pw1")));

        await(store.saveToken(QStringLiteral("second")));
        await(store.saveRememberMe(false));
        await(store.clearKeys({CredentialKey::password, CredentialKey::username}));

        const QJsonObject seen = runChild("read", QProcessEnvironment::systemEnvironment());
        QCOMPARE(seen.value(u"token").toString(), QStringLiteral("second"));
        QVERIFY(seen.value(u"username").isNull());
        QVERIFY(seen.value(u"password").isNull());
        QCOMPARE(seen.value(u"remember_me"), QJsonValue(false));
    }

    void valuesSurviveANewProcess() {
        CredentialStore& store = CredentialStore::shared();
        await(store.saveToken(QStringLiteral("tok-\u00e7")));
        await(store.saveRememberMe(true));
        await(store.saveCredentials(QStringLiteral("u"), QString()));
        const QJsonObject seen = runChild("read", QProcessEnvironment::systemEnvironment());
        QCOMPARE(seen.value(u"token").toString(), QStringLiteral("tok-\u00e7"));
        QCOMPARE(seen.value(u"username").toString(), QStringLiteral("u"));
        QCOMPARE(seen.value(u"password"), QJsonValue(QString()));
        QCOMPARE(seen.value(u"remember_me"), QJsonValue(true));
        // ...and a value written by another process is what this one reads.
        QVERIFY(runChild("write-token", QProcessEnvironment::systemEnvironment())
                    .value(u"written")
                    .toBool());
        QCOMPARE(await(store.getToken()), std::optional<QString>(QStringLiteral("child-token")));
    }

    void valueOfTheWrongTypeFails() {
        PreferencesStore& store = PreferencesStore::shared();
        await(store.open());
        await(
            store.setString(credentialKeyText(CredentialKey::remember_me), QStringLiteral("true")));
        await(store.setBool(credentialKeyText(CredentialKey::username), true));
        QVERIFY_THROWS_EXCEPTION(StorageError, await(CredentialStore::shared().getRememberMe()));
        QVERIFY_THROWS_EXCEPTION(StorageError, await(CredentialStore::shared().getUsername()));
    }

    // Without a Secret Service the secrets fail loudly and nothing lands in a plain file.
    void noSecureStorageFailsWithoutFallback() {
        QTemporaryDir home;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                   QStringLiteral("unix:path=") + home.filePath("no-bus"));
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(".config"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(".local/share"));
        env.insert(QStringLiteral("KESTROVA_CREDENTIALS_SERVICE"), QStringLiteral("Kestrova"));
        const QJsonObject written = runChild("write-token", env);
        QVERIFY2(written.value(u"error").toString().startsWith(u"StorageError"),
                 qPrintable(QJsonDocument(written).toJson()));
        QDirIterator files(home.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            QFile file(files.next());
            QVERIFY(file.open(QIODevice::ReadOnly));
            QVERIFY2(!file.readAll().contains("child-token"), qPrintable(file.fileName()));
        }
    }
};

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsSet("KESTROVA_CREDENTIALS_CHILD")) {
        CredentialStore::setKeychainService(qEnvironmentVariable("KESTROVA_CREDENTIALS_SERVICE"));
        return childMain();
    }
    // Test programs run side by side in one keyring and one home: this one keeps its own
    // secrets (its own service name) and its own preferences file, and hands both to its
    // child processes through the environment.
    QTemporaryDir dataHome;
    qputenv("XDG_DATA_HOME", dataHome.path().toUtf8());
    const QString service =
        QStringLiteral("Kestrova-test-%1").arg(QCoreApplication::applicationPid());
    qputenv("KESTROVA_CREDENTIALS_SERVICE", service.toUtf8());
    CredentialStore::setKeychainService(service);
    TestCredentialStore test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_credential_store.moc"
