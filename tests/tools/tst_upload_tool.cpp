#include "core/api/event_service.h"
#include "core/api/sign_in.h"
#include "core/storage/credential_store.h"
#include "core/storage/preferences_store.h"
#include "core/upload/ledger.h"
#include "core/upload/upload_engine.h"
#include "support/fake_logind.h"
#include "support/fault_peer.h"
#include "support/local_service.h"
#include "support/photo_factory.h"
#include "support/raw_factory.h"
#include "support/upload_checks.h"
#include "support/wait.h"
#include "support/wire_recorder.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

// kestrova-upload as a station runs it, against the local service: the tool as a process,
// real folders, the sign-in in the session's Secret Service and the records of uploads in the
// data folder the application uses.

using namespace upload_test;

namespace {

constexpr int kLimitMs = 120000; // only against a hang; nothing here passes or fails on time
// A stop that waits for a silent exchange ends only when the client gives up on it (its 120-s
// limit without progress); a prompt one ends long before. Only against that wait.
constexpr int kBeforeTheWireGivesUpMs = 90000;
// One fresh event for each run that uploads, so that no test sees another's photos.
constexpr int kActiveEvents = 80;

QByteArray photo(quint32 seed, int width = 60, int height = 40) {
    return photo_factory::jpeg(photo_factory::texture(width, height, seed), 90);
}

struct Ran {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// One line of the tool's output per element, without the line breaks.
QList<QByteArray> linesOf(const QByteArray& text) {
    QList<QByteArray> lines = text.split('\n');
    if (!lines.isEmpty() && lines.constLast().isEmpty())
        lines.removeLast();
    return lines;
}

// The JSON objects of a --json run's standard output; fails the test on a line that is not one.
QList<QJsonObject> jsonLines(const QByteArray& out) {
    QList<QJsonObject> objects;
    for (const QByteArray& line : linesOf(out)) {
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
        if (error.error != QJsonParseError::NoError || !doc.isObject()) {
            QTest::qFail(
                qPrintable(QStringLiteral("not a JSON object: %1").arg(QString::fromUtf8(line))),
                __FILE__, __LINE__);
            return {};
        }
        objects << doc.object();
    }
    return objects;
}

// The tool running in the background: what it wrote so far, and a way to wait for a line.
class RunningTool {
  public:
    RunningTool(const QStringList& arguments, const QByteArray& input,
                const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
        process_.setProcessEnvironment(environment);
        QObject::connect(&process_, &QProcess::readyReadStandardOutput, &process_,
                         [this] { out_ += process_.readAllStandardOutput(); });
        QObject::connect(&process_, &QProcess::readyReadStandardError, &process_,
                         [this] { err_ += process_.readAllStandardError(); });
        process_.start(QStringLiteral(KESTROVA_UPLOAD_BIN), arguments);
        process_.waitForStarted();
        if (!input.isNull())
            process_.write(input);
        process_.closeWriteChannel();
    }
    ~RunningTool() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished();
        }
    }

    qint64 pid() const { return process_.processId(); }
    const QByteArray& out() const { return out_; }
    const QByteArray& err() const { return err_; }
    bool waitForOut(const QByteArray& text) {
        return QTest::qWaitFor([&] { return out_.contains(text) || !running(); }, kLimitMs) &&
               out_.contains(text);
    }
    bool waitForErr(const QByteArray& text) {
        return QTest::qWaitFor([&] { return err_.contains(text) || !running(); }, kLimitMs) &&
               err_.contains(text);
    }
    void signal(int number) { ::kill(pid_t(process_.processId()), number); }
    Ran finish(int limitMs = kLimitMs) {
        Ran ran;
        if (!QTest::qWaitFor([&] { return !running(); }, limitMs))
            return ran;
        out_ += process_.readAllStandardOutput();
        err_ += process_.readAllStandardError();
        ran.exitCode = process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
        ran.out = out_;
        ran.err = err_;
        return ran;
    }

  private:
    bool running() const { return process_.state() != QProcess::NotRunning; }

    QProcess process_;
    QByteArray out_;
    QByteArray err_;
};

Ran runTool(const QStringList& arguments, const QByteArray& input = QByteArray(),
            const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
    RunningTool tool(arguments, input, environment);
    return tool.finish();
}

// The tool on a pseudo-terminal of 100 columns, as a person at a console runs it: all it wrote
// (the terminal's line ends are "\r\n") and its exit code.
Ran runOnTerminal(const QStringList& arguments) {
    QList<QByteArray> words{QByteArrayLiteral(KESTROVA_UPLOAD_BIN)};
    for (const QString& a : arguments)
        words << a.toLocal8Bit();
    std::vector<char*> argv;
    for (QByteArray& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 100;
    int master = -1;
    Ran ran;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0)
        return ran;
    if (pid == 0) {
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    QElapsedTimer guard;
    guard.start();
    char buffer[4096];
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 1000) == 0) {
            if (guard.elapsed() > kLimitMs)
                break;
            continue;
        }
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0)
            break; // EIO: the tool has gone and closed its side
        ran.out.append(buffer, n);
    }
    ::close(master);
    int status = 0;
    if (guard.elapsed() > kLimitMs)
        ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ran.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

// How often each name is among the event's stored photos.
QMap<QString, int> storedCounts(const LocalService& service, qint64 eventId) {
    QMap<QString, int> counts;
    for (const QString& name : storedNames(service, eventId))
        ++counts[name];
    return counts;
}

// Every file under `folder` whose bytes hold `secret` (in UTF-8 or UTF-16).
QStringList filesHolding(const QString& folder, const QString& secret) {
    QStringList found;
    const QByteArray utf8 = secret.toUtf8();
    const QByteArray utf16(reinterpret_cast<const char*>(secret.utf16()), secret.size() * 2);
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray bytes = file.readAll();
        if (bytes.contains(utf8) || bytes.contains(utf16))
            found << path;
    }
    return found;
}

enum class SignInState { Stored, NotStored };

// What a stand-in service holds back, unanswered, until the test lets go.
enum class Held { SignIn, EventList, CountReading, Uploads };

// The JSON lines of the photo `name`, in order.
QList<QJsonObject> linesOfPhoto(const QList<QJsonObject>& lines, const QString& name) {
    QList<QJsonObject> found;
    for (const QJsonObject& line : lines) {
        if (line.value(QStringLiteral("type")).toString() == QStringLiteral("photo") &&
            line.value(QStringLiteral("name")).toString() == name)
            found << line;
    }
    return found;
}

} // namespace

Q_DECLARE_METATYPE(Held)

class TestUploadTool : public QObject {
    Q_OBJECT

    std::unique_ptr<LocalService> service_;
    std::unique_ptr<QTemporaryDir> tmp_;
    QList<qint64> events_;
    qint64 finishedEvent_ = 0;
    bool signInStored_ = false;
    int nextEvent_ = 1; // the first event already holds photos

    // The arguments every run starts with: the local service instead of the build's own.
    QStringList withService(QStringList arguments) const {
        return QStringList{QStringLiteral("--service-url"), service_->baseUrl().toString()} +
               arguments;
    }

    // A new event of the account for one test: nothing uploaded to it yet.
    qint64 freshEvent() {
        if (nextEvent_ >= events_.size()) {
            QTest::qFail("out of fresh events: add some to the service's options", __FILE__,
                         __LINE__);
            return 0;
        }
        return events_.at(nextEvent_++);
    }

    QString folderWith(const QString& name, int photos, quint32 seed) {
        const QString folder = tmp_->filePath(name);
        QDir().mkpath(folder);
        for (int i = 0; i < photos; ++i)
            photo_factory::writeFile(
                folder + QStringLiteral("/IMG_%1.jpg").arg(i + 1, 4, 10, QLatin1Char('0')),
                photo(seed + quint32(i)));
        return folder;
    }

    // The sign-in as the application's "Remember me" stores it, made by the tool itself.
    void setSignIn(SignInState state) {
        if (state == SignInState::NotStored) {
            // The flag and the e-mail address live in the preferences: without them nothing
            // counts as stored, whatever the Secret Service still holds.
            QFile::remove(PreferencesStore::defaultFilePath());
            signInStored_ = false;
            return;
        }
        if (signInStored_)
            return;
        const Ran ran =
            runTool(withService({QStringLiteral("--user"), service_->email(),
                                 QStringLiteral("--password-stdin"), QStringLiteral("--remember"),
                                 QStringLiteral("--list-events")}),
                    service_->password().toUtf8() + '\n');
        QVERIFY2(ran.exitCode == 0, ran.err.constData());
        signInStored_ = true;
    }

  private slots:
    void initTestCase() {
        // The application's names: the data folder of its records of uploads is the tool's.
        QCoreApplication::setOrganizationName(QStringLiteral("Kestrova"));
        QCoreApplication::setApplicationName(QStringLiteral("Kestrova"));
        LocalService::Options options;
        options.events.clear();
        for (int i = 1; i <= kActiveEvents; ++i)
            options.events << LocalService::Event{QStringLiteral("Station %1").arg(i),
                                                  QStringLiteral("QR%1").arg(i),
                                                  i == 1 ? 2 : 0,
                                                  4,
                                                  10.0,
                                                  {}};
        options.events << LocalService::Event{
            QStringLiteral("Finished Gala"), QStringLiteral("QRF"), 1, 5, 10.0, {}};
        service_ = std::make_unique<LocalService>(options);
        QVERIFY2(service_->isReady(), qPrintable(service_->errorString()));
        events_ = service_->eventIds();
        finishedEvent_ = events_.takeLast();
    }

    void init() { tmp_ = std::make_unique<QTemporaryDir>(); }

    void cleanupTestCase() { service_.reset(); }

    // The account's active events, as text for people and as JSON lines for scripts: each
    // with its id, title, dates and photo count; a finished event is not among them.
    void listsTheActiveEvents_data() {
        QTest::addColumn<bool>("json");
        QTest::newRow("text") << false;
        QTest::newRow("json") << true;
    }
    void listsTheActiveEvents() {
        QFETCH(bool, json);
        setSignIn(SignInState::Stored);
        QStringList arguments{QStringLiteral("--list-events")};
        if (json)
            arguments << QStringLiteral("--json");
        const Ran ran = runTool(withService(arguments));
        QVERIFY2(ran.exitCode == 0, ran.err.constData());
        const QList<qint64> active = service_->eventIds().mid(0, kActiveEvents);
        if (json) {
            const QList<QJsonObject> lines = jsonLines(ran.out);
            QCOMPARE(lines.size(), active.size());
            for (int i = 0; i < lines.size(); ++i) {
                const QJsonObject& e = lines.at(i);
                QCOMPARE(qint64(e.value(QStringLiteral("id")).toDouble()), active.at(i));
                QCOMPARE(e.value(QStringLiteral("title")).toString(),
                         QStringLiteral("Station %1").arg(i + 1));
                QVERIFY(e.value(QStringLiteral("photos")).isDouble());
                QVERIFY(!e.value(QStringLiteral("start")).toString().isEmpty());
                QVERIFY(!e.value(QStringLiteral("end")).toString().isEmpty());
            }
            QCOMPARE(lines.constFirst().value(QStringLiteral("photos")).toInt(), 2);
            return;
        }
        const QList<QByteArray> lines = linesOf(ran.out);
        QCOMPARE(lines.size(), active.size() + 1); // the heading, then one line per event
        QVERIFY(lines.constFirst().startsWith("ID"));
        for (int i = 0; i < active.size(); ++i) {
            const QString line = QString::fromUtf8(lines.at(i + 1));
            QVERIFY2(line.startsWith(QString::number(active.at(i)) + QLatin1Char(' ')),
                     qPrintable(line));
            QVERIFY2(line.endsWith(QStringLiteral("Station %1").arg(i + 1)), qPrintable(line));
        }
        QVERIFY(!ran.out.contains("Finished Gala"));
    }

    // A folder uploaded once is stored whole, one line per photo; a second run sends nothing
    // and says each photo was skipped; --again sends them all anyway.
    void secondRunSkipsEveryPhoto() {
        setSignIn(SignInState::Stored);
        const qint64 event = freshEvent();
        const QString folder = folderWith(QStringLiteral("shoot"), 3, 10);
        const QStringList arguments{QStringLiteral("--event"), QString::number(event), folder};

        const Ran first = runTool(withService(arguments));
        QVERIFY2(first.exitCode == 0, first.err.constData());
        const QStringList names{QStringLiteral("IMG_0001.jpg"), QStringLiteral("IMG_0002.jpg"),
                                QStringLiteral("IMG_0003.jpg")};
        for (const QString& name : names)
            QVERIFY2(first.out.contains((name + QStringLiteral("\tstored\n")).toUtf8()),
                     first.out.constData());
        QCOMPARE(storedCounts(*service_, event),
                 (QMap<QString, int>{{names[0], 1}, {names[1], 1}, {names[2], 1}}));
        QCOMPARE(outFiles(folder), QStringList());

        const Ran second = runTool(withService(arguments));
        QVERIFY2(second.exitCode == 0, second.err.constData());
        for (const QString& name : names)
            QVERIFY2(second.out.contains((name + QStringLiteral("\tskipped")).toUtf8()),
                     second.out.constData());
        QVERIFY(!second.out.contains("\tstored"));
        QCOMPARE(storedCounts(*service_, event),
                 (QMap<QString, int>{{names[0], 1}, {names[1], 1}, {names[2], 1}}));

        const Ran again = runTool(withService(QStringList{QStringLiteral("--again")} + arguments));
        QVERIFY2(again.exitCode == 0, again.err.constData());
        QCOMPARE(storedCounts(*service_, event),
                 (QMap<QString, int>{{names[0], 2}, {names[1], 2}, {names[2], 2}}));
    }

    // --json: standard output holds JSON objects only (no raw service replies), one for each
    // change of a photo's state, every photo ending in a final state, and the summary last.
    void jsonLinesParseAndEndWithTheSummary() {
        setSignIn(SignInState::Stored);
        const qint64 event = freshEvent();
        const QString folder = folderWith(QStringLiteral("shoot"), 3, 40);
        photo_factory::writeFile(folder + QStringLiteral("/notes.jpg"), "not a photo");
        const Ran ran = runTool(withService(
            {QStringLiteral("--event"), QString::number(event), QStringLiteral("--json"), folder}));
        QVERIFY2(ran.exitCode == 0, ran.err.constData());
        const QList<QJsonObject> lines = jsonLines(ran.out);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(lines.size() >= 2);
        QMap<QString, QString> last; // name -> last state
        for (int i = 0; i + 1 < lines.size(); ++i) {
            const QJsonObject& line = lines.at(i);
            QCOMPARE(line.value(QStringLiteral("type")).toString(), QStringLiteral("photo"));
            last[line.value(QStringLiteral("name")).toString()] =
                line.value(QStringLiteral("state")).toString();
        }
        QCOMPARE(last, (QMap<QString, QString>{{QStringLiteral("IMG_0001.jpg"), "stored"},
                                               {QStringLiteral("IMG_0002.jpg"), "stored"},
                                               {QStringLiteral("IMG_0003.jpg"), "stored"},
                                               {QStringLiteral("notes.jpg"), "not-a-photo"}}));
        const QJsonObject summary = lines.constLast();
        QCOMPARE(summary.value(QStringLiteral("type")).toString(), QStringLiteral("summary"));
        QCOMPARE(summary.value(QStringLiteral("end")).toString(), QStringLiteral("completed"));
        QCOMPARE(summary.value(QStringLiteral("exitCode")).toInt(), 0);
        QCOMPARE(summary.value(QStringLiteral("listed")).toInt(), 4);
        QCOMPARE(summary.value(QStringLiteral("stored")).toInt(), 3);
        QCOMPARE(summary.value(QStringLiteral("notPhotos")).toInt(), 1);
        QCOMPARE(summary.value(QStringLiteral("problems")).toArray().size(), 0);
    }

    // A RAW+JPEG card as the screen shows it: the JPEG goes and names its RAW, the RAW is
    // neither sent, failed nor "not a photo", a lone RAW goes as a JPEG of its name, and the
    // summary counts the pair; in lines and in JSON.
    void rawPairsAndLoneRaws() {
        setSignIn(SignInState::Stored);
        const qint64 event = freshEvent();
        const QString folder = folderWith(QStringLiteral("card"), 1, 70); // IMG_0001.jpg
        raw_factory::Dng raw;
        raw.previewJpeg = photo_factory::jpeg(photo_factory::texture(2400, 1600, 71), 90);
        photo_factory::writeFile(folder + QStringLiteral("/IMG_0001.CR2"), raw_factory::dng(raw));
        raw.previewJpeg = photo_factory::jpeg(photo_factory::texture(2400, 1600, 72), 90);
        photo_factory::writeFile(folder + QStringLiteral("/IMG_0002.ARW"), raw_factory::dng(raw));

        const Ran lines =
            runTool(withService({QStringLiteral("--event"), QString::number(event), folder}));
        QVERIFY2(lines.exitCode == 0, lines.err.constData());
        QVERIFY2(lines.out.contains("IMG_0001.jpg\tstored\n"), lines.out.constData());
        QVERIFY2(lines.out.contains("IMG_0001.CR2\tRAW of IMG_0001.jpg\n"), lines.out.constData());
        QVERIFY2(lines.out.contains("IMG_0002.ARW\tstored\n"), lines.out.constData());
        QVERIFY2(lines.out.contains("2 photos: 2 stored, 1 with its RAW (not sent)"),
                 lines.out.constData());
        QCOMPARE(storedCounts(*service_, event),
                 (QMap<QString, int>{{QStringLiteral("IMG_0001.jpg"), 1},
                                     {QStringLiteral("IMG_0002.JPG"), 1}}));

        const Ran json =
            runTool(withService({QStringLiteral("--event"), QString::number(event),
                                 QStringLiteral("--again"), QStringLiteral("--json"), folder}));
        QVERIFY2(json.exitCode == 0, json.err.constData());
        const QList<QJsonObject> objects = jsonLines(json.out);
        if (QTest::currentTestFailed())
            return;
        QMap<QString, QString> pairs; // name -> its RAW, as the lines tell
        for (const QJsonObject& line : objects) {
            if (line.contains(QStringLiteral("rawPair")))
                pairs[line.value(QStringLiteral("name")).toString()] =
                    line.value(QStringLiteral("rawPair")).toString();
        }
        QCOMPARE(pairs, (QMap<QString, QString>{
                            {QStringLiteral("IMG_0001.jpg"), QStringLiteral("IMG_0001.CR2")}}));
        const QJsonObject summary = objects.constLast();
        QCOMPARE(summary.value(QStringLiteral("listed")).toInt(), 2);
        QCOMPARE(summary.value(QStringLiteral("stored")).toInt(), 2);
        QCOMPARE(summary.value(QStringLiteral("notPhotos")).toInt(), 0);
        QCOMPARE(summary.value(QStringLiteral("failed")).toInt(), 0);
        QCOMPARE(summary.value(QStringLiteral("rawPairs")).toInt(), 1);
    }

    // Every way a run can end has its exit code, and wrong input a message that says what is
    // wrong; nothing is sent when the input is wrong.
    void exitCodes_data() {
        QTest::addColumn<QStringList>("arguments"); // %E a fresh event, %F a folder of 2 photos
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("signIn");
        QTest::addColumn<bool>("damagedPhoto");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("message");
        const int stored = int(SignInState::Stored);
        const int none = int(SignInState::NotStored);
        const QString e = QStringLiteral("--event");
        QTest::newRow("every photo stored")
            << QStringList{e, "%E", "%F"} << QByteArray() << stored << false << 0 << QByteArray();
        QTest::newRow("a damaged photo fails") << QStringList{e, "%E", "%F"} << QByteArray()
                                               << stored << true << 1 << QByteArray("cut.jpg");
        QTest::newRow("unknown flag") << QStringList{e, "%E", "--fast", "%F"} << QByteArray()
                                      << stored << false << 2 << QByteArray("fast");
        QTest::newRow("no such folder") << QStringList{e, "%E", "%F/missing"} << QByteArray()
                                        << stored << false << 2 << QByteArray("no such folder");
        QTest::newRow("folder is a file") << QStringList{e, "%E", "%F/IMG_0001.jpg"} << QByteArray()
                                          << stored << false << 2 << QByteArray("is not a folder");
        QTest::newRow("event id not a number")
            << QStringList{e, "twelve", "%F"} << QByteArray() << stored << false << 2
            << QByteArray("\"twelve\" is not an event id");
        QTest::newRow("no folder") << QStringList{e, "%E"} << QByteArray() << stored << false << 2
                                   << QByteArray("which folder");
        QTest::newRow("two folders") << QStringList{e, "%E", "%F", "%F"} << QByteArray() << stored
                                     << false << 2 << QByteArray("one folder at a time");
        QTest::newRow("in-flight out of range")
            << QStringList{e, "%E", "--in-flight", "7", "%F"} << QByteArray() << stored << false
            << 2 << QByteArray("--in-flight");
        QTest::newRow("bandwidth limit not a rate")
            << QStringList{e, "%E", "--bwlimit", "fast", "%F"} << QByteArray() << stored << false
            << 2 << QByteArray("--bwlimit: \"fast\" is not a rate");
        QTest::newRow("bandwidth limit in bits")
            << QStringList{e, "%E", "--bwlimit", "4Mbit", "%F"} << QByteArray() << stored << false
            << 2 << QByteArray("is not a rate");
        QTest::newRow("bandwidth limit below the lowest")
            << QStringList{e, "%E", "--bwlimit", "10", "%F"} << QByteArray() << stored << false << 2
            << QByteArray("below the lowest");
        QTest::newRow("bandwidth limit with --list-events")
            << QStringList{"--list-events", "--bwlimit", "4M"} << QByteArray() << stored << false
            << 2 << QByteArray("does not take --bwlimit");
        QTest::newRow("bandwidth limit kept: every photo stored")
            << QStringList{e, "%E", "--bwlimit", "500k", "%F"} << QByteArray() << stored << false
            << 0 << QByteArray();
        QTest::newRow("no stars") << QStringList{e, "%E", "--min-rating", "0", "%F"} << QByteArray()
                                  << stored << false << 2 << QByteArray("--min-rating takes");
        QTest::newRow("two selections")
            << QStringList{e, "%E", "--picked", "--label", "Red", "%F"} << QByteArray() << stored
            << false << 2 << QByteArray("one selection at a time");
        QTest::newRow("selection without an event")
            << QStringList{"--list-events", "--picked"} << QByteArray() << stored << false << 2
            << QByteArray("--list-events does not take --picked");
        QTest::newRow("newest first without a watch")
            << QStringList{e, "%E", "--newest-first", "%F"} << QByteArray() << stored << false << 2
            << QByteArray("--newest-first");
        QTest::newRow("password as an argument")
            << QStringList{e, "%E", "--user", "fotograf@example.com", "%F"} << QByteArray()
            << stored << false << 2 << QByteArray("--password-stdin");
        QTest::newRow("no password on standard input")
            << QStringList{e, "%E", "--user", "fotograf@example.com", "--password-stdin", "%F"}
            << QByteArray("") << stored << false << 2 << QByteArray("no password");
        QTest::newRow("no stored sign-in") << QStringList{e, "%E", "%F"} << QByteArray() << none
                                           << false << 3 << QByteArray("no stored sign-in");
        QTest::newRow("wrong password")
            << QStringList{e, "%E", "--user", "fotograf@example.com", "--password-stdin", "%F"}
            << QByteArray("not-the-password\n") << stored << false << 3
            << QByteArray("refused the sign-in");
        QTest::newRow("no such event") << QStringList{e, "999999", "%F"} << QByteArray() << stored
                                       << false << 4 << QByteArray("no active event");
        QTest::newRow("finished event") << QStringList{e, "%X", "%F"} << QByteArray() << stored
                                        << false << 4 << QByteArray("no active event");
        QTest::newRow("another account's event")
            << QStringList{e, "%O", "%F"} << QByteArray() << stored << false << 4
            << QByteArray("no active event");
        // The station's unit passes its folder after "--": a name may begin with "-".
        QTest::newRow("folder named like an option, after --")
            << QStringList{e, "%E", "--", "%D"} << QByteArray() << stored << false << 0
            << QByteArray();
        QTest::newRow("folder named like an option, without --")
            << QStringList{e, "%E", "%D"} << QByteArray() << stored << false << 2
            << QByteArray("booth");
    }
    void exitCodes() {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, input);
        QFETCH(int, signIn);
        QFETCH(bool, damagedPhoto);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, message);
        setSignIn(SignInState(signIn));
        const QString folder = folderWith(QStringLiteral("shoot"), 2, 70);
        if (damagedPhoto) {
            const QByteArray whole = photo(79);
            photo_factory::writeFile(folder + QStringLiteral("/cut.jpg"),
                                     whole.left(whole.size() / 2));
        }
        const qint64 event = freshEvent();
        // Given relative to the folder above it, so that the argument begins with the "-".
        struct Cwd {
            QString was = QDir::currentPath();
            ~Cwd() { QDir::setCurrent(was); }
        } cwd;
        if (arguments.contains(QStringLiteral("%D"))) {
            folderWith(QStringLiteral("-booth"), 2, 75);
            QVERIFY(QDir::setCurrent(tmp_->path()));
        }
        for (QString& a : arguments) {
            a.replace(QStringLiteral("%D"), QStringLiteral("-booth"));
            a.replace(QStringLiteral("%E"), QString::number(event));
            a.replace(QStringLiteral("%F"), folder);
            a.replace(QStringLiteral("%X"), QString::number(finishedEvent_));
            a.replace(QStringLiteral("%O"), QString::number(service_->otherAccountEventId()));
        }
        const Ran ran = runTool(withService(arguments), input);
        QVERIFY2(ran.exitCode == exitCode, (ran.out + ran.err).constData());
        if (!message.isEmpty())
            QVERIFY2(ran.out.contains(message) || ran.err.contains(message),
                     (ran.out + ran.err).constData());
        if (exitCode >= 2)
            QCOMPARE(service_->photoNames(event), QStringList());
        if (exitCode == 1)
            QVERIFY2(ran.out.contains("cut.jpg\tfailed"), ran.out.constData());
    }

    // On a terminal: one status line redrawn in place (bar, photos done of all) and a summary;
    // no line per photo.
    void terminalShowsOneLiveLineAndTheSummary() {
        setSignIn(SignInState::Stored);
        const qint64 event = freshEvent();
        const QString folder = folderWith(QStringLiteral("shoot"), 3, 90);
        const Ran ran =
            runOnTerminal(withService({QStringLiteral("--event"), QString::number(event), folder}));
        QVERIFY2(ran.exitCode == 0, ran.out.constData());
        QVERIFY2(ran.out.contains("\r[") && ran.out.contains("\x1b[K"), ran.out.constData());
        QVERIFY2(ran.out.contains("] 3/3"), ran.out.constData());
        QVERIFY2(ran.out.contains("3 photos: 3 stored"), ran.out.constData());
        QVERIFY2(!ran.out.contains("\tstored"), ran.out.constData());
        QCOMPARE(service_->photoNames(event).size(), 3);
    }

    // --watch: photos copied in after the first run are stored, each once, until SIGTERM; the
    // tool then ends with 0 and its summary.
    void watchStoresPhotosCopiedInLater() {
        setSignIn(SignInState::Stored);
        const qint64 event = freshEvent();
        const QString folder = folderWith(QStringLiteral("booth"), 1, 100);
        RunningTool tool(withService({QStringLiteral("--event"), QString::number(event),
                                      QStringLiteral("--watch"), QStringLiteral("--json"), folder}),
                         QByteArray());
        QVERIFY2(tool.waitForErr("watching"), tool.err().constData());
        QVERIFY(tool.out().contains("\"stored\""));

        photo_factory::writeFile(folder + QStringLiteral("/booth-1.jpg"), photo(101));
        QVERIFY2(tool.waitForOut("\"name\":\"booth-1.jpg\",\"state\":\"stored\""),
                 (tool.out() + tool.err()).constData());
        // Written in two pieces: taken once, when whole.
        const QByteArray second = photo(102);
        photo_factory::writeFile(folder + QStringLiteral("/booth-2.jpg"),
                                 second.left(second.size() / 2));
        QTest::qWait(300);
        QFile piece(folder + QStringLiteral("/booth-2.jpg"));
        QVERIFY(piece.open(QIODevice::Append));
        piece.write(second.mid(second.size() / 2));
        piece.close();
        QVERIFY2(tool.waitForOut("\"name\":\"booth-2.jpg\",\"state\":\"stored\""),
                 (tool.out() + tool.err()).constData());

        tool.signal(SIGTERM);
        const Ran ran = tool.finish();
        QVERIFY2(ran.exitCode == 0, (ran.out + ran.err).constData());
        const QList<QJsonObject> lines = jsonLines(ran.out);
        QVERIFY(!lines.isEmpty());
        QCOMPARE(lines.constLast().value(QStringLiteral("type")).toString(),
                 QStringLiteral("summary"));
        QCOMPARE(lines.constLast().value(QStringLiteral("stored")).toInt(), 3);
        QCOMPARE(storedCounts(*service_, event),
                 (QMap<QString, int>{{QStringLiteral("IMG_0001.jpg"), 1},
                                     {QStringLiteral("booth-1.jpg"), 1},
                                     {QStringLiteral("booth-2.jpg"), 1}}));
        QCOMPARE(outFiles(folder), QStringList());
    }

    // A station stays awake from its first photo to the end of its watch: the tool holds a
    // logind inhibitor naming the folder and the event, and lets it go as it ends.
    void stationStaysAwakeWhileItWorks() {
        setSignIn(SignInState::Stored);
        FakeLogind logind;
        QDBusConnection bus = QDBusConnection::sessionBus();
        QVERIFY(bus.registerObject(QStringLiteral("/org/freedesktop/login1"), &logind,
                                   QDBusConnection::ExportAllSlots));
        QVERIFY(bus.registerService(QStringLiteral("org.freedesktop.login1")));
        struct Unregister {
            QDBusConnection bus;
            ~Unregister() {
                bus.unregisterService(QStringLiteral("org.freedesktop.login1"));
                bus.unregisterObject(QStringLiteral("/org/freedesktop/login1"));
            }
        } unregister{bus};
        const qint64 event = freshEvent();
        const QString folder = folderWith(QStringLiteral("awake"), 1, 170);
        RunningTool tool(withService({QStringLiteral("--logind-bus"),
                                      QString::fromLocal8Bit(qgetenv("DBUS_SESSION_BUS_ADDRESS")),
                                      QStringLiteral("--event"), QString::number(event),
                                      QStringLiteral("--watch"), QStringLiteral("--json"), folder}),
                         QByteArray());
        QVERIFY2(tool.waitForErr("watching"), tool.err().constData());
        QTRY_COMPARE(logind.held(), 1);
        QCOMPARE(logind.taken.size(), 1);
        const FakeLogind::Taken asked = logind.taken.first();
        QCOMPARE(asked.what, QStringLiteral("sleep:idle"));
        QCOMPARE(asked.who, QStringLiteral("Kestrova"));
        QCOMPARE(asked.mode, QStringLiteral("block"));
        QCOMPARE(asked.why, QStringLiteral("Uploading photos from awake to event %1").arg(event));
        tool.signal(SIGTERM);
        const Ran ran = tool.finish();
        QVERIFY2(ran.exitCode == 0, (ran.out + ran.err).constData());
        QCOMPARE(logind.held(), 0);
    }

    void sendsWhatThePhotographerCulled_data() {
        QTest::addColumn<QStringList>("selection");
        QTest::addColumn<QStringList>("stored");
        QTest::newRow("--min-rating 3")
            << QStringList{"--min-rating", "3"} << QStringList{"IMG_0001.jpg", "IMG_0002.jpg"};
        QTest::newRow("--label red")
            << QStringList{"--label", "red"} << QStringList{"IMG_0002.jpg"};
        QTest::newRow("--picked") << QStringList{"--picked"} << QStringList{"IMG_0003.jpg"};
    }

    // Only the culled photos go; the others are counted as not selected and left as they are.
    void sendsWhatThePhotographerCulled() {
        QFETCH(QStringList, selection);
        QFETCH(QStringList, stored);
        setSignIn(SignInState::Stored);
        const qint64 event = freshEvent();
        const QString folder = folderWith(QStringLiteral("culled"), 4, 130);
        const auto packet = [](const QByteArray& attributes) {
            return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
                   "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
                   "rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" "
                   "xmlns:xmpDM=\"http://ns.adobe.com/xmp/1.0/DynamicMedia/\" " +
                   attributes + "/></rdf:RDF></x:xmpmeta>";
        };
        photo_factory::writeFile(folder + "/IMG_0001.xmp", packet("xmp:Rating=\"3\""));
        photo_factory::writeFile(folder + "/IMG_0002.jpg.xmp",
                                 packet("xmp:Rating=\"5\" xmp:Label=\"Red\""));
        photo_factory::writeFile(folder + "/IMG_0003.xmp", packet("xmpDM:pick=\"1\""));
        photo_factory::writeFile(folder + "/IMG_0004.xmp", packet("xmp:Rating=\"-1\""));
        const Ran ran =
            runTool(withService(QStringList{QStringLiteral("--event"), QString::number(event)} +
                                selection + QStringList{folder}));
        QVERIFY2(ran.exitCode == 0, (ran.out + ran.err).constData());
        QMap<QString, int> expected;
        for (const QString& name : stored)
            expected.insert(name, 1);
        QCOMPARE(storedCounts(*service_, event), expected);
        QVERIFY2(
            ran.err.contains(QStringLiteral("%1 not selected").arg(4 - stored.size()).toUtf8()),
            ran.err.constData());
        QVERIFY(!ran.out.contains("IMG_0004.jpg"));
    }

    // --recursive: a card's DCIM folder, the same name in two camera folders, both sent; a link
    // to a folder elsewhere is not followed.
    void recursiveSendsACardsSubfolders() {
        setSignIn(SignInState::Stored);
        const qint64 event = freshEvent();
        const QString root = folderWith(QStringLiteral("DCIM"), 0, 150);
        QDir().mkpath(root + "/100CANON");
        QDir().mkpath(root + "/101CANON");
        photo_factory::writeFile(root + "/100CANON/IMG_0001.JPG", photo(151));
        photo_factory::writeFile(root + "/101CANON/IMG_0001.JPG", photo(152));
        const QString elsewhere = folderWith(QStringLiteral("elsewhere"), 1, 153);
        QVERIFY(QFile::link(elsewhere, root + "/102LINK"));
        const QStringList arguments{QStringLiteral("--event"), QString::number(event), root};
        const Ran flat = runTool(withService(arguments));
        QVERIFY2(flat.exitCode == 0, (flat.out + flat.err).constData());
        QCOMPARE(storedCounts(*service_, event), (QMap<QString, int>{}));
        const Ran ran =
            runTool(withService(QStringList{QStringLiteral("--recursive")} + arguments));
        QVERIFY2(ran.exitCode == 0, (ran.out + ran.err).constData());
        QCOMPARE(storedCounts(*service_, event),
                 (QMap<QString, int>{{QStringLiteral("IMG_0001.JPG"), 2}}));
    }

    // Watching with a selection: a photo rated after it arrived goes then; one rated too low
    // never does. With --recursive, the same in a camera folder made during the watch.
    void watchSendsAPhotoOnceItsSidecarSelectsIt_data() {
        QTest::addColumn<bool>("recursive");
        QTest::newRow("the folder itself") << false;
        QTest::newRow("a camera folder below, --recursive") << true;
    }

    void watchSendsAPhotoOnceItsSidecarSelectsIt() {
        QFETCH(bool, recursive);
        setSignIn(SignInState::Stored);
        const qint64 event = freshEvent();
        const QString top =
            folderWith(recursive ? QStringLiteral("live-card") : QStringLiteral("live"), 0, 140);
        const QString folder = recursive ? top + QStringLiteral("/101CANON") : top;
        const auto rated = [](int stars) {
            return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
                   "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
                   "rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:Rating=\"" +
                   QByteArray::number(stars) + "\"/></rdf:RDF></x:xmpmeta>";
        };
        QStringList arguments{QStringLiteral("--event"),
                              QString::number(event),
                              QStringLiteral("--watch"),
                              QStringLiteral("--min-rating"),
                              QStringLiteral("2"),
                              QStringLiteral("--json"),
                              top};
        if (recursive)
            arguments.prepend(QStringLiteral("--recursive"));
        RunningTool tool(withService(arguments), QByteArray());
        QVERIFY2(tool.waitForErr("watching"), tool.err().constData());
        QDir().mkpath(folder);
        photo_factory::writeFile(folder + QStringLiteral("/low.xmp"), rated(1));
        photo_factory::writeFile(folder + QStringLiteral("/low.jpg"), photo(141));
        photo_factory::writeFile(folder + QStringLiteral("/late.jpg"), photo(142));
        photo_factory::writeFile(folder + QStringLiteral("/late.xmp"), rated(4));
        QVERIFY2(tool.waitForOut("\"name\":\"late.jpg\",\"state\":\"stored\""),
                 (tool.out() + tool.err()).constData());
        tool.signal(SIGTERM);
        const Ran ran = tool.finish();
        QVERIFY2(ran.exitCode == 0, (ran.out + ran.err).constData());
        QCOMPARE(storedCounts(*service_, event),
                 (QMap<QString, int>{{QStringLiteral("late.jpg"), 1}}));
    }

    // SIGINT in the middle of a run: no new upload starts, the one on the wire finishes and
    // counts, no copy is left behind, and the tool ends with 130 naming what was not sent.
    void interruptedRunFinishesTheUploadOnTheWire() {
        LocalService::Options options;
        // One upload at a time on a slow link: the photo on the wire when the signal comes
        // takes seconds, well inside the stop's grace (several sharing the link could outlast
        // it, and that is a test of its own).
        options.throttleBytesPerSecond = 1024 * 1024;
        LocalService slow(options);
        QVERIFY2(slow.isReady(), qPrintable(slow.errorString()));
        setSignIn(SignInState::Stored);
        const qint64 event = slow.eventIds().constFirst();
        const QStringList before = slow.photoNames(event);
        const QString folder = tmp_->filePath(QStringLiteral("big"));
        QDir().mkpath(folder);
        for (int i = 0; i < 6; ++i)
            photo_factory::writeFile(folder + QStringLiteral("/big-%1.jpg").arg(i),
                                     photo(110 + quint32(i), 1200, 800));
        RunningTool tool({QStringLiteral("--service-url"), slow.baseUrl().toString(),
                          QStringLiteral("--user"), slow.email(),
                          QStringLiteral("--password-stdin"), QStringLiteral("--event"),
                          QString::number(event), QStringLiteral("--in-flight"),
                          QStringLiteral("1"), QStringLiteral("--json"), folder},
                         slow.password().toUtf8() + '\n');
        QVERIFY2(tool.waitForOut("\"state\":\"uploading\""), (tool.out() + tool.err()).constData());
        tool.signal(SIGINT);
        const Ran ran = tool.finish();
        QVERIFY2(ran.exitCode == 130, (ran.out + ran.err).constData());
        const QList<QJsonObject> lines = jsonLines(ran.out);
        QVERIFY(!lines.isEmpty());
        const QJsonObject summary = lines.constLast();
        QCOMPARE(summary.value(QStringLiteral("end")).toString(), QStringLiteral("interrupted"));
        const int stored = summary.value(QStringLiteral("stored")).toInt();
        // The one on the wire.
        QVERIFY2(stored >= 1, (QJsonDocument(summary).toJson() + ran.err).constData());
        QCOMPARE(summary.value(QStringLiteral("left")).toInt(), 6 - stored);
        QCOMPARE(slow.photoNames(event).size(), before.size() + stored);
        QCOMPARE(outFiles(folder), QStringList());
    }

    // SIGUSR1 pauses: the photo on the wire finishes and no other leaves; SIGUSR2 resumes,
    // and the run ends with every photo stored once.
    void pauseAndResumeBySignals() {
        LocalService::Options options;
        // One upload at a time on a slow link: the pause comes while the first is on the wire.
        options.throttleBytesPerSecond = 1024 * 1024;
        LocalService slow(options);
        QVERIFY2(slow.isReady(), qPrintable(slow.errorString()));
        setSignIn(SignInState::Stored);
        const qint64 event = slow.eventIds().constFirst();
        const QStringList before = slow.photoNames(event);
        const QString folder = tmp_->filePath(QStringLiteral("paused"));
        QDir().mkpath(folder);
        for (int i = 0; i < 3; ++i)
            photo_factory::writeFile(folder + QStringLiteral("/pause-%1.jpg").arg(i),
                                     photo(130 + quint32(i), 2400, 1600));
        RunningTool tool({QStringLiteral("--service-url"), slow.baseUrl().toString(),
                          QStringLiteral("--user"), slow.email(),
                          QStringLiteral("--password-stdin"), QStringLiteral("--event"),
                          QString::number(event), QStringLiteral("--in-flight"),
                          QStringLiteral("1"), QStringLiteral("--json"), folder},
                         slow.password().toUtf8() + '\n');
        QVERIFY2(tool.waitForOut("\"state\":\"uploading\""), (tool.out() + tool.err()).constData());
        tool.signal(SIGUSR1);
        QVERIFY2(tool.waitForErr("paused"), tool.err().constData());
        QVERIFY2(tool.waitForOut("\"state\":\"stored\""), (tool.out() + tool.err()).constData());
        QTest::qWait(500); // a window in which another upload would start
        QCOMPARE(tool.out().count("\"state\":\"uploading\""), 1);
        QCOMPARE(slow.photoNames(event).size(), before.size() + 1);
        tool.signal(SIGUSR2);
        QVERIFY2(tool.waitForErr("resumed"), tool.err().constData());
        const Ran ran = tool.finish();
        QVERIFY2(ran.exitCode == 0, (ran.out + ran.err).constData());
        QCOMPARE(ran.out.count("\"state\":\"stored\""), 3);
        QCOMPARE(slow.photoNames(event).size(), before.size() + 3);
        QCOMPARE(outFiles(folder), QStringList());
    }

    // A sign-in given on standard input for one run leaves the stored sign-in as it was, and
    // needs no Secret Service: a station without one still uploads. Asked to remember it, the
    // tool says why it cannot and sends nothing.
    void givenSignInLeavesTheStoredOneAlone_data() {
        QTest::addColumn<bool>("secretService");
        QTest::addColumn<bool>("remember");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("beside the stored sign-in") << true << false << 0;
        QTest::newRow("no Secret Service") << false << false << 0;
        QTest::newRow("no Secret Service, asked to remember") << false << true << 1;
    }
    void givenSignInLeavesTheStoredOneAlone() {
        QFETCH(bool, secretService);
        QFETCH(bool, remember);
        QFETCH(int, exitCode);
        setSignIn(SignInState::Stored);
        const std::optional<QString> storedToken =
            waitForTask(CredentialStore::shared().getToken());
        QVERIFY(storedToken && !storedToken->isEmpty());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        if (!secretService)
            environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                               QStringLiteral("unix:path=") +
                                   tmp_->filePath(QStringLiteral("no-bus-here")));
        const qint64 event = freshEvent();
        const QString folder = folderWith(QStringLiteral("given"), 2, 150);
        QStringList arguments{
            QStringLiteral("--user"),  service_->email(),      QStringLiteral("--password-stdin"),
            QStringLiteral("--event"), QString::number(event), folder};
        if (remember)
            arguments.insert(3, QStringLiteral("--remember"));
        const Ran ran =
            runTool(withService(arguments), service_->password().toUtf8() + '\n', environment);
        QVERIFY2(ran.exitCode == exitCode, (ran.out + ran.err).constData());
        QCOMPARE(service_->photoNames(event).size(), exitCode == 0 ? 2 : 0);
        if (exitCode != 0)
            QVERIFY2(ran.err.contains("cannot remember the sign-in (--remember): Secure "
                                      "credential storage"),
                     ran.err.constData());
        // The application's own sign-in is untouched: the same token, still found.
        QCOMPARE(waitForTask(CredentialStore::shared().getToken()), storedToken);
        QVERIFY(waitForTask(SignIn::stored(CredentialStore::shared())).has_value());
    }

    // The password given on standard input, and the token the sign-in brings, never reach the
    // process's arguments, its environment, its output or any file it writes.
    void passwordAndTokenNeverLeak() {
        setSignIn(SignInState::NotStored);
        const qint64 event = freshEvent();
        const QString folder = folderWith(QStringLiteral("shoot"), 1, 120);
        const QString password = service_->password();
        RunningTool tool(withService({QStringLiteral("--user"), service_->email(),
                                      QStringLiteral("--password-stdin"),
                                      QStringLiteral("--remember"), QStringLiteral("--event"),
                                      QString::number(event), QStringLiteral("--watch"), folder}),
                         password.toUtf8() + '\n');
        QVERIFY2(tool.waitForErr("watching"), (tool.out() + tool.err()).constData());
        const QString proc = QStringLiteral("/proc/%1/").arg(tool.pid());
        const QByteArray arguments = photo_factory::readFile(proc + QStringLiteral("cmdline"));
        const QByteArray environment = photo_factory::readFile(proc + QStringLiteral("environ"));
        QVERIFY(!arguments.isEmpty() && !environment.isEmpty());
        QVERIFY(!arguments.contains(password.toUtf8()));
        QVERIFY(!environment.contains(password.toUtf8()));
        tool.signal(SIGTERM);
        const Ran ran = tool.finish();
        QVERIFY2(ran.exitCode == 0, (ran.out + ran.err).constData());
        signInStored_ = true; // --remember stored it

        const std::optional<QString> token = waitForTask(CredentialStore::shared().getToken());
        QVERIFY(token && !token->isEmpty());
        for (const QString& secret : {password, *token}) {
            QVERIFY(!ran.out.contains(secret.toUtf8()));
            QVERIFY(!ran.err.contains(secret.toUtf8()));
            QCOMPARE(filesHolding(QDir::homePath(), secret), QStringList());
            QCOMPARE(filesHolding(tmp_->path(), secret), QStringList());
        }
        // What --remember stored is the sign-in the next run uses.
        QCOMPARE(waitForTask(CredentialStore::shared().getPassword()), std::optional(password));
    }

    // The application's engine and the tool, one after the other on one event and folder,
    // share what was sent: no photo goes twice. While one holds the event, the other waits.
    void applicationAndToolShareTheRecord() {
        setSignIn(SignInState::Stored);
        const qint64 event = freshEvent();
        const QString folder = folderWith(QStringLiteral("shoot"), 2, 130);
        const std::unique_ptr<HttpClient> client = signedInClient(*service_);
        EventService events(*client, EventService::ReplyEcho::None);
        const QList<Event> listed = waitForTask(events.fetchEvents());
        UploadEngine::Target target;
        for (const Event& e : listed) {
            if (e.etkinlikId == event)
                target = {e.etkinlikId, e.etkinlikDizini, e.etkinlikSahibiId};
        }
        QCOMPARE(target.eventId, event);
        const QString dataFolder =
            QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        const auto appRun = [&] {
            UploadEngine engine(events);
            engine.setLedgerFolder(dataFolder); // as the Upload screen sets it
            return waitForTask(engine.run(folder, target));
        };
        const QStringList tool{QStringLiteral("--event"), QString::number(event), folder};

        QCOMPARE(appRun().stored, 2);
        photo_factory::writeFile(folder + QStringLiteral("/IMG_0003.jpg"), photo(133));
        const Ran second = runTool(withService(tool));
        QVERIFY2(second.exitCode == 0, second.err.constData());
        QVERIFY2(second.out.contains("IMG_0001.jpg\tskipped") &&
                     second.out.contains("IMG_0002.jpg\tskipped") &&
                     second.out.contains("IMG_0003.jpg\tstored"),
                 second.out.constData());
        photo_factory::writeFile(folder + QStringLiteral("/IMG_0004.jpg"), photo(134));
        const UploadEngine::Summary third = appRun();
        QCOMPARE(third.skipped, 3);
        QCOMPARE(third.stored, 1);

        // The application holds the event's record: the tool waits, and goes on once it is
        // free.
        photo_factory::writeFile(folder + QStringLiteral("/IMG_0005.jpg"), photo(135));
        std::unique_ptr<Ledger> held = Ledger::openExclusive(
            Ledger::pathFor(dataFolder, service_->baseUrl().toString(), target.accountId, event));
        RunningTool waiting(withService(tool), QByteArray());
        QVERIFY2(waiting.waitForErr("the event is busy"), waiting.err().constData());
        QVERIFY(!waiting.out().contains("IMG_0005.jpg"));
        held.reset();
        const Ran fourth = waiting.finish();
        QVERIFY2(fourth.exitCode == 0, (fourth.out + fourth.err).constData());
        QVERIFY2(fourth.out.contains("IMG_0005.jpg\tstored"), fourth.out.constData());

        QCOMPARE(storedCounts(*service_, event),
                 (QMap<QString, int>{{QStringLiteral("IMG_0001.jpg"), 1},
                                     {QStringLiteral("IMG_0002.jpg"), 1},
                                     {QStringLiteral("IMG_0003.jpg"), 1},
                                     {QStringLiteral("IMG_0004.jpg"), 1},
                                     {QStringLiteral("IMG_0005.jpg"), 1}}));
    }

    // A sign-in that expires while the tool waits is renewed without anyone at the station:
    // from the stored sign-in, or from the password given on standard input, kept in memory.
    void expiredSignInIsRenewed_data() {
        QTest::addColumn<bool>("given");
        QTest::newRow("stored sign-in") << false;
        QTest::newRow("password on standard input") << true;
    }
    void expiredSignInIsRenewed() {
        QFETCH(bool, given);
        setSignIn(given ? SignInState::NotStored : SignInState::Stored);
        const qint64 event = freshEvent();
        const QString folder = folderWith(QStringLiteral("shoot"), 1, 140);
        const std::unique_ptr<HttpClient> client = signedInClient(*service_);
        EventService events(*client, EventService::ReplyEcho::None);
        qint64 account = 0;
        for (const Event& e : waitForTask(events.fetchEvents())) {
            if (e.etkinlikId == event)
                account = e.etkinlikSahibiId;
        }
        const QString dataFolder =
            QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        // Held, so that the tool has signed in and waits when the sign-in expires.
        std::unique_ptr<Ledger> held = Ledger::openExclusive(
            Ledger::pathFor(dataFolder, service_->baseUrl().toString(), account, event));
        QStringList arguments{QStringLiteral("--event"), QString::number(event), folder};
        QByteArray input;
        if (given) {
            arguments << QStringLiteral("--user") << service_->email()
                      << QStringLiteral("--password-stdin");
            input = service_->password().toUtf8() + '\n';
        }
        RunningTool tool(withService(arguments), input);
        QVERIFY2(tool.waitForErr("the event is busy"), tool.err().constData());
        service_->expireTokens();
        held.reset();
        const Ran ran = tool.finish();
        QVERIFY2(ran.exitCode == 0, (ran.out + ran.err).constData());
        QCOMPARE(storedCounts(*service_, event),
                 (QMap<QString, int>{{QStringLiteral("IMG_0001.jpg"), 1}}));
    }

    // A stop is prompt: SIGTERM or SIGINT while only the sign-in, the event list or a reading
    // of the event's count is on the wire ends the tool at once (130); a second signal ends
    // the uploads on the wire at once, and so does the end of the stop's grace. Their photos
    // stay "sending" in the record of uploads, no copy is left, the record is free, and the
    // next run against a service that answers stores every photo, none twice unannounced.
    void stopEndsAtOnce_data() {
        QTest::addColumn<Held>("held");
        QTest::addColumn<QList<int>>("stops");
        QTest::addColumn<int>("grace"); // seconds; 0: the tool's own
        QTest::newRow("SIGTERM during the sign-in") << Held::SignIn << QList<int>{SIGTERM} << 0;
        QTest::newRow("SIGINT during the event list") << Held::EventList << QList<int>{SIGINT} << 0;
        QTest::newRow("SIGTERM during the count reading")
            << Held::CountReading << QList<int>{SIGTERM} << 0;
        QTest::newRow("SIGTERM twice during uploads")
            << Held::Uploads << QList<int>{SIGTERM, SIGTERM} << 0;
        QTest::newRow("SIGINT twice during uploads")
            << Held::Uploads << QList<int>{SIGINT, SIGINT} << 0;
        QTest::newRow("SIGTERM once, the uploads outlast the grace")
            << Held::Uploads << QList<int>{SIGTERM} << 1;
    }
    void stopEndsAtOnce() {
        QFETCH(Held, held);
        QFETCH(QList<int>, stops);
        QFETCH(int, grace);
        WireRecorder server;
        FaultPeer peer(server);
        int gets = 0;
        server.setHold([held, &gets](const WireRecorder::Request& r) {
            if (r.method == "GET")
                ++gets;
            switch (held) {
            case Held::SignIn:
                return r.target.contains("kullanici/login");
            case Held::EventList:
                return gets == 1;
            case Held::CountReading:
                return gets == 2; // the run's first reading, after the tool's event list
            case Held::Uploads:
                return r.method == "POST" && !r.target.contains("kullanici/login");
            }
            return false;
        });
        const QString folder = folderWith(QStringLiteral("held"), 4, 150);
        QStringList arguments{QStringLiteral("--service-url"),
                              server.baseUrl().toString(),
                              QStringLiteral("--user"),
                              service_->email(),
                              QStringLiteral("--password-stdin"),
                              QStringLiteral("--event"),
                              QString::number(FaultPeer::kEventId),
                              QStringLiteral("--in-flight"),
                              QStringLiteral("2"),
                              QStringLiteral("--json"),
                              folder};
        if (grace > 0)
            arguments << QStringLiteral("--stop-grace") << QString::number(grace);
        const QByteArray password = service_->password().toUtf8() + '\n';

        RunningTool tool(arguments, password);
        const int waitFor = held == Held::Uploads ? 2 : 1;
        QVERIFY2(QTest::qWaitFor([&] { return server.heldCount() >= waitFor; }, kLimitMs),
                 (tool.out() + tool.err()).constData());
        for (int i = 0; i < stops.size(); ++i) {
            if (i > 0) // the first one was taken
                QVERIFY2(tool.waitForErr("stopping"), tool.err().constData());
            tool.signal(stops[i]);
        }
        const Ran ran = tool.finish(kBeforeTheWireGivesUpMs);
        QVERIFY2(ran.exitCode == 130, (ran.out + ran.err).constData());
        // What the stop waited for is named.
        if (held == Held::Uploads)
            QVERIFY2(ran.err.contains("stopping: waiting for 2 uploads on the wire"),
                     ran.err.constData());
        if (held == Held::SignIn || held == Held::EventList) {
            QVERIFY2(ran.err.contains("interrupted before anything was sent"), ran.err.constData());
        } else {
            const QList<QJsonObject> lines = jsonLines(ran.out);
            QVERIFY(!lines.isEmpty());
            const QJsonObject summary = lines.constLast();
            QCOMPARE(summary.value(QStringLiteral("type")).toString(), QStringLiteral("summary"));
            QCOMPARE(summary.value(QStringLiteral("end")).toString(),
                     QStringLiteral("interrupted"));
            QCOMPARE(summary.value(QStringLiteral("exitCode")).toInt(), 130);
            QCOMPARE(summary.value(QStringLiteral("left")).toInt(), 4);
        }
        QVERIFY2(!QFileInfo::exists(folder + QStringLiteral("/out")), "copies are left");
        const QString ledgerPath = Ledger::pathFor(
            QStandardPaths::writableLocation(QStandardPaths::AppDataLocation),
            server.baseUrl().toString(), FaultPeer::kAccountId, FaultPeer::kEventId);
        if (held == Held::Uploads) {
            // The two on the wire stay "sending"; the record is whole and nobody holds it.
            std::unique_ptr<Ledger> ledger = Ledger::openExclusive(ledgerPath);
            QCOMPARE(ledger->entriesIn(Ledger::State::Sending).size(), 2);
        }

        // The service answers again (the held uploads had arrived): the next run stores the
        // rest, and a photo that goes twice says so.
        server.setHold({});
        server.releaseAll();
        const Ran next = runTool(arguments, password);
        QVERIFY2(next.exitCode == 0, (next.out + next.err).constData());
        const QList<QJsonObject> lines = jsonLines(next.out);
        for (int i = 1; i <= 4; ++i) {
            const QString name = QStringLiteral("IMG_%1.jpg").arg(i, 4, 10, QLatin1Char('0'));
            const int times = int(peer.stored.count(name));
            bool announced = false;
            for (const QJsonObject& line : linesOfPhoto(lines, name))
                announced |= line.value(QStringLiteral("sentAgain")).toBool();
            QVERIFY2(times == 1 || (times == 2 && announced),
                     qPrintable(QStringLiteral("%1 stored %2 times").arg(name).arg(times)));
        }
        QVERIFY2(!QFileInfo::exists(folder + QStringLiteral("/out")), "copies are left");
        QVERIFY(Ledger::openExclusive(ledgerPath)->entriesIn(Ledger::State::Sending).isEmpty());
    }

    // --watch --json: photos copied in while a run of the watch uploads join it and get their
    // lines like the others: a damaged one fails, is named among the problems and makes the
    // exit code 1; one written slowly is stored.
    void photosJoiningARunAreReported() {
        LocalService::Options options;
        options.throttleBytesPerSecond = 1024 * 1024; // a run that lasts a few seconds
        LocalService slow(options);
        QVERIFY2(slow.isReady(), qPrintable(slow.errorString()));
        const qint64 event = slow.eventIds().constFirst();
        const QString folder = folderWith(QStringLiteral("booth"), 1, 160);
        RunningTool tool(
            {QStringLiteral("--service-url"), slow.baseUrl().toString(), QStringLiteral("--user"),
             slow.email(), QStringLiteral("--password-stdin"), QStringLiteral("--event"),
             QString::number(event), QStringLiteral("--watch"), QStringLiteral("--in-flight"),
             QStringLiteral("1"), QStringLiteral("--json"), folder},
            slow.password().toUtf8() + '\n');
        QVERIFY2(tool.waitForErr("watching"), (tool.out() + tool.err()).constData());

        QStringList copiedIn;
        for (int i = 1; i <= 6; ++i) {
            copiedIn << QStringLiteral("booth-%1.jpg").arg(i);
            photo_factory::writeFile(folder + QLatin1Char('/') + copiedIn.constLast(),
                                     photo(160 + quint32(i)));
        }
        // The watch's run of them is under way once its first photo is being prepared.
        QVERIFY2(tool.waitForOut("\"run\":2,\"index\":0,\"name\":\"booth-"),
                 (tool.out() + tool.err()).constData());
        // While that run goes on: a damaged photo (whole to the watch: it ends with its end
        // marker, but its image data stops halfway), and one written in two goes on one opening.
        const QByteArray whole = photo(170);
        photo_factory::writeFile(folder + QStringLiteral("/broken.jpg"),
                                 whole.left(whole.size() / 2) + QByteArray("\xFF\xD9", 2));
        const QByteArray slowly = photo(171);
        QFile file(folder + QStringLiteral("/slowly.jpg"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(slowly.left(slowly.size() / 2));
        file.flush();
        QTest::qWait(500);
        file.write(slowly.mid(slowly.size() / 2));
        file.close();
        copiedIn << QStringLiteral("slowly.jpg");

        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         if (tool.out().contains("\"type\":\"summary\""))
                             return true; // it ended
                         // Whole lines only: the last may still be on its way.
                         const QByteArray& out = tool.out();
                         const QList<QJsonObject> lines =
                             jsonLines(out.left(out.lastIndexOf('\n') + 1));
                         for (const QString& name : copiedIn) {
                             const QList<QJsonObject> of = linesOfPhoto(lines, name);
                             if (of.isEmpty() ||
                                 of.constLast().value(QStringLiteral("state")).toString() !=
                                     QStringLiteral("stored"))
                                 return false;
                         }
                         return !linesOfPhoto(lines, QStringLiteral("broken.jpg")).isEmpty();
                     },
                     kLimitMs),
                 (tool.out() + tool.err()).constData());
        tool.signal(SIGTERM);
        const Ran ran = tool.finish();
        QVERIFY2(ran.exitCode == 1, (ran.out + ran.err).constData());
        const QList<QJsonObject> lines = jsonLines(ran.out);
        const QList<QJsonObject> broken = linesOfPhoto(lines, QStringLiteral("broken.jpg"));
        QVERIFY(!broken.isEmpty());
        QCOMPARE(broken.constLast().value(QStringLiteral("state")).toString(),
                 QStringLiteral("failed"));
        const QJsonObject summary = lines.constLast();
        QCOMPARE(summary.value(QStringLiteral("type")).toString(), QStringLiteral("summary"));
        QCOMPARE(summary.value(QStringLiteral("failed")).toInt(), 1);
        QCOMPARE(summary.value(QStringLiteral("stored")).toInt(), 8);
        const QJsonArray problems = summary.value(QStringLiteral("problems")).toArray();
        QCOMPARE(problems.size(), 1);
        QCOMPARE(problems.at(0).toObject().value(QStringLiteral("name")).toString(),
                 QStringLiteral("broken.jpg"));
        QCOMPARE(outFiles(folder), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestUploadTool)
#include "tst_upload_tool.moc"
