#include "core/api/event_service.h"
#include "core/net/network_manager.h"
#include "core/storage/preferences_store.h"
#include "core/upload/session_memory.h"
#include "core/upload/upload_session.h"
#include "core/upload/upload_sessions.h"
#include "support/local_service.h"
#include "support/photo_factory.h"
#include "support/upload_checks.h"
#include "support/wait.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace std::chrono_literals;

// The sessions remembered across a restart. Each restart is a new set of the application's
// objects (preferences, sessions, memory) over the same files: the preferences file and the
// records of uploads. A watch comes back by itself, an unfinished run is offered with the
// number of photos the event does not hold yet, nothing is sent twice, and logging out
// forgets the account's sessions.
class TestSessionMemory : public QObject {
    Q_OBJECT

    // One start of the application over the stored values.
    struct App {
        PreferencesStore preferences;
        UploadSessions sessions;
        SessionMemory memory;
        App(const QString& preferencesFile, const QString& ledgers, IEventService& events)
            : preferences(preferencesFile), sessions(events),
              memory((waitForTask(preferences.open()), preferences), sessions) {
            sessions.setLedgerFolder(ledgers);
            FolderWatcher::Options fast;
            fast.settle = 150ms;
            fast.scanInterval = 50ms;
            sessions.setWatchOptions(fast);
        }
    };

    struct Asked {
        int photos = 0;
        QString event;
    };

    std::unique_ptr<LocalService> service_;
    std::unique_ptr<HttpClient> client_;
    std::unique_ptr<EventService> events_;
    std::unique_ptr<QTemporaryDir> tmp_;
    QList<Event> listed_;

    QString preferencesFile() const { return tmp_->filePath(QStringLiteral("preferences.json")); }
    QString ledgers() const { return tmp_->filePath(QStringLiteral("ledgers")); }
    std::unique_ptr<App> start() {
        return std::make_unique<App>(preferencesFile(), ledgers(), *events_);
    }
    QString folderOf(const QString& name, int count, int first = 1) {
        QStringList names;
        for (int i = first; i < first + count; ++i)
            names << QStringLiteral("IMG_%1.jpg").arg(i, 4, 10, QLatin1Char('0'));
        return photo_factory::photoFolder(tmp_->filePath(name), names);
    }
    // The names the service holds for the event, from `before` on, sorted.
    QStringList storedSince(qint64 event, qsizetype before) const {
        QStringList names;
        for (const QString& stored : service_->photoNames(event).mid(before))
            names << stored.section(QLatin1Char('_'), 1);
        names.sort();
        return names;
    }
    static UploadSession::Target targetOf(const Event& e) {
        return {e.etkinlikId, e.etkinlikDizini, e.etkinlikSahibiId};
    }

  private slots:
    void initTestCase() {
        LocalService::Options options;
        // Slow enough to cut a run short after its first photo.
        options.throttleBytesPerSecond = 300 * 1000;
        for (const char* title : {"Watched", "Cut short", "Other"}) {
            LocalService::Event e;
            e.title = QString::fromUtf8(title);
            e.qrText = e.title;
            options.events << e;
        }
        service_ = std::make_unique<LocalService>(options);
        QVERIFY2(service_->isReady(), qPrintable(service_->errorString()));
        client_ = upload_test::signedInClient(*service_);
        events_ = std::make_unique<EventService>(*client_, EventService::ReplyEcho::None);
        listed_ = waitForTask(events_->fetchEvents());
    }

    void init() { tmp_ = std::make_unique<QTemporaryDir>(); }

    Event eventTitled(const QString& title) const {
        for (const Event& e : listed_) {
            if (e.etkinlikBaslik == title)
                return e;
        }
        return {};
    }

    // A watch and a run cut short by quitting; after the restart the watch is back, the run is
    // offered with what is left, and nothing goes twice.
    void aRestartBringsTheSessionsBack() {
        const Event watched = eventTitled(QStringLiteral("Watched"));
        const Event cut = eventTitled(QStringLiteral("Cut short"));
        QVERIFY(watched.etkinlikId > 0 && cut.etkinlikId > 0);
        const qsizetype watchedBefore = service_->photoNames(watched.etkinlikId).size();
        const qsizetype cutBefore = service_->photoNames(cut.etkinlikId).size();
        const QString booth = folderOf(QStringLiteral("booth"), 2);
        // More photos than go on the wire at once: a quit after the first leaves some unsent.
        const QString shoot = folderOf(QStringLiteral("shoot"), 8);
        {
            std::unique_ptr<App> app = start();
            UploadSession* w = app->sessions.adopt(app->sessions.make(targetOf(watched), booth));
            waitForTask(w->list());
            w->setKeepWatching(true);
            QCOMPARE(waitForTask(w->run(), 120000).stored, 2);
            QTRY_VERIFY(w->isWatching());

            UploadSession* c = app->sessions.adopt(app->sessions.make(targetOf(cut), shoot));
            waitForTask(c->list());
            QSignalSpy settled(c, &UploadSession::photoSettled);
            QCoro::Task<UploadSession::Summary> run = c->run();
            QVERIFY(waitForEmissions(settled, 1, 120000));
            // Quitting: the window stops every session (the photo on the wire finishes).
            app->sessions.closeAll();
            const UploadSession::Summary ended = waitForTask(std::move(run), 120000);
            QVERIFY2(ended.stored < 8, qPrintable(QString::number(ended.stored)));
            // What is kept: one small record per event, in the preferences file itself.
            QFile file(preferencesFile());
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QJsonObject kept = QJsonDocument::fromJson(file.readAll())
                                         .object()
                                         .value(QStringLiteral("kestrova.rememberedSessions"))
                                         .toObject();
            QCOMPARE(kept.size(), 1);
            QCOMPARE(kept.begin().value().toArray().size(), 2);
        }
        const QStringList cutStoredFirst = storedSince(cut.etkinlikId, cutBefore);
        QVERIFY(!cutStoredFirst.isEmpty());

        // The restart.
        std::unique_ptr<App> app = start();
        const QList<SessionMemory::Record> records = app->memory.records();
        QCOMPARE(records.size(), 2);
        QList<Asked> asked;
        bool answer = true;
        const SessionMemory::Ask ask = [&asked, &answer](int photos,
                                                         QString event) -> QCoro::Task<bool> {
            asked.append({photos, event});
            co_return answer;
        };
        const SessionMemory::Restored restored = waitForTask(app->memory.restore(*events_, ask));
        QCOMPARE(restored.watches, 1);
        QCOMPARE(restored.asked, 1);
        QCOMPARE(restored.resumed, 1);
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked.first().event, QStringLiteral("Cut short"));
        QCOMPARE(asked.first().photos, 8 - int(cutStoredFirst.size()));

        UploadSession* w = app->sessions.sessionFor(watched.etkinlikId);
        UploadSession* c = app->sessions.sessionFor(cut.etkinlikId);
        QVERIFY(w && c);
        QCOMPARE(w->folder(), booth);
        QTRY_VERIFY(w->isWatching());
        QVERIFY(w->keepWatching());
        // The resumed run ends with every photo on the event once.
        QTRY_VERIFY_WITH_TIMEOUT(!c->isRunning() && c->lastSummary(), 120000);
        QStringList all;
        for (int i = 1; i <= 8; ++i)
            all << QStringLiteral("IMG_%1.jpg").arg(i, 4, 10, QLatin1Char('0'));
        QCOMPARE(storedSince(cut.etkinlikId, cutBefore), all);
        QVERIFY(!app->memory.records().constLast().unfinished ||
                !app->memory.records().constFirst().unfinished);
        // The watch takes a new photo, and only that one: the booth's first two stay as they
        // were sent before the restart.
        QTRY_VERIFY_WITH_TIMEOUT(!w->isRunning(), 60000);
        folderOf(QStringLiteral("booth"), 1, 3);
        QTRY_COMPARE_WITH_TIMEOUT(storedSince(watched.etkinlikId, watchedBefore),
                                  (QStringList{"IMG_0001.jpg", "IMG_0002.jpg", "IMG_0003.jpg"}),
                                  60000);
        QTest::qWait(300);
        QCOMPARE(storedSince(watched.etkinlikId, watchedBefore).size(), 3);

        // A second sign-in in the same run offers nothing again.
        const SessionMemory::Restored again = waitForTask(app->memory.restore(*events_, ask));
        QCOMPARE(again.asked + again.watches, 0);
        QCOMPARE(asked.size(), 1);
    }

    // "Not now" keeps the session without a run and stops offering it; clearing a folder
    // forgets its event, logging out the account's every session.
    void notNowClearAndLogOut() {
        const Event cut = eventTitled(QStringLiteral("Cut short"));
        const Event other = eventTitled(QStringLiteral("Other"));
        const QString shoot = folderOf(QStringLiteral("again"), 2, 11);
        const QString more = folderOf(QStringLiteral("more"), 1, 21);
        {
            // As left by a run that stopped: unfinished, with photos the event does not hold.
            std::unique_ptr<App> app = start();
            QJsonObject byAccount;
            QJsonArray list;
            list.append(QJsonObject{{"event", double(cut.etkinlikId)},
                                    {"folder", shoot},
                                    {"watch", false},
                                    {"unfinished", true}});
            list.append(QJsonObject{{"event", double(other.etkinlikId)},
                                    {"folder", more},
                                    {"watch", false},
                                    {"unfinished", false}});
            byAccount.insert(QString::number(cut.etkinlikSahibiId), list);
            waitForTask(app->preferences.setObject(SessionMemory::kPreferenceKey, byAccount));
        }
        std::unique_ptr<App> app = start();
        int asked = 0;
        const SessionMemory::Ask notNow = [&asked](int, QString) -> QCoro::Task<bool> {
            ++asked;
            co_return false;
        };
        const SessionMemory::Restored restored = waitForTask(app->memory.restore(*events_, notNow));
        QCOMPARE(asked, 1);
        QCOMPARE(restored.resumed, 0);
        QVERIFY(app->sessions.sessionFor(cut.etkinlikId));
        QVERIFY(!app->sessions.sessionFor(cut.etkinlikId)->isRunning());
        QVERIFY(app->sessions.sessionFor(other.etkinlikId));
        for (const SessionMemory::Record& r : app->memory.records())
            QVERIFY(!r.unfinished);

        app->sessions.close(other.etkinlikId);
        QCOMPARE(app->memory.records().size(), 1);
        QCOMPARE(app->memory.records().constFirst().eventId, cut.etkinlikId);
        app->sessions.logOut();
        QVERIFY(app->memory.records().isEmpty());
        std::unique_ptr<App> after = start();
        QVERIFY(after->memory.records().isEmpty());
        QCOMPARE(waitForTask(after->memory.restore(*events_, notNow)).asked, 0);
    }

    // A record in the preferences that is not ours (another type, a damaged entry) is left
    // out, not a reason to fail the start.
    void foreignRecordsAreLeftOut() {
        {
            std::unique_ptr<App> app = start();
            waitForTask(app->preferences.setString(SessionMemory::kPreferenceKey, "oops"));
        }
        std::unique_ptr<App> app = start();
        QVERIFY(app->memory.records().isEmpty());
        QCOMPARE(waitForTask(app->memory.restore(*events_, {})).asked, 0);
        waitForTask(app->preferences.setObject(
            SessionMemory::kPreferenceKey,
            QJsonObject{{"12", QJsonArray{QJsonObject{{"event", "x"}}, 5}}, {"x", 1}}));
        QVERIFY(app->memory.records().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestSessionMemory)
#include "tst_session_memory.moc"
