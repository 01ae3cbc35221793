// One Kestrova per session, with the program itself started more than once: a later start
// brings the running window up and ends with 0, whatever a crash left behind; the options
// that show no window work beside a running one. Every start runs in a session of its own
// (runtime folder, home, no session bus), on the offscreen platform.
#include "single_instance.h"

#include <QDir>
#include <QFile>
#include <QMainWindow>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// What the program logs when asked to (its "kestrova.instance" messages).
const QByteArray kListening = "waiting for later starts";
const QByteArray kAsked = "a later start asked for the window";
const QByteArray kRaised = "the window was brought to the front";

constexpr int kStartMs = 60000; // a start under the sanitizers on a busy machine

// One start of the program, its output gathered as it comes.
class Start {
  public:
    Start(const QProcessEnvironment& env, const QStringList& arguments = {}) {
        process_.setProcessEnvironment(env);
        process_.setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(&process_, &QProcess::readyRead,
                         [this] { output_ += process_.readAll(); });
        process_.start(QStringLiteral(KESTROVA_HOST_BIN), arguments);
    }
    ~Start() { kill(); }
    Start(const Start&) = delete;
    Start& operator=(const Start&) = delete;

    bool ended() {
        output_ += process_.readAll();
        return process_.state() == QProcess::NotRunning;
    }
    bool endedWith0() {
        return process_.exitStatus() == QProcess::NormalExit && process_.exitCode() == 0;
    }
    int count(const QByteArray& line) {
        output_ += process_.readAll();
        return int(output_.count(line));
    }
    const QByteArray& output() const { return output_; }
    // As a crash ends it: nothing is cleaned up. Waited for, as a session reaps its children.
    void kill() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(kStartMs);
        }
    }

  private:
    QProcess process_;
    QByteArray output_;
};

} // namespace

class TestSingleInstance : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> tmp_;
    QProcessEnvironment env_;

    QString runtimeFolder() const { return tmp_->filePath(QStringLiteral("run")); }

    // A start that runs: it listens for later ones.
    std::unique_ptr<Start> startFirst() {
        auto first = std::make_unique<Start>(env_);
        if (!QTest::qWaitFor([&] { return first->count(kListening) == 1 || first->ended(); },
                             kStartMs))
            qWarning("no listening start: %s", first->output().constData());
        return first;
    }

    // A later start: it must end by itself, with 0, without a window of its own.
    bool raisesAndEnds(const QStringList& arguments = {}) {
        Start later(env_, arguments);
        if (!QTest::qWaitFor([&] { return later.ended(); }, kStartMs)) {
            qWarning("a later start did not end: %s", later.output().constData());
            return false;
        }
        if (!later.endedWith0() || later.count(kListening) != 0) {
            qWarning("a later start did not end well: %s", later.output().constData());
            return false;
        }
        return true;
    }

  private slots:
    void init() {
        tmp_ = std::make_unique<QTemporaryDir>();
        QVERIFY(tmp_->isValid());
        env_ = QProcessEnvironment::systemEnvironment();
        for (const char* folder : {"run", "home", "config", "data", "cache"}) {
            const QString path = tmp_->filePath(QLatin1String(folder));
            QVERIFY(QDir().mkpath(path));
            QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                    QFileDevice::ExeOwner));
        }
        env_.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeFolder());
        env_.insert(QStringLiteral("HOME"), tmp_->filePath(QStringLiteral("home")));
        env_.insert(QStringLiteral("XDG_CONFIG_HOME"), tmp_->filePath(QStringLiteral("config")));
        env_.insert(QStringLiteral("XDG_DATA_HOME"), tmp_->filePath(QStringLiteral("data")));
        env_.insert(QStringLiteral("XDG_CACHE_HOME"), tmp_->filePath(QStringLiteral("cache")));
        env_.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                    QStringLiteral("unix:path=") + tmp_->filePath(QStringLiteral("no-bus")));
        env_.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env_.insert(QStringLiteral("QT_LOGGING_RULES"),
                    QStringLiteral("kestrova.instance.debug=true"));
        env_.remove(QStringLiteral("XDG_ACTIVATION_TOKEN"));
        // A start that ends at once leaves what the libraries keep for the process's life.
        env_.insert(QStringLiteral("ASAN_OPTIONS"),
                    env_.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":detect_leaks=0"));
        // This process finds the same session as the starts it makes.
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimeFolder()));
    }

    void cleanup() { tmp_.reset(); }

    // Two starts: the second ends with 0 and the first's window comes up, every time.
    void aSecondStartRaisesTheFirst() {
        const std::unique_ptr<Start> first = startFirst();
        QCOMPARE(first->count(kListening), 1);
        QVERIFY(raisesAndEnds());
        QTRY_COMPARE_WITH_TIMEOUT(first->count(kRaised), 1, kStartMs);
        QCOMPARE(first->count(kAsked), 1);
        QVERIFY(raisesAndEnds());
        QTRY_COMPARE_WITH_TIMEOUT(first->count(kRaised), 2, kStartMs);
        QVERIFY(!first->ended());
    }

    // The window asked for comes out of the task bar and takes the focus; the later start's
    // activation token reaches it, for a compositor that wants one.
    void theWindowComesToTheFront() {
        SingleInstance instance;
        QCOMPARE(instance.claim(), SingleInstance::Claim::First);
        QMainWindow window;
        window.resize(300, 200);
        QObject::connect(&instance, &SingleInstance::raiseRequested, &window,
                         [&window](const QByteArray& token) { raiseWindow(&window, token); });
        QSignalSpy asked(&instance, &SingleInstance::raiseRequested);
        QWidget other;
        other.show();
        window.showMinimized();
        other.activateWindow();
        QTRY_VERIFY(other.isActiveWindow());
        QVERIFY(window.isMinimized());

        env_.insert(QStringLiteral("XDG_ACTIVATION_TOKEN"), QStringLiteral("launcher-token_1"));
        QVERIFY(raisesAndEnds());
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked.at(0).at(0).toByteArray(), QByteArray("launcher-token_1"));
        QTRY_VERIFY(window.isActiveWindow());
        QVERIFY(!window.isMinimized());
        QVERIFY(window.isVisible());
    }

    // What a crash leaves (a socket nobody listens on, a lock whose process is gone, or both
    // from a start that was killed) does not stop the next start, which then answers the
    // one after it.
    void leftoversOfACrashDoNotStopTheNextStart_data() {
        QTest::addColumn<QString>("left");
        QTest::newRow("a socket nobody listens on") << QStringLiteral("socket");
        QTest::newRow("a lock whose process is gone") << QStringLiteral("lock");
        QTest::newRow("both, from a start that was killed") << QStringLiteral("killed");
    }

    void leftoversOfACrashDoNotStopTheNextStart() {
        QFETCH(QString, left);
        const QString socket = SingleInstance::socketPath();
        QCOMPARE(QFileInfo(socket).absolutePath(), QFileInfo(runtimeFolder()).absoluteFilePath());
        if (left == QLatin1String("socket")) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            QVERIFY(fd >= 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const QByteArray native = QFile::encodeName(socket);
            QVERIFY(size_t(native.size()) < sizeof(address.sun_path));
            std::memcpy(address.sun_path, native.constData(), size_t(native.size()));
            QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
            ::close(fd);
        } else if (left == QLatin1String("lock")) {
            QProcess gone;
            gone.start(QStringLiteral("true"));
            QVERIFY(gone.waitForStarted());
            const qint64 pid = gone.processId();
            QVERIFY(pid > 0);
            QVERIFY(gone.waitForFinished());
            QFile lock(socket + QStringLiteral(".lock"));
            QVERIFY(lock.open(QIODevice::WriteOnly));
            lock.write(QByteArray::number(pid) + "\nKestrova\n" +
                       QSysInfo::machineHostName().toUtf8() + "\n");
        } else {
            std::unique_ptr<Start> killed = startFirst();
            QCOMPARE(killed->count(kListening), 1);
            killed->kill();
        }
        QVERIFY(QFileInfo::exists(socket) || QFileInfo::exists(socket + QStringLiteral(".lock")));

        const std::unique_ptr<Start> next = startFirst();
        QCOMPARE(next->count(kListening), 1);
        QVERIFY(raisesAndEnds());
        QTRY_COMPARE_WITH_TIMEOUT(next->count(kRaised), 1, kStartMs);
    }

    // --help, --version and --check-start do their work beside a running Kestrova and leave
    // it alone: only the plain start after them asks for its window.
    void optionsWithoutAWindowOfTheirOwnAreExempt_data() {
        QTest::addColumn<QString>("option");
        QTest::addColumn<QByteArray>("prints");
        QTest::newRow("--help") << QStringLiteral("--help") << QByteArray("--check-start");
        QTest::newRow("--version") << QStringLiteral("--version") << QByteArray("Kestrova");
        QTest::newRow("--check-start")
            << QStringLiteral("--check-start") << QByteArray("First screen:");
    }

    void optionsWithoutAWindowOfTheirOwnAreExempt() {
        QFETCH(QString, option);
        QFETCH(QByteArray, prints);
        const std::unique_ptr<Start> first = startFirst();
        QCOMPARE(first->count(kListening), 1);
        Start exempt(env_, {option});
        QVERIFY2(QTest::qWaitFor([&] { return exempt.ended(); }, kStartMs),
                 exempt.output().constData());
        QVERIFY2(exempt.endedWith0(), exempt.output().constData());
        QVERIFY2(exempt.output().contains(prints), exempt.output().constData());
        QCOMPARE(exempt.count(kListening), 0);
        QVERIFY(raisesAndEnds());
        QTRY_COMPARE_WITH_TIMEOUT(first->count(kRaised), 1, kStartMs);
        QCOMPARE(first->count(kAsked), 1);
    }
};

QTEST_MAIN(TestSingleInstance)
#include "host_single_instance_test.moc"
