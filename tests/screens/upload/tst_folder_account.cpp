#include "core/api/event_service.h"
#include "core/net/network_manager.h"
#include "core/upload/retry_policy.h"
#include "peer_screen_fixture.h"
#include "screens/upload/folder_chooser.h"
#include "screens/upload/photo_grid.h"
#include "screens/upload/upload_view.h"
#include "support/fault_peer.h"
#include "support/photo_factory.h"
#include "support/scripted_folder_chooser.h"
#include "support/scripted_leave_question.h"
#include "support/wait.h"
#include "support/wire_recorder.h"
#include "translations/app_messages.h"
#include "translations/codegen_loader.h"
#include "translations/locale_scope.h"
#include "translations/text_lookup.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

// The folder's account on the Upload screen, as the photographer reads it: one line of counts
// that stays true across a cancel, a retry, a watch and a restart, the photos that need the
// photographer named once, "Retry" sending what can succeed, "Upload again" asking first and
// "Clear" clearing it all. Clicks on the shown screen; a scripted peer on loopback (TLS).
using namespace upload_test;

class TestFolderAccount : public QObject, protected PeerScreenFixture {
    Q_OBJECT

    std::shared_ptr<ScriptedLeaveQuestion> question_;

    // A shown screen (a fresh one: as after a restart) with the folder chosen; its records of
    // uploads live in the test's own data folder.
    UploadView* screenFor(const QString& folder, int inFlight = 3) {
        newScreen();
        RetryPolicy::Options options;
        options.base = std::chrono::milliseconds(5);
        options.cap = std::chrono::milliseconds(5);
        view_->sessions().setRetryOptions(options);
        view_->sessions().setLedgerFolder(tmp_->filePath(QStringLiteral("data")));
        view_->sessions().setInFlight(inFlight);
        FolderWatcher::Options watch;
        watch.settle = std::chrono::milliseconds(300);
        watch.scanInterval = std::chrono::milliseconds(100);
        view_->setWatchOptions(watch);
        if (!showScreen({900, 640}))
            return nullptr;
        chooser_->addAnswer(folder);
        click(view_.get(), "folderButton");
        if (!QTest::qWaitFor([&] { return view_->photoCount() > 0; }, 30000))
            return nullptr;
        return view_.get();
    }

    // What a screen reader says of the account line, which is what is painted.
    static QString accountSaid(QWidget* view) {
        auto* line = part<QLabel>(view, "folderAccountLine");
        QAccessibleInterface* heard = QAccessible::queryAccessibleInterface(line);
        const QString name = heard ? heard->text(QAccessible::Name) : QString();
        return name == line->text() ? name
                                    : QStringLiteral("<%1> heard as <%2>").arg(line->text(), name);
    }
    static QString needs(QWidget* view) {
        auto* list = part<QLabel>(view, "needsList");
        return list->isVisible() ? list->text() : QString();
    }
    static QString message(QWidget* view) {
        return shown(view, "runMessage") ? part<QLabel>(view, "runMessageText")->text() : QString();
    }
    static FolderAccount counts(int onEvent, int sentNow, int notSent, int refused, int damaged) {
        FolderAccount a;
        a.onEvent = onEvent;
        a.sentNow = sentNow;
        a.notSent = notSent;
        a.refused = refused;
        a.damaged = damaged;
        return a;
    }
    bool clickAndRunToEnd(const char* name) {
        QSignalSpy finished(view_.get(), &UploadViewModel::runFinished);
        click(view_.get(), name);
        return waitForEmissions(finished);
    }
    void setLanguage(const QString& language) {
        LocaleScope::setCurrentLocale({language, {}, {}});
        setCurrentTexts(CodegenLoader::catalog().value(language));
    }

  private slots:
    void initTestCase() {
        QStandardPaths::setTestModeEnabled(true);
        setLanguage(QStringLiteral("en"));
    }

    void init() {
        beginTest();
        question_ = std::make_shared<ScriptedLeaveQuestion>();
        LeaveQuestion::setCurrent(question_);
    }

    void cleanup() {
        endTest();
        LeaveQuestion::setCurrent(nullptr);
        setLanguage(QStringLiteral("en"));
    }

    // A run with a refused photo, a damaged one and one whose server errors outlast the run's
    // tries, cancelled part way; then "Retry" (the service's failure and the photos never
    // sent, not the damaged one); then a restart that reopens the folder. The line adds up to
    // the folder at every step, in both languages, and each photo that needs the photographer
    // is named once.
    void accountAcrossCancelRetryAndRestart_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("refusedLine");
        QTest::addColumn<QString>("damagedLead");
        QTest::newRow("English") << "en"
                                 << "• b.jpg: Refused by the service: rejected"
                                 << "• c.jpg: Damaged JPEG: ";
        QTest::newRow("Turkish") << "tr"
                                 << "• b.jpg: Servis kabul etmedi: rejected"
                                 << "• c.jpg: Bozuk JPEG: ";
    }

    void accountAcrossCancelRetryAndRestart() {
        QFETCH(QString, language);
        QFETCH(QString, refusedLine);
        QFETCH(QString, damagedLead);
        setLanguage(language);
        QStringList names;
        for (const char* n : {"a.jpg", "b.jpg", "d.jpg", "e.jpg", "f.jpg", "g.jpg", "h.jpg"})
            names << QString::fromLatin1(n);
        const QString folder =
            photo_factory::photoFolder(tmp_->filePath(QStringLiteral("f")), names);
        const QByteArray whole = photo_factory::jpeg(photo_factory::texture(40, 30, 7), 90);
        photo_factory::writeFile(folder + QStringLiteral("/c.jpg"), whole.left(whole.size() / 2));
        peer_->script[QStringLiteral("b.jpg")] = {FaultPeer::Act::Refuse};
        peer_->script[QStringLiteral("d.jpg")] =
            QList<FaultPeer::Act>(RetryPolicy::kServerTries, FaultPeer::Act::Fail500);
        UploadView* view = screenFor(folder, 1);
        QVERIFY(view);
        // Before any run: nothing on the event, all not yet sent.
        QCOMPARE(accountSaid(view), AppMessages::accountLine(counts(0, 0, 8, 0, 0)));
        QVERIFY(needs(view).isEmpty());

        // Cancelled once e.jpg is done: a, b, c, d and e are settled, the rest not yet sent.
        QSignalSpy finished(view, &UploadViewModel::runFinished);
        connect(view->session(), &UploadSession::photoSettled, view, [view](int row) {
            if (view->session()->photo(row).name == QLatin1String("e.jpg"))
                QTest::mouseClick(view->findChild<QAbstractButton*>(QStringLiteral("cancelButton")),
                                  Qt::LeftButton);
        });
        click(view, "uploadButton");
        QVERIFY(waitForEmissions(finished));
        QVERIFY(view->lastRun && view->lastRun->cancelled);
        const int stored = int(peer_->stored.size()); // a, e, and f when it was on the wire
        QVERIFY2(stored == 2 || stored == 3, qPrintable(peer_->stored.join(u',')));
        QCOMPARE(accountSaid(view),
                 AppMessages::accountLine(counts(stored, stored, 8 - stored - 2, 1, 1)));
        const QStringList listed = needs(view).split(QLatin1Char('\n'));
        QCOMPARE(listed.value(0), AppMessages::needsYou());
        QVERIFY2(listed.contains(refusedLine), qPrintable(needs(view)));
        QCOMPARE(listed.filter(QStringLiteral("c.jpg")).size(), 1);
        QVERIFY2(listed.filter(QStringLiteral("c.jpg")).first().startsWith(damagedLead),
                 qPrintable(needs(view)));
        QCOMPARE(listed.filter(QStringLiteral("d.jpg")).size(), 1);
        // A photo the run did not reach is not "waiting" for a run that is not going on.
        const int last = view->session()->rowOf(folder + QStringLiteral("/h.jpg"));
        QVERIFY(!view->grid()->mark(last).shown);
        QCOMPARE(view->grid()->accessibleText(last), QStringLiteral("h.jpg"));
        // The end of the run in one line.
        QCOMPARE(message(view).count(QLatin1Char('\n')), 0);
        QVERIFY2(message(view).startsWith(language == QLatin1String("tr") ? u"İptal edildi: "
                                                                          : u"Cancelled: "),
                 qPrintable(message(view)));

        // Retry: d (the service's failure) and the photos never sent; not b, not c.
        const int before = int(peer_->sent.size());
        auto* retry = part<QPushButton>(view, "retryButton");
        QCOMPARE(retry->text(), AppMessages::retry(8 - stored - 2));
        QVERIFY(clickAndRunToEnd("retryButton"));
        const QStringList retried = peer_->sent.mid(before);
        QVERIFY2(retried.contains(QStringLiteral("d.jpg")) &&
                     !retried.contains(QStringLiteral("b.jpg")) &&
                     !retried.contains(QStringLiteral("a.jpg")),
                 qPrintable(retried.join(u',')));
        QCOMPARE(peer_->stored.size(), 6);
        QCOMPARE(accountSaid(view), AppMessages::accountLine(counts(6, 6, 0, 1, 1)));
        QVERIFY(!shown(view, "retryButton"));
        const QStringList after = needs(view).split(QLatin1Char('\n'));
        QCOMPARE(after.size(), 3); // the heading, b and c
        QVERIFY(after.contains(refusedLine));

        // A restart: the reopened folder shows what the event holds before any upload.
        const int sentBefore = int(peer_->sent.size());
        view = screenFor(folder);
        QVERIFY(view);
        QVERIFY(QTest::qWaitFor(
            [&] { return accountSaid(view) == AppMessages::accountLine(counts(6, 0, 2, 0, 0)); },
            10000));
        QCOMPARE(
            view->grid()->mark(view->session()->rowOf(folder + QStringLiteral("/a.jpg"))).state,
            PhotoState::Skipped);
        QCOMPARE(peer_->sent.size(), sentBefore);
    }

    // The JPEG decoder's complaints about a damaged photo reach the Turkish screen in Turkish.
    void damagedPhotoCausesInTurkish_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("expected");
        QTest::newRow("no image") << QByteArray::fromHex("FFD8FFD9")
                                  << "• x.jpg: Bozuk JPEG: JPEG veri akışında görüntü yok";
        QTest::newRow("two SOI")
            << QByteArray::fromHex("FFD8FFD8FFD9")
            << "• x.jpg: Bozuk JPEG: Geçersiz JPEG dosya yapısı: iki SOI işaretçisi";
        QTest::newRow("bogus length") << QByteArray::fromHex("FFD8FFDB0001FFD9")
                                      << "• x.jpg: Bozuk JPEG: Geçersiz işaretçi uzunluğu";
        QTest::newRow("SOS before SOF")
            << QByteArray::fromHex("FFD8FFDA000801010000003F00FFD9")
            << "• x.jpg: Bozuk JPEG: Geçersiz JPEG dosya yapısı: SOF'tan önce SOS";
    }

    void damagedPhotoCausesInTurkish() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, expected);
        setLanguage(QStringLiteral("tr"));
        const QString folder = tmp_->filePath(QStringLiteral("bad"));
        QVERIFY(QDir().mkpath(folder));
        photo_factory::writeFile(folder + QStringLiteral("/x.jpg"), bytes);
        UploadView* view = screenFor(folder);
        QVERIFY(view);
        QVERIFY(clickAndRunToEnd("uploadButton"));
        QCOMPARE(needs(view), AppMessages::needsYou() + QLatin1Char('\n') + expected);
    }

    // The big placeholder text chooses the folder when clicked, as the folder button does.
    void placeholderChoosesTheFolder() {
        const QString folder = photo_factory::photoFolder(tmp_->filePath(QStringLiteral("click")),
                                                          {QStringLiteral("a.jpg")});
        view_ = std::make_unique<UploadView>(Event::fromJson(FaultPeer::eventJson(0)), *events_);
        view_->resize(900, 640);
        view_->show();
        QVERIFY(QTest::qWaitForWindowExposed(view_.get()));
        auto* text = part<QLabel>(view_.get(), "emptyBodyPlaceHolder");
        QVERIFY(text->isVisible());
        QCOMPARE(text->cursor().shape(), Qt::PointingHandCursor);
        chooser_->addAnswer(folder);
        QTest::mouseClick(text, Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return view_->photoCount() == 1; }));
        QVERIFY(!text->isVisible());
    }

    // "Upload again" asks first, naming how many would go twice; no sends nothing.
    void uploadAgainAsksFirst() {
        const QString folder = photo_factory::photoFolder(
            tmp_->filePath(QStringLiteral("again")),
            {QStringLiteral("a.jpg"), QStringLiteral("b.jpg"), QStringLiteral("c.jpg")});
        UploadView* view = screenFor(folder);
        QVERIFY(view);
        QVERIFY(clickAndRunToEnd("uploadButton"));
        QCOMPARE(peer_->sent.size(), 3);
        question_->answers = {false};
        click(view, "uploadAgainButton");
        QVERIFY(QTest::qWaitFor([&] { return question_->asked.size() == 1; }));
        QCOMPARE(question_->asked.first(),
                 QStringLiteral("Send all 3 photos again? They are already on the event."));
        QTest::qWait(100);
        QVERIFY(!view->isUploading);
        QCOMPARE(peer_->sent.size(), 3);
        question_->answers = {true};
        QVERIFY(clickAndRunToEnd("uploadAgainButton"));
        QCOMPARE(peer_->sent.size(), 6);
    }

    // "Clear" clears the message, the account and the lists; choosing the folder again reads
    // the event's record anew.
    void clearClearsItAll() {
        const QString folder = photo_factory::photoFolder(tmp_->filePath(QStringLiteral("clear")),
                                                          {QStringLiteral("a.jpg")});
        const QByteArray whole = photo_factory::jpeg(photo_factory::texture(40, 30, 7), 90);
        photo_factory::writeFile(folder + QStringLiteral("/b.jpg"), whole.left(whole.size() / 2));
        UploadView* view = screenFor(folder);
        QVERIFY(view);
        QVERIFY(clickAndRunToEnd("uploadButton"));
        QVERIFY(shown(view, "runMessage"));
        QVERIFY(!needs(view).isEmpty());
        click(view, "clearDirectoryButton");
        QVERIFY(!shown(view, "runMessage"));
        QVERIFY(!shown(view, "folderAccount"));
        QVERIFY(!shown(view, "retryButton"));
        QVERIFY(!shown(view, "uploadAgainButton"));
        chooser_->addAnswer(folder);
        click(view, "folderButton");
        QVERIFY(QTest::qWaitFor(
            [&] { return accountSaid(view) == AppMessages::accountLine(counts(1, 0, 1, 0, 0)); },
            10000));
        QVERIFY(!shown(view, "runMessage"));
    }

    // Skipped photos are counted apart, their reasons one click away.
    void skippedReasonsOneClickAway() {
        const QString folder = photo_factory::photoFolder(tmp_->filePath(QStringLiteral("twins")),
                                                          {QStringLiteral("a.jpg")});
        QVERIFY(QFile::copy(folder + QStringLiteral("/a.jpg"), folder + QStringLiteral("/b.jpg")));
        UploadView* view = screenFor(folder);
        QVERIFY(view);
        QVERIFY(clickAndRunToEnd("uploadButton"));
        QCOMPARE(peer_->stored.size(), 1);
        QCOMPARE(accountSaid(view), AppMessages::accountLine(counts(1, 1, 0, 0, 0)));
        QCOMPARE(part<QPushButton>(view, "skippedButton")->text(), QStringLiteral("1 skipped"));
        QVERIFY(needs(view).isEmpty());
        click(view, "skippedButton");
        QCOMPARE(needs(view), QStringLiteral("• b.jpg: Skipped: same photo as a.jpg"));
        click(view, "skippedButton");
        QVERIFY(needs(view).isEmpty());
    }

    // A watch counts the photos that arrive, not one more; a damaged one is named once however
    // often the watch meets it; one that meets server errors goes again by itself.
    void watchCountsAndRetries() {
        const QString folder = photo_factory::photoFolder(tmp_->filePath(QStringLiteral("watch")),
                                                          {QStringLiteral("a.jpg")});
        UploadView* view = screenFor(folder);
        QVERIFY(view);
        click(view, "watchSwitch");
        QVERIFY(clickAndRunToEnd("uploadButton"));
        QVERIFY(QTest::qWaitFor([&] { return view->isWatching; }));
        peer_->script[QStringLiteral("n2.jpg")] =
            QList<FaultPeer::Act>(RetryPolicy::kServerTries, FaultPeer::Act::Fail500);
        photo_factory::writeFile(folder + QStringLiteral("/n1.jpg"),
                                 photo_factory::distinctPhoto());
        photo_factory::writeFile(folder + QStringLiteral("/n2.jpg"),
                                 photo_factory::jpeg(photo_factory::texture(50, 40, 3), 90));
        // Whole as a file (its end marker is there), damaged as a photo: no image in it.
        photo_factory::writeFile(folder + QStringLiteral("/bad.jpg"),
                                 QByteArray::fromHex("FFD8FFD9"));
        // n2 fails five times in the watch's run, then goes again after a back-off and stays.
        QVERIFY(QTest::qWaitFor([&] { return peer_->stored.size() == 3; }, 30000));
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         return accountSaid(view) ==
                                AppMessages::accountLine(counts(3, 3, 0, 0, 1));
                     },
                     10000),
                 qPrintable(accountSaid(view)));
        // Every arrival has been met by now (the damaged one too).
        QCOMPARE(view->watchedArrived, 3);
        QVERIFY2(message(view).contains(AppMessages::watching(3)), qPrintable(message(view)));
        QCOMPARE(needs(view).count(QStringLiteral("bad.jpg")), 1);
        QCOMPARE(peer_->sent.count(QStringLiteral("n2.jpg")), RetryPolicy::kServerTries + 1);
        // Off: the watch's last run (which may wait a moment for more) ends.
        click(view, "watchSwitch");
        QVERIFY(QTest::qWaitFor([&] { return !view->session()->isRunning(); }, 30000));
    }
};

QTEST_MAIN(TestFolderAccount)
#include "tst_folder_account.moc"
