#pragma once

#include "core/upload/photo_item.h"
#include "core/upload/progress_estimator.h"
#include "core/upload/upload_engine.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <cstdio>
#include <optional>

// What kestrova-upload writes while it uploads, in one of three styles:
//   Terminal: one status line redrawn in place (bar, photos done of all, speed, time left, the
//             photo on the wire); photos that did not make it are written above it as they
//             end; the summary at the end.
//   Lines:    standard output is not a terminal: one line per photo when it ends (name,
//             outcome and cause, separated by tabs), then the summary.
//   Json:     one JSON object per line on standard output for every change of a photo's
//             state, then one for the summary, which is always the last line.
// Passing notes (waits, the watch) go into the status line on a terminal and to standard
// error otherwise, so that standard output holds only what a script reads.
class UploadReport : public QObject {
    Q_OBJECT
  public:
    enum class Style { Terminal, Lines, Json };

    // How the session ended, for the summary.
    struct End {
        enum class How { Completed, Interrupted, Stopped };
        How how = How::Completed;
        QString cause;     // Stopped: why
        QString stoppedAt; // Stopped: at which photo (may be empty)
        int left = 0;      // Interrupted: photos listed or arrived and not sent
        int exitCode = 0;
    };

    // A photo that did not reach the event: failed, refused or uncertain.
    struct Problem {
        QString name;
        PhotoState state = PhotoState::Failed;
        QString cause;
    };

    explicit UploadReport(Style style, QObject* parent = nullptr);
    ~UploadReport() override;

    // Follows every run of `engine` (which must outlive the report's use).
    // The RAW+JPEG pairs of the listed photos, found once before a run (photos that arrive
    // later are looked up when they end).
    void knowRawPairs(const QStringList& listed, const QHash<QString, QString>& pairs);
    void follow(UploadEngine& engine);
    // A passing note (a wait, the start of the watch).
    void notice(const QString& text);
    // Between the runs of a watch: what the status line says while nothing is sent.
    void idle(const QString& text);
    // The run under way ends with the process, before the engine tells its end (a second stop
    // signal): its photos count in the summary as they stand now.
    void abandonRun();
    // The summary of everything this report followed; writes the last line.
    void finish(const End& end);

    // The photos that did not reach the event, in the order they ended; one that later went
    // up (a watched run sent its changed file) is no longer among them.
    QList<Problem> problems() const;

  private:
    struct Tally {
        int listed = 0;
        int stored = 0;
        int skipped = 0;
        int notPhotos = 0;
        int rawPairs = 0; // RAWs beside a JPEG that went: its pair, not sent
        int refused = 0;
        int failed = 0;
        int uncertain = 0;
        int retries = 0;
        int sentAgain = 0;
        qint64 bytes = 0;
    };

    void runStarted(int count);
    // Photos that arrived joined the run under way: they are reported as the listed ones are.
    void photosJoined(int first, int count);
    void photoChanged(int index);
    void uploadStarted(int index);
    void uploadProgress(int index, qint64 sent, qint64 total);
    void runFinished(const UploadEngine::Summary& summary);
    void setWait(QString text);

    // Terminal style.
    QString statusLine() const;
    // Bytes per second and seconds left for the status line.
    std::optional<double> speed() const;
    std::optional<qint64> secondsLeft() const;
    void draw(bool force);
    void clearLine();
    void writeAbove(const QString& text);

    void writeOut(const QByteArray& bytes);
    void writeLine(const QString& text);

    Style style_;
    UploadEngine* engine_ = nullptr;
    Tally tally_;
    QElapsedTimer clock_;
    // Of the run under way.
    int run_ = 0;
    int runTotal_ = 0;
    int runDone_ = 0;
    bool inRun_ = false;
    QList<std::pair<PhotoState, QString>> shown_; // per photo of the run: the last written
    QList<int> onWire_;
    ProgressEstimator estimator_;
    QString wait_;
    QString idle_;
    // The problems by path, in the order they arose.
    QList<QString> problemOrder_;
    QHash<QString, Problem> problems_;
    // JPEGs (by path) -> the RAW beside them (empty: none), looked up once; and those whose
    // pair was counted.
    QHash<QString, QString> rawPairs_;
    QSet<QString> pairsCounted_;
    // The run's time without its waits, for a speed where the estimator has none yet.
    QElapsedTimer runClock_;
    QElapsedTimer waitClock_;
    qint64 waitedMs_ = 0;
    // Terminal style: what the line shows and when it was last drawn.
    QString line_;
    QElapsedTimer drawn_;
};

// Text for a number of bytes ("48.2 MB") and a duration in seconds ("2:13").
QString bytesText(double bytes);
QString durationText(qint64 seconds);
