#pragma once

// The engine's own: one run's state, shared by the run's steps (upload_engine.cpp) and its
// photos' jobs (photo_job.cpp). Not for other code.

#include "core/upload/upload_engine.h"
#include "core/upload/upload_schedule.h"

#include <QHash>
#include <QSet>

class OutFolder;

// It outlives an engine destroyed mid-run while the jobs still wake up; they find the engine
// gone and only clean up.
struct UploadEngine::Run {
    Target target;
    QString folder;
    QChar separator;
    QStringList listed; // the folder's listing, until the run takes its rows
    // The run's photos: rows of the engine's list, in the order they joined the run.
    QList<int> rows;
    QSet<int> inRun;
    std::shared_ptr<OutFolder> out;
    std::unique_ptr<Ledger> ledger;
    Summary summary;
    std::shared_ptr<std::atomic_bool> dropped;
    UploadSchedule schedule;
    // Photos that go again on the entry of an earlier request whose reply was lost.
    QHash<int, qint64> earlierEntry;
    // The first photo of the run with each content: the same bytes under another name (a
    // link, a copy) are the same photo and go once.
    QHash<QByteArray, int> firstWithContent;
    QSet<int> settled;          // photos whose jobs have ended
    QSet<int> countedSentAgain; // photos whose sending again has left, counted once each
    int leftWaiting = 0;        // jobs that ended without a fate (cancel, stop)
    bool uploadAgain = false;
    bool acceptsArrivals = false; // and takes them now: its schedule is under way
    int joining = 0;              // arrivals being sorted by the ledger before they join
    std::function<QCoro::Task<bool>(const QString&)> stillWanted; // RunOptions::stillWanted
    int alive = 0;                                                // jobs launched and not ended
    bool ended = false;                                           // stopped: nothing new starts
    int connectionFailures = 0;                                   // in a row, across photos
    int storedReplies = 0; // uploads the service answered as stored
    int signIns = 0;       // sign-ins renewed during the run
    // Photos whose reply was lost (with when their request left), waiting for the count,
    // and the count's verdict for each once read.
    QHash<int, QDateTime> lost;
    QHash<int, CountVerdict> verdicts;

    void stop(QString cause, std::exception_ptr error, QString at);
    // The count is wanted (about once a minute, asked by a job at its turn).
    void askForReading() {
        readingWanted_ = true;
        updateQuiet();
    }
    bool readingWanted() const { return readingWanted_; }
    void setReading(bool on) {
        reading_ = on;
        if (!on)
            readingWanted_ = false;
        updateQuiet();
    }
    void setRenewing(bool on) {
        renewing_ = on;
        updateQuiet();
    }
    bool renewing() const { return renewing_; }
    void addLost(int index, const QDateTime& sentAt) {
        lost.insert(index, sentAt);
        updateQuiet();
    }
    void dropLost(int index) {
        lost.remove(index);
        updateQuiet();
    }
    void wakeAll() { schedule.wakeAll(); }
    UploadSchedule::NextChange nextChange() { return schedule.nextChange(); }

  private:
    // Nothing starts while the count is to be read (or is), while lost replies wait for it,
    // or while the sign-in is renewed.
    void updateQuiet() {
        schedule.setQuiet(renewing_ || reading_ || readingWanted_ || !lost.isEmpty());
    }
    bool readingWanted_ = false;
    bool reading_ = false;
    bool renewing_ = false;
};

namespace upload_detail {

QString errorText(std::exception_ptr error);
// How a photo's fate is told beyond its state (worded in the language of the screen there).
QString sameAsText(const QString& name);
QString sentAgainText();
// A refusal does not take back what an earlier try whose reply was lost may have stored.
QString refusedAfterLostReply(const QString& message);
// The body left whole and no usable answer came (cut, unreadable, too slow), or a success
// came before the body had left: the service may have stored it.
bool isLostReply(const UploadOutcome& outcome, bool bodySent);

} // namespace upload_detail
