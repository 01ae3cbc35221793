/*
 * Runs the service binary as a child process on a loopback port, over a seeded temporary folder,
 * and gives tests its URLs, event ids and files. The constructor does the whole start: it writes
 * the seed, builds the arguments, launches the process and reads its standard output until the
 * port is known. A failure there throws nothing but leaves a text in error_ and ready_ unset.
 * stop() ends the process and reports how that went, while the destructor ends one still running.
 * The file getters read the data folder directly, and admin calls run the same binary again over
 * that folder.
 */
#include "support/local_service.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>

namespace {

// Fast enough for sanitizer builds; the service's default is far higher.
constexpr int kTestIterations = 1000;
// Applies separately to launching the process and to waiting for its port, so the constructor can
// take up to twice this. runAdmin() uses it for a whole run.
constexpr int kStartTimeoutMs = 60000;

// Empty when the build defines no binary, which the constructor turns into an error text.
QString serviceBinary() {
#ifdef KESTROVA_SERVICE_BIN
    return QStringLiteral(KESTROVA_SERVICE_BIN);
#else
    return {};
#endif
}

QString caDir() {
    return QStringLiteral(KESTROVA_TEST_CA_DIR);
}

// Takes the digits before the first underscore: "12_a.jpg" gives 12. A name that does not start
// with a number gives 0 and so sorts to the front.
qint64 recordNumber(const QString& storedName) {
    return storedName.section(QLatin1Char('_'), 0, 0).toLongLong();
}

} // namespace

QList<LocalService::Event> LocalService::defaultEvents() {
    return {
        {QStringLiteral("Ayşe & Mehmet Düğünü"),
         QStringLiteral("https://kestrova.app/e/ayse-mehmet"),
         2,
         4,
         25.0,
         {}},
        {QStringLiteral("Spring Gala"), QStringLiteral("GALA26"), 0, 4, 12.5, {}},
        {QStringLiteral("Kış Konseri"), QStringLiteral("KONSER25"), 0, 5, 5.0, {}},
    };
}

LocalService::LocalService() : LocalService(Options{}) {}

LocalService::LocalService(const Options& options) : options_(options) {
    const QString binary = serviceBinary();
    if (binary.isEmpty()) {
        error_ = QStringLiteral("the service is not built (KESTROVA_BUILD_SERVICE is off)");
        return;
    }
    if (!dir_.isValid()) {
        error_ = QStringLiteral("cannot make a temporary folder");
        return;
    }

    // Keeps the events in the order of the list, which the matching of printed ids below depends
    // on.
    auto account = [](const QString& email, const QString& password, const QList<Event>& list) {
        QJsonArray events;
        for (const Event& e : list) {
            events.append(QJsonObject{{QStringLiteral("title"), e.title},
                                      {QStringLiteral("qrText"), e.qrText},
                                      {QStringLiteral("photos"), e.photos},
                                      {QStringLiteral("status"), e.status},
                                      {QStringLiteral("credit"), e.credit},
                                      {QStringLiteral("folder"), e.folder}});
        }
        return QJsonObject{
            {QStringLiteral("account"),
             QJsonObject{{QStringLiteral("email"), email}, {QStringLiteral("password"), password}}},
            {QStringLiteral("events"), events}};
    };
    // The test's own account must stay first and the other one second, with its single event: the
    // ids the service prints are told apart by position alone.
    const QJsonArray seed{account(options_.email, options_.password, options_.events),
                          account(QStringLiteral("baska@example.com"),
                                  QStringLiteral("Baska-Parola-7"),
                                  {{QStringLiteral("Başka Hesabın Etkinliği"),
                                    QStringLiteral("OTHER"),
                                    1,
                                    4,
                                    10.0,
                                    {}}})};
    QFile seedFile(dir_.filePath(QStringLiteral("seed.json")));
    if (!seedFile.open(QIODevice::WriteOnly) || seedFile.write(QJsonDocument(seed).toJson()) < 0) {
        error_ = QStringLiteral("cannot write the seed file");
        return;
    }
    // Closing flushes what QFile still buffers, so the file is complete before the service is
    // started on it.
    seedFile.close();

    // Port 0 lets the system choose a free one, so that tests can run side by side; the real
    // number comes back in the "listening" line.
    QStringList args{QStringLiteral("--listen"),
                     QStringLiteral("127.0.0.1"),
                     QStringLiteral("--port"),
                     QStringLiteral("0"),
                     QStringLiteral("--cert"),
                     caDir() + QStringLiteral("/server.pem"),
                     QStringLiteral("--key"),
                     caDir() + QStringLiteral("/server.key"),
                     QStringLiteral("--data"),
                     dataDir(),
                     QStringLiteral("--seed"),
                     seedFile.fileName(),
                     QStringLiteral("--pbkdf2-iterations"),
                     QString::number(kTestIterations)};
    // Here and below, a value of zero or less leaves the flag out, and the service keeps its own
    // default.
    if (options_.maxBodyBytes > 0)
        args << QStringLiteral("--max-body") << QString::number(options_.maxBodyBytes);
    if (options_.tokenLifetimeSeconds > 0)
        args << QStringLiteral("--token-lifetime")
             << QString::number(options_.tokenLifetimeSeconds);
    if (options_.throttleBytesPerSecond > 0)
        args << QStringLiteral("--throttle") << QString::number(options_.throttleBytesPerSecond);
    if (options_.failUploads > 0)
        args << QStringLiteral("--fail-uploads") << QString::number(options_.failUploads);
    if (options_.refuseUploads > 0)
        args << QStringLiteral("--refuse-uploads") << QString::number(options_.refuseUploads);
    if (options_.dropUploads > 0)
        args << QStringLiteral("--drop-uploads") << QString::number(options_.dropUploads);
    args << options_.extraArguments;

    process_ = std::make_unique<QProcess>();
    // Error output goes straight to the test's own, while standard output stays piped, as the loop
    // below has to parse it.
    process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_->start(binary, args);
    if (!process_->waitForStarted(kStartTimeoutMs)) {
        error_ = QStringLiteral("cannot start %1: %2").arg(binary, process_->errorString());
        return;
    }
    // The service prints "event <id>" per seeded event, then "listening <port> <url>".
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < kStartTimeoutMs) {
        // Takes only complete lines; a half-printed one stays in the buffer until its end arrives,
        // so an id or port is not read cut short.
        while (process_->canReadLine()) {
            const QByteArray line = process_->readLine().trimmed();
            if (line.startsWith("event ")) {
                const qint64 id = line.mid(6).toLongLong();
                // With the three default events, the first three ids go to eventIds_ and the
                // fourth, from the second account, becomes otherEventId_.
                if (eventIds_.size() < options_.events.size())
                    eventIds_.append(id);
                else
                    otherEventId_ = id;
            }
            if (line.startsWith("listening ")) {
                port_ = quint16(line.split(' ').value(1).toUInt());
                ready_ = port_ != 0;
                if (!ready_)
                    error_ = QStringLiteral("unexpected output: ") + QString::fromUtf8(line);
                return;
            }
        }
        // Checked after the output is drained, so lines already buffered are handled before an
        // exit is reported.
        if (process_->state() != QProcess::Running) {
            error_ = QStringLiteral("the service exited with %1 before listening")
                         .arg(process_->exitCode());
            return;
        }
        // Waits in short slices so that the time limit and the process state are looked at again
        // even when nothing is printed. The result is not needed, as the loop tests everything
        // itself.
        process_->waitForReadyRead(200);
    }
    error_ = QStringLiteral("the service did not start listening in time");
}

// An empty text means the process was running and ended by itself with code 0 after SIGTERM.
// Calling this a second time therefore returns a text, as nothing runs any more.
QString LocalService::stop() {
    if (!process_ || process_->state() == QProcess::NotRunning)
        return QStringLiteral("the service was not running");
    process_->terminate();
    if (!process_->waitForFinished(10000)) {
        process_->kill();
        process_->waitForFinished(5000);
        return QStringLiteral("the service did not stop within 10 s of SIGTERM");
    }
    // The exit status is tested along with the code, since a crash is a failure whatever number
    // comes with it.
    if (process_->exitStatus() != QProcess::NormalExit || process_->exitCode() != 0)
        // What it printed went to the test's own error output.
        return QStringLiteral("the service ended with %1 %2")
            .arg(process_->exitStatus() == QProcess::NormalExit ? QStringLiteral("exit code")
                                                                : QStringLiteral("a crash,"))
            .arg(process_->exitCode());
    return {};
}

// Waits for the process here, before the members are destroyed, so that it is not still writing
// while its temporary folder is removed. How it ended is not reported; a test that cares calls
// stop() first.
LocalService::~LocalService() {
    if (process_ && process_->state() != QProcess::NotRunning) {
        process_->terminate();
        if (!process_->waitForFinished(5000)) {
            process_->kill();
            process_->waitForFinished(5000);
        }
    }
}

// Holds a usable port only after a successful start, since port_ is read from the service's
// output.
QUrl LocalService::baseUrl() const {
    return QUrl(QStringLiteral("https://127.0.0.1:%1/api/").arg(port_));
}

QUrl LocalService::webUrl() const {
    return QUrl(QStringLiteral("https://127.0.0.1:%1/").arg(port_));
}

QString LocalService::caFile() const {
    return caDir() + QStringLiteral("/ca.pem");
}

QSslConfiguration LocalService::sslConfiguration() const {
    // A changed copy: the test CA is added for whoever uses this configuration, while the
    // process-wide default stays as it was.
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.addCaCertificates(caFile());
    return conf;
}

// A subfolder of the temporary one, so seed.json lies beside it and does not show up in
// allFiles().
QString LocalService::dataDir() const {
    return dir_.filePath(QStringLiteral("data"));
}

QString LocalService::eventFolder(qint64 eventId) const {
    return dataDir() + QStringLiteral("/photos/") + QString::number(eventId);
}

QStringList LocalService::photoNames(qint64 eventId) const {
    QStringList names = QDir(eventFolder(eventId)).entryList(QDir::Files);
    // Sorted by number because text order would put "10_b.jpg" before "9_a.jpg".
    std::sort(names.begin(), names.end(),
              [](const QString& a, const QString& b) { return recordNumber(a) < recordNumber(b); });
    return names;
}

// An empty result stands for a file that cannot be opened as well as for one without content.
QByteArray LocalService::photoBytes(qint64 eventId, const QString& name) const {
    QFile f(eventFolder(eventId) + QLatin1Char('/') + name);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QStringList LocalService::allFiles() const {
    QStringList files;
    const QDir root(dataDir());
    // Hidden files are included, so a leftover whose name starts with a dot is listed too.
    QDirIterator it(root.absolutePath(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << root.relativeFilePath(it.next());
    // The iterator promises no order; sorting lets tests compare the list with a fixed one.
    files.sort();
    return files;
}

// Works on the data folder itself and does not need the service to be running. `output` may be
// null, and is left untouched when the run fails.
bool LocalService::runAdmin(const QStringList& arguments, QByteArray* output) const {
    QProcess admin;
    admin.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    admin.start(serviceBinary(), QStringList{QStringLiteral("--data"), dataDir()} + arguments);
    // Also false when the binary could not be started. After a timeout, the QProcess destructor
    // kills the run on return.
    if (!admin.waitForFinished(kStartTimeoutMs) || admin.exitCode() != 0)
        return false;
    if (output)
        *output = admin.readAllStandardOutput();
    return true;
}

QByteArray LocalService::issueToken() const {
    QByteArray out;
    QStringList args{QStringLiteral("--issue-token"), options_.email};
    // Passes the same lifetime the service was started with, so an issued token follows the test's
    // options too.
    if (options_.tokenLifetimeSeconds > 0)
        args << QStringLiteral("--token-lifetime")
             << QString::number(options_.tokenLifetimeSeconds);
    // The trim takes off the line end printed after the token; a failed run gives an empty array.
    return runAdmin(args, &out) ? out.trimmed() : QByteArray();
}

void LocalService::expireTokens() const {
    // Names only the test's own account, not the second seeded one.
    runAdmin({QStringLiteral("--expire-tokens"), options_.email}, nullptr);
}
