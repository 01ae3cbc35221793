// One photo's job: prepared, its turn, sent (again after temporary failures), settled. Each
// step below is one stage of it; job() strings them together and jobThenSettle() is the one
// place a job ends.

#include "core/api/i_event_service.h"
#include "core/async/unhandled_errors.h"
#include "core/errors.h"
#include "core/upload/ledger_trail.h"
#include "core/upload/upload_engine.h"
#include "core/upload/upload_run.h"

#include <QPointer>
#include <algorithm>

using std::chrono::milliseconds;
using namespace upload_detail;

struct UploadEngine::Job {
    std::shared_ptr<Run> run;
    int position = 0;
    int index = 0; // the photo's row
    Preparation prepared;
    QByteArray body; // shared, not copied: a try again sends the same bytes
    std::optional<LedgerTrail> trail;
    bool askedForReading = false;
    bool renewed = false;

    // A "busy" or a cut-off while other photos were stored since this photo's last failure is
    // the service's load, or a fault that fell on it among several in flight, not its own:
    // its row starts again. Busy answers and cut-offs are bounded in all, so that a run
    // always ends.
    int serverFailures = 0;
    int photoFailures = 0; // cut off while the service answered other requests
    int amongOthers = 0;
    int storedAtLastFailure = -1; // the run's stored replies then
    bool othersThrough = false;   // at this try's failure

    void noteFailure() {
        othersThrough = storedAtLastFailure >= 0 && run->storedReplies > storedAtLastFailure;
        storedAtLastFailure = run->storedReplies;
    }
    // Counts one failure in `row`; true when the photo has failed. A failure that may be
    // spread among those in flight restarts its row when others got through.
    bool failedAgain(int& row, bool spread) {
        if (spread && othersThrough)
            row = 0;
        return ++row >= RetryPolicy::kServerTries ||
               (spread && ++amongOthers >= RetryPolicy::kTriesAmongOthers);
    }
};

struct UploadEngine::AfterTry {
    enum class Kind { End, SendNow, Retry };
    Kind kind = Kind::End;
    JobEnd end;
    milliseconds delay{0};
    bool connection = true;
    QString cause;

    static AfterTry ending(JobEnd end) {
        AfterTry after;
        after.end = std::move(end);
        return after;
    }
    static AfterTry sendNow() {
        AfterTry after;
        after.kind = Kind::SendNow;
        return after;
    }
    // The engine went meanwhile: nothing more is touched.
    static AfterTry gone() { return ending({PhotoState::Waiting, {}, true}); }
};

void UploadEngine::runJob(std::shared_ptr<Run> run, int position,
                          QCoro::Task<Preparation> preparing) {
    runUnawaited(jobThenSettle(std::move(run), position, std::move(preparing)));
}

QCoro::Task<void> UploadEngine::jobThenSettle(std::shared_ptr<Run> run, int position,
                                              QCoro::Task<Preparation> preparing) {
    QPointer<UploadEngine> self(this);
    Job work;
    work.run = run;
    work.position = position;
    work.index = run->schedule.row(position);
    const int index = work.index;
    JobEnd end;
    try {
        QCoro::Task<JobEnd> going = job(work, std::move(preparing));
        end = co_await std::move(going);
    } catch (...) {
        // The ledger could not be written (a full or failing disk): nothing more may leave
        // without its record.
        const QString name = self ? photos_->at(index).name : QString();
        run->stop(errorText(std::current_exception()), std::current_exception(), name);
        end = {PhotoState::Failed, run->summary.cause};
    }
    // The one place a photo's job ends: its copy goes, its turn passes, its fate is told.
    work.prepared.removeCopy();
    run->schedule.pass(position);
    --run->alive;
    run->wakeAll();
    if (!self || end.gone)
        co_return;
    Q_ASSERT(!run->settled.contains(index)); // one end per photo and run
    tellEnd(*run, index, end);
    // Told after its state: a twin waiting for it reads what became of it.
    run->settled.insert(index);
    run->wakeAll();
}

void UploadEngine::tellEnd(Run& run, int index, const JobEnd& end) {
    Summary& summary = run.summary;
    qCDebug(lcUpload) << photos_->at(index).name << "ends" << photoStateName(end.state);
    switch (end.state) {
    case PhotoState::Stored:
        ++summary.stored;
        setPhotoState(index, PhotoState::Stored, end.message);
        emit photoStored(index);
        break;
    case PhotoState::Refused:
        ++summary.refused;
        setPhotoState(index, PhotoState::Refused, end.message);
        emit photoRefused(index);
        break;
    case PhotoState::Failed:
        ++summary.failed;
        setPhotoState(index, PhotoState::Failed, end.message);
        break;
    case PhotoState::NotAPhoto:
        ++summary.notPhotos;
        setPhotoState(index, PhotoState::NotAPhoto, end.message);
        break;
    case PhotoState::Skipped:
        ++summary.skipped;
        setPhotoState(index, PhotoState::Skipped, end.message);
        emit photoSkipped(index);
        break;
    default:
        ++run.leftWaiting;
        setPhotoState(index, PhotoState::Waiting, end.message);
        break;
    }
}

QCoro::Task<UploadEngine::JobEnd> UploadEngine::job(Job& work, QCoro::Task<Preparation> preparing) {
    QCoro::Task<std::optional<JobEnd>> ready = awaitPrepared(work, std::move(preparing));
    if (const std::optional<JobEnd> end = co_await std::move(ready))
        co_return *end;
    QCoro::Task<std::optional<JobEnd>> turn = awaitTurn(work);
    if (const std::optional<JobEnd> end = co_await std::move(turn))
        co_return *end;

    // It leaves: the first of its content in the run, its turn passes, and it keeps its place
    // among those sending until it ends.
    Run& run = *work.run;
    // Left out of the photographer's selection while it waited for its turn: it stays here.
    // Its marks are read afresh off the UI thread; the turn is held meanwhile.
    if (run.stillWanted) {
        QPointer<UploadEngine> self(this);
        QCoro::Task<bool> asking = run.stillWanted(photos_->at(work.index).path);
        const bool wanted = co_await std::move(asking);
        if (!self)
            co_return JobEnd{PhotoState::Waiting, {}, true};
        if (!wanted || cancelRequested_ || run.ended)
            co_return JobEnd{};
    }
    run.firstWithContent.insert(work.prepared.identity.contentHash, work.index);
    run.schedule.pass(work.position);
    run.schedule.startSending();
    struct Sending {
        UploadSchedule& schedule;
        ~Sending() { schedule.endSending(); }
    } sendingUntilDone{run.schedule};
    const auto earlier = run.earlierEntry.constFind(work.index);
    work.trail.emplace(*run.ledger, run.folder,
                       earlier == run.earlierEntry.cend() ? std::optional<qint64>()
                                                          : std::optional<qint64>(*earlier));
    work.body = std::move(work.prepared.body);

    for (bool first = true;; first = false) {
        if (!first) {
            QCoro::Task<std::optional<JobEnd>> place = awaitPlace(work);
            if (const std::optional<JobEnd> end = co_await std::move(place))
                co_return *end;
        }
        QCoro::Task<AfterTry> sending = sendOnce(work);
        const AfterTry next = co_await std::move(sending);
        if (next.kind == AfterTry::Kind::End)
            co_return next.end;
        if (next.kind == AfterTry::Kind::SendNow)
            continue;
        QCoro::Task<std::optional<JobEnd>> hold = holdBeforeRetry(work, next);
        if (const std::optional<JobEnd> end = co_await std::move(hold))
            co_return *end;
    }
}

QCoro::Task<std::optional<UploadEngine::JobEnd>>
UploadEngine::awaitPrepared(Job& work, QCoro::Task<Preparation> preparing) {
    QPointer<UploadEngine> self(this);
    std::exception_ptr failure;
    try {
        work.prepared = co_await std::move(preparing);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return JobEnd{PhotoState::Waiting, {}, true};
    if (failure) {
        // A photo that cannot be prepared fails alone (its preparation left no copy).
        co_return JobEnd{PhotoState::Failed, errorText(failure)};
    }
    if (work.prepared.kind == Preparation::Kind::NotAPhoto)
        co_return JobEnd{PhotoState::NotAPhoto, {}};
    if (cancelRequested_ || work.run->ended || work.prepared.kind == Preparation::Kind::Dropped)
        co_return JobEnd{};
    setPhotoState(work.index, PhotoState::Prepared);
    co_return std::nullopt;
}

QCoro::Task<std::optional<UploadEngine::JobEnd>> UploadEngine::awaitTurn(Job& work) {
    QPointer<UploadEngine> self(this);
    Run& run = *work.run;
    for (;;) {
        if (cancelRequested_ || run.ended)
            co_return JobEnd{};
        if (run.schedule.isTurn(work.position)) {
            const int twin = run.firstWithContent.value(work.prepared.identity.contentHash, -1);
            if (twin >= 0) {
                // The same bytes under another name (a link, a copy) went before it: the same
                // photo, sent once. Known under this name too once its twin is stored, so the
                // next run finds it by name.
                run.schedule.pass(work.position);
                while (!run.settled.contains(twin)) {
                    co_await run.nextChange();
                    if (!self)
                        co_return JobEnd{PhotoState::Waiting, {}, true};
                }
                const PhotoItem& first = photos_->at(twin);
                if (first.state == PhotoState::Stored)
                    run.ledger->recordAlias(work.prepared.identity, run.folder, first.recordNumber);
                (*photos_)[work.index].recordNumber = first.recordNumber;
                co_return JobEnd{PhotoState::Skipped, sameAsText(first.name)};
            }
            // About once a minute while photos go, the count is read (with nothing of ours on
            // the wire): someone else uploading to the event is noticed before a lost reply
            // needs the count. Asked once per photo; it goes when the reading is done.
            if (!work.askedForReading && countClock_.isValid() &&
                countClock_.elapsed() >= countInterval_.count()) {
                work.askedForReading = true;
                run.askForReading();
            } else if (run.schedule.mayLeave(work.position)) {
                co_return std::nullopt;
            }
        }
        co_await run.nextChange();
        if (!self)
            co_return JobEnd{PhotoState::Waiting, {}, true};
    }
}

QCoro::Task<std::optional<UploadEngine::JobEnd>> UploadEngine::awaitPlace(Job& work) {
    // A try again waits for a free place on the wire like any start.
    QPointer<UploadEngine> self(this);
    Run& run = *work.run;
    for (;;) {
        if (cancelRequested_ || run.ended)
            co_return JobEnd{};
        if (run.schedule.mayTryAgain())
            co_return std::nullopt;
        co_await run.nextChange();
        if (!self)
            co_return JobEnd{PhotoState::Waiting, {}, true};
    }
}

QCoro::Task<UploadEngine::AfterTry> UploadEngine::sendOnce(Job& work) {
    QPointer<UploadEngine> self(this);
    Run& run = *work.run;
    const int index = work.index;
    // Committed before the request leaves: a crash from here on leaves it "sending".
    work.trail->beforeSend(work.prepared.identity);
    const QDateTime sentAt = QDateTime::currentDateTimeUtc();
    {
        PhotoItem& item = (*photos_)[index];
        item.bytesSent = 0;
        item.bytesTotal = work.body.size();
        if (item.sentAgain && !run.countedSentAgain.contains(index)) {
            run.countedSentAgain.insert(index);
            ++run.summary.sentAgain;
        }
    }
    setPhotoState(index, PhotoState::Uploading);
    emit uploadStarted(index);
    qCDebug(lcUpload) << photos_->at(index).name << "leaves," << work.body.size() << "bytes";
    auto bodySent = std::make_shared<bool>(false);
    auto progress = [self, index, bodySent](qint64 sent, qint64 total) {
        if (total > 0 && sent >= total)
            *bodySent = true;
        if (!self || index >= self->photos_->size() || total <= 0)
            return;
        (*self->photos_)[index].bytesSent = sent;
        (*self->photos_)[index].bytesTotal = total;
        emit self->uploadProgress(index, sent, total);
    };
    const int signInsAtSend = run.signIns;
    run.schedule.enterWire();
    const UploadOutcome outcome = co_await service_.sendPhoto(work.body, std::move(progress));
    run.schedule.leaveWire();
    if (!self) {
        // The ledger goes with the run: a photo that arrived stays "sending" and the next
        // run settles it by the count.
        co_return AfterTry::gone();
    }
    PhotoItem& item = (*photos_)[index];
    item.httpStatus = outcome.httpStatus;
    qCDebug(lcUpload) << item.name << "answered" << outcome.httpStatus << outcome.message;
    const RetryPolicy::Class kind = RetryPolicy::classify(outcome);
    if (outcome.kind == UploadOutcome::Kind::Stored) {
        work.trail->stored(outcome.recordNumber);
        item.recordNumber = outcome.recordNumber;
        run.connectionFailures = 0;
        ++run.storedReplies;
        co_return AfterTry::ending(
            {PhotoState::Stored, item.sentAgain ? sentAgainText() : QString()});
    }
    if (kind == RetryPolicy::Class::SignIn) {
        work.trail->notStored(item.sentAgain);
        QCoro::Task<AfterTry> renewal = renewSignIn(work, signInsAtSend, outcome.message);
        co_return co_await std::move(renewal);
    }
    if (outcome.kind == UploadOutcome::Kind::Refused && kind == RetryPolicy::Class::Final) {
        work.trail->refused(outcome.message);
        co_return AfterTry::ending(
            {PhotoState::Refused,
             item.sentAgain ? refusedAfterLostReply(outcome.message) : outcome.message});
    }
    work.noteFailure();
    if (isLostReply(outcome, *bodySent)) {
        QCoro::Task<AfterTry> settling = settleLostReply(work, outcome, sentAt);
        co_return co_await std::move(settling);
    }
    work.trail->notStored(item.sentAgain);
    QCoro::Task<AfterTry> failing = afterFailure(work, outcome);
    co_return co_await std::move(failing);
}

QCoro::Task<UploadEngine::AfterTry> UploadEngine::renewSignIn(Job& work, int signInsAtSend,
                                                              QString message) {
    QPointer<UploadEngine> self(this);
    Run& run = *work.run;
    // Renewed once for all: a request that left before a renewal goes again with it.
    while (run.renewing()) {
        co_await run.nextChange();
        if (!self)
            co_return AfterTry::gone();
    }
    if (run.signIns > signInsAtSend)
        co_return AfterTry::sendNow();
    if (run.ended)
        co_return AfterTry::ending({PhotoState::Waiting, run.summary.cause});
    bool signedIn = false;
    if (renewSignIn_ && !work.renewed) {
        work.renewed = true;
        run.setRenewing(true);
        try {
            QCoro::Task<bool> renewal = renewSignIn_();
            signedIn = co_await std::move(renewal);
        } catch (...) {
            signedIn = false;
        }
        run.setRenewing(false);
        run.wakeAll();
        if (!self)
            co_return AfterTry::gone();
    }
    if (signedIn) {
        ++run.signIns;
        co_return AfterTry::sendNow();
    }
    run.summary.signInExpired = true;
    run.stop(QStringLiteral("the sign-in has expired: %1").arg(message), {},
             photos_->at(work.index).name);
    co_return AfterTry::ending({PhotoState::Waiting, run.summary.cause});
}

QCoro::Task<UploadEngine::AfterTry> UploadEngine::settleLostReply(Job& work, UploadOutcome outcome,
                                                                  QDateTime sentAt) {
    QPointer<UploadEngine> self(this);
    Run& run = *work.run;
    const int index = work.index;
    qCDebug(lcUpload) << photos_->at(index).name << "lost its reply; waiting for the count";
    // Settled by the count once every other request of the run has answered.
    run.addLost(index, sentAt);
    run.wakeAll();
    while (!run.verdicts.contains(index)) {
        co_await run.nextChange();
        if (!self)
            co_return AfterTry::gone();
        if (run.ended && run.lost.contains(index)) {
            // The run stopped before the count could be read: left "sending", for the next
            // run to settle.
            run.dropLost(index);
            co_return AfterTry::ending({});
        }
    }
    const CountVerdict verdict = run.verdicts.take(index);
    PhotoItem& item = (*photos_)[index];
    switch (verdict) {
    case CountVerdict::Stored:
        work.trail->storedByCount();
        co_return AfterTry::ending(
            {PhotoState::Stored, item.sentAgain ? sentAgainText() : QString()});
    case CountVerdict::EventGone:
        work.trail->leftUncertain();
        co_return AfterTry::ending({});
    case CountVerdict::Cancelled:
        // Left "sending": the next run reads the count first.
        co_return AfterTry::ending({});
    case CountVerdict::NotStored:
        work.trail->notStored(item.sentAgain);
        break;
    default:
        // Nothing proves where it is: sent again, since a photo missing from the event is
        // worse than one that is there twice. Uncertain until it leaves again, should the
        // run end first.
        work.trail->unproven();
        item.sentAgain = true;
        break;
    }
    // The service answered the count: it is the request that fails, not the network, and a
    // photo that keeps failing must not hold the rest. A reply that made no sense fails this
    // photo; lost replies spread among several in flight are counted like cut-offs.
    if (outcome.failure == UploadOutcome::Failure::MalformedReply ||
        RetryPolicy::classify(outcome) == RetryPolicy::Class::Final ||
        work.failedAgain(work.photoFailures, true))
        co_return AfterTry::ending({PhotoState::Failed, outcome.message});
    co_return nextTry(work, outcome);
}

QCoro::Task<UploadEngine::AfterTry> UploadEngine::afterFailure(Job& work, UploadOutcome outcome) {
    QPointer<UploadEngine> self(this);
    const RetryPolicy::Class kind = RetryPolicy::classify(outcome);
    if (kind == RetryPolicy::Class::Connection) {
        // Reachable (the event list answers) while this request keeps being cut off, as when
        // the service closes on a body it will not take: counted against the photo like a
        // server failure.
        const bool reached = co_await reachable();
        if (!self)
            co_return AfterTry::gone();
        if (reached && work.failedAgain(work.photoFailures, true))
            co_return AfterTry::ending({PhotoState::Failed, outcome.message});
    }
    if (kind == RetryPolicy::Class::Final)
        co_return AfterTry::ending({PhotoState::Failed, outcome.message});
    co_return nextTry(work, outcome);
}

UploadEngine::AfterTry UploadEngine::nextTry(Job& work, const UploadOutcome& outcome) {
    // A server's "try later" and a lost connection hold every start of the run, not only
    // this photo's: the others would meet the same.
    Run& run = *work.run;
    const RetryPolicy policy(retryOptions_);
    AfterTry next;
    next.kind = AfterTry::Kind::Retry;
    next.cause = outcome.message;
    if (RetryPolicy::classify(outcome) == RetryPolicy::Class::Server) {
        // Other server errors may be this photo's own and keep their row.
        const bool busy = outcome.httpStatus == 429 || outcome.httpStatus == 503;
        if (work.failedAgain(work.serverFailures, busy))
            return AfterTry::ending({PhotoState::Failed, outcome.message});
        next.connection = false;
        next.delay = policy.delayFor(outcome, work.serverFailures, QDateTime::currentDateTimeUtc());
    } else {
        const QDateTime now = QDateTime::currentDateTimeUtc();
        // Failures of requests that were on the wire together count once.
        const QDateTime& held = run.schedule.heldUntil();
        if (!held.isValid() || now >= held)
            ++run.connectionFailures;
        next.delay = policy.backoff(std::max(1, run.connectionFailures));
    }
    return next;
}

QCoro::Task<std::optional<UploadEngine::JobEnd>>
UploadEngine::holdBeforeRetry(Job& work, const AfterTry& next) {
    Run& run = *work.run;
    run.schedule.holdFor(next.delay);
    if (cancelRequested_)
        co_return JobEnd{};
    ++(*photos_)[work.index].retries;
    ++run.summary.retries;
    setPhotoState(work.index, PhotoState::Waiting, next.cause);
    const milliseconds left(
        std::max<qint64>(0, QDateTime::currentDateTimeUtc().msecsTo(run.schedule.heldUntil())));
    const WaitEnd end = co_await waitBeforeRetry(work.index, left, next.cause, next.connection);
    if (end == WaitEnd::Gone)
        co_return JobEnd{PhotoState::Waiting, {}, true};
    if (end == WaitEnd::Cancelled)
        co_return JobEnd{};
    co_return std::nullopt;
}

QCoro::Task<bool> UploadEngine::reachable() {
    QPointer<UploadEngine> self(this);
    try {
        co_await service_.fetchEvents();
    } catch (...) {
        co_return false;
    }
    co_return bool(self);
}
