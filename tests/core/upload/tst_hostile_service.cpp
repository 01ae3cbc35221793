#include "core/api/event_service.h"
#include "core/net/http_reply_parser.h"
#include "core/net/network_manager.h"
#include "core/upload/ledger.h"
#include "core/upload/upload_engine.h"
#include "support/fault_peer.h"
#include "support/hostile_peer.h"
#include "support/photo_factory.h"
#include "support/wait.h"

#include <QTemporaryDir>
#include <QTest>

// Runs against a service that answers one photo's upload in a broken or hostile way (the
// peer's event list counts what it really holds). Whatever the reply, the record stays true:
// a photo recorded stored is on the event, every photo ends up there, and none is there twice
// unless the run said so. The client's deadlines and the engine's waits are cut short.

using Act = HostilePeer::Act;
Q_DECLARE_METATYPE(HostilePeer::Act)

namespace {

constexpr qint64 kEvent = FaultPeer::kEventId;
constexpr qint64 kAccount = FaultPeer::kAccountId;

const PhotoItem* itemOf(const UploadEngine& engine, const QString& name) {
    for (const PhotoItem& item : engine.photos()) {
        if (item.name == name)
            return &item;
    }
    return nullptr;
}

} // namespace

class TestHostileService : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> tmp_;
    std::unique_ptr<HostilePeer> peer_;
    std::unique_ptr<HttpClient> client_;
    std::unique_ptr<EventService> events_;
    const UploadEngine::Target target_{kEvent, QStringLiteral("e/12"), kAccount};

    std::unique_ptr<UploadEngine> engine() {
        auto e = std::make_unique<UploadEngine>(*events_);
        RetryPolicy::Options fast;
        fast.base = std::chrono::milliseconds(5);
        fast.cap = std::chrono::milliseconds(40);
        fast.retryAfterCap = std::chrono::milliseconds(100);
        e->setRetryOptions(fast);
        e->setLedgerFolder(tmp_->filePath(QStringLiteral("appdata")));
        return e;
    }

    QString ledgerPath() const {
        return Ledger::pathFor(tmp_->filePath(QStringLiteral("appdata")),
                               client_->options().baseUrl, kAccount, kEvent);
    }

  private slots:
    void init() {
        tmp_ = std::make_unique<QTemporaryDir>();
        peer_ = std::make_unique<HostilePeer>();
        peer_->dripMs = 300;
        HostilePeer* peer = peer_.get();
        peer_->getReply = [peer](const QByteArray&, const QByteArray&) {
            return FaultPeer::eventList(peer->stored().size());
        };
        HttpClientOptions options;
        options.baseUrl = peer_->baseUrl().toString();
        options.extraCaFile = HostilePeer::caFile();
        options.noProgressLimit = std::chrono::seconds(3);
        options.replyWindow = std::chrono::seconds(1);
        client_ = std::make_unique<HttpClient>(std::move(options));
        events_ = std::make_unique<EventService>(*client_);
    }

    void cleanup() {
        events_.reset();
        client_.reset();
        peer_.reset();
    }

    // b.jpg's first upload meets the act; everything else is answered soundly. After the run
    // every photo is on the event once and recorded stored (or b.jpg refused, for a refusal),
    // and a second run against the sound service adds nothing but what was refused.
    void everyReplyLeavesATrueRecord_data() {
        QTest::addColumn<Act>("act");
        QTest::addColumn<QString>("state"); // b.jpg's after the first run
        QTest::newRow("success before the body left, then close")
            << Act::EarlySuccessClose << QStringLiteral("stored");
        QTest::newRow("success before the body left, reading on")
            << Act::EarlySuccessRead << QStringLiteral("stored");
        QTest::newRow("early refusal keeps its meaning")
            << Act::EarlyRefusal << QStringLiteral("refused");
        QTest::newRow("closed at the head") << Act::CloseAtHead << QStringLiteral("stored");
        QTest::newRow("stored, closed unanswered")
            << Act::CloseAfterRequest << QStringLiteral("stored");
        QTest::newRow("stored, never answered") << Act::Hold << QStringLiteral("stored");
        QTest::newRow("stored, negative length") << Act::NegativeLength << QStringLiteral("stored");
        QTest::newRow("stored, conflicting lengths")
            << Act::ConflictingLengths << QStringLiteral("stored");
        QTest::newRow("stored, bad chunk size") << Act::BadChunkSize << QStringLiteral("stored");
        QTest::newRow("stored, not HTTP") << Act::NotHttp << QStringLiteral("stored");
        QTest::newRow("stored, head over the bound") << Act::HugeHead << QStringLiteral("stored");
        QTest::newRow("stored, endless body") << Act::EndlessBody << QStringLiteral("stored");
        QTest::newRow("stored, huge chunk") << Act::HugeChunk << QStringLiteral("stored");
        QTest::newRow("stored, endless trailer") << Act::EndlessTrailer << QStringLiteral("stored");
        QTest::newRow("stored, endless interim replies")
            << Act::EndlessInterim << QStringLiteral("stored");
        QTest::newRow("stored, body dripping") << Act::DripBody << QStringLiteral("stored");
        QTest::newRow("stored, headers dripping") << Act::DripHeaders << QStringLiteral("stored");
        QTest::newRow("huge Retry-After") << Act::HugeRetryAfter << QStringLiteral("stored");
    }

    void everyReplyLeavesATrueRecord() {
        QFETCH(Act, act);
        QFETCH(QString, state);
        const QStringList names{QStringLiteral("a.jpg"), QStringLiteral("b.jpg"),
                                QStringLiteral("c.jpg")};
        const QString folder =
            photo_factory::photoFolder(tmp_->filePath(QStringLiteral("photos")), names);
        photo_factory::writeFile(folder + QStringLiteral("/b.jpg"), HostilePeer::largePhoto());
        peer_->onPhoto(QStringLiteral("b.jpg"), act, 1);
        HttpReplyParser::resetPeakHeldBytes();
        {
            auto e = engine();
            const UploadEngine::Summary summary = waitForTask(e->run(folder, target_), 120000);
            QVERIFY(summary.end == UploadEngine::Summary::End::Completed);
            const PhotoItem* b = itemOf(*e, QStringLiteral("b.jpg"));
            QVERIFY(b);
            QCOMPARE(photoStateName(b->state), state);
            QVERIFY2(b->bytesTotal > 1024 * 1024, qPrintable(QString::number(b->bytesTotal)));
            // The peer's word is the truth: what it holds is what the run says it stored.
            QStringList held = peer_->stored();
            held.sort();
            QStringList expected = names;
            if (state != QLatin1String("stored"))
                expected.removeOne(QStringLiteral("b.jpg"));
            QCOMPARE(held, expected);
            QCOMPARE(summary.stored, int(expected.size()));
            QCOMPARE(summary.sentAgain, 0);
            QCOMPARE(summary.uncertain, 0);
        }
        // Whatever the reply, the client held no more of it than its bounds.
        QVERIFY(HttpReplyParser::peakHeldBytes() <=
                HttpReplyParser::kMaxBodyBytes + HttpReplyParser::kMaxHeadBytes);
        {
            auto ledger = Ledger::open(ledgerPath());
            QVERIFY(ledger->entriesIn(Ledger::State::Sending).isEmpty());
            QVERIFY(ledger->entriesIn(Ledger::State::Uncertain).isEmpty());
            QCOMPARE(int(ledger->entriesIn(Ledger::State::Stored).size()),
                     int(peer_->stored().size()));
        }
        // The next run, the service now sound, sends only what was not stored.
        const QStringList before = peer_->stored();
        auto again = engine();
        const UploadEngine::Summary second = waitForTask(again->run(folder, target_), 120000);
        QVERIFY(second.end == UploadEngine::Summary::End::Completed);
        QStringList held = peer_->stored();
        held.sort();
        QCOMPARE(held, names);
        QCOMPARE(int(peer_->stored().size() - before.size()),
                 state == QLatin1String("stored") ? 0 : 1);
        QCOMPARE(second.sentAgain, 0);
    }
};

QTEST_GUILESS_MAIN(TestHostileService)
#include "tst_hostile_service.moc"
