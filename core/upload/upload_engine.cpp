#include "core/upload/upload_engine.h"

#include "core/api/i_event_service.h"
#include "core/async/unhandled_errors.h"
#include "core/errors.h"
#include "core/photo/card_folders.h"
#include "core/photo/directory_helper.h"
#include "core/photo/out_folder.h"
#include "core/upload/ledger.h"
#include "core/upload/upload_run.h"

#include <QCoro/QCoroTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHash>
#include <QNetworkInformation>
#include <QPointer>
#include <QSet>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <climits>
#include <utility>

Q_LOGGING_CATEGORY(lcUpload, "kestrova.upload", QtWarningMsg)

using std::chrono::milliseconds;
using namespace upload_detail;

QString upload_detail::errorText(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const KestrovaError& e) {
        return e.message();
    } catch (const std::exception& e) {
        return QString::fromLocal8Bit(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

QString upload_detail::sameAsText(const QString& name) {
    return QStringLiteral("same photo as %1").arg(name);
}

QString upload_detail::sentAgainText() {
    return QStringLiteral("sent again after a lost reply; it may appear twice on the event");
}

QString upload_detail::refusedAfterLostReply(const QString& message) {
    return QStringLiteral("refused now; an earlier try may be on the event: %1").arg(message);
}

bool upload_detail::isLostReply(const UploadOutcome& outcome, bool bodySent) {
    if (outcome.kind != UploadOutcome::Kind::Failed)
        return false;
    if (outcome.failure == UploadOutcome::Failure::MalformedReply || outcome.mayHaveArrived)
        return true;
    return bodySent && outcome.failure == UploadOutcome::Failure::Transport &&
           RetryPolicy::isTemporary(outcome.transportCause);
}

namespace {

// The system's view of the network, when a backend reports one.
QNetworkInformation* networkInformation() {
    static const bool loaded = QNetworkInformation::loadDefaultBackend();
    return loaded ? QNetworkInformation::instance() : nullptr;
}

bool offline() {
    QNetworkInformation* info = networkInformation();
    return info && info->reachability() == QNetworkInformation::Reachability::Disconnected;
}

} // namespace

int UploadEngine::workersFor(int cores) {
    return std::clamp(cores, kMinWorkers, kMaxWorkers);
}

UploadEngine::UploadEngine(IEventService& service, QObject* parent)
    // A worker per core keeps up with a fast link (two could not: each was nearly always busy
    // while the link waited; one core left for the UI thread lost a core's worth of
    // preparation, while the UI thread needs only a share of one). The cores are those this
    // process may run on.
    : QObject(parent), service_(service), pool_(workersFor(QThread::idealThreadCount())),
      dropped_(std::make_shared<std::atomic_bool>(false)) {
    qRegisterMetaType<UploadEngine::Summary>();
}

UploadEngine::~UploadEngine() {
    // Jobs still queued see this and return at once; the pool joins the running one as it
    // goes. The suspended run removes the copies prepared ahead when it resumes; a run waiting
    // to try again resumes at once and finds the engine gone.
    dropped_->store(true);
    endWaits();
}

void UploadEngine::endWaits() {
    for (QTimer* timer : std::as_const(waitTimers_))
        timer->start(0);
    if (const std::shared_ptr<Run> run = run_.lock())
        run->wakeAll();
}

void UploadEngine::cancel() {
    if (!running_ || cancelRequested_)
        return;
    cancelRequested_ = true;
    dropped_->store(true);
    if (const std::shared_ptr<Run> run = run_.lock())
        run->schedule.close();
    endWaits();
}

void UploadEngine::setPaused(bool paused) {
    if (paused == paused_)
        return;
    paused_ = paused;
    qCDebug(lcUpload) << (paused ? "paused" : "resumed");
    if (const std::shared_ptr<Run> run = run_.lock())
        run->schedule.setPaused(paused);
    emit pausedChanged(paused);
}

void UploadEngine::retryNow() {
    if (const std::shared_ptr<Run> run = run_.lock())
        run->schedule.endHold();
    endWaits();
}

void UploadEngine::setPhotoState(int index, PhotoState state, std::optional<QString> message) {
    PhotoItem& item = (*photos_)[index];
    item.state = state;
    if (message)
        item.message = std::move(*message);
    emit photoChanged(index);
}

QCoro::Task<UploadEngine::WaitEnd> UploadEngine::waitBeforeRetry(int index, milliseconds delay,
                                                                 QString cause, bool connection) {
    QPointer<UploadEngine> self(this);
    // The timer belongs to this wait, not to the engine: it outlives an engine destroyed
    // meanwhile, whose destructor fires it so that the wait ends.
    auto timer = std::make_shared<QTimer>();
    timer->setSingleShot(true);
    waitTimers_.insert(timer.get());
    QMetaObject::Connection networkWire;
    if (QNetworkInformation* info = networkInformation()) {
        networkWire = QObject::connect(info, &QNetworkInformation::reachabilityChanged, timer.get(),
                                       [t = timer.get()] {
                                           if (!offline())
                                               t->start(0);
                                       });
    }
    bool waitedForNetwork = false;
    for (;;) {
        if (offline()) {
            if (!waitedForNetwork)
                emit waitingForNetwork();
            waitedForNetwork = true;
            // Looked at again now and then, should a change go unreported.
            timer->start(30000);
        } else {
            emit waitingToRetry(index, QDateTime::currentDateTimeUtc().addMSecs(delay.count()),
                                cause, connection);
            timer->start(int(std::min<qint64>(delay.count(), INT_MAX)));
        }
        co_await *timer;
        if (!self)
            co_return WaitEnd::Gone;
        if (cancelRequested_) {
            QObject::disconnect(networkWire);
            waitTimers_.remove(timer.get());
            co_return WaitEnd::Cancelled;
        }
        // Back online: the try goes out at once. Still offline: wait on.
        if (!offline())
            break;
    }
    QObject::disconnect(networkWire);
    waitTimers_.remove(timer.get());
    emit retrying(index);
    co_return WaitEnd::Elapsed;
}

QCoro::Task<UploadEngine::WaitEnd> UploadEngine::quietWait(milliseconds delay) {
    QPointer<UploadEngine> self(this);
    // Owned by the wait, like waitBeforeRetry's timer, and ended the same ways.
    auto timer = std::make_shared<QTimer>();
    timer->setSingleShot(true);
    waitTimers_.insert(timer.get());
    timer->start(int(std::min<qint64>(delay.count(), INT_MAX)));
    co_await *timer;
    if (!self)
        co_return WaitEnd::Gone;
    waitTimers_.remove(timer.get());
    co_return cancelRequested_ ? WaitEnd::Cancelled : WaitEnd::Elapsed;
}

QCoro::Task<CountVerdict> UploadEngine::readCount(Ledger& ledger, qint64 eventId, int pending,
                                                  QDateTime sentAt, int index) {
    QPointer<UploadEngine> self(this);
    const RetryPolicy policy(retryOptions_);
    int failures = 0;
    for (;;) {
        QList<Event> events;
        std::optional<QString> temporary;
        try {
            events = co_await service_.fetchEvents();
        } catch (const TransportError& e) {
            if (!RetryPolicy::isTemporary(e.cause())) {
                if (!self)
                    co_return CountVerdict::Cancelled;
                co_return CountVerdict::Unreadable;
            }
            temporary = e.message();
        } catch (const KestrovaError&) {
            if (!self)
                co_return CountVerdict::Cancelled;
            co_return CountVerdict::Unreadable;
        }
        if (!self)
            co_return CountVerdict::Cancelled;
        if (temporary) {
            if (cancelRequested_)
                co_return CountVerdict::Cancelled;
            ++failures;
            const WaitEnd end =
                co_await waitBeforeRetry(index, policy.backoff(failures), *temporary, true);
            if (end != WaitEnd::Elapsed)
                co_return CountVerdict::Cancelled;
            continue;
        }
        const auto it = std::find_if(events.begin(), events.end(),
                                     [eventId](const Event& e) { return e.etkinlikId == eventId; });
        if (it == events.end())
            co_return CountVerdict::EventGone;
        countClock_.restart();
        CountReading reading;
        reading.count = it->yuklenenResimSayisi;
        reading.lastCount = ledger.countReading();
        reading.confirmedSinceLast = ledger.confirmedSinceReading();
        reading.pending = pending;
        reading.foreignUploadsSeen = ledger.foreignUploadsSeen();
        reading.inTime = sentAt.isValid() && sentAt.msecsTo(QDateTime::currentDateTimeUtc()) <=
                                                 countProofWindow_.count();
        const CountJudgement judgement = judgeCount(reading);
        if (judgement.foreignUploads)
            ledger.noteForeignUploads();
        ledger.setCountReading(reading.count);
        qCDebug(lcUpload) << "count" << reading.count << "pending" << pending << "verdict"
                          << int(judgement.verdict);
        co_return judgement.verdict;
    }
}

QCoro::Task<UploadEngine::Summary> UploadEngine::run(QString directory, Target target,
                                                     RunOptions options) {
    if (running_) {
        Summary refused;
        refused.end = Summary::End::Stopped;
        refused.cause = QStringLiteral("a run is already going on");
        co_return refused;
    }
    const std::shared_ptr<Run> run = beginRun(directory, target, options);
    // Each step is named before it is awaited (temporaries inside a co_await expression are
    // not safe with every compiler's coroutines).
    QCoro::Task<Go> listing = listFolder(run, directory, options);
    Go go = co_await std::move(listing);
    if (go == Go::On) {
        QCoro::Task<Go> opening = openLedger(run, options);
        go = co_await std::move(opening);
    }
    if (go == Go::On) {
        QCoro::Task<Go> settling = settleLeftSending(run);
        go = co_await std::move(settling);
    }
    if (go == Go::On) {
        QCoro::Task<Go> sorting = leaveOutStored(run, options);
        go = co_await std::move(sorting);
    }
    if (go == Go::On) {
        QCoro::Task<Go> driving = driveJobs(run, options);
        go = co_await std::move(driving);
    }
    if (go != Go::Gone)
        finish(*run);
    co_return run->summary;
}

std::shared_ptr<UploadEngine::Run>
UploadEngine::beginRun(const QString& directory, const Target& target, const RunOptions& options) {
    const auto run = std::make_shared<Run>();
    run_ = run;
    running_ = true;
    cancelRequested_ = false;
    runRows_.clear();
    // Read at the start; a run whose first reading fails reads again an interval later.
    countClock_.start();
    run->dropped = std::make_shared<std::atomic_bool>(false);
    dropped_ = run->dropped;
    // Paths in the system's own form, so that the name after the last separator is the photo's
    // name on every system.
    run->folder = QDir::toNativeSeparators(directory);
    run->separator = QDir::separator();
    run->target = target;
    run->uploadAgain = options.uploadAgain;
    run->schedule.configure(inFlight_, preparedAhead(), options.newestFirst);
    run->schedule.setPaused(paused_);
    return run;
}

QCoro::Task<UploadEngine::Go> UploadEngine::listFolder(std::shared_ptr<Run> run, QString directory,
                                                       RunOptions options) {
    QPointer<UploadEngine> self(this);
    QStringList list;
    // Jobs are named before they are awaited: a lambda with captures as a temporary of the
    // awaited expression is not safe with every compiler's coroutines.
    const auto listJob = [directory, recursive = options.recursive] {
        return recursive ? CardFolders::readPhotosBelow(directory)
                         : DirectoryHelper::readPublicFilesInDirectory(directory);
    };
    std::exception_ptr failure;
    try {
        list = co_await pool_.run(listJob);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return Go::Gone;
    if (failure) {
        run->stop(errorText(failure), failure, {});
        co_return Go::Over;
    }
    if (options.onlyListed || !options.only.isEmpty()) {
        const QSet<QString> only(options.only.begin(), options.only.end());
        QStringList kept;
        for (const QString& p : list) {
            if (only.contains(p))
                kept << p;
        }
        list = kept;
    }
    // Kept until the ledger is open: its rows are taken only by a run that goes on.
    run->listed = list;
    co_return Go::On;
}

QCoro::Task<UploadEngine::Go> UploadEngine::openLedger(std::shared_ptr<Run> run,
                                                       RunOptions options) {
    QPointer<UploadEngine> self(this);
    Summary& summary = run->summary;
    std::unique_ptr<Ledger>& ledger = run->ledger;
    // The ledger is this run's alone until it ends. One that another upload or program holds
    // is waited for, not taken for damaged; one that stays held stops the run.
    const QString ledgerPath =
        ledgerFolder_.isEmpty()
            ? QStringLiteral(":memory:")
            : Ledger::pathFor(ledgerFolder_, service_.client().options().baseUrl,
                              run->target.accountId, run->target.eventId);
    QElapsedTimer waitedForLedger;
    while (!ledger) {
        std::exception_ptr failure;
        bool busy = false;
        try {
            ledger = Ledger::openExclusive(ledgerPath);
            break;
        } catch (const LedgerError& e) {
            busy = e.reason() == LedgerError::Reason::Busy;
            failure = std::current_exception();
        } catch (...) {
            failure = std::current_exception();
        }
        if (busy && !waitedForLedger.isValid()) {
            waitedForLedger.start();
            emit waitingForLedger(ledgerPath);
        }
        const qint64 left = busy ? ledgerWaitLimit_.count() - waitedForLedger.elapsed() : 0;
        if (left <= 0) {
            run->stop(errorText(failure), failure, {});
            co_return Go::Over;
        }
        const WaitEnd end = co_await quietWait(milliseconds(std::min<qint64>(left, 250)));
        if (end == WaitEnd::Gone)
            co_return Go::Gone;
        if (end == WaitEnd::Cancelled) {
            summary.end = Summary::End::Cancelled;
            co_return Go::Over;
        }
    }
    const QStringList list = std::exchange(run->listed, {});
    try {
        summary.ledgerSetAside = ledger->setAsideAs();
        // A new ledger in place of a damaged one knows nothing of what the event holds: the
        // user decides whether to send what may be there already. Asked again in every run
        // (and after a restart) until answered.
        if (ledger->replacesDamaged() && !list.isEmpty()) {
            if (!options.sendAgainAfterDamage) {
                summary.end = Summary::End::Stopped;
                summary.needsConfirmation = true;
                summary.cause = QStringLiteral(
                    "The record of uploads to this event was damaged: photos already on the "
                    "event may be sent again.");
                co_return Go::Over;
            }
            ledger->acceptDamage();
        }
    } catch (...) {
        run->stop(errorText(std::current_exception()), std::current_exception(), {});
        co_return Go::Over;
    }
    takeListed(*run, list);
    co_return Go::On;
}

void UploadEngine::takeListed(Run& run, const QStringList& list) {
    // Every copy of the run is written and removed through this one opening of "out" (or of
    // the spare folder, where the photo folder cannot be written). What a run of this machine
    // that died left there goes; nothing else in "out" is the run's to touch.
    run.out = std::make_shared<OutFolder>(run.folder, run.separator, OutFolder::defaultSpareRoot());
    run.out->removeLeftovers();
    // An engine on its own lists afresh; a session's list keeps its rows and gains the new.
    if (photos_ == &ownPhotos_)
        ownPhotos_.clear();
    run.rows = photos_->rowsFor(list);
    run.inRun = QSet<int>(run.rows.begin(), run.rows.end());
    runRows_ = run.rows;
    for (const int row : std::as_const(run.rows))
        takeIntoRun(row);
    run.summary.listed = int(list.size());
    emit runStarted(run.summary.listed);
}

QCoro::Task<UploadEngine::Go> UploadEngine::settleLeftSending(std::shared_ptr<Run> run) {
    QPointer<UploadEngine> self(this);
    Ledger& ledger = *run->ledger;
    // The event's count now, before anything leaves: notices someone else's uploads since
    // the last run, and settles the photos a crash left "sending" when it can prove what
    // became of them. The others may be on the event or not: they are sent again when
    // listed, and stay uncertain in the ledger until then.
    try {
        const QList<Ledger::Entry> sending = ledger.entriesIn(Ledger::State::Sending);
        QDateTime sentAt;
        for (const Ledger::Entry& e : sending) {
            if (!sentAt.isValid() || !e.changedAt.isValid() || e.changedAt < sentAt)
                sentAt = e.changedAt;
        }
        const CountVerdict verdict =
            co_await readCount(ledger, run->target.eventId, int(sending.size()), sentAt, -1);
        if (!self)
            co_return Go::Gone;
        if (verdict == CountVerdict::Cancelled) {
            run->summary.end = Summary::End::Cancelled;
            co_return Go::Over;
        }
        if (verdict == CountVerdict::EventGone) {
            run->summary.eventGone = true;
            run->stop(QStringLiteral("the event is no longer listed by the service"), {}, {});
            co_return Go::Over;
        }
        for (const Ledger::Entry& e : sending) {
            if (verdict == CountVerdict::Stored)
                ledger.markStoredByCount(e.id);
            else if (verdict == CountVerdict::NotStored)
                ledger.remove(e.id);
            else
                ledger.markUncertain(e.id);
        }
    } catch (const KestrovaError& e) {
        // The ledger could not be read or written: nothing may leave without its record.
        run->stop(e.message(), std::current_exception(), {});
        co_return Go::Over;
    }
    co_return Go::On;
}

QCoro::Task<UploadEngine::Go> UploadEngine::leaveOutStored(std::shared_ptr<Run> run,
                                                           RunOptions options) {
    QPointer<UploadEngine> self(this);
    try {
        // What the event already holds is left out (unless asked to send it again).
        QStringList paths;
        for (const int row : std::as_const(run->rows))
            paths << photos_->at(row).path;
        const QList<Ledger::Entry> entries = run->ledger->entries();
        const auto lookUpJob = [paths, entries] { return Ledger::match(paths, entries); };
        QList<Ledger::Match> known;
        try {
            known = co_await pool_.run(lookUpJob);
        } catch (...) {
            known.clear();
        }
        if (!self)
            co_return Go::Gone;
        for (int i = 0; i < run->rows.size(); ++i) {
            const int row = run->rows[i];
            if (sortByLedger(*run, row, known.value(i), options.uploadAgain))
                run->schedule.add(row, false);
        }
    } catch (const KestrovaError& e) {
        run->stop(e.message(), std::current_exception(), {});
        co_return Go::Over;
    }
    co_return Go::On;
}

void UploadEngine::launch(const std::shared_ptr<Run>& run) {
    // Up to inFlight() sending, and at most preparedAhead() more prepared (or being prepared)
    // behind them, so memory stays bounded: the schedule says which photo is next.
    while (!run->ended && !cancelRequested_) {
        const int position = run->schedule.nextToPrepare();
        if (position < 0)
            break;
        const int index = run->schedule.row(position);
        const QString listed = photos_->at(index).path;
        setPhotoState(index, PhotoState::Preparing);
        ++run->alive;
        const PhotoPreparation::Target target{run->target.eventId, run->target.eventFolder};
        runJob(run, position,
               pool_.run([listed, out = run->out, separator = run->separator, target,
                          dropped = run->dropped, afterRead = afterRead_] {
                   WorkerPool::yieldToInteractiveThreads();
                   return PhotoPreparation::prepare(listed, out, separator, target, dropped,
                                                    afterRead);
               }));
    }
}

QCoro::Task<UploadEngine::Go> UploadEngine::driveJobs(std::shared_ptr<Run> run,
                                                      RunOptions options) {
    QPointer<UploadEngine> self(this);
    run->acceptsArrivals = options.acceptsArrivals;
    run->stillWanted = options.stillWanted;
    QElapsedTimer idle; // since the run last had a photo to send
    for (;;) {
        // The count is read only while none of our requests is on the wire, so that every
        // reading is a clean base: new requests are held until those on the wire have
        // answered.
        if ((run->readingWanted() || !run->lost.isEmpty()) && run->schedule.onWire() == 0 &&
            !run->renewing() && !run->ended) {
            QCoro::Task<Go> reading = readCountForWaiting(run);
            if (co_await std::move(reading) == Go::Gone)
                co_return Go::Gone;
        }
        launch(run);
        if (run->alive == 0 && run->joining == 0 &&
            (run->schedule.allHandedOut() || run->ended || cancelRequested_)) {
            // A watch's run waits a while for photos still being written: they join it rather
            // than start a run of their own (a new count reading and opening of the record).
            if (!idle.isValid())
                idle.start();
            if (run->ended || cancelRequested_ || !run->acceptsArrivals || !options.moreArriving ||
                idle.elapsed() >= kLingerLimit.count() || !options.moreArriving())
                break;
            run->schedule.wakeAfter(milliseconds(250));
        } else {
            idle.invalidate();
        }
        co_await run->nextChange();
        if (!self)
            co_return Go::Gone;
    }
    run->acceptsArrivals = false;
    Summary& summary = run->summary;
    if (cancelRequested_ && summary.end != Summary::End::Stopped &&
        (run->leftWaiting > 0 || !run->schedule.allHandedOut()))
        summary.end = Summary::End::Cancelled;
    run->dropped->store(true);
    co_return Go::Over;
}

QCoro::Task<UploadEngine::Go> UploadEngine::readCountForWaiting(std::shared_ptr<Run> run) {
    QPointer<UploadEngine> self(this);
    QDateTime sentAt;
    int first = -1;
    for (auto it = run->lost.cbegin(); it != run->lost.cend(); ++it) {
        if (!sentAt.isValid() || it.value() < sentAt)
            sentAt = it.value();
        if (first < 0 || it.key() < first)
            first = it.key();
    }
    run->setReading(true);
    const QList<int> waiting = run->lost.keys();
    const CountVerdict verdict =
        co_await readCount(*run->ledger, run->target.eventId, int(waiting.size()), sentAt, first);
    if (!self)
        co_return Go::Gone;
    countClock_.restart();
    for (int index : waiting) {
        run->lost.remove(index);
        run->verdicts.insert(index, verdict);
    }
    run->setReading(false);
    if (verdict == CountVerdict::EventGone) {
        run->summary.eventGone = true;
        run->stop(QStringLiteral("the event is no longer listed by the service"), {},
                  first >= 0 ? photos_->at(first).name : QString());
    }
    run->wakeAll();
    co_return Go::On;
}

void UploadEngine::finish(Run& run) {
    for (const int row : std::as_const(run.rows)) {
        const PhotoState s = photos_->at(row).state;
        if (s == PhotoState::Preparing || s == PhotoState::Prepared)
            setPhotoState(row, PhotoState::Waiting);
    }
    run.ledger.reset();
    // Every job has ended and removed its copy: an "out" the run made goes when empty.
    if (run.out)
        run.out->release();
    running_ = false;
    cancelRequested_ = false;
    emit runFinished(run.summary);
}

bool UploadEngine::sortByLedger(Run& run, int index, const Ledger::Match& known, bool uploadAgain) {
    if (known.kind == Ledger::Match::Kind::Uncertain) {
        // A reply was lost and nothing proved the photo arrived: it goes again, on the same
        // entry, and is shown as possibly twice on the event.
        run.ledger->noteSentAgain(known.entryId);
        run.earlierEntry.insert(index, known.entryId);
        (*photos_)[index].sentAgain = true;
        return true;
    }
    if (uploadAgain || known.kind == Ledger::Match::Kind::New)
        return true;
    if (known.byContent)
        run.ledger->recordAlias(known.identity, run.folder, known.recordNumber);
    (*photos_)[index].recordNumber = known.recordNumber;
    ++run.summary.skipped;
    setPhotoState(index, PhotoState::Skipped,
                  known.sameAs.isEmpty() ? QString() : sameAsText(known.sameAs));
    emit photoSkipped(index);
    return false;
}

QStringList UploadEngine::join(const QStringList& paths) {
    const std::shared_ptr<Run> run = run_.lock();
    if (!running_ || !run || !run->acceptsArrivals || run->ended || cancelRequested_ ||
        !run->ledger || !run->out)
        return paths;
    QStringList left;
    QStringList taken;
    for (const QString& path : paths) {
        const int row = photos_->rowOf(path);
        if (row >= 0 && run->inRun.contains(row))
            left << path;
        else if (!taken.contains(path))
            taken << path;
    }
    if (taken.isEmpty())
        return left;
    const QList<int> rows = photos_->rowsFor(taken);
    for (const int row : rows) {
        takeIntoRun(row);
        run->rows << row;
        run->inRun.insert(row);
        runRows_ << row;
    }
    run->summary.listed += int(rows.size());
    ++run->joining;
    // Told as ranges of rows: arrivals the list did not hold yet are one range at its end.
    for (qsizetype i = 0; i < rows.size();) {
        qsizetype j = i;
        while (j + 1 < rows.size() && rows[j + 1] == rows[j] + 1)
            ++j;
        emit photosJoined(rows[i], int(j - i + 1));
        i = j + 1;
    }
    runUnawaited(sortJoined(run, rows));
    return left;
}

QCoro::Task<void> UploadEngine::sortJoined(std::shared_ptr<Run> run, QList<int> rows) {
    QPointer<UploadEngine> self(this);
    QStringList paths;
    for (const int row : std::as_const(rows))
        paths << photos_->at(row).path;
    QList<Ledger::Match> known;
    try {
        const QList<Ledger::Entry> entries = run->ledger->entries();
        const auto lookUpJob = [paths, entries] { return Ledger::match(paths, entries); };
        known = co_await pool_.run(lookUpJob);
    } catch (...) {
        known.clear();
    }
    --run->joining;
    run->wakeAll();
    if (!self || !run->ledger)
        co_return;
    try {
        for (int i = 0; i < rows.size(); ++i) {
            // A run that stopped meanwhile leaves them waiting, for the next.
            if (run->ended || cancelRequested_)
                break;
            if (sortByLedger(*run, rows[i], known.value(i), run->uploadAgain))
                run->schedule.add(rows[i], true);
        }
    } catch (const KestrovaError& e) {
        run->stop(e.message(), std::current_exception(), {});
    }
}

void UploadEngine::takeIntoRun(int row) {
    PhotoItem& item = (*photos_)[row];
    PhotoItem fresh;
    fresh.path = std::move(item.path);
    fresh.name = std::move(item.name);
    item = std::move(fresh);
}

void UploadEngine::Run::stop(QString cause, std::exception_ptr error, QString at) {
    if (ended && summary.end == Summary::End::Stopped)
        return; // the first cause is the one told
    ended = true;
    summary.end = Summary::End::Stopped;
    summary.cause = std::move(cause);
    summary.error = error ? error : std::make_exception_ptr(ServiceError(summary.cause));
    summary.stoppedAt = std::move(at);
    if (dropped)
        dropped->store(true);
    schedule.close();
}
