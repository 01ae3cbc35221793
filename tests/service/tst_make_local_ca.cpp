// scripts/make-local-ca.sh: the throwaway CA and loopback certificate of the local service.
#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslKey>
#include <QTemporaryDir>
#include <QTest>

namespace {

// True only when the script ends within 60 seconds, by itself and with code 0. A bash that can't
// be started fails the wait, and a crash is ruled out before the exit code is looked at. The
// script's output is forwarded, so it shows up in the test's own log.
bool runScript(const QString& outDir) {
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    p.start(QStringLiteral("bash"),
            {QStringLiteral(KESTROVA_SOURCE_DIR "/scripts/make-local-ca.sh"), outDir});
    return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// A file that can't be opened reads as empty, so a missing key reaches QSslKey as no data and
// gives a null key.
QByteArray read(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

class TestMakeLocalCa : public QObject {
    Q_OBJECT

  private slots:
    void makesLoopbackCertificateSignedByCa();
    void keepsExistingFiles();
};

void TestMakeLocalCa::makesLoopbackCertificateSignedByCa() {
    QTemporaryDir dir;
    // The "ca" subdirectory doesn't exist yet, so the script has to create it; keepsExistingFiles
    // passes a directory that is already there.
    QVERIFY(runScript(dir.filePath(QStringLiteral("ca"))));
    const QString out = dir.filePath(QStringLiteral("ca/"));

    const auto ca = QSslCertificate::fromPath(out + QStringLiteral("ca.pem"));
    const auto server = QSslCertificate::fromPath(out + QStringLiteral("server.pem"));
    // fromPath gives an empty list for a missing or unparsable file, so both sizes are checked
    // before anything indexes [0].
    QCOMPARE(ca.size(), 1);
    QCOMPARE(server.size(), 1);
    QCOMPARE(server[0].issuerDisplayName(), ca[0].subjectDisplayName());
    // The key is null unless it parses as an elliptic-curve private key, so an RSA key fails here.
    QVERIFY(!QSslKey(read(out + QStringLiteral("server.key")), QSsl::Ec).isNull());

    const auto names = server[0].subjectAlternativeNames();
    QVERIFY(names.values(QSsl::IpAddressEntry).contains(QStringLiteral("127.0.0.1")));
    QVERIFY(names.values(QSsl::IpAddressEntry).contains(QStringLiteral("::1")));
    QVERIFY(names.values(QSsl::DnsEntry).contains(QStringLiteral("localhost")));

    // The keys are private to their owner.
    for (const char* key : {"ca.key", "server.key"}) {
        const auto perms = QFile::permissions(out + QLatin1String(key));
        // Mode 0600 passes, while 0640 fails on ReadGroup. Execute bits are not looked at.
        QVERIFY2(!(perms &
                   (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther)),
                 key);
    }
}

void TestMakeLocalCa::keepsExistingFiles() {
    QTemporaryDir dir;
    const QString out = dir.path() + QLatin1Char('/');
    QVERIFY(runScript(dir.path()));
    const QByteArray ca = read(out + QStringLiteral("ca.pem"));
    const QByteArray server = read(out + QStringLiteral("server.pem"));

    QVERIFY(runScript(dir.path()));
    // Comparing whole files also catches a certificate reissued under the same names.
    QCOMPARE(read(out + QStringLiteral("ca.pem")), ca);
    QCOMPARE(read(out + QStringLiteral("server.pem")), server);

    // A missing server certificate is made again from the same CA.
    QVERIFY(QFile::remove(out + QStringLiteral("server.pem")));
    // Only server.pem was removed, so this run starts with the CA files and server.key still in
    // place.
    QVERIFY(runScript(dir.path()));
    QCOMPARE(read(out + QStringLiteral("ca.pem")), ca);
    const auto renewed = QSslCertificate::fromPath(out + QStringLiteral("server.pem"));
    QCOMPARE(renewed.size(), 1);
    QVERIFY(renewed[0].toPem() != server);
    QCOMPARE(renewed[0].issuerDisplayName(), QSslCertificate::fromData(ca)[0].subjectDisplayName());
}

QTEST_GUILESS_MAIN(TestMakeLocalCa)
#include "tst_make_local_ca.moc"
