#include "core/api/event_service.h"
#include "core/model/photo/photo_request.h"
#include "core/net/interceptor.h"
#include "core/net/network_manager.h"
#include "core/photo/directory_helper.h"
#include "core/upload/ledger.h"
#include "core/upload/upload_engine.h"
#include "support/local_service.h"
#include "support/photo_factory.h"
#include "support/upload_checks.h"
#include "support/wait.h"

#include <QDir>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

// Whole runs against the real local service while it loses replies after storing, drops
// connections, answers "busy", stalls and lets tokens expire: what it stores is counted in its
// own data folder. The engine's waits are cut to milliseconds.

using namespace upload_test;

namespace {

// The token the service issued last, sent with every request; a renewal swaps it.
class CurrentToken : public Interceptor {
  public:
    explicit CurrentToken(std::shared_ptr<QByteArray> token) : token_(std::move(token)) {}
    QCoro::Task<void> onRequest(HttpRequest request, RequestInterceptorHandler& handler) override {
        request.setHeader("AUTH_TOKEN", *token_);
        handler.next(std::move(request));
        co_return;
    }

  private:
    std::shared_ptr<QByteArray> token_;
};

// How many times each name is among the service's stored photos.
QMap<QString, int> copies(const LocalService& service, qint64 eventId) {
    QMap<QString, int> n;
    for (const QString& name : storedNames(service, eventId))
        ++n[name];
    return n;
}

QMap<QString, int> onceEach(const QStringList& names) {
    QMap<QString, int> n;
    for (const QString& name : names)
        n[name] = 1;
    return n;
}

qsizetype indexOf(const UploadEngine& engine, const QString& name) {
    for (qsizetype i = 0; i < engine.photos().size(); ++i) {
        if (engine.photos()[i].name == name)
            return i;
    }
    return -1;
}

} // namespace

class TestUploadServiceFaults : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> tmp_;
    std::unique_ptr<LocalService> service_;
    std::shared_ptr<QByteArray> token_;
    std::unique_ptr<HttpClient> client_;
    std::unique_ptr<EventService> events_;
    // A second station on the same event: a client of its own with a token of its own.
    std::unique_ptr<HttpClient> otherClient_;
    std::unique_ptr<EventService> otherStation_;
    UploadEngine::Target target_;

    // A fresh service with these switches, a client signed in to it and its first event.
    bool start(const QStringList& switches) {
        LocalService::Options options;
        options.events = {{QStringLiteral("E"), QStringLiteral("Q"), 0, 4, 10.0, {}}};
        options.extraArguments = switches;
        service_ = std::make_unique<LocalService>(options);
        if (!service_->isReady()) {
            qWarning("%s", qPrintable(service_->errorString()));
            return false;
        }
        token_ = std::make_shared<QByteArray>(service_->issueToken());
        HttpClientOptions http;
        http.baseUrl = service_->baseUrl().toString();
        http.extraCaFile = service_->caFile();
        // A stalled upload is given up soon; an ordinary one moves well within this.
        http.noProgressLimit = std::chrono::milliseconds(2000);
        client_ = std::make_unique<HttpClient>(std::move(http));
        client_->addInterceptor(std::make_shared<CurrentToken>(token_));
        events_ = std::make_unique<EventService>(*client_);
        HttpClientOptions other;
        other.baseUrl = service_->baseUrl().toString();
        other.extraCaFile = service_->caFile();
        other.noProgressLimit = std::chrono::milliseconds(500);
        otherClient_ = std::make_unique<HttpClient>(std::move(other));
        otherClient_->addInterceptor(std::make_shared<FixedToken>(service_->issueToken()));
        otherStation_ = std::make_unique<EventService>(*otherClient_);
        const QList<Event> listed = waitForTask(events_->fetchEvents());
        if (listed.isEmpty())
            return false;
        target_ = {listed.first().etkinlikId, listed.first().etkinlikDizini,
                   listed.first().etkinlikSahibiId};
        return true;
    }

    std::unique_ptr<UploadEngine> engine() {
        auto e = std::make_unique<UploadEngine>(*events_);
        RetryPolicy::Options fast;
        fast.base = std::chrono::milliseconds(5);
        fast.cap = std::chrono::milliseconds(40);
        fast.retryAfterCap = std::chrono::milliseconds(40);
        e->setRetryOptions(fast);
        e->setLedgerFolder(tmp_->filePath(QStringLiteral("appdata")));
        return e;
    }

    // The second station stores one photo of its own on the event; the service's faults fall
    // on its uploads too, so it tries until the service keeps it.
    QCoro::Task<bool> otherStationStores(QString name) {
        const QByteArray jpeg = photo_factory::distinctPhoto();
        const PhotoRequest fields = PhotoRequest::fromBase64(
            target_.eventId, name, jpeg.size(), QStringLiteral("jpg"), {}, target_.eventFolder);
        const QByteArray body = photoRequestBodyFromCopy(fields, jpeg);
        for (int i = 0; i < 10; ++i) {
            const auto progress = [](qint64, qint64) {};
            const UploadOutcome outcome = co_await otherStation_->sendPhoto(body, progress);
            if (outcome.kind == UploadOutcome::Kind::Stored)
                co_return true;
        }
        co_return false;
    }

    QString ledgerPath() const {
        return Ledger::pathFor(tmp_->filePath(QStringLiteral("appdata")),
                               client_->options().baseUrl, target_.accountId, target_.eventId);
    }

    // Signs in with the password, as the application does with a remembered one, and uses
    // the new token from then on.
    QCoro::Task<bool> signIn(QString password) {
        const nlohmann::json body = {{"eposta", service_->email().toStdString()},
                                     {"sifre", password.toStdString()}};
        const HttpReply reply = co_await client_->post(QStringLiteral("kullanici/login"),
                                                       QByteArray::fromStdString(body.dump()));
        const auto json = nlohmann::json::parse(reply.body.toStdString(), nullptr, false);
        if (reply.statusCode != 200 || !json.is_object() || !json.contains("Token"))
            co_return false;
        *token_ = QByteArray::fromStdString(json["Token"].get<std::string>());
        co_return true;
    }

  private slots:
    void init() { tmp_ = std::make_unique<QTemporaryDir>(); }

    void cleanup() {
        otherStation_.reset();
        otherClient_.reset();
        events_.reset();
        client_.reset();
        service_.reset();
    }

    // One press over the folder stores every photo exactly once, whatever the service does
    // to some of the uploads, and leaves nothing in "out".
    void everyPhotoStoredOnce_data() {
        QTest::addColumn<QStringList>("switches");
        QTest::addColumn<bool>("retried"); // some upload had to be sent again
        QTest::addColumn<int>("inFlight");
        const auto args = [](const QString& line) { return line.split(QLatin1Char(' ')); };
        const struct {
            const char* name;
            const char* switches;
            bool retried;
        } faults[] = {
            {"replies lost after storing: settled by the count", "--lose-replies 0.5", false},
            {"connections dropped before storing", "--drop-uploads 0.5", true},
            {"503 with Retry-After", "--busy-uploads 0.5", true},
            {"429 with Retry-After", "--busy-uploads 0.5 --busy-status 429 --retry-after 3", true},
            {"stalled until the client gives up", "--stall-uploads 0.34", true},
            {"all of them",
             "--lose-replies 0.2 --drop-uploads 0.2 --busy-uploads 0.2 --stall-uploads 0.1", true},
        };
        for (const int inFlight : {1, UploadEngine::kDefaultInFlight}) {
            for (const auto& f : faults) {
                QTest::addRow("%s, %d in flight", f.name, inFlight)
                    << args(QString::fromLatin1(f.switches)) << f.retried << inFlight;
            }
        }
    }
    void everyPhotoStoredOnce() {
        QFETCH(QStringList, switches);
        QFETCH(bool, retried);
        QFETCH(int, inFlight);
        QVERIFY(start(switches));
        const QStringList names{QStringLiteral("a.jpg"), QStringLiteral("b.jpg"),
                                QStringLiteral("c.jpg"), QStringLiteral("d.jpg"),
                                QStringLiteral("e.jpg"), QStringLiteral("f.jpg")};
        const QString folder =
            photo_factory::photoFolder(tmp_->filePath(QStringLiteral("shoot")), names);
        auto e = engine();
        e->setInFlight(inFlight);
        const UploadEngine::Summary summary = waitForTask(e->run(folder, target_), 120000);
        QString states; // what became of each photo, told when a check fails
        for (const PhotoItem& item : e->photos())
            states += QStringLiteral("%1: %2 %3; ")
                          .arg(item.name, photoStateName(item.state), item.message);
        QVERIFY2(summary.end == UploadEngine::Summary::End::Completed, qPrintable(states));
        QVERIFY2(summary.stored == int(names.size()), qPrintable(states));
        QCOMPARE(summary.uncertain, 0);
        QCOMPARE(summary.failed, 0);
        if (inFlight == 1) {
            QCOMPARE(summary.retries > 0, retried);
            QCOMPARE(copies(*service_, target_.eventId), onceEach(names));
        } else {
            // Two replies lost together while the count moved by one cannot be told apart:
            // both go again and are shown as possibly twice. Never missing, and never twice
            // without saying so.
            const QMap<QString, int> stored = copies(*service_, target_.eventId);
            for (const QString& name : names) {
                QVERIFY2(stored.value(name) >= 1, qPrintable(name));
                if (stored.value(name) > 1) {
                    QVERIFY2(e->photos().value(int(indexOf(*e, name))).sentAgain, qPrintable(name));
                }
            }
        }
        const QMap<QString, int> afterFirst = copies(*service_, target_.eventId);
        QCOMPARE(outFiles(folder), QStringList());

        // The next press finds them all in the ledger and sends nothing.
        auto again = engine();
        const UploadEngine::Summary second = waitForTask(again->run(folder, target_), 120000);
        QCOMPARE(second.skipped, int(names.size()));
        QCOMPARE(copies(*service_, target_.eventId), afterFirst);
    }

    // The service lets a token store two photos: with a stored password the run signs in
    // again, once per expiry, and goes on; without one it stops, and after a sign-in the next
    // run goes on from the ledger.
    void tokenExpiresMidRun_data() {
        QTest::addColumn<int>("renewal"); // 0 none, 1 with the right password, 2 a wrong one
        QTest::addColumn<int>("storedByTheRun");
        QTest::newRow("renewed quietly") << 1 << 5;
        QTest::newRow("no stored password") << 0 << 2;
        QTest::newRow("the password was changed") << 2 << 2;
    }

    void tokenExpiresMidRun() {
        QFETCH(int, renewal);
        QFETCH(int, storedByTheRun);
        QVERIFY(start({QStringLiteral("--expire-token-after"), QStringLiteral("2")}));
        QStringList names;
        for (int i = 1; i <= 5; ++i)
            names << QStringLiteral("p%1.jpg").arg(i);
        const QString folder =
            photo_factory::photoFolder(tmp_->filePath(QStringLiteral("shoot")), names);
        auto e = engine();
        // One at a time, so that the photos meeting an expired token are known; renewals
        // shared by several on the wire are held by the engine's fault tests.
        e->setInFlight(1);
        int renewals = 0;
        if (renewal > 0) {
            const QString password =
                renewal == 1 ? service_->password() : QStringLiteral("not-the-password");
            e->setSignInRenewal([this, &renewals, password]() -> QCoro::Task<bool> {
                ++renewals;
                co_return co_await signIn(password);
            });
        }
        const UploadEngine::Summary summary = waitForTask(e->run(folder, target_), 120000);
        QCOMPARE(summary.stored, storedByTheRun);
        QCOMPARE(int(service_->photoNames(target_.eventId).size()), storedByTheRun);
        QCOMPARE(outFiles(folder), QStringList());
        if (renewal == 1) {
            QVERIFY(summary.end == UploadEngine::Summary::End::Completed);
            QCOMPARE(renewals, 2); // photos 3 and 5 each met an expired token
            QCOMPARE(copies(*service_, target_.eventId), onceEach(names));
            return;
        }
        QVERIFY(summary.end == UploadEngine::Summary::End::Stopped);
        QVERIFY(summary.signInExpired);
        QCOMPARE(renewals, renewal == 2 ? 1 : 0);

        QVERIFY(waitForTask(signIn(service_->password())));
        auto next = engine();
        next->setInFlight(1);
        const UploadEngine::Summary rest = waitForTask(next->run(folder, target_), 120000);
        QCOMPARE(rest.skipped, 2);
        QCOMPARE(rest.stored, 2); // the new token, too, stops after two
        QVERIFY(rest.signInExpired);
        QCOMPARE(int(service_->photoNames(target_.eventId).size()), 4);
        QCOMPARE(copies(*service_, target_.eventId).values(), QList<int>({1, 1, 1, 1}));
    }

    // A photo whose name is not valid UTF-8 is shown and stored under the name people read,
    // and the next run knows it by its name as the system spells it (no content check, no
    // second record).
    void nameNotUtf8() {
        QVERIFY(start({QStringLiteral("--lose-replies"), QStringLiteral("0.5")}));
        const QString folder = photo_factory::photoFolder(tmp_->filePath(QStringLiteral("card")),
                                                          {QStringLiteral("b.jpg")});
        const QByteArray native = QFile::encodeName(folder) + "/caf\xe9.jpg"; // Latin-1 é
        const QByteArray jpeg = photo_factory::jpeg(photo_factory::texture(40, 30, 77), 90);
        const int fd = ::open(native.constData(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        QVERIFY(fd >= 0);
        QCOMPARE(::write(fd, jpeg.constData(), size_t(jpeg.size())), ssize_t(jpeg.size()));
        ::close(fd);

        auto e = engine();
        const UploadEngine::Summary summary = waitForTask(e->run(folder, target_), 120000);
        QCOMPARE(summary.stored, 2);
        QStringList shown;
        for (const PhotoItem& item : e->photos())
            shown << item.name;
        shown.sort();
        const QString cafe = QStringLiteral("caf\u00e9.jpg");
        QCOMPARE(shown, (QStringList{QStringLiteral("b.jpg"), cafe}));
        QCOMPARE(copies(*service_, target_.eventId), onceEach({QStringLiteral("b.jpg"), cafe}));
        QCOMPARE(outFiles(folder), QStringList());

        auto again = engine();
        const UploadEngine::Summary second = waitForTask(again->run(folder, target_), 120000);
        QCOMPARE(second.skipped, 2);
        QCOMPARE(second.stored, 0);
        const auto ledger = Ledger::open(Ledger::pathFor(tmp_->filePath(QStringLiteral("appdata")),
                                                         client_->options().baseUrl,
                                                         target_.accountId, target_.eventId));
        QCOMPARE(ledger->entries().size(), 2); // known by name: no alias recorded
    }

    // A second station uploads to the same event. Once the count has shown it, a lost reply
    // can no longer be settled by the count: here the service holds a photo's upload without
    // storing it while the other station stores one, and the count moves by exactly one. The
    // photo is sent again instead of being taken as stored (and missing for good).
    void otherStationDuringALostReply() {
        // Every second upload the service receives (the first, the third...) is held
        // unanswered and not stored, until the client gives up on it.
        QVERIFY(start({QStringLiteral("--stall-uploads"), QStringLiteral("0.5")}));
        const QString before = photo_factory::photoFolder(tmp_->filePath(QStringLiteral("before")),
                                                          {QStringLiteral("p0.jpg")});
        const QString folder = photo_factory::photoFolder(tmp_->filePath(QStringLiteral("shoot")),
                                                          {QStringLiteral("p1.jpg")});

        // Ours alone on the event: p0 is held, found missing by the count, and sent again.
        auto first = engine();
        const UploadEngine::Summary alone = waitForTask(first->run(before, target_), 120000);
        QCOMPARE(alone.stored, 1);
        QCOMPARE(alone.sentAgain, 0);
        // The other station stores a photo between our runs (its first try is held).
        QVERIFY(waitForTask(otherStationStores(QStringLiteral("other1.jpg")), 60000));

        // p1 is held; while it is, the other station stores one more.
        auto e = engine();
        std::optional<QCoro::Task<bool>> other;
        connect(e.get(), &UploadEngine::uploadProgress, this, [&](int, qint64 sent, qint64 total) {
            if (sent == total && !other)
                other.emplace(otherStationStores(QStringLiteral("other2.jpg")));
        });
        const UploadEngine::Summary summary = waitForTask(e->run(folder, target_), 120000);
        QVERIFY(other);
        QVERIFY(waitForTask(std::move(*other), 60000));
        QVERIFY(summary.end == UploadEngine::Summary::End::Completed);
        // p1 is on the event, once.
        QCOMPARE(copies(*service_, target_.eventId),
                 (QMap<QString, int>{{QStringLiteral("other1.jpg"), 1},
                                     {QStringLiteral("other2.jpg"), 1},
                                     {QStringLiteral("p0.jpg"), 1},
                                     {QStringLiteral("p1.jpg"), 1}}));
        QCOMPARE(summary.stored, 1);
        QCOMPARE(summary.uncertain, 0);
        QCOMPARE(summary.sentAgain, 1);
        QVERIFY(e->photos().first().sentAgain);
        QVERIFY(e->photos().first().message.contains(QStringLiteral("may appear twice")));
        QCOMPARE(outFiles(folder), QStringList());
        // The ledger keeps what may be twice on the event.
        auto ledger = Ledger::open(ledgerPath());
        QVERIFY(ledger->foreignUploadsSeen());
        QCOMPARE(ledger->sentAgain().size(), 1);
        QCOMPARE(ledger->sentAgain().first().identity.name, QStringLiteral("p1.jpg"));
    }

    // A run killed while a photo was on the wire leaves it "sending"; the photo never arrived,
    // and the other station stores one photo before the restart, so the count moved by one.
    // That proves nothing when the other station was seen before, or when the count is read
    // more than a minute after the request: the photo is sent again, not skipped for good.
    void otherStationAcrossACrash_data() {
        QTest::addColumn<bool>("seenBefore");
        QTest::addColumn<int>("minutesAgo"); // when the killed request left
        QTest::newRow("the other station was seen before the crash") << true << 0;
        QTest::newRow("first seen now, restarted two minutes later") << false << 2;
    }

    void otherStationAcrossACrash() {
        QFETCH(bool, seenBefore);
        QFETCH(int, minutesAgo);
        QVERIFY(start({}));
        const QString folder = photo_factory::photoFolder(
            tmp_->filePath(QStringLiteral("shoot")),
            {QStringLiteral("p0.jpg"), QStringLiteral("p1.jpg"), QStringLiteral("p2.jpg")});
        const auto only = [&](const char* name) {
            UploadEngine::RunOptions o;
            o.only = QStringList{
                QDir::fromNativeSeparators(folder + QLatin1Char('/') + QLatin1String(name))};
            return o;
        };
        {
            auto e = engine();
            QCOMPARE(waitForTask(e->run(folder, target_, only("p0.jpg")), 60000).stored, 1);
        }
        if (seenBefore) {
            QVERIFY(waitForTask(otherStationStores(QStringLiteral("other1.jpg")), 60000));
            auto e = engine();
            QCOMPARE(waitForTask(e->run(folder, target_, only("p1.jpg")), 60000).stored, 1);
        }
        // The state a kill leaves: p2 "sending", never stored.
        {
            auto ledger = Ledger::open(ledgerPath());
            Ledger::Identity id = Ledger::identityOf(folder + QStringLiteral("/p2.jpg"));
            id.contentHash = Ledger::hashOf(folder + QStringLiteral("/p2.jpg"));
            ledger->recordSending(id, folder);
        }
        if (minutesAgo > 0) {
            const QString name = QStringLiteral("backdate");
            {
                QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
                db.setDatabaseName(ledgerPath());
                QVERIFY(db.open());
                QSqlQuery q(db);
                QVERIFY(q.prepare(
                    QStringLiteral("UPDATE photos SET changed_at = ? WHERE state = 'sending'")));
                q.addBindValue(QDateTime::currentDateTimeUtc()
                                   .addSecs(-60 * minutesAgo)
                                   .toString(Qt::ISODateWithMs));
                QVERIFY(q.exec());
                QCOMPARE(q.numRowsAffected(), 1);
                db.close();
            }
            QSqlDatabase::removeDatabase(name);
        }
        QVERIFY(waitForTask(otherStationStores(QStringLiteral("other2.jpg")), 60000));

        auto e = engine();
        const UploadEngine::Summary summary = waitForTask(e->run(folder, target_), 60000);
        QVERIFY(summary.end == UploadEngine::Summary::End::Completed);
        // p2 is on the event, once.
        QMap<QString, int> expected{{QStringLiteral("other2.jpg"), 1},
                                    {QStringLiteral("p0.jpg"), 1},
                                    {QStringLiteral("p1.jpg"), 1},
                                    {QStringLiteral("p2.jpg"), 1}};
        if (seenBefore)
            expected.insert(QStringLiteral("other1.jpg"), 1);
        QCOMPARE(copies(*service_, target_.eventId), expected);
        QCOMPARE(summary.stored, 1 + (seenBefore ? 0 : 1)); // p2, and p1 when not sent before
        QCOMPARE(summary.sentAgain, 1);
        QCOMPARE(summary.uncertain, 0);
        for (const PhotoItem& item : e->photos()) {
            if (item.name == QStringLiteral("p2.jpg")) {
                QCOMPARE(photoStateName(item.state), QStringLiteral("stored"));
                QVERIFY(item.sentAgain);
            }
        }
        auto ledger = Ledger::open(ledgerPath());
        QVERIFY(ledger->entriesIn(Ledger::State::Sending).isEmpty());
        QVERIFY(ledger->entriesIn(Ledger::State::Uncertain).isEmpty());
    }
};

QTEST_MAIN(TestUploadServiceFaults)
#include "tst_upload_service_faults.moc"
