#include "upload_report.h"

#include "core/photo/directory_helper.h"
#include "core/photo/photo_pairs.h"

#include <QDateTime>
#include <QFileInfo>
#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

using Json = nlohmann::ordered_json;

std::string utf8(const QString& text) {
    return text.toStdString();
}

// Stable words for scripts (the lower-case state names, without spaces).
const char* jsonState(PhotoState state) {
    switch (state) {
    case PhotoState::Waiting:
        return "waiting";
    case PhotoState::Preparing:
        return "preparing";
    case PhotoState::Prepared:
        return "prepared";
    case PhotoState::Uploading:
        return "uploading";
    case PhotoState::Stored:
        return "stored";
    case PhotoState::Refused:
        return "refused";
    case PhotoState::Failed:
        return "failed";
    case PhotoState::Skipped:
        return "skipped";
    case PhotoState::NotAPhoto:
        return "not-a-photo";
    case PhotoState::Uncertain:
        return "uncertain";
    }
    return "unknown";
}

bool isProblem(PhotoState state) {
    return state == PhotoState::Failed || state == PhotoState::Refused ||
           state == PhotoState::Uncertain;
}

int terminalColumns() {
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

// The last `width` characters would be cut off; long names keep their end, where the number is.
QString fitted(const QString& text, int width) {
    if (width <= 1)
        return {};
    if (text.size() <= width)
        return text;
    return QStringLiteral("…") + text.right(width - 1);
}

} // namespace

QString bytesText(double bytes) {
    if (bytes < 1000)
        return QStringLiteral("%1 B").arg(qint64(bytes));
    if (bytes < 1000 * 1000)
        return QStringLiteral("%1 kB").arg(bytes / 1000, 0, 'f', 1);
    if (bytes < 1000.0 * 1000 * 1000)
        return QStringLiteral("%1 MB").arg(bytes / 1e6, 0, 'f', 1);
    return QStringLiteral("%1 GB").arg(bytes / 1e9, 0, 'f', 2);
}

QString durationText(qint64 seconds) {
    seconds = std::max<qint64>(0, seconds);
    if (seconds >= 3600)
        return QStringLiteral("%1:%2:%3")
            .arg(seconds / 3600)
            .arg((seconds / 60) % 60, 2, 10, QLatin1Char('0'))
            .arg(seconds % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

UploadReport::UploadReport(Style style, QObject* parent) : QObject(parent), style_(style) {
    clock_.start();
}

UploadReport::~UploadReport() = default;

void UploadReport::knowRawPairs(const QStringList& listed, const QHash<QString, QString>& pairs) {
    for (const QString& path : listed) {
        if (PhotoPairs::isJpegPath(path))
            rawPairs_.insert(path, pairs.value(path));
    }
}

void UploadReport::follow(UploadEngine& engine) {
    engine_ = &engine;
    connect(&engine, &UploadEngine::runStarted, this, &UploadReport::runStarted);
    connect(&engine, &UploadEngine::photosJoined, this, &UploadReport::photosJoined);
    connect(&engine, &UploadEngine::photoChanged, this, &UploadReport::photoChanged);
    connect(&engine, &UploadEngine::uploadStarted, this, &UploadReport::uploadStarted);
    connect(&engine, &UploadEngine::uploadProgress, this, &UploadReport::uploadProgress);
    connect(&engine, &UploadEngine::runFinished, this, &UploadReport::runFinished);
    connect(&engine, &UploadEngine::photoStored, this,
            [this](int index) { tally_.bytes += engine_->photos().at(index).bytesTotal; });
    connect(
        &engine, &UploadEngine::waitingToRetry, this,
        [this](int, const QDateTime& nextTry, const QString& cause, bool connection) {
            estimator_.pause();
            const QString at = nextTry.toLocalTime().toString(QStringLiteral("HH:mm:ss"));
            setWait(
                connection
                    ? QStringLiteral("connection lost (%1); next try at %2").arg(cause, at)
                    : QStringLiteral("the service is busy (%1); next try at %2").arg(cause, at));
        });
    connect(&engine, &UploadEngine::waitingForNetwork, this, [this] {
        estimator_.pause();
        setWait(QStringLiteral("no network; waiting for it"));
    });
    connect(&engine, &UploadEngine::retrying, this, [this] { setWait({}); });
    connect(&engine, &UploadEngine::waitingForLedger, this, [this] {
        setWait(QStringLiteral("the event is busy: another upload to it (Kestrova or "
                               "kestrova-upload) holds its record of uploads; waiting for it "
                               "to end"));
    });
}

void UploadReport::setWait(QString text) {
    if (text == wait_)
        return;
    if (wait_.isEmpty() && !text.isEmpty())
        waitClock_.start();
    else if (!wait_.isEmpty() && text.isEmpty() && waitClock_.isValid())
        waitedMs_ += waitClock_.elapsed();
    wait_ = std::move(text);
    if (wait_.isEmpty()) {
        draw(true);
        return;
    }
    if (style_ == Style::Terminal) {
        draw(true);
    } else {
        std::fprintf(stderr, "kestrova-upload: %s\n", qPrintable(wait_));
        std::fflush(stderr);
    }
}

void UploadReport::notice(const QString& text) {
    if (style_ == Style::Terminal) {
        writeAbove(text);
    } else {
        std::fprintf(stderr, "kestrova-upload: %s\n", qPrintable(text));
        std::fflush(stderr);
    }
}

void UploadReport::idle(const QString& text) {
    idle_ = text;
    if (style_ == Style::Terminal) {
        draw(true);
    } else if (!text.isEmpty()) {
        std::fprintf(stderr, "kestrova-upload: %s\n", qPrintable(text));
        std::fflush(stderr);
    }
}

void UploadReport::runStarted(int count) {
    ++run_;
    inRun_ = true;
    runTotal_ = count;
    runDone_ = 0;
    shown_ = QList<std::pair<PhotoState, QString>>(count, {PhotoState::Waiting, QString()});
    onWire_.clear();
    wait_.clear();
    estimator_.start(count);
    runClock_.start();
    waitedMs_ = 0;
    draw(true);
}

void UploadReport::photosJoined(int first, int count) {
    if (!inRun_ || count <= 0)
        return;
    if (first + count > shown_.size())
        shown_.resize(first + count, {PhotoState::Waiting, QString()});
    runTotal_ += count;
    estimator_.addPhotos(count);
    draw(true);
}

void UploadReport::photoChanged(int index) {
    if (!engine_ || index < 0 || index >= engine_->photos().size() || index >= shown_.size())
        return;
    const PhotoItem& item = engine_->photos().at(index);
    const std::pair<PhotoState, QString> now{item.state, item.message};
    const std::pair<PhotoState, QString> before = shown_.at(index);
    // The engine also tells of progress through this signal; only a new state or cause counts.
    if (now == before)
        return;
    shown_[index] = now;
    if (item.state != PhotoState::Uploading)
        onWire_.removeAll(index);
    const bool ended = isFinal(item.state) && !isFinal(before.first);
    if (ended) {
        ++runDone_;
        estimator_.photoDone(index);
    }
    if (isFinal(item.state)) {
        if (isProblem(item.state)) {
            if (!problems_.contains(item.path))
                problemOrder_ << item.path;
            problems_.insert(item.path, Problem{item.name, item.state, item.message});
        } else if (problems_.remove(item.path)) {
            problemOrder_.removeAll(item.path);
        }
    }

    // The RAW beside a JPEG is that photo's pair: named with the JPEG when it ends, and counted.
    QString rawPair;
    if (ended && PhotoPairs::isJpegPath(item.path)) {
        auto it = rawPairs_.find(item.path);
        if (it == rawPairs_.end())
            it = rawPairs_.insert(item.path, PhotoPairs::pairOf(item.path));
        if (!it->isEmpty()) {
            rawPair = DirectoryHelper::displayName(QFileInfo(*it).fileName());
            if (!pairsCounted_.contains(item.path)) {
                pairsCounted_.insert(item.path);
                ++tally_.rawPairs;
            }
        }
    }

    switch (style_) {
    case Style::Json: {
        Json line;
        line["type"] = "photo";
        line["run"] = run_;
        line["index"] = index;
        line["name"] = utf8(item.name);
        line["state"] = jsonState(item.state);
        if (!item.message.isEmpty())
            line["cause"] = utf8(item.message);
        if (item.state == PhotoState::Stored && item.recordNumber > 0)
            line["record"] = item.recordNumber;
        if (item.httpStatus > 0 && isProblem(item.state))
            line["httpStatus"] = item.httpStatus;
        if (item.sentAgain)
            line["sentAgain"] = true;
        if (!rawPair.isEmpty())
            line["rawPair"] = utf8(rawPair);
        writeOut(QByteArray::fromStdString(line.dump()) + '\n');
        break;
    }
    case Style::Lines:
        if (ended) {
            QString text = item.name + QLatin1Char('\t') + photoStateName(item.state);
            if (!item.message.isEmpty())
                text += QLatin1Char('\t') + item.message;
            writeLine(text);
            if (!rawPair.isEmpty())
                writeLine(rawPair + QStringLiteral("\tRAW of ") + item.name);
        }
        break;
    case Style::Terminal:
        if (ended && isProblem(item.state))
            writeAbove(
                QStringLiteral("%1: %2%3")
                    .arg(item.name, photoStateName(item.state),
                         item.message.isEmpty() ? QString() : QStringLiteral(": ") + item.message));
        draw(ended);
        break;
    }
}

void UploadReport::uploadStarted(int index) {
    estimator_.photoStarted(index);
    if (!onWire_.contains(index)) {
        onWire_ << index;
        std::sort(onWire_.begin(), onWire_.end());
    }
    draw(true);
}

void UploadReport::uploadProgress(int index, qint64 sent, qint64 total) {
    estimator_.photoProgress(index, sent, total);
    draw(false);
}

void UploadReport::runFinished(const UploadEngine::Summary& summary) {
    inRun_ = false;
    onWire_.clear();
    wait_.clear();
    tally_.listed += summary.listed;
    tally_.stored += summary.stored;
    tally_.skipped += summary.skipped;
    tally_.notPhotos += summary.notPhotos;
    tally_.refused += summary.refused;
    tally_.failed += summary.failed;
    tally_.uncertain += summary.uncertain;
    tally_.retries += summary.retries;
    tally_.sentAgain += summary.sentAgain;
    draw(true);
}

void UploadReport::abandonRun() {
    if (!inRun_ || !engine_)
        return;
    UploadEngine::Summary summary;
    for (const PhotoItem& item : engine_->photos()) {
        ++summary.listed;
        summary.retries += item.retries;
        summary.sentAgain += item.sentAgain ? 1 : 0;
        switch (item.state) {
        case PhotoState::Stored:
            ++summary.stored;
            break;
        case PhotoState::Skipped:
            ++summary.skipped;
            break;
        case PhotoState::NotAPhoto:
            ++summary.notPhotos;
            break;
        case PhotoState::Refused:
            ++summary.refused;
            break;
        case PhotoState::Failed:
            ++summary.failed;
            break;
        case PhotoState::Uncertain:
            ++summary.uncertain;
            break;
        default:
            break;
        }
    }
    runFinished(summary);
}

QList<UploadReport::Problem> UploadReport::problems() const {
    QList<Problem> all;
    for (const QString& path : problemOrder_)
        all << problems_.value(path);
    return all;
}

QString UploadReport::statusLine() const {
    if (!inRun_)
        return idle_;
    const int width = terminalColumns() - 1; // never the last column: no wrap, no scroll
    const double fraction = std::clamp(estimator_.fraction(), 0.0, 1.0);
    constexpr int kBar = 20;
    const int filled = int(std::floor(fraction * kBar));
    QString line = QLatin1Char('[') + QString(filled, QLatin1Char('#')) +
                   QString(kBar - filled, QLatin1Char('-')) +
                   QStringLiteral("] %1/%2").arg(runDone_).arg(runTotal_);
    if (!wait_.isEmpty())
        return fitted(line + QStringLiteral("  ") + wait_, width);
    if (const std::optional<double> bytesPerSecond = speed())
        line += QStringLiteral("  %1/s").arg(bytesText(*bytesPerSecond));
    if (const std::optional<qint64> left = secondsLeft())
        line += QStringLiteral("  %1 left").arg(durationText(*left));
    if (!onWire_.isEmpty() && engine_ && onWire_.constFirst() < engine_->photos().size()) {
        QString names = engine_->photos().at(onWire_.constFirst()).name;
        if (onWire_.size() > 1)
            names += QStringLiteral(" +%1").arg(onWire_.size() - 1);
        const int room = width - int(line.size()) - 2;
        if (room > 4)
            line += QStringLiteral("  ") + fitted(names, room);
    }
    return fitted(line, width);
}

// The estimator counts only the time a body is on its way; where the system's send buffer
// takes a whole body at once (a fast link, loopback) it has too little of that time to say
// anything, and the run's own time, without its waits, stands in.
std::optional<double> UploadReport::speed() const {
    if (const std::optional<double> moving = estimator_.bytesPerSecond())
        return moving;
    if (!runClock_.isValid())
        return std::nullopt;
    const qint64 ms = runClock_.elapsed() - waitedMs_;
    if (ms < 2000 || estimator_.bytesDone() <= 0 || estimator_.photosDone() == 0)
        return std::nullopt;
    return double(estimator_.bytesDone()) * 1000.0 / double(ms);
}

std::optional<qint64> UploadReport::secondsLeft() const {
    if (const auto left = estimator_.timeLeft())
        return (left->count() + 999) / 1000;
    const std::optional<double> bytesPerSecond = speed();
    if (!bytesPerSecond || *bytesPerSecond <= 0 || estimator_.photosDone() < 2)
        return std::nullopt;
    const qint64 rest = std::max<qint64>(0, estimator_.bytesTotal() - estimator_.bytesDone());
    return qint64(std::ceil(double(rest) / *bytesPerSecond));
}

void UploadReport::draw(bool force) {
    if (style_ != Style::Terminal)
        return;
    // Bytes are reported every few kilobytes; ten redraws a second are all the eye follows.
    if (!force && drawn_.isValid() && drawn_.elapsed() < 100)
        return;
    const QString line = statusLine();
    if (line == line_)
        return;
    drawn_.start();
    line_ = line;
    writeOut("\r" + line.toLocal8Bit() + "\x1b[K");
}

void UploadReport::clearLine() {
    if (style_ == Style::Terminal && !line_.isEmpty()) {
        writeOut("\r\x1b[K");
        line_.clear();
    }
}

void UploadReport::writeAbove(const QString& text) {
    clearLine();
    writeOut(text.toLocal8Bit() + '\n');
    draw(true);
}

void UploadReport::writeOut(const QByteArray& bytes) {
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

void UploadReport::writeLine(const QString& text) {
    writeOut(text.toLocal8Bit() + '\n');
}

void UploadReport::finish(const End& end) {
    inRun_ = false;
    idle_.clear();
    clearLine();
    const qint64 seconds = clock_.elapsed() / 1000;
    const QList<Problem> problems = this->problems();
    const char* how = end.how == End::How::Completed     ? "completed"
                      : end.how == End::How::Interrupted ? "interrupted"
                                                         : "stopped";
    if (style_ == Style::Json) {
        Json line;
        line["type"] = "summary";
        line["end"] = how;
        line["exitCode"] = end.exitCode;
        line["listed"] = tally_.listed;
        line["stored"] = tally_.stored;
        line["skipped"] = tally_.skipped;
        line["notPhotos"] = tally_.notPhotos;
        line["rawPairs"] = tally_.rawPairs;
        line["refused"] = tally_.refused;
        line["failed"] = tally_.failed;
        line["uncertain"] = tally_.uncertain;
        line["sentAgain"] = tally_.sentAgain;
        line["retries"] = tally_.retries;
        line["left"] = end.left;
        line["bytes"] = tally_.bytes;
        line["seconds"] = seconds;
        if (!end.cause.isEmpty())
            line["cause"] = utf8(end.cause);
        if (!end.stoppedAt.isEmpty())
            line["stoppedAt"] = utf8(end.stoppedAt);
        Json list = Json::array();
        for (const Problem& p : problems) {
            Json entry;
            entry["name"] = utf8(p.name);
            entry["state"] = jsonState(p.state);
            entry["cause"] = utf8(p.cause);
            list.push_back(entry);
        }
        line["problems"] = list;
        writeOut(QByteArray::fromStdString(line.dump()) + '\n');
        return;
    }

    QStringList parts;
    const auto add = [&parts](int count, const char* what) {
        if (count > 0)
            parts << QStringLiteral("%1 %2").arg(count).arg(QLatin1String(what));
    };
    add(tally_.stored, "stored");
    add(tally_.skipped, "skipped (already on the event)");
    add(tally_.notPhotos, tally_.notPhotos == 1 ? "not a photo" : "not photos");
    add(tally_.refused, "refused");
    add(tally_.failed, "failed");
    add(tally_.uncertain, "uncertain");
    add(tally_.rawPairs,
        tally_.rawPairs == 1 ? "with its RAW (not sent)" : "with their RAWs (not sent)");
    QString text = tally_.listed == 0
                       ? QStringLiteral("No photos were sent")
                       : QStringLiteral("%1 photo%2: %3")
                             .arg(tally_.listed)
                             .arg(tally_.listed == 1 ? "" : "s")
                             .arg(parts.isEmpty() ? QStringLiteral("none sent") : parts.join(", "));
    text += tally_.bytes > 0 ? QStringLiteral("; %1 sent in %2.")
                                   .arg(bytesText(double(tally_.bytes)), durationText(seconds))
                             : QStringLiteral(" (%1).").arg(durationText(seconds));
    writeLine(text);
    for (const Problem& p : problems)
        writeLine(QStringLiteral("  %1: %2%3")
                      .arg(photoStateName(p.state), p.name,
                           p.cause.isEmpty() ? QString() : QStringLiteral(": ") + p.cause));
    if (tally_.sentAgain > 0)
        writeLine(QStringLiteral("%1 photo%2 sent again after a lost reply may be on the event "
                                 "twice.")
                      .arg(tally_.sentAgain)
                      .arg(tally_.sentAgain == 1 ? "" : "s"));
    if (end.how == End::How::Interrupted) {
        writeLine(end.left > 0 ? QStringLiteral("Interrupted: %1 photo%2 not sent.")
                                     .arg(end.left)
                                     .arg(end.left == 1 ? "" : "s")
                               : QStringLiteral("Stopped on request: nothing was left to send."));
    } else if (end.how == End::How::Stopped) {
        writeLine(end.stoppedAt.isEmpty()
                      ? QStringLiteral("Stopped: %1").arg(end.cause)
                      : QStringLiteral("Stopped at %1: %2").arg(end.stoppedAt, end.cause));
    }
}
