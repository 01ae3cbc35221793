#include "command_line.h"

#include <QDir>
#include <QStringList>
#include <QTest>

namespace {

QStringList warnings;

void keepWarnings(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtWarningMsg)
        warnings << message;
}

} // namespace

// The station tool's command line in a production build (no --service-url, no --stop-grace):
// read without a word on standard error, and the local builds' options refused.
class TestUploadCommandLine : public QObject {
    Q_OBJECT

  private slots:
    void productionBuildReadsQuietly_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("wrongUsage");
        QTest::newRow("an upload")
            << QStringList{"kestrova-upload", "--event", "7", QDir::tempPath()} << false;
        QTest::newRow("the events") << QStringList{"kestrova-upload", "--list-events"} << false;
        QTest::newRow("a local build's option")
            << QStringList{"kestrova-upload", "--service-url", "https://x/api/", "--event", "7",
                           QDir::tempPath()}
            << true;
    }

    void productionBuildReadsQuietly() {
        QFETCH(QStringList, arguments);
        QFETCH(bool, wrongUsage);
        warnings.clear();
        const QtMessageHandler before = qInstallMessageHandler(keepWarnings);
        const ParsedCommandLine parsed = parseUploadCommandLine(arguments, false);
        qInstallMessageHandler(before);
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(u'\n')));
        QCOMPARE(parsed.outcome == ParsedCommandLine::Outcome::WrongUsage, wrongUsage);
    }
};

QTEST_GUILESS_MAIN(TestUploadCommandLine)
#include "tst_upload_command_line.moc"
