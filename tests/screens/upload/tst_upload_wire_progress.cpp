#include "main/screen_frame.h"
#include "screen_fixture.h"
#include "screens/upload/folder_chooser.h"
#include "screens/upload/photo_grid.h"
#include "screens/upload/upload.h"
#include "screens/upload/upload_view.h"
#include "support/fake_plugins.h"
#include "support/local_service.h"
#include "support/photo_factory.h"
#include "support/scripted_folder_chooser.h"
#include "support/upload_checks.h"
#include "support/wait.h"
#include "translations/codegen_loader.h"
#include "translations/text_lookup.h"
#include "upload_test_support.h"

#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace upload_test;

// A photo's progress through a slow link, as the screen tells it: the bytes the service has
// taken, not those handed to the system's buffers, so "Uploading (n %)" moves with the wire
// from its first second, and speed and time left show while the photo is still on its way.
// The local service reads uploads at a fixed rate.
class TestUploadWireProgress : public QObject, protected ScreenFixture {
    Q_OBJECT

    static constexpr qint64 kRate = 1024 * 1024;

  private slots:
    void initTestCase() {
        LocalService::Options options;
        options.throttleBytesPerSecond = kRate;
        startService(options);
        beginTest();
    }

    void cleanupTestCase() { stopService(); }

    void progressMovesWithTheWire() {
        const QString folder = tmp_->filePath(QStringLiteral("slow"));
        QVERIFY(QDir().mkpath(folder));
        // Fine grain all over: a large prepared copy (a request of a few seconds on this link).
        photo_factory::writeFile(folder + QStringLiteral("/big.jpg"),
                                 photo_factory::jpeg(photo_factory::texture(900, 675, 11), 92));
        UploadView* view = showUpload({900, 640});
        QVERIFY(view);
        chooseFolder(view, folder);
        QCOMPARE(view->photoCount(), 1);

        // What the cell says, sampled as the run goes.
        const QRegularExpression percent(QStringLiteral("Uploading \\((\\d+) %\\)"));
        QList<int> seen;
        bool speedShownOnTheWire = false;
        qint64 body = 0;
        auto* speed = view->findChild<QLabel*>(QStringLiteral("speedLabel"));
        QTimer sampler;
        sampler.setInterval(50);
        connect(&sampler, &QTimer::timeout, this, [&] {
            const PhotoItem& item = view->session()->photo(0);
            if (item.state != PhotoState::Uploading)
                return;
            body = item.bytesTotal;
            const QRegularExpressionMatch m = percent.match(view->grid()->accessibleText(0));
            if (m.hasMatch())
                seen << m.captured(1).toInt();
            if (!speed->text().isEmpty() && item.bytesSent < item.bytesTotal)
                speedShownOnTheWire = true;
        });
        QSignalSpy finished(view, &UploadViewModel::runFinished);
        sampler.start();
        QTest::mouseClick(view->findChild<QWidget*>(QStringLiteral("uploadButton")),
                          Qt::LeftButton);
        QVERIFY(waitForEmissions(finished, 1, 120000));
        sampler.stop();
        QCOMPARE(view->session()->photo(0).state, PhotoState::Stored);

        const QString told = [&] {
            QStringList s;
            for (int p : seen)
                s << QString::number(p);
            return QStringLiteral("body %1 bytes, seen %2").arg(body).arg(s.join(u' '));
        }();
        // Long enough on this link to tell the wire from the buffers.
        QVERIFY2(body > 3 * kRate, qPrintable(told));
        QVERIFY2(!seen.isEmpty() && seen.first() < 50, qPrintable(told));
        QVERIFY2(std::is_sorted(seen.begin(), seen.end()), qPrintable(told));
        QList<int> between;
        for (int p : seen) {
            if (p > 0 && p < 100 && !between.contains(p))
                between << p;
        }
        QVERIFY2(between.size() >= 5, qPrintable(told));
        QVERIFY2(speedShownOnTheWire, qPrintable(told));
    }

    // Cancel says "Stopping…" at once while the upload on the wire goes on, and the same
    // button then offers "Stop now", which cuts it off: nothing of it is stored, and the next
    // run sends it once.
    void cancelStopsThenStopNowCutsOff() {
        const QString folder = tmp_->filePath(QStringLiteral("stop"));
        QVERIFY(QDir().mkpath(folder));
        photo_factory::writeFile(folder + QStringLiteral("/big.jpg"),
                                 photo_factory::jpeg(photo_factory::texture(900, 675, 12), 92));
        UploadView* view = showUpload({900, 640});
        QVERIFY(view);
        chooseFolder(view, folder);
        const QStringList before = storedNames(*service_, event_.etkinlikId);

        QSignalSpy finished(view, &UploadViewModel::runFinished);
        QTest::mouseClick(view->findChild<QWidget*>(QStringLiteral("uploadButton")),
                          Qt::LeftButton);
        QVERIFY(QTest::qWaitFor(
            [&] { return view->session()->photo(0).state == PhotoState::Uploading; }, 30000));
        auto* cancel = view->findChild<QPushButton*>(QStringLiteral("cancelButton"));
        auto* heading = view->findChild<QLabel*>(QStringLiteral("uploadingLabel"));
        QCOMPARE(cancel->text(), QStringLiteral("Cancel"));
        QTest::mouseClick(cancel, Qt::LeftButton);
        QCOMPARE(heading->text(), QStringLiteral("Stopping…"));
        QVERIFY(cancel->isVisible());
        QCOMPARE(cancel->text(), QStringLiteral("Stop now"));
        // The upload goes on meanwhile.
        QVERIFY(view->isUploading);
        QCOMPARE(view->session()->photo(0).state, PhotoState::Uploading);
        QTest::mouseClick(cancel, Qt::LeftButton);
        // Cut off: the run ends long before the body (several seconds on this link) could.
        QVERIFY(waitForEmissions(finished, 1, 3000));
        QVERIFY(!view->isUploading);
        QCOMPARE(storedNames(*service_, event_.etkinlikId), before);

        QTest::mouseClick(view->findChild<QWidget*>(QStringLiteral("uploadButton")),
                          Qt::LeftButton);
        QVERIFY(waitForEmissions(finished, 2, 120000));
        QCOMPARE(storedNames(*service_, event_.etkinlikId), before + QStringList{"big.jpg"});
    }
};

QTEST_MAIN(TestUploadWireProgress)
#include "tst_upload_wire_progress.moc"
