/*
 * Runs the real upload tool as a child process against an in-process peer and checks both sides of
 * the exchange: what the tool prints and what the peer holds. Each data row gets a new folder and
 * peer from init(), then the test arms one act for b.jpg and calls run() twice on the same folder.
 * The peer's state carries over from the first run to the second, so their order matters.
 * stateOf() and summaryOf() pick the checked values out of the tool's JSON lines.
 */
#include "support/fault_peer.h"
#include "support/hostile_peer.h"
#include "support/photo_factory.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <nlohmann/json.hpp>

// kestrova-upload against a service that answers one photo's upload in a broken or hostile
// way: the station's lines and exit code say what the service really holds, and a second run
// sends nothing twice. The service signs in and lists its one event itself.

using Act = HostilePeer::Act;
// The data column and QFETCH carry the act in a QVariant, which needs the enum as a known
// meta-type. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(HostilePeer::Act)

namespace {

constexpr int kLimitMs = 180000; // only against a hang

// An exitCode of -1 stands for a run that timed out or crashed, so a check for 0 fails on both.
struct Ran {
    int exitCode = -1;
    QList<QJsonObject> lines;
    QByteArray err;
};

} // namespace

class TestUploadToolHostile : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> tmp_;
    std::unique_ptr<HostilePeer> peer_;

    // Runs the tool to its end, the peer answering on this thread meanwhile.
    Ran run(const QString& folder) {
        QProcess process;
        QByteArray out;
        QByteArray err;
        // Chunks can end in the middle of a line, so they are only joined here and split once the
        // process has ended.
        connect(&process, &QProcess::readyReadStandardOutput, &process,
                [&] { out += process.readAllStandardOutput(); });
        connect(&process, &QProcess::readyReadStandardError, &process,
                [&] { err += process.readAllStandardError(); });
        process.start(QStringLiteral(KESTROVA_UPLOAD_BIN),
                      {QStringLiteral("--service-url"), peer_->baseUrl().toString(),
                       QStringLiteral("--user"), QStringLiteral("foto@example.com"),
                       QStringLiteral("--password-stdin"), QStringLiteral("--event"),
                       QString::number(FaultPeer::kEventId), QStringLiteral("--json"), folder});
        // Closing the channel after the write gives the tool end of input behind the password
        // line.
        process.write("secret\n");
        process.closeWriteChannel();
        Ran ran;
        // qWaitFor keeps the event loop turning, which the peer needs to answer. A blocking
        // waitForFinished() here would starve it while the tool waits for a reply.
        if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, kLimitMs)) {
            process.kill();
            process.waitForFinished();
            // qFail records the failure but does not leave the caller, which goes on with exitCode
            // -1.
            QTest::qFail("the tool did not end", __FILE__, __LINE__);
            return ran;
        }
        out += process.readAllStandardOutput();
        ran.err = err + process.readAllStandardError();
        ran.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        // A line that is not a JSON object becomes an empty one, which neither lookup below
        // matches.
        for (const QByteArray& line : out.split('\n')) {
            if (!line.isEmpty())
                ran.lines << QJsonDocument::fromJson(line).object();
        }
        return ran;
    }

    // Without a summary the result is empty and its numbers read as 0. That would satisfy the
    // sentAgain check, but not the one for three stored.
    static QJsonObject summaryOf(const Ran& ran) {
        for (const QJsonObject& line : ran.lines) {
            if (line.value(QLatin1String("type")).toString() == QLatin1String("summary"))
                return line;
        }
        return {};
    }

    // The last line for a photo wins, so an earlier state may differ. A photo never mentioned
    // gives an empty string.
    static QString stateOf(const Ran& ran, const QString& name) {
        QString state;
        for (const QJsonObject& line : ran.lines) {
            if (line.value(QLatin1String("type")).toString() == QLatin1String("photo") &&
                line.value(QLatin1String("name")).toString() == name)
                state = line.value(QLatin1String("state")).toString();
        }
        return state;
    }

  private slots:
    void init() {
        tmp_ = std::make_unique<QTemporaryDir>();
        peer_ = std::make_unique<HostilePeer>();
        HostilePeer* peer = peer_.get();
        peer_->getReply = [peer](const QByteArray& method, const QByteArray& target) {
            if (method == "POST" && target.contains("kullanici/login")) {
                const nlohmann::json signIn = {{"Token", "t0k3n"},
                                               {"KullaniciId", FaultPeer::kAccountId},
                                               {"SonGuncellenmeZamani", "2026-06-01T10:00:00"},
                                               {"BasariDurumu", true},
                                               {"Mesaj", ""}};
                return QByteArray::fromStdString(signIn.dump());
            }
            // The count is read at each request: 0 on a new peer, 3 once all three photos are
            // held.
            return FaultPeer::eventList(peer->stored().size());
        };
    }

    void cleanup() { peer_.reset(); }

    // b.jpg's first upload meets the act. The station's lines say every photo is stored, the
    // service holds each once, and the next run sends nothing.
    void everyPhotoOnceWhateverTheReply_data() {
        QTest::addColumn<Act>("act");
        QTest::newRow("success before the body left") << Act::EarlySuccessClose;
        QTest::newRow("stored, negative length") << Act::NegativeLength;
        QTest::newRow("stored, not HTTP") << Act::NotHttp;
        QTest::newRow("stored, endless body") << Act::EndlessBody;
        QTest::newRow("stored, endless interim replies") << Act::EndlessInterim;
    }

    void everyPhotoOnceWhateverTheReply() {
        QFETCH(Act, act);
        const QStringList names{QStringLiteral("a.jpg"), QStringLiteral("b.jpg"),
                                QStringLiteral("c.jpg")};
        const QString folder =
            photo_factory::photoFolder(tmp_->filePath(QStringLiteral("photos")), names);
        photo_factory::writeFile(folder + QStringLiteral("/b.jpg"), HostilePeer::largePhoto());
        peer_->onPhoto(QStringLiteral("b.jpg"), act, 1);
        peer_->dripMs = 100;
        const Ran first = run(folder);
        QVERIFY2(first.exitCode == 0, first.err.constData());
        for (const QString& name : names)
            QCOMPARE(stateOf(first, name), QStringLiteral("stored"));
        // Arrival order does not matter, but duplicates do: a, b, b, c sorted still differs from
        // the three names.
        QStringList held = peer_->stored();
        held.sort();
        QCOMPARE(held, names);
        const QJsonObject summary = summaryOf(first);
        QCOMPARE(summary.value(QLatin1String("stored")).toInt(), 3);
        QCOMPARE(summary.value(QLatin1String("sentAgain")).toInt(), 0);

        const Ran second = run(folder);
        QVERIFY2(second.exitCode == 0, second.err.constData());
        QCOMPARE(summaryOf(second).value(QLatin1String("skipped")).toInt(), 3);
        // The summary is only the tool's word, so the peer's own count is checked too.
        QCOMPARE(peer_->stored().size(), names.size());
    }
};

QTEST_GUILESS_MAIN(TestUploadToolHostile)
#include "tst_upload_tool_hostile.moc"
