#include "core/upload/upload_engine.h"

#include "core/api/i_event_service.h"
#include "core/async/unhandled_errors.h"
#include "core/errors.h"
#include "core/model/photo/photo_request.h"
#include "core/photo/directory_helper.h"
#include "core/photo/image_helper.h"
#include "core/photo/out_folder.h"
#include "core/storage/content_hash.h"
#include "core/upload/ledger.h"
#include "core/upload/photo_identity.h"

#include <QCoro/QCoroTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QNetworkInformation>
#include <QPointer>
#include <QSet>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <climits>
#include <coroutine>
#include <utility>
#include <vector>

struct UploadEngine::Preparation {
    enum class Kind { Prepared, NotAPhoto, Dropped };
    Kind kind = Kind::Dropped;
    std::shared_ptr<OutFolder> out;
    QByteArray copyEntry; // the copy's private entry (OutFolder::writeCopy)
    QByteArray body;
    Ledger::Identity identity; // with the source's content hash
};

// One run's state, shared by the run and its photos' jobs. It outlives an engine destroyed
// mid-run while the jobs still wake up; they find the engine gone and only clean up.
struct UploadEngine::Run {
    Run();
    Target target;
    QString folder;
    QChar separator;
    // The run's photos: rows of the engine's list, in the order they joined the run.
    QList<int> rows;
    QSet<int> inRun;
    std::shared_ptr<OutFolder> out;
    std::unique_ptr<Ledger> ledger;
    Summary summary;
    std::shared_ptr<std::atomic_bool> dropped;
    int inFlight = 1;
    QList<int> queue;           // the photos to send, in folder order
    QHash<int, qint64> entryOf; // photo index -> its ledger entry while it is sent
    // The first photo of the run with each content: the same bytes under another name (a
    // link, a copy) are the same photo and go once.
    QHash<QByteArray, int> firstWithContent;
    QSet<int> settled;          // photos whose jobs have ended
    QSet<int> countedSentAgain; // photos whose sending again has left, counted once each
    int leftWaiting = 0;        // jobs that ended without a fate (cancel, stop)
    bool uploadAgain = false;
    bool acceptsArrivals = false; // and takes them now: its schedule is under way
    int joining = 0;              // arrivals being sorted by the ledger before they join

    // Jobs: launched in folder order; a photo's first request leaves in its turn, when every
    // photo before it has left or ended.
    int launched = 0;
    int alive = 0;
    int turn = 0;
    QList<bool> passed;
    int passedCount = 0;
    int sending = 0; // jobs past their turn and not ended: on the wire or waiting to go again
    int onWire = 0;
    bool ended = false; // stopped: nothing new starts
    // A server's "try later" or a lost connection: no request starts before this.
    QDateTime holdUntil;
    int connectionFailures = 0; // in a row, across photos
    int storedReplies = 0;      // uploads the service answered as stored
    bool renewing = false;
    int signIns = 0; // sign-ins renewed during the run
    // Photos whose reply was lost (with when their request left), waiting for the count,
    // and the count's verdict for each once read.
    QHash<int, QDateTime> lost;
    QHash<int, CountVerdict> verdicts;
    bool readingWanted = false;
    bool reading = false;

    // Whether a request may leave now: a photo's first one (`first`), or a try again of one
    // that has its place among those in flight already.
    bool mayStart(bool first) const;
    void pass(int position);
    void stop(QString cause, std::exception_ptr error, QString at);
    void holdFor(std::chrono::milliseconds delay);
    // Every waiting job and the run look again at what changed, once control returns to the
    // event loop.
    void wakeAll();
    // Awaited by whoever waits for a change above.
    struct NextChange {
        Run* run;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> waiter) { run->waiting.push_back(waiter); }
        void await_resume() const noexcept {}
    };
    NextChange nextChange() { return {this}; }

    QTimer wake;
    QTimer holdTimer;
    QTimer lingerTimer; // looks again while the run waits for photos on their way
    std::vector<std::coroutine_handle<>> waiting;
};

namespace {

using Preparation = UploadEngine::Preparation;
using std::chrono::milliseconds;

QString errorText(std::exception_ptr error) {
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

// How a photo's fate is told beyond its state (worded in the language of the screen there).
QString sameAsText(const QString& name) {
    return QStringLiteral("same photo as %1").arg(name);
}

QString sentAgainText() {
    return QStringLiteral("sent again after a lost reply; it may appear twice on the event");
}

// A refusal does not take back what an earlier try whose reply was lost may have stored.
QString refusedAfterLostReply(const QString& message) {
    return QStringLiteral("refused now; an earlier try may be on the event: %1").arg(message);
}

// One photo from its file to its request body, on a worker. Decoding, scaling, encoding and
// writing the copy, then the body with the copy's base64 text written straight into it; the
// decoded image is gone before the body is made, so at most the copy and the body coexist.
// The source's identity and content hash go with it into the ledger.
Preparation prepareOne(const QString& listed, const std::shared_ptr<OutFolder>& out,
                       QChar separator, const UploadEngine::Target& target,
                       const std::shared_ptr<std::atomic_bool>& dropped,
                       const std::function<void(const QString&)>& afterRead) {
    Preparation result;
    if (*dropped)
        return result;
    const QString file = QDir::toNativeSeparators(listed);
    // Identity, hash and copy come from one open file, looked at before and after it is read:
    // a photo saved over meanwhile (an editor's save) is read again, so that the ledger never
    // records one version's identity with another version's copy.
    std::optional<DecodedPhoto> photo;
    for (int attempt = 1;; ++attempt) {
        QFile source;
        const PhotoIdentity::Stamp before = PhotoIdentity::open(source, file);
        std::exception_ptr failure;
        try {
            result.identity = PhotoIdentity::identityOf(file, before);
            // Hashed as the decoder reads it: the file is read once.
            Sha256 digest;
            const ReadObserver hash = [&digest](const char* data, qint64 size) {
                digest.add(data, qsizetype(size));
            };
            photo = decodePhoto(source, hash);
            if (photo) {
                const std::optional<QByteArray> contentHash = digest.result();
                if (!contentHash)
                    throw FileSystemError(
                        QStringLiteral("Cannot hash %1").arg(DirectoryHelper::displayName(file)));
                result.identity.contentHash = *contentHash;
            }
        } catch (...) {
            // A photo caught half written reads as damaged: it is judged once it is still.
            failure = std::current_exception();
        }
        if (afterRead)
            afterRead(file);
        if (PhotoIdentity::unchanged(source, file, before)) {
            if (failure)
                std::rethrow_exception(failure);
            break;
        }
        photo.reset();
        if (attempt >= PhotoIdentity::kTries)
            throw FileSystemError(PhotoIdentity::keptChanging());
        if (*dropped)
            return result;
    }
    if (!photo) {
        result.kind = Preparation::Kind::NotAPhoto;
        return result;
    }
    if (*dropped)
        return result;
    PreparedCopy copy = writePreparedCopy(*out, file, *photo, separator);
    photo.reset();
    const QString name = ImageHelper::preparedCopyName(file, separator);
    if (*dropped) {
        out->removeCopy(copy.entry);
        return result;
    }
    // The length the service is told is the one the file system reports for the copy.
    const std::optional<qint64> size = out->sizeOfCopy(copy.entry);
    if (!size) {
        out->removeCopy(copy.entry);
        throw FileSystemError(QStringLiteral("the prepared copy %1 is missing").arg(copy.path));
    }
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString extension = dot < 0 ? name : name.mid(dot + 1);
    const PhotoRequest fields =
        PhotoRequest::fromBase64(target.eventId, name, *size, extension, {}, target.eventFolder);
    result.body = photoRequestBodyFromCopy(fields, copy.bytes);
    result.out = out;
    result.copyEntry = copy.entry;
    result.kind = Preparation::Kind::Prepared;
    return result;
}

// Removes a prepared photo's copy (only the file the run made for it).
bool removeCopy(const Preparation& p) {
    return p.kind != Preparation::Kind::Prepared || !p.out || p.out->removeCopy(p.copyEntry);
}

bool isLostReply(const UploadOutcome& outcome, bool bodySent) {
    // The body left whole and no usable answer came (cut, unreadable, too slow), or a success
    // came before the body had left: the service may have stored it.
    if (outcome.kind != UploadOutcome::Kind::Failed)
        return false;
    if (outcome.failure == UploadOutcome::Failure::MalformedReply || outcome.mayHaveArrived)
        return true;
    return bodySent && outcome.failure == UploadOutcome::Failure::Transport &&
           RetryPolicy::isTemporary(outcome.transportCause);
}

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
    // As many workers as photos may wait prepared: each keeps a core busy, so the run keeps up
    // with a fast link (two could not: each was nearly always busy while the link waited; one
    // core left for the UI thread lost a core's worth of preparation, while the UI thread
    // needs only a share of one). The cores are those this process may run on.
    : QObject(parent), service_(service), preparedAhead_(workersFor(QThread::idealThreadCount())),
      pool_(preparedAhead_), dropped_(std::make_shared<std::atomic_bool>(false)) {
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
    endWaits();
}

void UploadEngine::retryNow() {
    if (const std::shared_ptr<Run> run = run_.lock())
        run->holdUntil = {};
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

QCoro::Task<UploadEngine::WaitEnd> UploadEngine::pause(milliseconds delay) {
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

QCoro::Task<UploadEngine::CountVerdict>
UploadEngine::readCount(Ledger& ledger, qint64 eventId, int pending, QDateTime sentAt, int index) {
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
        const qint64 count = it->yuklenenResimSayisi;
        countClock_.restart();
        // What our own uploads explain: the last reading and the uploads confirmed since, and
        // up to `pending` requests that may or may not have arrived. Before any reading, none
        // of the event's photos are ours to explain.
        const std::optional<qint64> reading = ledger.countReading();
        const qint64 ours = reading ? *reading + ledger.confirmedSinceReading() : 0;
        if (count < ours || count > ours + pending)
            ledger.noteForeignUploads();
        CountVerdict verdict = CountVerdict::NotStored;
        if (pending > 0) {
            // Proof needs an event nobody else was ever seen to upload to, and a reading soon
            // after the request: the longer the wait, the likelier an unseen upload by someone
            // else in it, and one such upload looks exactly like ours.
            const bool inTime =
                sentAt.isValid() &&
                sentAt.msecsTo(QDateTime::currentDateTimeUtc()) <= countProofWindow_.count();
            const bool alone = !ledger.foreignUploadsSeen();
            if (alone && inTime && count == ours + pending)
                verdict = CountVerdict::Stored;
            else if (alone && inTime && count == ours)
                verdict = CountVerdict::NotStored;
            else
                verdict = CountVerdict::Unproven;
        }
        ledger.setCountReading(count);
        co_return verdict;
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
    const auto run = std::make_shared<Run>();
    run_ = run;
    Summary& summary = run->summary;
    std::unique_ptr<Ledger>& ledger = run->ledger;
    QPointer<UploadEngine> self(this);
    running_ = true;
    cancelRequested_ = false;
    runRows_.clear();
    // Read at the start; a run whose first reading fails reads again an interval later.
    countClock_.start();
    auto dropped = std::make_shared<std::atomic_bool>(false);
    dropped_ = dropped;
    // Paths in the system's own form, so that the name after the last separator is the photo's
    // name on every system.
    const QString folder = QDir::toNativeSeparators(directory);
    const QChar separator = QDir::separator();
    run->target = target;
    run->folder = folder;
    run->separator = separator;
    run->dropped = dropped;
    run->inFlight = inFlight_;

    const auto finish = [this, &run, &summary, &ledger] {
        for (const int row : std::as_const(run->rows)) {
            const PhotoState s = (*photos_)[row].state;
            if (s == PhotoState::Preparing || s == PhotoState::Prepared)
                setPhotoState(row, PhotoState::Waiting);
        }
        ledger.reset();
        // Every job has ended and removed its copy: an "out" the run made goes when empty.
        if (run->out)
            run->out->release();
        running_ = false;
        cancelRequested_ = false;
        emit runFinished(summary);
    };
    const auto stop = [&run](QString cause, std::exception_ptr error, QString at = {}) {
        run->stop(std::move(cause), error, std::move(at));
    };

    QStringList list;
    // Jobs are named before they are awaited: a lambda with captures as a temporary of the
    // awaited expression is not safe with every compiler's coroutines.
    const auto listJob = [directory] {
        return DirectoryHelper::readPublicFilesInDirectory(directory);
    };
    try {
        list = co_await pool_.run(listJob);
    } catch (...) {
        stop(errorText(std::current_exception()), std::current_exception());
    }
    if (!self)
        co_return summary;
    if (summary.error) {
        finish();
        co_return summary;
    }
    if (!options.only.isEmpty()) {
        const QSet<QString> only(options.only.begin(), options.only.end());
        QStringList kept;
        for (const QString& p : list) {
            if (only.contains(p))
                kept << p;
        }
        list = kept;
    }

    // The ledger is this run's alone until it ends. One that another upload or program holds
    // is waited for, not taken for damaged; one that stays held stops the run.
    const QString ledgerPath =
        ledgerFolder_.isEmpty()
            ? QStringLiteral(":memory:")
            : Ledger::pathFor(ledgerFolder_, service_.client().options().baseUrl, target.accountId,
                              target.eventId);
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
            stop(errorText(failure), failure);
            finish();
            co_return summary;
        }
        const WaitEnd end = co_await pause(milliseconds(std::min<qint64>(left, 250)));
        if (end == WaitEnd::Gone)
            co_return summary;
        if (end == WaitEnd::Cancelled) {
            summary.end = Summary::End::Cancelled;
            finish();
            co_return summary;
        }
    }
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
                finish();
                co_return summary;
            }
            ledger->acceptDamage();
        }
    } catch (...) {
        stop(errorText(std::current_exception()), std::current_exception());
        finish();
        co_return summary;
    }

    // Every copy of the run is written and removed through this one opening of "out" (or of
    // the spare folder, where the photo folder cannot be written). What a run of this machine
    // that died left there goes; nothing else in "out" is the run's to touch.
    const auto out = std::make_shared<OutFolder>(folder, separator, OutFolder::defaultSpareRoot());
    out->removeLeftovers();
    run->out = out;
    // An engine on its own lists afresh; a session's list keeps its rows and gains the new.
    if (photos_ == &ownPhotos_)
        ownPhotos_.clear();
    run->rows = photos_->rowsFor(list);
    run->inRun = QSet<int>(run->rows.begin(), run->rows.end());
    runRows_ = run->rows;
    for (const int row : std::as_const(run->rows))
        takeIntoRun(row);
    summary.listed = int(list.size());
    emit runStarted(summary.listed);

    QList<int>& queue = run->queue;
    try {
        // The event's count now, before anything leaves: notices someone else's uploads since
        // the last run, and settles the photos a crash left "sending" when it can prove what
        // became of them. The others may be on the event or not: they are sent again when
        // listed, and stay uncertain in the ledger until then.
        const QList<Ledger::Entry> sending = ledger->entriesIn(Ledger::State::Sending);
        {
            QDateTime sentAt;
            for (const Ledger::Entry& e : sending) {
                if (!sentAt.isValid() || !e.changedAt.isValid() || e.changedAt < sentAt)
                    sentAt = e.changedAt;
            }
            const CountVerdict verdict =
                co_await readCount(*ledger, target.eventId, int(sending.size()), sentAt, -1);
            if (!self)
                co_return summary;
            if (verdict == CountVerdict::Cancelled) {
                summary.end = Summary::End::Cancelled;
                finish();
                co_return summary;
            }
            if (verdict == CountVerdict::EventGone) {
                summary.eventGone = true;
                stop(QStringLiteral("the event is no longer listed by the service"), {});
                finish();
                co_return summary;
            }
            for (const Ledger::Entry& e : sending) {
                if (verdict == CountVerdict::Stored)
                    ledger->markStoredByCount(e.id);
                else if (verdict == CountVerdict::NotStored)
                    ledger->remove(e.id);
                else
                    ledger->markUncertain(e.id);
            }
        }

        // What the event already holds is left out (unless asked to send it again).
        const QList<Ledger::Entry> entries = ledger->entries();
        const auto lookUpJob = [paths = list, entries] { return Ledger::match(paths, entries); };
        QList<Ledger::Match> known;
        try {
            known = co_await pool_.run(lookUpJob);
        } catch (...) {
            known.clear();
        }
        if (!self)
            co_return summary;
        for (int i = 0; i < run->rows.size(); ++i) {
            const int row = run->rows[i];
            if (sortByLedger(*run, row, known.value(i), options.uploadAgain))
                queue << row;
        }
    } catch (const KestrovaError& e) {
        // The ledger could not be read or written: nothing may leave without its record.
        stop(e.message(), std::current_exception());
        finish();
        co_return summary;
    }

    // The photos go as jobs, started in folder order: up to inFlight_ sending, and at most
    // preparedAhead_ more prepared (or being prepared) behind them, so memory stays bounded.
    run->passed.fill(false, queue.size());
    run->uploadAgain = options.uploadAgain;
    run->acceptsArrivals = options.acceptsArrivals;
    const auto launch = [&] {
        while (!run->ended && !cancelRequested_ && run->launched < queue.size() &&
               run->launched - run->passedCount < preparedAhead_) {
            const int position = run->launched++;
            const int index = queue[position];
            const QString listed = photos_->at(index).path;
            setPhotoState(index, PhotoState::Preparing);
            ++run->alive;
            runJob(run, position,
                   pool_.run([listed, out, separator, target, dropped, afterRead = afterRead_] {
                       WorkerPool::yieldToInteractiveThreads();
                       return prepareOne(listed, out, separator, target, dropped, afterRead);
                   }));
        }
    };
    QElapsedTimer idle; // since the run last had a photo to send
    for (;;) {
        // The count is read only while none of our requests is on the wire, so that every
        // reading is a clean base: new requests are held until those on the wire have
        // answered. One reading settles every lost reply waiting for it.
        if ((run->readingWanted || !run->lost.isEmpty()) && run->onWire == 0 && !run->renewing &&
            !run->ended) {
            QDateTime sentAt;
            int first = -1;
            for (auto it = run->lost.cbegin(); it != run->lost.cend(); ++it) {
                if (!sentAt.isValid() || it.value() < sentAt)
                    sentAt = it.value();
                if (first < 0 || it.key() < first)
                    first = it.key();
            }
            run->reading = true;
            const QList<int> waiting = run->lost.keys();
            const CountVerdict verdict =
                co_await readCount(*ledger, target.eventId, int(waiting.size()), sentAt, first);
            if (!self)
                co_return summary;
            run->reading = false;
            run->readingWanted = false;
            countClock_.restart();
            for (int index : waiting) {
                run->lost.remove(index);
                run->verdicts.insert(index, verdict);
            }
            if (verdict == CountVerdict::EventGone) {
                summary.eventGone = true;
                stop(QStringLiteral("the event is no longer listed by the service"), {},
                     first >= 0 ? (*photos_)[first].name : QString());
            }
            run->wakeAll();
        }
        launch();
        if (run->alive == 0 && run->joining == 0 &&
            (run->launched >= queue.size() || run->ended || cancelRequested_)) {
            // A watch's run waits a while for photos still being written: they join it rather
            // than start a run of their own (a new count reading and opening of the record).
            if (!idle.isValid())
                idle.start();
            if (run->ended || cancelRequested_ || !run->acceptsArrivals || !options.moreArriving ||
                idle.elapsed() >= kLingerLimit.count() || !options.moreArriving())
                break;
            run->lingerTimer.start(250);
        } else {
            idle.invalidate();
        }
        co_await run->nextChange();
        if (!self)
            co_return summary;
    }
    run->acceptsArrivals = false;
    if (cancelRequested_ && summary.end != Summary::End::Stopped &&
        (run->leftWaiting > 0 || run->launched < queue.size()))
        summary.end = Summary::End::Cancelled;

    dropped->store(true);
    finish();
    co_return summary;
}

bool UploadEngine::sortByLedger(Run& run, int index, const Ledger::Match& known, bool uploadAgain) {
    if (known.kind == Ledger::Match::Kind::Uncertain) {
        // A reply was lost and nothing proved the photo arrived: it goes again, on the same
        // entry, and is shown as possibly twice on the event.
        run.ledger->noteSentAgain(known.entryId);
        run.entryOf.insert(index, known.entryId);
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
            if (sortByLedger(*run, rows[i], known.value(i), run->uploadAgain)) {
                run->queue << rows[i];
                run->passed << false;
            }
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

bool UploadEngine::Run::mayStart(bool first) const {
    if (ended || renewing || reading || readingWanted || !lost.isEmpty() || onWire >= inFlight)
        return false;
    if (first && sending >= inFlight)
        return false;
    return !holdUntil.isValid() || QDateTime::currentDateTimeUtc() >= holdUntil;
}

void UploadEngine::Run::pass(int position) {
    if (position < 0 || position >= passed.size() || passed[position])
        return;
    passed[position] = true;
    ++passedCount;
    while (turn < passed.size() && passed[turn])
        ++turn;
    wakeAll();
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
    wakeAll();
}

void UploadEngine::Run::holdFor(milliseconds delay) {
    const QDateTime until = QDateTime::currentDateTimeUtc().addMSecs(delay.count());
    if (!holdUntil.isValid() || until > holdUntil)
        holdUntil = until;
    // Whoever waits for a start looks again when the hold ends.
    holdTimer.start(int(std::min<qint64>(
        std::max<qint64>(0, QDateTime::currentDateTimeUtc().msecsTo(holdUntil)), INT_MAX)));
}

void UploadEngine::Run::wakeAll() {
    if (!wake.isActive())
        wake.start(0);
}

UploadEngine::Run::Run() {
    wake.setSingleShot(true);
    QObject::connect(&wake, &QTimer::timeout, &wake, [this] {
        // Those woken may wait again: they join the next round.
        const std::vector<std::coroutine_handle<>> now = std::exchange(waiting, {});
        for (const std::coroutine_handle<> waiter : now)
            waiter.resume();
    });
    lingerTimer.setSingleShot(true);
    QObject::connect(&lingerTimer, &QTimer::timeout, &wake, [this] { wakeAll(); });
    // A timer may fire a little early: the hold is looked at again until it has passed.
    holdTimer.setSingleShot(true);
    holdTimer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&holdTimer, &QTimer::timeout, &wake, [this] {
        const qint64 left = QDateTime::currentDateTimeUtc().msecsTo(holdUntil);
        if (holdUntil.isValid() && left > 0)
            holdTimer.start(int(std::min<qint64>(left, INT_MAX)));
        else
            wakeAll();
    });
}

void UploadEngine::runJob(std::shared_ptr<Run> run, int position,
                          QCoro::Task<Preparation> preparing) {
    runUnawaited(jobThenSettle(std::move(run), position, std::move(preparing)));
}

QCoro::Task<void> UploadEngine::jobThenSettle(std::shared_ptr<Run> run, int position,
                                              QCoro::Task<Preparation> preparing) {
    QPointer<UploadEngine> self(this);
    const int index = run->queue[position];
    Preparation prepared;
    JobEnd end;
    try {
        end = co_await job(run, position, std::move(preparing), prepared);
    } catch (...) {
        // The ledger could not be written (a full or failing disk): nothing more may leave
        // without its record.
        const QString name = self ? (*photos_)[index].name : QString();
        run->stop(errorText(std::current_exception()), std::current_exception(), name);
        end = {PhotoState::Failed, run->summary.cause};
    }
    // The one place a photo's job ends: its copy goes, its turn passes, its fate is told.
    removeCopy(prepared);
    run->pass(position);
    --run->alive;
    run->wakeAll();
    if (!self || end.gone)
        co_return;
    Summary& summary = run->summary;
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
        ++run->leftWaiting;
        setPhotoState(index, PhotoState::Waiting, end.message);
        break;
    }
    // Told after its state: a twin waiting for it reads what became of it.
    run->settled.insert(index);
    run->wakeAll();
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

QCoro::Task<UploadEngine::JobEnd> UploadEngine::job(std::shared_ptr<Run> run, int position,
                                                    QCoro::Task<Preparation> preparing,
                                                    Preparation& prepared) {
    QPointer<UploadEngine> self(this);
    const JobEnd gone{PhotoState::Waiting, {}, true};
    const int index = run->queue[position];
    std::exception_ptr failure;
    try {
        prepared = co_await std::move(preparing);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return gone;
    if (failure) {
        // A photo that cannot be prepared fails alone (its preparation left no copy).
        co_return JobEnd{PhotoState::Failed, errorText(failure)};
    }
    if (prepared.kind == Preparation::Kind::NotAPhoto)
        co_return JobEnd{PhotoState::NotAPhoto, {}};
    if (cancelRequested_ || run->ended || prepared.kind == Preparation::Kind::Dropped)
        co_return JobEnd{};
    setPhotoState(index, PhotoState::Prepared);

    // Its turn: every photo before it in the folder has left or ended.
    bool askedForReading = false;
    for (;;) {
        if (cancelRequested_ || run->ended)
            co_return JobEnd{};
        if (position == run->turn) {
            const int twin = run->firstWithContent.value(prepared.identity.contentHash, -1);
            if (twin >= 0) {
                // The same bytes under another name (a link, a copy) went before it: the same
                // photo, sent once. Known under this name too once its twin is stored, so the
                // next run finds it by name.
                run->pass(position);
                while (!run->settled.contains(twin)) {
                    co_await run->nextChange();
                    if (!self)
                        co_return gone;
                }
                if ((*photos_)[twin].state == PhotoState::Stored)
                    run->ledger->recordAlias(prepared.identity, run->folder,
                                             (*photos_)[twin].recordNumber);
                (*photos_)[index].recordNumber = (*photos_)[twin].recordNumber;
                co_return JobEnd{PhotoState::Skipped, sameAsText((*photos_)[twin].name)};
            }
            // About once a minute while photos go, the count is read (with nothing of ours on
            // the wire): someone else uploading to the event is noticed before a lost reply
            // needs the count. Asked once per photo; it goes when the reading is done.
            if (!askedForReading && countClock_.isValid() &&
                countClock_.elapsed() >= countInterval_.count()) {
                askedForReading = true;
                run->readingWanted = true;
                run->wakeAll();
            } else if (run->mayStart(true)) {
                break;
            }
        }
        co_await run->nextChange();
        if (!self)
            co_return gone;
    }
    run->firstWithContent.insert(prepared.identity.contentHash, index);
    run->pass(position);
    ++run->sending;
    struct Sending {
        Run& run;
        ~Sending() {
            --run.sending;
            run.wakeAll();
        }
    } sendingUntilDone{*run};

    Ledger& ledger = *run->ledger;
    const RetryPolicy policy(retryOptions_);
    const QByteArray body = std::move(prepared.body);
    // A photo sent again says so once it is stored: it may be there twice.
    const auto storedNote = [&] {
        return (*photos_)[index].sentAgain ? sentAgainText() : QString();
    };
    // The request did not store the photo: its entry goes, unless an earlier request whose
    // reply was lost may have stored it; then it stays uncertain, to be sent again by the
    // next run should this one not get it through.
    const auto forget = [&] {
        if ((*photos_)[index].sentAgain) {
            ledger.markUncertain(run->entryOf.value(index));
        } else {
            ledger.remove(run->entryOf.value(index));
            run->entryOf.remove(index);
        }
    };
    int serverFailures = 0;
    int photoFailures = 0; // cut off while the service answered other requests
    // A "busy" or a cut-off while other photos were stored since this photo's last failure is
    // the service's load, or a fault that fell on it among several in flight, not its own:
    // its row starts again. Busy answers and cut-offs are bounded in all, so that a run
    // always ends.
    int amongOthers = 0;
    int storedAtLastFailure = -1; // the run's stored replies then
    const auto othersGotThrough = [&] {
        const bool through = storedAtLastFailure >= 0 && run->storedReplies > storedAtLastFailure;
        storedAtLastFailure = run->storedReplies;
        return through;
    };
    bool othersThrough = false; // at this try's failure
    // Counts one failure in `row`; true when the photo has failed. A failure that may be
    // spread among those in flight restarts its row when others got through.
    const auto failedAgain = [&](int& row, bool spread) {
        if (spread && othersThrough)
            row = 0;
        return ++row >= RetryPolicy::kServerTries ||
               (spread && ++amongOthers >= RetryPolicy::kTriesAmongOthers);
    };
    bool renewed = false;
    for (bool first = true;; first = false) {
        if (!first) {
            // A try again waits for a free place on the wire like any start.
            if (cancelRequested_ || run->ended)
                co_return JobEnd{};
            while (!run->mayStart(false)) {
                if (cancelRequested_ || run->ended)
                    co_return JobEnd{};
                co_await run->nextChange();
                if (!self)
                    co_return gone;
            }
        }
        // Committed before the request leaves: a crash from here on leaves it "sending".
        if (run->entryOf.contains(index))
            ledger.markSending(run->entryOf.value(index), prepared.identity);
        else
            run->entryOf.insert(index, ledger.recordSending(prepared.identity, run->folder));
        const QDateTime sentAt = QDateTime::currentDateTimeUtc();
        const qint64 entryId = run->entryOf.value(index);
        (*photos_)[index].bytesSent = 0;
        (*photos_)[index].bytesTotal = body.size();
        if ((*photos_)[index].sentAgain && !run->countedSentAgain.contains(index)) {
            run->countedSentAgain.insert(index);
            ++run->summary.sentAgain;
        }
        setPhotoState(index, PhotoState::Uploading);
        emit uploadStarted(index);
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
        const int signInsAtSend = run->signIns;
        ++run->onWire;
        // The body's bytes are shared, not copied: a try again sends the same ones.
        const UploadOutcome outcome = co_await service_.sendPhoto(body, std::move(progress));
        --run->onWire;
        run->wakeAll();
        if (!self) {
            // The ledger goes with the run: a photo that arrived stays "sending" and the next
            // run settles it by the count.
            co_return gone;
        }
        PhotoItem& item = (*photos_)[index];
        item.httpStatus = outcome.httpStatus;
        const RetryPolicy::Class kind = RetryPolicy::classify(outcome);

        if (outcome.kind == UploadOutcome::Kind::Stored) {
            ledger.markStored(entryId, outcome.recordNumber);
            item.recordNumber = outcome.recordNumber;
            run->connectionFailures = 0;
            ++run->storedReplies;
            co_return JobEnd{PhotoState::Stored, storedNote()};
        }
        if (kind == RetryPolicy::Class::SignIn) {
            forget();
            // Renewed once for all: a request that left before a renewal goes again with it.
            while (run->renewing) {
                co_await run->nextChange();
                if (!self)
                    co_return gone;
            }
            if (run->signIns > signInsAtSend)
                continue;
            if (run->ended)
                co_return JobEnd{PhotoState::Waiting, run->summary.cause};
            bool signedIn = false;
            if (renewSignIn_ && !renewed) {
                renewed = true;
                run->renewing = true;
                try {
                    signedIn = co_await renewSignIn_();
                } catch (...) {
                    signedIn = false;
                }
                run->renewing = false;
                run->wakeAll();
                if (!self)
                    co_return gone;
            }
            if (signedIn) {
                ++run->signIns;
                continue;
            }
            run->summary.signInExpired = true;
            run->stop(QStringLiteral("the sign-in has expired: %1").arg(outcome.message), {},
                      item.name);
            co_return JobEnd{PhotoState::Waiting, run->summary.cause};
        }
        if (outcome.kind == UploadOutcome::Kind::Refused && kind == RetryPolicy::Class::Final) {
            // The entry keeps its "may be on the event" mark (Ledger::noteSentAgain) through
            // the refusal: the next send of it is announced as one sent again.
            ledger.markRefused(entryId, outcome.message);
            co_return JobEnd{PhotoState::Refused, item.sentAgain
                                                      ? refusedAfterLostReply(outcome.message)
                                                      : outcome.message};
        }
        othersThrough = othersGotThrough();
        if (isLostReply(outcome, *bodySent)) {
            // Settled by the count once every other request of the run has answered.
            run->lost.insert(index, sentAt);
            run->wakeAll();
            while (!run->verdicts.contains(index)) {
                co_await run->nextChange();
                if (!self)
                    co_return gone;
                if (run->ended && run->lost.contains(index)) {
                    // The run stopped before the count could be read: left "sending", for
                    // the next run to settle.
                    run->lost.remove(index);
                    co_return JobEnd{};
                }
            }
            const CountVerdict verdict = run->verdicts.take(index);
            if (verdict == CountVerdict::Stored) {
                ledger.markStoredByCount(entryId);
                co_return JobEnd{PhotoState::Stored, storedNote()};
            }
            if (verdict == CountVerdict::EventGone) {
                ledger.markUncertain(entryId);
                co_return JobEnd{};
            }
            if (verdict == CountVerdict::Cancelled) {
                // Left "sending": the next run reads the count first.
                co_return JobEnd{};
            }
            if (verdict == CountVerdict::NotStored) {
                forget();
            } else {
                // Nothing proves where it is: sent again, since a photo missing from the
                // event is worse than one that is there twice. Uncertain until it leaves
                // again, should the run end first.
                ledger.markUncertain(entryId);
                ledger.noteSentAgain(entryId);
                item.sentAgain = true;
            }
            // The service answered the count: it is the request that fails, not the network,
            // and a photo that keeps failing must not hold the rest. A reply that made no
            // sense fails this photo. Lost replies spread among several in flight are counted
            // like cut-offs.
            // So does a reply that could not be read at all.
            if (outcome.failure == UploadOutcome::Failure::MalformedReply ||
                kind == RetryPolicy::Class::Final || failedAgain(photoFailures, true))
                co_return JobEnd{PhotoState::Failed, outcome.message};
        } else {
            forget();
            if (kind == RetryPolicy::Class::Connection) {
                // Reachable (the event list answers) while this request keeps being cut off,
                // as when the service closes on a body it will not take: counted against the
                // photo like a server failure.
                const bool reached = co_await reachable();
                if (!self)
                    co_return gone;
                if (reached && failedAgain(photoFailures, true))
                    co_return JobEnd{PhotoState::Failed, outcome.message};
            }
            if (kind == RetryPolicy::Class::Final)
                co_return JobEnd{PhotoState::Failed, outcome.message};
        }
        // A server's "try later" and a lost connection hold every start of the run, not only
        // this photo's: the others would meet the same.
        milliseconds delay{0};
        bool connection = true;
        if (kind == RetryPolicy::Class::Server) {
            // Other server errors may be this photo's own and keep their row.
            const bool busy = outcome.httpStatus == 429 || outcome.httpStatus == 503;
            if (failedAgain(serverFailures, busy))
                co_return JobEnd{PhotoState::Failed, outcome.message};
            connection = false;
            delay = policy.delayFor(outcome, serverFailures, QDateTime::currentDateTimeUtc());
        } else {
            const QDateTime now = QDateTime::currentDateTimeUtc();
            // Failures of requests that were on the wire together count once.
            if (!run->holdUntil.isValid() || now >= run->holdUntil)
                ++run->connectionFailures;
            delay = policy.backoff(std::max(1, run->connectionFailures));
        }
        run->holdFor(delay);
        if (cancelRequested_)
            co_return JobEnd{};
        ++item.retries;
        ++run->summary.retries;
        setPhotoState(index, PhotoState::Waiting, outcome.message);
        const milliseconds left(
            std::max<qint64>(0, QDateTime::currentDateTimeUtc().msecsTo(run->holdUntil)));
        const WaitEnd end = co_await waitBeforeRetry(index, left, outcome.message, connection);
        if (end == WaitEnd::Gone)
            co_return gone;
        if (end == WaitEnd::Cancelled)
            co_return JobEnd{};
    }
}
