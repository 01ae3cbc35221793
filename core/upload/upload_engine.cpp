#include "core/upload/upload_engine.h"

#include "core/api/i_event_service.h"
#include "core/errors.h"
#include "core/model/photo/photo_request.h"
#include "core/photo/directory_helper.h"
#include "core/photo/image_helper.h"
#include "core/photo/out_folder.h"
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
#include <QTimer>
#include <algorithm>
#include <climits>
#include <deque>
#include <utility>

struct UploadEngine::Preparation {
    enum class Kind { Prepared, NotAPhoto, Dropped };
    Kind kind = Kind::Dropped;
    std::shared_ptr<OutFolder> out;
    QString copyName; // the copy's entry in "out"
    QByteArray body;
    Ledger::Identity identity; // with the source's content hash
};

namespace {

using Preparation = UploadEngine::Preparation;
using Ahead = std::deque<std::pair<int, QCoro::Task<Preparation>>>;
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
            result.identity.contentHash = PhotoIdentity::hashOf(source, file);
            photo = decodePhoto(source);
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
        out->remove(name);
        return result;
    }
    // The length the service is told is the one the file system reports for the copy.
    const std::optional<qint64> size = out->sizeOf(name);
    if (!size)
        throw FileSystemError(QStringLiteral("the prepared copy %1 is missing").arg(copy.path));
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString extension = dot < 0 ? name : name.mid(dot + 1);
    const PhotoRequest fields =
        PhotoRequest::fromBase64(target.eventId, name, *size, extension, {}, target.eventFolder);
    result.body = photoRequestBodyFromCopy(fields, copy.bytes);
    result.out = out;
    result.copyName = name;
    result.kind = Preparation::Kind::Prepared;
    return result;
}

// Removes a prepared photo's copy from "out" (the entry itself, never what it points to).
bool removeCopy(const Preparation& p) {
    return p.kind != Preparation::Kind::Prepared || !p.out || p.out->remove(p.copyName);
}

// Waits for the preparations still under way and removes the copies they wrote. Touches
// nothing of the engine, which may be gone.
QCoro::Task<void> dropAhead(Ahead ahead) {
    for (auto& [index, task] : ahead) {
        try {
            const Preparation p = co_await std::move(task);
            removeCopy(p);
        } catch (...) {
            // A photo nobody will send: its failure does not matter any more.
        }
    }
}

bool isLostReply(const UploadOutcome& outcome, bool bodySent) {
    // The body left whole and no usable answer came: the service may have stored it.
    if (outcome.kind != UploadOutcome::Kind::Failed)
        return false;
    if (outcome.failure == UploadOutcome::Failure::MalformedReply)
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

UploadEngine::UploadEngine(IEventService& service, QObject* parent)
    // As many workers as photos may wait prepared: on a machine with a core to spare for
    // each, the run keeps up with the link even when one photo takes longer than an upload.
    : QObject(parent), service_(service), pool_(kPreparedAhead),
      dropped_(std::make_shared<std::atomic_bool>(false)) {
    qRegisterMetaType<UploadEngine::Summary>();
}

UploadEngine::~UploadEngine() {
    // Jobs still queued see this and return at once; the pool joins the running one as it
    // goes. The suspended run removes the copies prepared ahead when it resumes; a run waiting
    // to try again resumes at once and finds the engine gone.
    dropped_->store(true);
    if (waitTimer_)
        waitTimer_->start(0);
}

void UploadEngine::cancel() {
    if (!running_ || cancelRequested_)
        return;
    cancelRequested_ = true;
    dropped_->store(true);
    if (waitTimer_)
        waitTimer_->start(0);
}

void UploadEngine::retryNow() {
    if (waitTimer_)
        waitTimer_->start(0);
}

void UploadEngine::setPhotoState(int index, PhotoState state, std::optional<QString> message) {
    PhotoItem& item = photos_[index];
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
    waitTimer_ = timer.get();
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
            waitTimer_ = nullptr;
            co_return WaitEnd::Cancelled;
        }
        // Back online: the try goes out at once. Still offline: wait on.
        if (!offline())
            break;
    }
    QObject::disconnect(networkWire);
    waitTimer_ = nullptr;
    emit retrying(index);
    co_return WaitEnd::Elapsed;
}

QCoro::Task<UploadEngine::WaitEnd> UploadEngine::pause(milliseconds delay) {
    QPointer<UploadEngine> self(this);
    // Owned by the wait, like waitBeforeRetry's timer, and ended the same ways.
    auto timer = std::make_shared<QTimer>();
    timer->setSingleShot(true);
    waitTimer_ = timer.get();
    timer->start(int(std::min<qint64>(delay.count(), INT_MAX)));
    co_await *timer;
    if (!self)
        co_return WaitEnd::Gone;
    waitTimer_ = nullptr;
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
    Summary summary;
    if (running_) {
        summary.end = Summary::End::Stopped;
        summary.cause = QStringLiteral("a run is already going on");
        co_return summary;
    }
    QPointer<UploadEngine> self(this);
    running_ = true;
    cancelRequested_ = false;
    // Read at the start; a run whose first reading fails reads again an interval later.
    countClock_.start();
    auto dropped = std::make_shared<std::atomic_bool>(false);
    dropped_ = dropped;
    // Paths in the system's own form, so that the name after the last separator is the photo's
    // name on every system.
    const QString folder = QDir::toNativeSeparators(directory);
    const QChar separator = QDir::separator();
    const RetryPolicy policy(retryOptions_);
    std::unique_ptr<Ledger> ledger;

    const auto finish = [this, &summary, &ledger] {
        for (int i = 0; i < photos_.size(); ++i) {
            const PhotoState s = photos_[i].state;
            if (s == PhotoState::Preparing || s == PhotoState::Prepared)
                setPhotoState(i, PhotoState::Waiting);
        }
        ledger.reset();
        running_ = false;
        cancelRequested_ = false;
        emit runFinished(summary);
    };
    const auto stop = [&summary](QString cause, std::exception_ptr error, QString at = {}) {
        summary.end = Summary::End::Stopped;
        summary.cause = std::move(cause);
        summary.error = error ? error : std::make_exception_ptr(ServiceError(summary.cause));
        summary.stoppedAt = std::move(at);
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

    // Every copy of the run is written and removed through this one opening of "out".
    const auto out = std::make_shared<OutFolder>(folder, separator);
    photos_.clear();
    photos_.reserve(list.size());
    for (const QString& path : list) {
        PhotoItem item;
        item.path = path;
        // A name that is not valid UTF-8 is shown, and named in messages, as people read it.
        item.name = DirectoryHelper::displayName(QFileInfo(path).fileName());
        photos_.append(item);
        // A copy left in "out" by a run that did not end (a crash) may be half written; it is
        // made anew when the photo is prepared, and never sent as it lies. An "out" that is
        // not a real folder is left alone here and refused when the photo is prepared.
        out->remove(ImageHelper::preparedCopyName(QDir::toNativeSeparators(path), separator));
    }
    summary.listed = int(list.size());
    emit runStarted(summary.listed);

    QList<int> queue;
    QHash<int, qint64> entryOf; // photo index -> its ledger entry while it is sent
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
        for (int i = 0; i < photos_.size(); ++i) {
            const Ledger::Match k = known.value(i);
            if (k.kind == Ledger::Match::Kind::Uncertain) {
                // A reply was lost and nothing proved the photo arrived: it goes again, on
                // the same entry, and is shown as possibly twice on the event.
                ledger->noteSentAgain(k.entryId);
                entryOf.insert(i, k.entryId);
                photos_[i].sentAgain = true;
                queue << i;
                continue;
            }
            if (options.uploadAgain || k.kind == Ledger::Match::Kind::New) {
                queue << i;
                continue;
            }
            if (k.byContent)
                ledger->recordAlias(k.identity, folder, k.recordNumber);
            photos_[i].recordNumber = k.recordNumber;
            ++summary.skipped;
            setPhotoState(i, PhotoState::Skipped,
                          k.sameAs.isEmpty() ? QString() : sameAsText(k.sameAs));
            emit photoSkipped(i);
        }
    } catch (const KestrovaError& e) {
        // The ledger could not be read or written: nothing may leave without its record.
        stop(e.message(), std::current_exception());
        finish();
        co_return summary;
    }

    Ahead ahead;
    int next = 0;
    const auto fill = [&] {
        while (next < queue.size() && int(ahead.size()) < kPreparedAhead) {
            const int index = queue[next];
            const QString listed = list[index];
            ahead.emplace_back(
                index, pool_.run([listed, out, separator, target, dropped, afterRead = afterRead_] {
                    return prepareOne(listed, out, separator, target, dropped, afterRead);
                }));
            setPhotoState(index, PhotoState::Preparing);
            ++next;
        }
    };
    // The first photo of the run with each content: the same bytes under another name (a
    // link, a copy) are the same photo and go once.
    QHash<QByteArray, int> firstWithContent;
    // The photos whose sending again has left, counted once each.
    QSet<int> countedSentAgain;

    bool ended = false;
    fill();
    while (!ahead.empty() && !ended) {
        auto [index, task] = std::move(ahead.front());
        ahead.pop_front();
        Preparation prepared;
        std::exception_ptr failure;
        try {
            prepared = co_await std::move(task);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self) {
            removeCopy(prepared);
            co_await dropAhead(std::move(ahead));
            co_return summary;
        }
        if (failure) {
            // A photo that cannot be prepared fails alone; a copy it left is removed.
            out->remove(
                ImageHelper::preparedCopyName(QDir::toNativeSeparators(list[index]), separator));
            ++summary.failed;
            setPhotoState(index, PhotoState::Failed, errorText(failure));
            fill();
            continue;
        }
        if (prepared.kind == Preparation::Kind::NotAPhoto) {
            ++summary.notPhotos;
            setPhotoState(index, PhotoState::NotAPhoto);
            fill();
            continue;
        }
        if (cancelRequested_ || prepared.kind == Preparation::Kind::Dropped) {
            removeCopy(prepared);
            setPhotoState(index, PhotoState::Waiting);
            summary.end = Summary::End::Cancelled;
            break;
        }
        try {
            if (const int first = firstWithContent.value(prepared.identity.contentHash, -1);
                first >= 0) {
                // Its twin went before it (and is settled by now): known under this name too
                // when it is stored, so the next run finds it by name.
                removeCopy(prepared);
                if (photos_[first].state == PhotoState::Stored)
                    ledger->recordAlias(prepared.identity, folder, photos_[first].recordNumber);
                photos_[index].recordNumber = photos_[first].recordNumber;
                ++summary.skipped;
                setPhotoState(index, PhotoState::Skipped, sameAsText(photos_[first].name));
                emit photoSkipped(index);
                fill();
                continue;
            }
            firstWithContent.insert(prepared.identity.contentHash, index);
            setPhotoState(index, PhotoState::Prepared);
            bool filled = false;

            const QByteArray body = std::move(prepared.body);
            const auto removeCopy = [&prepared] { return ::removeCopy(prepared); };
            // The request did not store the photo: its entry goes, unless an earlier request
            // whose reply was lost may have stored it; then it stays uncertain, to be sent
            // again by the next run should this one not get it through.
            const auto forget = [&] {
                if (photos_[index].sentAgain) {
                    ledger->markUncertain(entryOf.value(index));
                } else {
                    ledger->remove(entryOf.value(index));
                    entryOf.remove(index);
                }
            };
            int connectionFailures = 0;
            int serverFailures = 0;
            int photoFailures = 0; // cut off while the service answered other requests
            bool renewed = false;
            for (;;) {
                // About once a minute while photos go, between two of them (nothing of ours on
                // the wire, so the reading is a clean base): someone else uploading to the
                // event is noticed before a lost reply needs the count.
                if (countClock_.isValid() && countClock_.elapsed() >= countInterval_.count()) {
                    const CountVerdict reading =
                        co_await readCount(*ledger, target.eventId, 0, {}, index);
                    // Not asked again before the next interval, read or not.
                    if (self)
                        countClock_.restart();
                    if (!self) {
                        removeCopy();
                        co_await dropAhead(std::move(ahead));
                        co_return summary;
                    }
                    if (reading == CountVerdict::EventGone || reading == CountVerdict::Cancelled) {
                        removeCopy();
                        setPhotoState(index, PhotoState::Waiting);
                        if (reading == CountVerdict::EventGone) {
                            summary.eventGone = true;
                            stop(QStringLiteral("the event is no longer listed by the service"), {},
                                 photos_[index].name);
                        } else {
                            summary.end = Summary::End::Cancelled;
                        }
                        ended = true;
                        break;
                    }
                }
                // Committed before the request leaves: a crash from here on leaves it "sending".
                try {
                    if (entryOf.contains(index))
                        ledger->markSending(entryOf.value(index), prepared.identity);
                    else
                        entryOf.insert(index, ledger->recordSending(prepared.identity, folder));
                } catch (...) {
                    removeCopy();
                    stop(errorText(std::current_exception()), std::current_exception(),
                         photos_[index].name);
                    setPhotoState(index, PhotoState::Failed, summary.cause);
                    ended = true;
                    break;
                }
                const QDateTime sentAt = QDateTime::currentDateTimeUtc();
                const qint64 entryId = entryOf.value(index);
                photos_[index].bytesSent = 0;
                photos_[index].bytesTotal = body.size();
                if (photos_[index].sentAgain && !countedSentAgain.contains(index)) {
                    countedSentAgain.insert(index);
                    ++summary.sentAgain;
                }
                setPhotoState(index, PhotoState::Uploading);
                if (!filled) {
                    // The next photos are prepared while this one is on the wire.
                    filled = true;
                    fill();
                }
                emit uploadStarted(index);
                auto bodySent = std::make_shared<bool>(false);
                auto progress = [self, index, bodySent](qint64 sent, qint64 total) {
                    if (total > 0 && sent >= total)
                        *bodySent = true;
                    if (!self || index >= self->photos_.size() || total <= 0)
                        return;
                    self->photos_[index].bytesSent = sent;
                    self->photos_[index].bytesTotal = total;
                    emit self->uploadProgress(index, sent, total);
                };
                // The body's bytes are shared, not copied: a try again sends the same ones.
                const UploadOutcome outcome =
                    co_await service_.sendPhoto(body, std::move(progress));
                if (!self) {
                    // The ledger went with the engine: a photo that arrived stays "sending" and the
                    // next run settles it by the count.
                    removeCopy();
                    co_await dropAhead(std::move(ahead));
                    co_return summary;
                }
                PhotoItem& item = photos_[index];
                item.httpStatus = outcome.httpStatus;
                const RetryPolicy::Class kind = RetryPolicy::classify(outcome);
                // A photo sent again says so once it is stored: it may be there twice.
                const QString storedNote = item.sentAgain ? sentAgainText() : QString();

                if (outcome.kind == UploadOutcome::Kind::Stored) {
                    ledger->markStored(entryId, outcome.recordNumber);
                    removeCopy();
                    item.recordNumber = outcome.recordNumber;
                    ++summary.stored;
                    setPhotoState(index, PhotoState::Stored, storedNote);
                    emit photoStored(index);
                    break;
                }
                if (kind == RetryPolicy::Class::SignIn) {
                    forget();
                    bool signedIn = false;
                    if (renewSignIn_ && !renewed) {
                        renewed = true;
                        try {
                            signedIn = co_await renewSignIn_();
                        } catch (...) {
                            signedIn = false;
                        }
                        if (!self) {
                            removeCopy();
                            co_await dropAhead(std::move(ahead));
                            co_return summary;
                        }
                    }
                    if (signedIn)
                        continue;
                    removeCopy();
                    summary.signInExpired = true;
                    stop(QStringLiteral("the sign-in has expired: %1").arg(outcome.message), {},
                         item.name);
                    setPhotoState(index, PhotoState::Waiting, summary.cause);
                    ended = true;
                    break;
                }
                if (outcome.kind == UploadOutcome::Kind::Refused &&
                    kind == RetryPolicy::Class::Final) {
                    ledger->markRefused(entryId, outcome.message);
                    removeCopy();
                    ++summary.refused;
                    setPhotoState(index, PhotoState::Refused, outcome.message);
                    emit photoRefused(index);
                    break;
                }
                if (isLostReply(outcome, *bodySent)) {
                    const CountVerdict verdict =
                        co_await readCount(*ledger, target.eventId, 1, sentAt, index);
                    if (!self) {
                        removeCopy();
                        co_await dropAhead(std::move(ahead));
                        co_return summary;
                    }
                    if (verdict == CountVerdict::Stored) {
                        ledger->markStoredByCount(entryId);
                        removeCopy();
                        ++summary.stored;
                        setPhotoState(index, PhotoState::Stored, storedNote);
                        emit photoStored(index);
                        break;
                    }
                    if (verdict == CountVerdict::EventGone) {
                        ledger->markUncertain(entryId);
                        removeCopy();
                        summary.eventGone = true;
                        stop(QStringLiteral("the event is no longer listed by the service"), {},
                             item.name);
                        setPhotoState(index, PhotoState::Waiting);
                        ended = true;
                        break;
                    }
                    if (verdict == CountVerdict::Cancelled) {
                        // Left "sending": the next run reads the count first.
                        removeCopy();
                        setPhotoState(index, PhotoState::Waiting);
                        summary.end = Summary::End::Cancelled;
                        ended = true;
                        break;
                    }
                    if (verdict == CountVerdict::NotStored) {
                        forget();
                    } else {
                        // Nothing proves where it is: sent again, since a photo missing from
                        // the event is worse than one that is there twice. Uncertain until it
                        // leaves again, should the run end first.
                        ledger->markUncertain(entryId);
                        ledger->noteSentAgain(entryId);
                        item.sentAgain = true;
                    }
                    // The service answered the count: it is the request that fails, not the
                    // network, and a photo that keeps failing must not hold the rest. A reply
                    // that made no sense fails this photo.
                    ++photoFailures;
                    if (outcome.failure == UploadOutcome::Failure::MalformedReply ||
                        photoFailures >= RetryPolicy::kServerTries) {
                        removeCopy();
                        ++summary.failed;
                        setPhotoState(index, PhotoState::Failed, outcome.message);
                        break;
                    }
                } else {
                    forget();
                    if (kind == RetryPolicy::Class::Connection) {
                        // Reachable (the event list answers) while this request keeps being
                        // cut off, as when the service closes on a body it will not take:
                        // counted against the photo like a server failure.
                        const CountVerdict reach =
                            co_await readCount(*ledger, target.eventId, 0, {}, index);
                        if (!self) {
                            removeCopy();
                            co_await dropAhead(std::move(ahead));
                            co_return summary;
                        }
                        if (reach == CountVerdict::NotStored &&
                            ++photoFailures >= RetryPolicy::kServerTries) {
                            removeCopy();
                            ++summary.failed;
                            setPhotoState(index, PhotoState::Failed, outcome.message);
                            break;
                        }
                    }
                    if (kind == RetryPolicy::Class::Final) {
                        removeCopy();
                        ++summary.failed;
                        setPhotoState(index, PhotoState::Failed, outcome.message);
                        break;
                    }
                }
                milliseconds delay{0};
                bool connection = true;
                if (kind == RetryPolicy::Class::Server) {
                    ++serverFailures;
                    if (serverFailures >= RetryPolicy::kServerTries) {
                        removeCopy();
                        ++summary.failed;
                        setPhotoState(index, PhotoState::Failed, outcome.message);
                        break;
                    }
                    connection = false;
                    delay =
                        policy.delayFor(outcome, serverFailures, QDateTime::currentDateTimeUtc());
                } else {
                    ++connectionFailures;
                    delay = policy.backoff(connectionFailures);
                }
                if (cancelRequested_) {
                    removeCopy();
                    setPhotoState(index, PhotoState::Waiting);
                    summary.end = Summary::End::Cancelled;
                    ended = true;
                    break;
                }
                ++item.retries;
                ++summary.retries;
                setPhotoState(index, PhotoState::Waiting, outcome.message);
                const WaitEnd end =
                    co_await waitBeforeRetry(index, delay, outcome.message, connection);
                if (end == WaitEnd::Gone) {
                    removeCopy();
                    co_await dropAhead(std::move(ahead));
                    co_return summary;
                }
                if (end == WaitEnd::Cancelled) {
                    removeCopy();
                    setPhotoState(index, PhotoState::Waiting);
                    summary.end = Summary::End::Cancelled;
                    ended = true;
                    break;
                }
            }
        } catch (const KestrovaError& e) {
            // The ledger could not be written (a full or failing disk): nothing more may leave
            // without its record.
            removeCopy(prepared);
            stop(e.message(), std::current_exception(), photos_[index].name);
            setPhotoState(index, PhotoState::Failed, summary.cause);
            ended = true;
        }
    }

    dropped->store(true);
    if (!ahead.empty()) {
        co_await dropAhead(std::move(ahead));
        if (!self)
            co_return summary;
    }
    finish();
    co_return summary;
}
