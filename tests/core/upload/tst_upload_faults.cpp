#include "core/api/event_service.h"
#include "core/net/network_manager.h"
#include "core/photo/directory_helper.h"
#include "core/photo/image_helper.h"
#include "core/photo/out_folder.h"
#include "core/upload/ledger.h"
#include "core/upload/upload_engine.h"
#include "support/fault_peer.h"
#include "support/photo_factory.h"
#include "support/small_disk.h"
#include "support/upload_checks.h"
#include "support/wait.h"
#include "support/wire_recorder.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

// Runs that meet faults: a peer on loopback that keeps what it stores and counts it in its
// event list ("YuklenenResimSayisi"), and that loses replies, drops connections, answers
// "try later" or an expired sign-in when told to. The engine's waits are cut to milliseconds.

using upload_test::outFiles;

namespace {

constexpr qint64 kEvent = FaultPeer::kEventId;
constexpr qint64 kAccount = FaultPeer::kAccountId;
using Act = FaultPeer::Act;
using Peer = FaultPeer;

QString messageOf(const UploadEngine& engine, const QString& name) {
    for (const PhotoItem& item : engine.photos()) {
        if (item.name == name)
            return item.message;
    }
    return {};
}

QString pathOf(const UploadEngine& engine, const QString& name) {
    for (const PhotoItem& item : engine.photos()) {
        if (item.name == name)
            return item.path;
    }
    return {};
}

// The folder lists its photos in its own order: compared as sets.
QStringList sorted(QStringList names) {
    names.sort();
    return names;
}

QString stateOf(const UploadEngine& engine, const QString& name) {
    for (const PhotoItem& item : engine.photos()) {
        if (item.name == name)
            return photoStateName(item.state);
    }
    return QStringLiteral("absent");
}

} // namespace

Q_DECLARE_METATYPE(FaultPeer::Act)

class TestUploadFaults : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> tmp_;
    std::unique_ptr<WireRecorder> server_;
    std::unique_ptr<Peer> peer_;
    std::unique_ptr<HttpClient> client_;
    std::unique_ptr<EventService> events_;
    const UploadEngine::Target target_{kEvent, QStringLiteral("e/12"), kAccount};

    std::unique_ptr<UploadEngine> engine(bool persistentLedger = true) {
        auto e = std::make_unique<UploadEngine>(*events_);
        RetryPolicy::Options fast;
        fast.base = milliseconds(5);
        fast.cap = milliseconds(40);
        e->setRetryOptions(fast);
        if (persistentLedger)
            e->setLedgerFolder(tmp_->filePath(QStringLiteral("appdata")));
        return e;
    }

    QString ledgerPath() const {
        return Ledger::pathFor(tmp_->filePath(QStringLiteral("appdata")),
                               client_->options().baseUrl, kAccount, kEvent);
    }

    // The ledgers set aside beside the event's one.
    QStringList setAside() const {
        return QDir(QFileInfo(ledgerPath()).absolutePath())
            .entryList({QStringLiteral("*.damaged-*")}, QDir::Files);
    }

    // A first run that stores these photos (and records them).
    QString folderStoredOnce(const QString& name, const QStringList& photos) {
        const QString folder = photo_factory::photoFolder(tmp_->filePath(name), photos);
        auto e = engine();
        const UploadEngine::Summary first = waitForTask(e->run(folder, target_));
        if (first.stored != photos.size())
            qWarning("the first run stored %d of %d photos", first.stored, int(photos.size()));
        peer_->sent.clear();
        return folder;
    }

    using milliseconds = std::chrono::milliseconds;

    // Replies to uploads wait until the test releases them.
    void holdUploads() {
        server_->setHold([](const WireRecorder::Request& r) { return r.method == "POST"; });
    }

    // Releases the i-th held upload with another reply than the one scripted.
    void releaseWith(int i, const WireRecorder::Reply& reply) {
        server_->replaceHeld(i, reply);
        server_->release(i);
    }

  private slots:
    void init() {
        tmp_ = std::make_unique<QTemporaryDir>();
        server_ = std::make_unique<WireRecorder>();
        peer_ = std::make_unique<Peer>(*server_);
        HttpClientOptions options;
        options.baseUrl = server_->baseUrl().toString();
        options.extraCaFile = WireRecorder::caFile();
        client_ = std::make_unique<HttpClient>(std::move(options));
        events_ = std::make_unique<EventService>(*client_);
    }

    void cleanup() {
        events_.reset();
        client_.reset();
        peer_.reset();
        server_.reset();
    }

    // Several uploads on the wire at once: they start in folder order, no more than the
    // engine allows, and their replies may come back in any order.
    void severalOnTheWireAnsweredInAnyOrder() {
        const QStringList names{QStringLiteral("a.jpg"), QStringLiteral("b.jpg"),
                                QStringLiteral("c.jpg"), QStringLiteral("d.jpg"),
                                QStringLiteral("e.jpg"), QStringLiteral("f.jpg")};
        const QString folder =
            photo_factory::photoFolder(tmp_->filePath(QStringLiteral("several")), names);
        holdUploads();
        auto e = engine();
        e->setInFlight(3);
        QCoro::Task<UploadEngine::Summary> running = e->run(folder, target_);
        QVERIFY(QTest::qWaitFor([&] { return server_->heldCount() == 3; }, 30000));
        QTest::qWait(200);
        QCOMPARE(server_->heldCount(), 3); // no fourth before one answers
        QStringList order;
        for (const PhotoItem& item : e->photos())
            order << item.name;
        QCOMPARE(peer_->sent, order.mid(0, 3));
        // Bodies waiting behind those on the wire stay bounded.
        int waiting = 0;
        for (const PhotoItem& item : e->photos()) {
            if (item.state == PhotoState::Prepared || item.state == PhotoState::Preparing)
                ++waiting;
        }
        QVERIFY2(waiting <= e->preparedAhead(), qPrintable(QString::number(waiting)));
        // The last one answers first; the next photo takes its place.
        server_->release(2);
        QVERIFY(QTest::qWaitFor([&] { return server_->heldCount() == 3; }, 30000));
        QCOMPARE(peer_->sent, order.mid(0, 4));
        QCOMPARE(stateOf(*e, order[2]), QStringLiteral("stored"));
        QCOMPARE(stateOf(*e, order[0]), QStringLiteral("uploading"));
        server_->setHold({});
        server_->releaseAll();
        const UploadEngine::Summary summary = waitForTask(std::move(running));
        QVERIFY(summary.end == UploadEngine::Summary::End::Completed);
        QCOMPARE(summary.stored, 6);
        QCOMPARE(sorted(peer_->stored), sorted(names));
        QCOMPARE(peer_->sent.size(), 6);
        QCOMPARE(outFiles(folder), QStringList());
        // Each is recorded as stored: the next run sends nothing.
        peer_->sent.clear();
        auto again = engine();
        QCOMPARE(waitForTask(again->run(folder, target_)).skipped, 6);
        QCOMPARE(peer_->sent, QStringList());
    }

    // While the wire waits, the workers go on preparing until every worker's photo and one
    // photo for each place on the wire are ready, and no further: a slow reply costs no
    // preparation, and memory stays bounded by the bodies on the wire plus that many.
    void preparationGoesOnWhileTheWireWaits_data() {
        QTest::addColumn<int>("workers");
        QTest::addColumn<int>("inFlight");
        QTest::newRow("one worker, one in flight") << 1 << 1;
        QTest::newRow("two workers, three in flight") << 2 << 3;
    }
    void preparationGoesOnWhileTheWireWaits() {
        QFETCH(int, workers);
        QFETCH(int, inFlight);
        QStringList names;
        for (int i = 0; i < 12; ++i)
            names << QStringLiteral("p%1.jpg").arg(i, 2, 10, QLatin1Char('0'));
        const QString folder =
            photo_factory::photoFolder(tmp_->filePath(QStringLiteral("ahead")), names);
        holdUploads();
        auto e = engine();
        e->setPreparationWorkers(workers);
        e->setInFlight(inFlight);
        QCOMPARE(e->preparedAhead(), workers + inFlight);
        const auto ready = [&] {
            int n = 0;
            for (const PhotoItem& item : e->photos())
                n += item.state == PhotoState::Prepared ? 1 : 0;
            return n;
        };
        const auto ahead = [&] {
            int n = 0;
            for (const PhotoItem& item : e->photos())
                n += item.state == PhotoState::Prepared || item.state == PhotoState::Preparing;
            return n;
        };
        QCoro::Task<UploadEngine::Summary> running = e->run(folder, target_);
        QVERIFY(QTest::qWaitFor([&] { return server_->heldCount() == inFlight; }, 30000));
        QVERIFY2(QTest::qWaitFor([&] { return ready() == workers + inFlight; }, 30000),
                 qPrintable(QString::number(ready())));
        QTest::qWait(300);
        QCOMPARE(ahead(), workers + inFlight); // nothing more is taken up while they wait
        QCOMPARE(server_->heldCount(), inFlight);
        // Each copy in "out" belongs to a photo on the wire or waiting for it.
        QCOMPARE(outFiles(folder).size(), inFlight + workers + inFlight);
        server_->setHold({});
        server_->releaseAll();
        const UploadEngine::Summary summary = waitForTask(std::move(running));
        QCOMPARE(summary.stored, int(names.size()));
        QCOMPARE(sorted(peer_->stored), sorted(names));
        QCOMPARE(outFiles(folder), QStringList());
    }

    // A lost reply among several on the wire is settled by the count only once the others
    // have answered, and nothing new starts meanwhile: a reading taken while our own
    // requests were arriving would look like someone else's uploads.
    void lostReplyAmongSeveralWaitsForTheOthers() {
        const QStringList names{QStringLiteral("a.jpg"), QStringLiteral("b.jpg"),
                                QStringLiteral("c.jpg"), QStringLiteral("d.jpg")};
        const QString folder =
            photo_factory::photoFolder(tmp_->filePath(QStringLiteral("lostamong")), names);
        holdUploads();
        auto e = engine();
        e->setInFlight(3);
        QCoro::Task<UploadEngine::Summary> running = e->run(folder, target_);
        QVERIFY(QTest::qWaitFor([&] { return server_->heldCount() == 3; }, 30000));
        // The one in the middle was stored (the peer stores on arrival) and its reply is
        // lost: the connection closes instead.
        const QString lost = peer_->sent[1];
        server_->setHold({});
        const int readsBefore = peer_->countReads;
        releaseWith(1, {200, {}, {}, WireRecorder::Behaviour::CloseWithoutAnswer});
        QTest::qWait(300);
        QCOMPARE(peer_->countReads, readsBefore); // the others are still on the wire
        QCOMPARE(peer_->sent.size(), 3);          // and nothing new started
        server_->releaseAll();
        const UploadEngine::Summary summary = waitForTask(std::move(running));
        QVERIFY(summary.end == UploadEngine::Summary::End::Completed);
        QCOMPARE(peer_->countReads, readsBefore + 1);
        // Proved stored by the count: not sent again, and nobody else was taken to upload.
        QCOMPARE(summary.stored, 4);
        QCOMPARE(summary.sentAgain, 0);
        QCOMPARE(int(peer_->sent.count(lost)), 1);
        QCOMPARE(sorted(peer_->stored), sorted(names));
        auto ledger = Ledger::open(ledgerPath());
        QVERIFY(!ledger->foreignUploadsSeen());
        QVERIFY(ledger->entriesIn(Ledger::State::Sending).isEmpty());
    }

    // An expired sign-in met by every request on the wire is renewed once, and each goes
    // again with the new one.
    void signInRenewedOnceForAll() {
        const QStringList names{QStringLiteral("a.jpg"), QStringLiteral("b.jpg"),
                                QStringLiteral("c.jpg"), QStringLiteral("d.jpg")};
        const QString folder =
            photo_factory::photoFolder(tmp_->filePath(QStringLiteral("renew")), names);
        for (const QString& name : names)
            peer_->script[name] = {Act::SignInExpired};
        holdUploads();
        auto e = engine();
        e->setInFlight(3);
        int renewals = 0;
        e->setSignInRenewal([&renewals]() -> QCoro::Task<bool> {
            ++renewals;
            co_return true;
        });
        QCoro::Task<UploadEngine::Summary> running = e->run(folder, target_);
        QVERIFY(QTest::qWaitFor([&] { return server_->heldCount() == 3; }, 30000));
        server_->setHold({});
        server_->releaseAll();
        const UploadEngine::Summary summary = waitForTask(std::move(running));
        QCOMPARE(summary.stored, 4);
        // The three on the wire shared one renewal; the fourth left after it and met the
        // scripted 401 by itself.
        QCOMPARE(renewals, 2);
        QCOMPARE(sorted(peer_->stored), sorted(names));
    }

    // A server's "try later" holds every new start, not only the photo it answered.
    void tryLaterHoldsEveryStart() {
        const QStringList names{QStringLiteral("a.jpg"), QStringLiteral("b.jpg"),
                                QStringLiteral("c.jpg"), QStringLiteral("d.jpg")};
        const QString folder =
            photo_factory::photoFolder(tmp_->filePath(QStringLiteral("later")), names);
        peer_->busyRetryAfter = "2";
        holdUploads();
        auto e = engine();
        e->setInFlight(2);
        QCoro::Task<UploadEngine::Summary> running = e->run(folder, target_);
        QVERIFY(QTest::qWaitFor([&] { return server_->heldCount() == 2; }, 30000));
        const QString busy = peer_->sent[0];
        peer_->stored.removeOne(busy);
        server_->setHold({});
        QElapsedTimer clock;
        clock.start();
        releaseWith(0, {503, "busy", {{"Retry-After", "2"}}, WireRecorder::Behaviour::Answer});
        server_->releaseAll(); // the other one is stored
        QTest::qWait(500);
        if (clock.elapsed() < 1500)
            QCOMPARE(peer_->sent.size(), 2); // held: neither the next photo nor the busy one
        const UploadEngine::Summary summary = waitForTask(std::move(running));
        QCOMPARE(summary.stored, 4);
        QCOMPARE(int(peer_->sent.count(busy)), 2);
        QCOMPARE(sorted(peer_->stored), sorted(names));
    }

    // With several in flight, a busy service's answers or its cut-offs can fall on one photo
    // each time while the others get through: that photo is not failed for them. With nothing
    // else getting through (one at a time), the same faults fail it as before.
    void faultsAmongStoredOnesDoNotFailAPhoto_data() {
        QTest::addColumn<Act>("act");
        QTest::addColumn<int>("inFlight");
        QTest::addColumn<QString>("fate");
        QTest::newRow("busy, 3 in flight") << Act::Busy << 3 << QStringLiteral("stored");
        QTest::newRow("busy, 1 in flight") << Act::Busy << 1 << QStringLiteral("failed");
        // Read whole and closed on without storing: the count proves it was not stored.
        QTest::newRow("closed on, 3 in flight") << Act::Drop << 3 << QStringLiteral("stored");
        QTest::newRow("closed on, 1 in flight") << Act::Drop << 1 << QStringLiteral("failed");
    }
    void faultsAmongStoredOnesDoNotFailAPhoto() {
        QFETCH(Act, act);
        QFETCH(int, inFlight);
        QFETCH(QString, fate);
        QStringList names;
        for (char c = 'a'; c <= 'j'; ++c)
            names << QStringLiteral("%1.jpg").arg(QLatin1Char(c));
        const QString folder =
            photo_factory::photoFolder(tmp_->filePath(QStringLiteral("load")), names);
        peer_->busyRetryAfter = "0";
        peer_->script[QStringLiteral("b.jpg")] = QList<Act>(RetryPolicy::kServerTries, act);
        auto e = engine();
        e->setInFlight(inFlight);
        const UploadEngine::Summary summary = waitForTask(e->run(folder, target_));
        QVERIFY(summary.end == UploadEngine::Summary::End::Completed);
        QCOMPARE(stateOf(*e, "b.jpg"), fate);
        QCOMPARE(int(peer_->sent.count("b.jpg")), RetryPolicy::kServerTries + (inFlight > 1));
        QCOMPARE(summary.stored, int(names.size()) - (inFlight > 1 ? 0 : 1));
        QCOMPARE(outFiles(folder), QStringList());
    }

    // Cancel starts nothing new and lets the uploads on the wire finish, each counted.
    void cancelLetsTheOnesOnTheWireFinish() {
        const QStringList names{QStringLiteral("a.jpg"), QStringLiteral("b.jpg"),
                                QStringLiteral("c.jpg"), QStringLiteral("d.jpg"),
                                QStringLiteral("e.jpg")};
        const QString folder =
            photo_factory::photoFolder(tmp_->filePath(QStringLiteral("cancel")), names);
        holdUploads();
        auto e = engine();
        e->setInFlight(3);
        QCoro::Task<UploadEngine::Summary> running = e->run(folder, target_);
        QVERIFY(QTest::qWaitFor([&] { return server_->heldCount() == 3; }, 30000));
        const QStringList onTheWire = peer_->sent;
        e->cancel();
        server_->setHold({});
        server_->releaseAll();
        const UploadEngine::Summary summary = waitForTask(std::move(running));
        QVERIFY(summary.end == UploadEngine::Summary::End::Cancelled);
        QCOMPARE(summary.stored, 3);
        QCOMPARE(peer_->sent, onTheWire);
        for (const QString& name : onTheWire)
            QCOMPARE(stateOf(*e, name), QStringLiteral("stored"));
        for (const QString& name : names) {
            if (!onTheWire.contains(name))
                QCOMPARE(stateOf(*e, name), QStringLiteral("waiting"));
        }
        QCOMPARE(outFiles(folder), QStringList());
        // The next run sends the rest only.
        peer_->sent.clear();
        auto again = engine();
        const UploadEngine::Summary second = waitForTask(again->run(folder, target_));
        QCOMPARE(second.stored, 2);
        QCOMPARE(second.skipped, 3);
    }

    // A request whose body left but whose reply never came: the event's count decides.
    void lostReplyDecidedByTheCount_data() {
        QTest::addColumn<QList<int>>("acts");
        QTest::addColumn<QString>("state");
        QTest::addColumn<int>("requests"); // upload requests for the photo
        QTest::addColumn<int>("storedCopies");
        QTest::addColumn<bool>("sentAgain"); // sent again without proof: maybe twice
        QTest::newRow("stored, reply lost: one more")
            << QList<int>{int(Act::StoreAndLose)} << QStringLiteral("stored") << 1 << 1 << false;
        QTest::newRow("dropped before storing: unchanged, sent again")
            << QList<int>{int(Act::Drop)} << QStringLiteral("stored") << 2 << 1 << false;
        QTest::newRow("dropped twice") << QList<int>{int(Act::Drop), int(Act::Drop)}
                                       << QStringLiteral("stored") << 3 << 1 << false;
        // The count moved by more than the photo: it proves nothing, and a photo that may be
        // missing is worse than one that may be there twice.
        QTest::newRow("someone else uploads too: sent again")
            << QList<int>{int(Act::StoreAndOther)} << QStringLiteral("stored") << 2 << 2 << true;
        QTest::newRow("success answered with nonsense")
            << QList<int>{int(Act::StoreMalformed)} << QStringLiteral("stored") << 1 << 1 << false;
        // A reply that cannot be read once the body left is a lost reply: the count settles it.
        QTest::newRow("stored, negative length") << QList<int>{int(Act::StoreThenNegativeLength)}
                                                 << QStringLiteral("stored") << 1 << 1 << false;
        QTest::newRow("stored, two lengths") << QList<int>{int(Act::StoreThenTwoLengths)}
                                             << QStringLiteral("stored") << 1 << 1 << false;
        QTest::newRow("stored, bad chunk") << QList<int>{int(Act::StoreThenBadChunk)}
                                           << QStringLiteral("stored") << 1 << 1 << false;
        QTest::newRow("stored, not HTTP") << QList<int>{int(Act::StoreThenNotHttp)}
                                          << QStringLiteral("stored") << 1 << 1 << false;
    }

    void lostReplyDecidedByTheCount() {
        QFETCH(QList<int>, acts);
        QFETCH(QString, state);
        QFETCH(int, requests);
        QFETCH(int, storedCopies);
        QFETCH(bool, sentAgain);
        const QString folder = photo_factory::photoFolder(
            tmp_->filePath(QStringLiteral("lost")),
            {QStringLiteral("a.jpg"), QStringLiteral("b.jpg"), QStringLiteral("c.jpg")});
        for (int a : acts)
            peer_->script[QStringLiteral("b.jpg")] << Act(a);
        auto e = engine();
        const UploadEngine::Summary summary = waitForTask(e->run(folder, target_));
        QVERIFY(summary.end == UploadEngine::Summary::End::Completed);
        QCOMPARE(stateOf(*e, "b.jpg"), state);
        QCOMPARE(int(peer_->sent.count("b.jpg")), requests);
        QCOMPARE(int(peer_->stored.count("b.jpg")), storedCopies);
        // The run went on: the photos around it are stored exactly once.
        QCOMPARE(int(peer_->stored.count("a.jpg")), 1);
        QCOMPARE(int(peer_->stored.count("c.jpg")), 1);
        QCOMPARE(stateOf(*e, "c.jpg"), QStringLiteral("stored"));
        QCOMPARE(summary.uncertain, 0);
        QCOMPARE(summary.sentAgain, sentAgain ? 1 : 0);
        QCOMPARE(messageOf(*e, "b.jpg").contains(QStringLiteral("may appear twice")), sentAgain);
        QCOMPARE(outFiles(folder), QStringList());
        // Nothing left "sending"; an uncertain photo is not sent again by the next run.
        auto ledger = Ledger::open(ledgerPath());
        QVERIFY(ledger->entriesIn(Ledger::State::Sending).isEmpty());
        peer_->sent.clear();
        auto again = engine();
        const UploadEngine::Summary second = waitForTask(again->run(folder, target_));
        QCOMPARE(peer_->sent, QStringList());
        QCOMPARE(second.skipped + second.uncertain, 3);
    }

    // A photo whose earlier try may be on the event (its reply was lost and the count could
    // not prove where it went) stays so marked whatever its next try meets: a refusal says
    // so, and the next run's send of it is announced as one sent again. A 500 whose body is
    // the service's refusal is its failure, tried again like any 500.
    void mayBeOnTheEventOutlivesWhatFollows_data() {
        QTest::addColumn<QList<int>>("acts");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("message");  // a part of b.jpg's message
        QTest::addColumn<int>("nextRunSends"); // b.jpg's requests in the next run
        QTest::addColumn<bool>("nextRunSentAgain");
        QTest::newRow("lost, unproven, then refused")
            << QList<int>{int(Act::StoreAndOther), int(Act::Refuse)} << QStringLiteral("refused")
            << QStringLiteral("refused now; an earlier try may be on the event: rejected") << 1
            << true;
        QTest::newRow("lost, unproven, then failing with 500 pages")
            << (QList<int>{int(Act::StoreAndOther)} +
                QList<int>(RetryPolicy::kServerTries, int(Act::Fail500)))
            << QStringLiteral("failed") << QStringLiteral("500") << 1 << true;
        QTest::newRow("500 with the service's refusal is tried again")
            << QList<int>{int(Act::Refuse500), int(Act::Refuse500)} << QStringLiteral("stored")
            << QString() << 0 << false;
        QTest::newRow("a plain refusal stays one")
            << QList<int>{int(Act::Refuse)} << QStringLiteral("refused")
            << QStringLiteral("rejected") << 1 << false;
    }

    void mayBeOnTheEventOutlivesWhatFollows() {
        QFETCH(QList<int>, acts);
        QFETCH(QString, state);
        QFETCH(QString, message);
        QFETCH(int, nextRunSends);
        QFETCH(bool, nextRunSentAgain);
        const QString folder = photo_factory::photoFolder(
            tmp_->filePath(QStringLiteral("maybe")),
            {QStringLiteral("a.jpg"), QStringLiteral("b.jpg"), QStringLiteral("c.jpg")});
        for (int a : acts)
            peer_->script[QStringLiteral("b.jpg")] << Act(a);
        {
            auto e = engine();
            e->setInFlight(1);
            const UploadEngine::Summary summary = waitForTask(e->run(folder, target_));
            QVERIFY(summary.end == UploadEngine::Summary::End::Completed);
            QCOMPARE(stateOf(*e, "b.jpg"), state);
            QVERIFY2(messageOf(*e, "b.jpg").contains(message), qPrintable(messageOf(*e, "b.jpg")));
        }
        peer_->sent.clear();
        const int before = int(peer_->stored.count("b.jpg"));
        auto again = engine();
        const UploadEngine::Summary second = waitForTask(again->run(folder, target_));
        QVERIFY(second.end == UploadEngine::Summary::End::Completed);
        QCOMPARE(int(peer_->sent.count("b.jpg")), nextRunSends);
        QCOMPARE(int(peer_->stored.count("b.jpg")), before + nextRunSends);
        // A second copy is never a plain "stored".
        QCOMPARE(second.sentAgain, nextRunSentAgain ? 1 : 0);
        QCOMPARE(messageOf(*again, "b.jpg").contains(QStringLiteral("may appear twice")),
                 nextRunSentAgain);
        QCOMPARE(int(peer_->sent.count("a.jpg")) + int(peer_->sent.count("c.jpg")), 0);
    }

    // A lost reply whose count cannot be read at once (the readings are cut off for a while)
    // settles nothing when the count finally comes more than the proof window after the
    // request: meanwhile someone else may have stored a photo, and a count one higher would
    // pass for ours. The photo is sent again and shown as possibly twice on the event.
    void countReadTooLateProvesNothing_data() {
        QTest::addColumn<int>("windowMs");
        QTest::addColumn<bool>("otherMeanwhile"); // someone else stores one during the wait
        QTest::addColumn<bool>("sentAgain");
        QTest::newRow("too late, someone else stored one meanwhile") << 150 << true << true;
        QTest::newRow("too late, nobody else") << 150 << false << true;
        QTest::newRow("in time, nobody else: not there, sent") << 60000 << false << false;
    }

    void countReadTooLateProvesNothing() {
        QFETCH(int, windowMs);
        QFETCH(bool, otherMeanwhile);
        QFETCH(bool, sentAgain);
        const QString folder = photo_factory::photoFolder(
            tmp_->filePath(QStringLiteral("late")),
            {QStringLiteral("a.jpg"), QStringLiteral("b.jpg"), QStringLiteral("c.jpg")});
        // b's body arrives and is dropped unstored, its reply lost.
        peer_->script[QStringLiteral("b.jpg")] << Act::Drop;
        auto e = engine();
        // Two cut-off readings wait at least 99 + 199 ms before the third is answered.
        RetryPolicy::Options waits;
        waits.base = milliseconds(100);
        waits.cap = milliseconds(400);
        waits.draw = [] { return 0.999; };
        e->setRetryOptions(waits);
        e->setCountProofWindow(milliseconds(windowMs));
        bool countWait = false;
        connect(e.get(), &UploadEngine::uploadStarted, this, [&](int index) {
            if (e->photos()[index].name == QStringLiteral("b.jpg") && !countWait) {
                countWait = true;
                peer_->dropCountReads = 2;
            }
        });
        bool othered = false;
        connect(e.get(), &UploadEngine::waitingToRetry, this,
                [&](int, const QDateTime&, const QString&, bool) {
                    if (otherMeanwhile && countWait && !othered) {
                        othered = true;
                        ++peer_->others;
                    }
                });
        const UploadEngine::Summary summary = waitForTask(e->run(folder, target_));
        QVERIFY(summary.end == UploadEngine::Summary::End::Completed);
        QCOMPARE(peer_->dropCountReads, 0);
        QCOMPARE(othered, otherMeanwhile);
        QCOMPARE(stateOf(*e, "b.jpg"), QStringLiteral("stored"));
        QCOMPARE(int(peer_->stored.count("b.jpg")), 1);
        QCOMPARE(int(peer_->sent.count("b.jpg")), 2);
        QCOMPARE(summary.stored, 3);
        QCOMPARE(summary.uncertain, 0);
        QCOMPARE(summary.sentAgain, sentAgain ? 1 : 0);
        QCOMPARE(messageOf(*e, "b.jpg").contains(QStringLiteral("may appear twice")), sentAgain);
        QCOMPARE(outFiles(folder), QStringList());
    }

    // Someone else stores a photo while our first one is on the wire; the count read between
    // two photos notices it, so when a later reply is lost, a count that moved by exactly
    // one (the other's photo, not ours) proves nothing and the photo is sent again.
    void countReadBetweenPhotosNoticesSomeoneElse() {
        const QString folder = photo_factory::photoFolder(
            tmp_->filePath(QStringLiteral("between")),
            {QStringLiteral("a.jpg"), QStringLiteral("b.jpg"), QStringLiteral("c.jpg")});
        QStringList order;
        for (const QString& p : DirectoryHelper::readPublicFilesInDirectory(folder))
            order << QFileInfo(p).fileName();
        // The last photo's body arrives and is dropped unstored, its reply lost.
        peer_->script[order[2]] << Act::Drop;
        auto e = engine();
        e->setCountInterval(milliseconds(0)); // read before every photo
        connect(e.get(), &UploadEngine::uploadStarted, this, [&](int index) {
            if (e->photos()[index].name == order[0])
                ++peer_->others;
        });
        const UploadEngine::Summary summary = waitForTask(e->run(folder, target_));
        QVERIFY(summary.end == UploadEngine::Summary::End::Completed);
        QCOMPARE(sorted(peer_->stored), sorted(order));
        QCOMPARE(summary.stored, 3);
        QCOMPARE(summary.sentAgain, 1);
        QVERIFY(messageOf(*e, order[2]).contains(QStringLiteral("may appear twice")));
        auto ledger = Ledger::open(ledgerPath());
        QVERIFY(ledger->foreignUploadsSeen());
    }

    // "Try later": waited for (Retry-After honoured), tried again; five in a row fail the
    // photo alone and the run goes on.
    void serverErrors() {
        const QString folder = photo_factory::photoFolder(
            tmp_->filePath(QStringLiteral("busy")),
            {QStringLiteral("a.jpg"), QStringLiteral("b.jpg"), QStringLiteral("c.jpg")});
        peer_->script[QStringLiteral("a.jpg")] = {Act::Busy, Act::Busy};
        peer_->script[QStringLiteral("b.jpg")] =
            QList<Act>(RetryPolicy::kServerTries, Act::Fail500);
        auto e = engine();
        // One at a time: a "try later" holds every start of the run, which would stretch the
        // 500s' own waits here (held by tryLaterHoldsEveryStart).
        e->setInFlight(1);
        QList<bool> waits;
        QList<qint64> waitMs;
        connect(e.get(), &UploadEngine::waitingToRetry, this,
                [&](int, const QDateTime& next, const QString&, bool connection) {
                    waits << connection;
                    waitMs << QDateTime::currentDateTimeUtc().msecsTo(next);
                });
        const UploadEngine::Summary summary = waitForTask(e->run(folder, target_));
        QVERIFY(summary.end == UploadEngine::Summary::End::Completed);
        QCOMPARE(stateOf(*e, "a.jpg"), QStringLiteral("stored"));
        QCOMPARE(stateOf(*e, "b.jpg"), QStringLiteral("failed"));
        QVERIFY(messageOf(*e, "b.jpg").contains(QStringLiteral("500")));
        QCOMPARE(stateOf(*e, "c.jpg"), QStringLiteral("stored"));
        QCOMPARE(int(peer_->sent.count("a.jpg")), 3);
        QCOMPARE(int(peer_->sent.count("b.jpg")), RetryPolicy::kServerTries);
        QCOMPARE(int(peer_->sent.count("c.jpg")), 1);
        QCOMPARE(waits, QList<bool>(2 + RetryPolicy::kServerTries - 1, false));
        // The 503s asked for a second, far above the back-off's cap of 40 ms; the 500s did not.
        int long_ = 0, short_ = 0;
        for (qint64 ms : waitMs) {
            long_ += ms >= 900 ? 1 : 0;
            short_ += ms <= 40 ? 1 : 0;
        }
        QCOMPARE(long_, 2);
        QCOMPARE(short_, RetryPolicy::kServerTries - 1);
        QCOMPARE(summary.failed, 1);
        QCOMPARE(summary.stored, 2);
        QCOMPARE(outFiles(folder), QStringList());
    }

    // Nothing listens: tried again without limit, each wait announced, until cancelled;
    // "Retry now" ends a long wait at once.
    void connectionRefusedUntilCancelled() {
        const QString folder = photo_factory::photoFolder(tmp_->filePath(QStringLiteral("nobody")),
                                                          {QStringLiteral("a.jpg")});
        const quint16 port = server_->serverPort();
        server_->close();
        HttpClientOptions options;
        options.baseUrl = QStringLiteral("https://127.0.0.1:%1/api/").arg(port);
        options.extraCaFile = WireRecorder::caFile();
        HttpClient client(std::move(options));
        EventService events(client);
        UploadEngine e(events);
        RetryPolicy::Options slow;
        slow.base = std::chrono::seconds(30);
        slow.cap = std::chrono::seconds(30);
        e.setRetryOptions(slow);
        int waits = 0;
        connect(&e, &UploadEngine::waitingToRetry, this,
                [&](int index, const QDateTime&, const QString& cause, bool connection) {
                    QCOMPARE(index, -1); // the count is read before anything leaves
                    QVERIFY(connection);
                    QVERIFY(!cause.isEmpty());
                    if (++waits < 4)
                        QMetaObject::invokeMethod(
                            &e, [&e] { e.retryNow(); }, Qt::QueuedConnection);
                    else
                        QMetaObject::invokeMethod(
                            &e, [&e] { e.cancel(); }, Qt::QueuedConnection);
                });
        QElapsedTimer clock;
        clock.start();
        const UploadEngine::Summary summary = waitForTask(e.run(folder, target_));
        QVERIFY(clock.elapsed() < 20000); // the 30 s waits were cut short
        QVERIFY(summary.end == UploadEngine::Summary::End::Cancelled);
        QCOMPARE(waits, 4);
        QCOMPARE(outFiles(folder), QStringList());
    }

    // A damaged photo fails alone, with its cause; the run goes on.
    void damagedPhotoMidRun() {
        const QString folder =
            photo_factory::photoFolder(tmp_->filePath(QStringLiteral("damaged")),
                                       {QStringLiteral("a.jpg"), QStringLiteral("c.jpg")});
        const QByteArray whole = photo_factory::jpeg(photo_factory::texture(60, 40, 5), 90);
        photo_factory::writeFile(folder + QStringLiteral("/b.jpg"), whole.left(whole.size() / 2));
        auto e = engine();
        const UploadEngine::Summary summary = waitForTask(e->run(folder, target_));
        QVERIFY(summary.end == UploadEngine::Summary::End::Completed);
        QCOMPARE(stateOf(*e, "b.jpg"), QStringLiteral("failed"));
        QVERIFY(!messageOf(*e, "b.jpg").isEmpty());
        QCOMPARE(sorted(peer_->stored), (QStringList{"a.jpg", "c.jpg"}));
        QCOMPARE(summary.failed, 1);
        QCOMPARE(outFiles(folder), QStringList());

        // "Retry failed": only that photo, once it is mended.
        photo_factory::writeFile(folder + QStringLiteral("/b.jpg"), whole);
        UploadEngine::RunOptions only;
        only.only = QStringList{pathOf(*e, "b.jpg")};
        const UploadEngine::Summary retry = waitForTask(e->run(folder, target_, only));
        QCOMPARE(retry.listed, 1);
        QCOMPARE(retry.stored, 1);
        QCOMPARE(sorted(peer_->stored), (QStringList{"a.jpg", "b.jpg", "c.jpg"}));
    }

    // 401 mid-run: signed in again once, quietly, and the same photo goes again; a sign-in
    // that cannot be renewed stops the run with its cause.
    void signInExpired_data() {
        QTest::addColumn<int>("renewal"); // 0 none, 1 succeeds, 2 fails
        QTest::addColumn<bool>("completes");
        QTest::newRow("renewed") << 1 << true;
        QTest::newRow("no stored password") << 0 << false;
        QTest::newRow("renewal refused") << 2 << false;
    }

    void signInExpired() {
        QFETCH(int, renewal);
        QFETCH(bool, completes);
        const QString folder = photo_factory::photoFolder(
            tmp_->filePath(QStringLiteral("token")),
            {QStringLiteral("a.jpg"), QStringLiteral("b.jpg"), QStringLiteral("c.jpg")});
        // The second photo in the folder's own order meets the expired sign-in.
        QStringList order;
        for (const QString& p : DirectoryHelper::readPublicFilesInDirectory(folder))
            order << QFileInfo(p).fileName();
        peer_->script[order[1]] = {Act::SignInExpired};
        auto e = engine();
        // One at a time, so that where it stops is known; several on the wire meeting an
        // expired sign-in are held by signInRenewedOnceForAll.
        e->setInFlight(1);
        int renewals = 0;
        if (renewal > 0) {
            e->setSignInRenewal([&renewals, renewal]() -> QCoro::Task<bool> {
                ++renewals;
                co_return renewal == 1;
            });
        }
        const UploadEngine::Summary summary = waitForTask(e->run(folder, target_));
        QCOMPARE(renewals, renewal > 0 ? 1 : 0);
        if (completes) {
            QVERIFY(summary.end == UploadEngine::Summary::End::Completed);
            QCOMPARE(peer_->stored, order);
        } else {
            QVERIFY(summary.end == UploadEngine::Summary::End::Stopped);
            QVERIFY(summary.signInExpired);
            QCOMPARE(summary.stoppedAt, order[1]);
            QCOMPARE(peer_->stored, order.mid(0, 1));
            QCOMPARE(outFiles(folder), QStringList());
            // Signed in again, the next run goes on from the ledger.
            auto next = engine();
            const UploadEngine::Summary rest = waitForTask(next->run(folder, target_));
            QCOMPARE(rest.skipped, 1);
            QCOMPARE(peer_->stored, order);
        }
    }

    // What the ledger holds as stored is left out, also renamed or copied elsewhere; "Upload
    // again" sends it anyway.
    void storedPhotosAreSkipped() {
        const QString folder =
            photo_factory::photoFolder(tmp_->filePath(QStringLiteral("shoot")),
                                       {QStringLiteral("a.jpg"), QStringLiteral("b.jpg")});
        auto e = engine();
        QCOMPARE(waitForTask(e->run(folder, target_)).stored, 2);

        const QString other = tmp_->filePath(QStringLiteral("other"));
        QDir().mkpath(other);
        QVERIFY(QFile::copy(folder + "/a.jpg", other + "/renamed.jpg"));
        photo_factory::writeFile(other + "/new.jpg",
                                 photo_factory::jpeg(photo_factory::texture(40, 30, 999), 90));
        peer_->sent.clear();
        UploadEngine::Summary s = waitForTask(e->run(other, target_));
        QCOMPARE(peer_->sent, QStringList{"new.jpg"});
        QCOMPARE(s.skipped, 1);
        QCOMPARE(stateOf(*e, "renamed.jpg"), QStringLiteral("skipped"));

        peer_->sent.clear();
        s = waitForTask(e->run(folder, target_));
        QCOMPARE(s.skipped, 2);
        QCOMPARE(peer_->sent, QStringList());

        UploadEngine::RunOptions again;
        again.uploadAgain = true;
        s = waitForTask(e->run(folder, target_, again));
        QCOMPARE(s.stored, 2);
        QCOMPARE(sorted(peer_->sent), (QStringList{"a.jpg", "b.jpg"}));
    }

    // The ledger held by another program (here a connection with an exclusive lock): the run
    // says it waits, waits, and goes on once it is let go, leaving out what the event holds;
    // held for good, the run stops after its limit with a message naming the file. Never taken
    // for damaged, never set aside, nothing sent twice.
    void busyLedgerIsWaitedFor_data() {
        QTest::addColumn<bool>("letGo");
        QTest::newRow("let go after a while") << true;
        QTest::newRow("held for good") << false;
    }

    void busyLedgerIsWaitedFor() {
        QFETCH(bool, letGo);
        const QStringList first = {"a.jpg", "b.jpg", "c.jpg", "d.jpg"};
        const QString folder = folderStoredOnce("busy", first);
        photo_factory::writeFile(folder + "/e.jpg",
                                 photo_factory::jpeg(photo_factory::texture(40, 30, 77), 90));
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "holder");
            db.setDatabaseName(ledgerPath());
            QVERIFY(db.open());
            QSqlQuery q(db);
            QVERIFY(q.exec(QStringLiteral("PRAGMA locking_mode=EXCLUSIVE")));
            QVERIFY(q.exec(QStringLiteral("BEGIN EXCLUSIVE")));
            QVERIFY(q.exec(QStringLiteral("UPDATE meta SET value = value")));
        }
        auto e = engine();
        e->setLedgerWaitLimit(letGo ? std::chrono::seconds(60) : std::chrono::milliseconds(400));
        QStringList waits;
        connect(e.get(), &UploadEngine::waitingForLedger, this, [&](const QString& path) {
            waits << path;
            if (letGo) {
                QTimer::singleShot(300, this, [] {
                    QSqlDatabase db = QSqlDatabase::database("holder", false);
                    QSqlQuery(db).exec(QStringLiteral("COMMIT"));
                    db.close();
                });
            }
        });
        const UploadEngine::Summary summary = waitForTask(e->run(folder, target_));
        if (!letGo) {
            QSqlDatabase db = QSqlDatabase::database("holder", false);
            QSqlQuery(db).exec(QStringLiteral("COMMIT"));
            db.close();
        }
        QSqlDatabase::removeDatabase("holder");
        QCOMPARE(waits, QStringList{ledgerPath()});
        QCOMPARE(setAside(), QStringList());
        QVERIFY(summary.ledgerSetAside.isEmpty());
        if (letGo) {
            QVERIFY(summary.end == UploadEngine::Summary::End::Completed);
            QCOMPARE(peer_->sent, QStringList{"e.jpg"});
            QCOMPARE(summary.skipped, 4);
        } else {
            QVERIFY(summary.end == UploadEngine::Summary::End::Stopped);
            QVERIFY2(summary.cause.contains(ledgerPath()) &&
                         summary.cause.contains(QStringLiteral("in use")),
                     qPrintable(summary.cause));
            QCOMPARE(peer_->sent, QStringList());
        }
        QCOMPARE(outFiles(folder), QStringList());
        QCOMPARE(sorted(peer_->stored), (QStringList{"a.jpg", "b.jpg", "c.jpg", "d.jpg"} +
                                         (letGo ? QStringList{"e.jpg"} : QStringList())));
    }

    // Two windows (or two instances) started on one event and folder at once: one run holds
    // the ledger, the other waits for it and then leaves out what the first stored. Every
    // photo once.
    void twoRunsOnOneEvent() {
        const QString folder = photo_factory::photoFolder(tmp_->filePath(QStringLiteral("twice")),
                                                          {"a.jpg", "b.jpg", "c.jpg", "d.jpg"});
        auto one = engine();
        auto two = engine();
        QSignalSpy waited1(one.get(), &UploadEngine::waitingForLedger);
        QSignalSpy waited2(two.get(), &UploadEngine::waitingForLedger);
        auto first = one->run(folder, target_);
        auto second = two->run(folder, target_);
        const UploadEngine::Summary s1 = waitForTask(std::move(first));
        const UploadEngine::Summary s2 = waitForTask(std::move(second));
        QVERIFY(s1.end == UploadEngine::Summary::End::Completed);
        QVERIFY(s2.end == UploadEngine::Summary::End::Completed);
        QCOMPARE(sorted(peer_->stored), (QStringList{"a.jpg", "b.jpg", "c.jpg", "d.jpg"}));
        QCOMPARE(s1.stored + s2.stored, 4);
        QCOMPARE(s1.skipped + s2.skipped, 4);
        QCOMPARE(waited1.size() + waited2.size(), 1);
    }

    // A full disk under the ledger stops the run with "The disk is full" and the ledger's
    // name, before anything leaves; nothing is set aside and no empty ledger is left behind.
    // With room again, the next run sends each photo the event lacks, once.
    void fullDiskStopsTheRun_data() {
        QTest::addColumn<bool>("earlierRun");
        QTest::newRow("a ledger with stored photos") << true;
        QTest::newRow("no ledger yet") << false;
    }

    void fullDiskStopsTheRun() {
        QFETCH(bool, earlierRun);
        SmallDisk disk(tmp_->filePath(QStringLiteral("appdata")), 1 << 20);
        if (!disk.isMounted())
            QSKIP("a small file system cannot be mounted here (it needs root)");
        const QString folder =
            earlierRun ? folderStoredOnce("full", {"a.jpg", "b.jpg"})
                       : photo_factory::photoFolder(tmp_->filePath(QStringLiteral("full")),
                                                    {"a.jpg", "b.jpg"});
        photo_factory::writeFile(folder + "/c.jpg",
                                 photo_factory::jpeg(photo_factory::texture(40, 30, 78), 90));
        disk.fill();
        auto e = engine();
        const UploadEngine::Summary summary = waitForTask(e->run(folder, target_));
        QVERIFY(summary.end == UploadEngine::Summary::End::Stopped);
        QVERIFY2(summary.cause.startsWith(QStringLiteral("The disk is full")) &&
                     summary.cause.contains(ledgerPath()),
                 qPrintable(summary.cause));
        QCOMPARE(peer_->sent, QStringList());
        QCOMPARE(setAside(), QStringList());
        QCOMPARE(QFileInfo::exists(ledgerPath()), earlierRun);
        QCOMPARE(outFiles(folder), QStringList());

        disk.free();
        const UploadEngine::Summary next = waitForTask(e->run(folder, target_));
        QVERIFY(next.end == UploadEngine::Summary::End::Completed);
        QCOMPARE(sorted(peer_->sent),
                 earlierRun ? QStringList{"c.jpg"} : (QStringList{"a.jpg", "b.jpg", "c.jpg"}));
        QCOMPARE(sorted(peer_->stored), (QStringList{"a.jpg", "b.jpg", "c.jpg"}));
    }

    // A page of the ledger overwritten: set aside, and before any photo goes the run stops to
    // ask, in every run (a restart included) until the user chooses to send anyway; then
    // every photo goes, and the next run knows them again.
    void corruptLedgerAsksBeforeSendingAgain() {
        const QStringList photos = {"a.jpg", "b.jpg", "c.jpg", "d.jpg"};
        const QString folder = folderStoredOnce("corrupt", photos);
        {
            QFile file(ledgerPath());
            QVERIFY(file.open(QIODevice::ReadWrite));
            const qint64 pages = file.size() / 4096;
            QVERIFY(pages >= 3);
            QVERIFY(file.seek(pages / 2 * 4096));
            file.write(QByteArray(64, char(0x5A)));
        }
        UploadEngine::Summary summary = waitForTask(engine()->run(folder, target_));
        QVERIFY(summary.end == UploadEngine::Summary::End::Stopped);
        QVERIFY(summary.needsConfirmation);
        QVERIFY(!summary.error);
        QVERIFY(summary.ledgerSetAside.startsWith(ledgerPath() + QStringLiteral(".damaged-")));
        QCOMPARE(peer_->sent, QStringList());

        // The question stays until answered, across a restart.
        summary = waitForTask(engine()->run(folder, target_));
        QVERIFY(summary.needsConfirmation);
        QVERIFY(summary.ledgerSetAside.isEmpty());
        QCOMPARE(peer_->sent, QStringList());

        UploadEngine::RunOptions anyway;
        anyway.sendAgainAfterDamage = true;
        summary = waitForTask(engine()->run(folder, target_, anyway));
        QVERIFY(summary.end == UploadEngine::Summary::End::Completed);
        QCOMPARE(summary.stored, 4);
        QCOMPARE(sorted(peer_->sent), photos);

        peer_->sent.clear();
        summary = waitForTask(engine()->run(folder, target_));
        QVERIFY(summary.end == UploadEngine::Summary::End::Completed);
        QVERIFY(!summary.needsConfirmation);
        QCOMPARE(summary.skipped, 4);
        QCOMPARE(peer_->sent, QStringList());
        QCOMPARE(setAside().size(), 1);
    }

    // The ledger removed, or another file put in its place, during a run: the run stops at the
    // next record with a message naming the file. A removed ledger is written back, so the
    // next run sends only what the event lacks.
    void ledgerRemovedOrReplacedDuringARun_data() {
        QTest::addColumn<bool>("replaced");
        QTest::newRow("removed") << false;
        QTest::newRow("replaced") << true;
    }

    void ledgerRemovedOrReplacedDuringARun() {
        QFETCH(bool, replaced);
        const QString folder = photo_factory::photoFolder(tmp_->filePath(QStringLiteral("removed")),
                                                          {"a.jpg", "b.jpg", "c.jpg"});
        const QString other = tmp_->filePath(QStringLiteral("other.sqlite"));
        Ledger::open(other);
        auto e = engine();
        e->setInFlight(1); // so that exactly one photo is stored before the next record
        int storedNow = 0;
        connect(e.get(), &UploadEngine::photoStored, this, [&] {
            if (++storedNow != 1)
                return;
            if (replaced)
                QVERIFY(std::rename(QFile::encodeName(other).constData(),
                                    QFile::encodeName(ledgerPath()).constData()) == 0);
            else
                QVERIFY(QFile::remove(ledgerPath()));
        });
        const UploadEngine::Summary summary = waitForTask(e->run(folder, target_));
        QVERIFY(summary.end == UploadEngine::Summary::End::Stopped);
        QVERIFY2(summary.cause.contains(ledgerPath()) &&
                     summary.cause.contains(replaced ? QStringLiteral("replaced")
                                                     : QStringLiteral("removed")),
                 qPrintable(summary.cause));
        QCOMPARE(peer_->stored.size(), 1);
        QCOMPARE(outFiles(folder), QStringList());
        if (replaced)
            return; // whoever put it there meant it; the user was told

        const UploadEngine::Summary next = waitForTask(e->run(folder, target_));
        QVERIFY(next.end == UploadEngine::Summary::End::Completed);
        QCOMPARE(sorted(peer_->stored), (QStringList{"a.jpg", "b.jpg", "c.jpg"}));
    }

    // After a crash: the photo left "sending" is settled by the count before anything leaves,
    // and the copy the dead run left in "out" is removed and made anew.
    void crashLeftAPhotoSending_data() {
        QTest::addColumn<bool>("arrived");
        QTest::newRow("it had arrived") << true;
        QTest::newRow("it had not") << false;
    }

    void crashLeftAPhotoSending() {
        QFETCH(bool, arrived);
        const QString folder =
            photo_factory::photoFolder(tmp_->filePath(QStringLiteral("crash")),
                                       {QStringLiteral("a.jpg"), QStringLiteral("b.jpg")});
        {
            auto e = engine();
            UploadEngine::RunOptions first;
            first.only = QStringList{QDir::fromNativeSeparators(folder + "/a.jpg")};
            QCOMPARE(waitForTask(e->run(folder, target_, first)).stored, 1);
        }
        // The state a kill leaves: b "sending" in the ledger, its copy half written under the
        // name of a run whose process is gone.
        {
            auto ledger = Ledger::open(ledgerPath());
            Ledger::Identity id = Ledger::identityOf(folder + "/b.jpg");
            id.contentHash = Ledger::hashOf(folder + "/b.jpg");
            ledger->recordSending(id, folder);
        }
        const pid_t dead = ::fork();
        if (dead == 0)
            ::_exit(0);
        QVERIFY(dead > 0);
        QCOMPARE(::waitpid(dead, nullptr, 0), dead);
        const QString halfCopy = QString::fromLatin1(OutFolder::temporaryName(dead, "b0"));
        QVERIFY(QDir(folder).mkpath(QStringLiteral("out")));
        photo_factory::writeFile(folder + "/out/" + halfCopy, "half");
        if (arrived)
            peer_->stored << QStringLiteral("b.jpg");
        peer_->sent.clear();

        auto e = engine();
        QStringList copiesSeen;
        connect(e.get(), &UploadEngine::uploadStarted, this,
                [&] { copiesSeen << outFiles(folder); });
        const UploadEngine::Summary summary = waitForTask(e->run(folder, target_));
        QVERIFY(summary.end == UploadEngine::Summary::End::Completed);
        QCOMPARE(int(peer_->stored.count("b.jpg")), 1);
        QCOMPARE(peer_->sent, arrived ? QStringList() : QStringList{"b.jpg"});
        QCOMPARE(stateOf(*e, "b.jpg"),
                 arrived ? QStringLiteral("skipped") : QStringLiteral("stored"));
        QCOMPARE(outFiles(folder), QStringList());
        if (!arrived) {
            // What was sent is a copy made anew, not the half-written one.
            QCOMPARE(copiesSeen.size(), 1);
            QVERIFY(copiesSeen.constFirst() != halfCopy);
        }
        auto ledger = Ledger::open(ledgerPath());
        QVERIFY(ledger->entriesIn(Ledger::State::Sending).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestUploadFaults)
#include "tst_upload_faults.moc"
