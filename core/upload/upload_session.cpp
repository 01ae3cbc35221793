#include "core/upload/upload_session.h"

#include "core/api/i_event_service.h"
#include "core/async/unhandled_errors.h"
#include "core/async/worker_pool.h"
#include "core/net/network_manager.h"
#include "core/photo/card_folders.h"
#include "core/photo/directory_helper.h"
#include "core/photo/photo_pairs.h"
#include "core/photo/selection_reader.h"
#include "core/upload/folder_account.h"
#include "core/upload/ledger.h"
#include "core/upload/marks_reading.h"
#include "core/upload/photo_list_model.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QSet>
#include <algorithm>
#include <utility>

namespace {

// A session gone meanwhile no longer holds a photo back.
QCoro::Task<bool> alwaysWanted() {
    co_return true;
}

} // namespace

UploadSession::UploadSession(IEventService& service, Target target, QString folder,
                             const Settings& settings, QObject* parent)
    : QObject(parent), service_(service), target_(std::move(target)), folder_(std::move(folder)),
      list_(std::make_unique<PhotoList>()), engine_(std::make_unique<UploadEngine>(service)) {
    model_ = new PhotoListModel(*this, this);
    // Rows join the list from the listing, a run or a watch; the model is told of each.
    connect(list_.get(), &PhotoList::aboutToAppend, this,
            [this](int, int count) { model_->beginAppend(count); });
    connect(list_.get(), &PhotoList::appended, this, [this](int first, int count) {
        rows_.resize(first + count);
        model_->endAppend();
    });
    engine_->usePhotos(list_.get());
    engine_->setLedgerFolder(settings.ledgerFolder);
    if (!settings.ledgerFolder.isEmpty())
        ledgerPath_ = Ledger::pathFor(settings.ledgerFolder, service.client().options().baseUrl,
                                      target_.accountId, target_.eventId);
    if (settings.retry)
        engine_->setRetryOptions(*settings.retry);
    engine_->setInFlight(settings.inFlight);
    if (settings.renewSignIn)
        engine_->setSignInRenewal(settings.renewSignIn);
    watcher_ = std::make_unique<FolderWatcher>();
    watcher_->setOptions(settings.watch);
    // Before the watch's own handler: an arrival is a row of the session before its run.
    connect(watcher_.get(), &FolderWatcher::photosArrived, this, &UploadSession::onArrived);
    // A RAW that came after its JPEG: the JPEG's cell names it.
    connect(watcher_.get(), &FolderWatcher::rawPairsArrived, this,
            [this] { runUnawaited(findPairsAgain()); });
    watched_ = std::make_unique<WatchedUploads>(*engine_, *watcher_);
    if (settings.retry)
        watched_->setRetryOptions(*settings.retry);
    watched_->setNewestFirst(settings.newestFirst);
    connect(watched_.get(), &WatchedUploads::runStarting, this, [this] {
        account_ = RunAccount{};
        fraction_ = 0;
    });

    UploadEngine* engine = engine_.get();
    connect(engine, &UploadEngine::runStarted, this, &UploadSession::onRunStarted);
    connect(engine, &UploadEngine::photosJoined, this, &UploadSession::onPhotosJoined);
    connect(engine, &UploadEngine::photoChanged, this, &UploadSession::onPhotoChanged);
    connect(engine, &UploadEngine::uploadStarted, this, [this](int row) {
        const int place = placeInRun(row);
        if (place < 0)
            return;
        estimator_.photoStarted(place);
        uploadingName_ = list_->at(row).name;
        emit photoUploading(row);
        updateProgress(true);
    });
    connect(engine, &UploadEngine::uploadProgress, this,
            [this](int row, qint64 sent, qint64 total) {
                const int place = placeInRun(row);
                if (place < 0)
                    return;
                estimator_.photoProgress(place, sent, total);
                model_->noteChanged(row);
                updateProgress(false);
            });
    connect(engine, &UploadEngine::waitingToRetry, this,
            [this](int, const QDateTime& nextTry, const QString& cause, bool connection) {
                estimator_.pause();
                retryWait_ = RetryWait{connection, false, nextTry, cause};
                emit waitChanged();
            });
    connect(engine, &UploadEngine::waitingForNetwork, this, [this] {
        estimator_.pause();
        retryWait_ = RetryWait{true, true, QDateTime(), QString()};
        emit waitChanged();
    });
    connect(engine, &UploadEngine::retrying, this, [this] {
        retryWait_.reset();
        emit waitChanged();
    });
    connect(engine, &UploadEngine::waitingForLedger, this, [this] {
        waitingForLedger_ = true;
        emit waitChanged();
    });
    connect(engine, &UploadEngine::runFinished, this, &UploadSession::onRunFinished);
    subfolderLook_.setInterval(1000);
    connect(&subfolderLook_, &QTimer::timeout, this, [this] { watchSubfolders({}); });
    sidecars_ = std::make_unique<SidecarWatch>();
    connect(sidecars_.get(), &SidecarWatch::changed, this, [this](const QStringList& names) {
        runUnawaited(readMarks(SidecarWatch::photosOf(names, paths())));
    });
    connect(engine, &UploadEngine::pausedChanged, this, [this] {
        emit pausedChanged();
        emit activityChanged();
    });
}

UploadSession::~UploadSession() {
    // The model goes before the records it reads; views of it see it go.
    delete std::exchange(model_, nullptr);
}

QCoro::Task<void> UploadSession::list() {
    if (listed_)
        co_return;
    QPointer<UploadSession> self(this);
    struct Listed {
        QStringList photos;
        QHash<QString, QString> pairs;
        std::optional<ListedSidecars> sidecars;
    };
    const auto listFolder = [folder = folder_, below = includeSubfolders_] {
        Listed listed;
        if (below) {
            listed.photos = CardFolders::readPhotosBelow(folder);
        } else {
            // The folder's sidecar names on the way, so the marks need no second listing.
            listed.sidecars = ListedSidecars{folder, {}};
            listed.photos =
                DirectoryHelper::readPublicFilesInDirectory(folder, &listed.sidecars->names);
        }
        listed.pairs = PhotoPairs::rawsBeside(listed.photos);
        return listed;
    };
    Listed listed = co_await WorkerPool::background().run(listFolder);
    const QStringList paths = listed.photos;
    const QHash<QString, QString> pairs = listed.pairs;
    if (!self || listed_)
        co_return;
    listed_ = true;
    rawOf_ = pairs;
    append(paths);
    // What the event holds first (a quick read), then the culling marks (a file or two each).
    QCoro::Task<void> reading = readLedger();
    co_await std::move(reading);
    if (!self)
        co_return;
    QCoro::Task<void> marking = readMarks(paths, std::move(listed.sidecars));
    co_await std::move(marking);
}

QString UploadSession::rawPairOf(int row) const {
    if (row < 0 || row >= rows_.size())
        return {};
    return DirectoryHelper::displayName(QFileInfo(rawOf_.value(photo(row).path)).fileName());
}

QCoro::Task<void> UploadSession::findPairsAgain() {
    QPointer<UploadSession> self(this);
    const auto find = [photos = paths()] { return PhotoPairs::rawsBeside(photos); };
    const QHash<QString, QString> pairs = co_await WorkerPool::background().run(find);
    if (!self || pairs == rawOf_)
        co_return;
    rawOf_ = pairs;
    for (int row = 0; row < rows_.size(); ++row)
        model_->noteChanged(row);
}

QCoro::Task<void> UploadSession::readLedger() {
    if (ledgerPath_.isEmpty() || !QFileInfo::exists(ledgerPath_))
        co_return;
    QPointer<UploadSession> self(this);
    QStringList paths;
    for (const PhotoItem& item : list_->items())
        paths << item.path;
    // Held for the moment of the reading only, as a run holds it: a run elsewhere (the
    // station's tool) has it, and then its own end tells.
    const auto look = [path = ledgerPath_, paths]() -> QList<Ledger::Match> {
        try {
            const std::unique_ptr<Ledger> ledger = Ledger::openExclusive(path);
            return Ledger::match(paths, ledger->entries());
        } catch (...) {
            return {};
        }
    };
    const QList<Ledger::Match> known = co_await WorkerPool::background().run(look);
    if (!self)
        co_return;
    for (int i = 0; i < known.size() && i < paths.size(); ++i) {
        const int row = rowOf(paths[i]);
        // A run under way, or one before, knows better than the record as it was read.
        if (row < 0 || rows_[row].touched || isRunning())
            continue;
        Row& r = rows_[row];
        PhotoItem& item = (*list_)[row];
        switch (known[i].kind) {
        case Ledger::Match::Kind::Stored:
            // As a run would leave it: skipped, the event holds it (under another name: the
            // same photo as that one).
            item.state = PhotoState::Skipped;
            item.recordNumber = known[i].recordNumber;
            if (!known[i].sameAs.isEmpty())
                item.message = QStringLiteral("same photo as %1").arg(known[i].sameAs);
            break;
        case Ledger::Match::Kind::Uncertain:
            item.state = PhotoState::Uncertain;
            break;
        case Ledger::Match::Kind::New:
            continue;
        }
        r.touched = true;
        model_->noteChanged(row);
    }
}

const PhotoItem& UploadSession::photo(int row) const {
    return list_->at(row);
}

QString UploadSession::thumbnailKey(int row) const {
    const Row& r = rows_[row];
    const QString& path = photo(row).path;
    return r.version == 0 ? path : path + QLatin1Char('#') + QString::number(r.version);
}

QStringList UploadSession::paths() const {
    QStringList all;
    all.reserve(rows_.size());
    for (int row = 0; row < rows_.size(); ++row)
        all << photo(row).path;
    return all;
}

void UploadSession::append(const QStringList& paths) {
    list_->rowsFor(paths);
}

QCoro::Task<UploadSession::Summary> UploadSession::run(UploadEngine::RunOptions options) {
    if (engine_->isRunning()) {
        Summary busy;
        busy.end = Summary::End::Stopped;
        busy.cause = QStringLiteral("a run is already going on");
        co_return busy;
    }
    QPointer<UploadSession> self(this);
    // A run by hand ends the watch; it begins again after the run when asked to.
    stopWatching(WatchedUploads::RunningRun::Finish);
    // Pressing Upload means to upload now.
    setPaused(false);
    userRun_ = true;
    lastRunOptions_ = options;
    options.recursive = includeSubfolders_;
    // Until the run lists its photos, it has done nothing.
    account_ = RunAccount{};
    fraction_ = 0;
    if (!selection_.isAll()) {
        // A cull since the folder was listed counts: the marks are read again first, and the
        // run is handed the selected photos only.
        QCoro::Task<void> reading = readMarks(paths());
        co_await std::move(reading);
        if (!self) {
            Summary gone;
            gone.end = Summary::End::Stopped;
            co_return gone;
        }
        QStringList chosen;
        for (int row = 0; row < rows_.size(); ++row) {
            if (isSelected(row))
                chosen << photo(row).path;
        }
        options.only = chosen;
        options.onlyListed = true;
        options.stillWanted = [self](const QString& path) {
            return self ? self->stillSelected(path) : alwaysWanted();
        };
    }
    // Named before it is awaited: temporaries inside a co_await expression are not safe with
    // every compiler's coroutines.
    QCoro::Task<Summary> task = engine_->run(folder_, target_, std::move(options));
    Summary summary = co_await std::move(task);
    co_return summary;
}

void UploadSession::setPaused(bool paused) {
    engine_->setPaused(paused);
}

void UploadSession::cancel() {
    engine_->cancel();
}

void UploadSession::stopNow() {
    engine_->cancel();
    if (engine_->isRunning())
        service_.client().abortAll(QStringLiteral("stopped by the user"));
}

void UploadSession::retryNow() {
    engine_->retryNow();
}

std::optional<double> UploadSession::bytesPerSecond() const {
    return isRunning() ? estimator_.bytesPerSecond() : std::nullopt;
}

std::optional<qint64> UploadSession::secondsLeft() const {
    if (!isRunning())
        return std::nullopt;
    const auto left = estimator_.timeLeft();
    if (!left)
        return std::nullopt;
    return (left->count() + 999) / 1000;
}

void UploadSession::takeIntoRun(int row) {
    Row& r = rows_[row];
    r.run = runNumber_;
    r.touched = true;
    r.settled = false;
    r.place = runPlaces_++;
    model_->noteChanged(row);
}

void UploadSession::onRunStarted() {
    // The run wrote its photos into the session's list: those that came into the folder since
    // it was listed are rows at its end already.
    const QList<int>& rows = engine_->runRows();
    ++runNumber_;
    runListed_ = true;
    runPlaces_ = 0;
    for (const int row : rows)
        takeIntoRun(row);
    account_ = RunAccount{};
    account_.total = int(rows.size());
    account_.watched = !userRun_;
    fraction_ = 0;
    waitingForLedger_ = false;
    estimator_.start(int(rows.size()));
    runClock_.start();
    progressClock_.invalidate();
    emit runStarted(!userRun_);
    emit activityChanged();
    updateProgress(true);
}

void UploadSession::onPhotosJoined(int first, int count) {
    for (int row = first; row < first + count; ++row)
        takeIntoRun(row);
    account_.total += count;
    estimator_.addPhotos(count);
    emit activityChanged();
    updateProgress(true);
}

void UploadSession::onPhotoChanged(int row) {
    const int place = placeInRun(row);
    if (place < 0)
        return;
    model_->noteChanged(row);
    const PhotoItem& item = list_->at(row);
    Row& r = rows_[row];
    if (!isFinal(item.state) || r.settled)
        return;
    r.settled = true;
    ++account_.done;
    if (FolderAccount::isOwnFault(item)) {
        const QFileInfo file(item.path);
        rows_[row].damagedSize = file.exists() ? file.size() : -1;
        rows_[row].damagedModifiedMs = file.exists() ? file.lastModified().toMSecsSinceEpoch() : -1;
    }
    switch (item.state) {
    case PhotoState::Stored:
        ++account_.stored;
        account_.bytes += item.bytesTotal;
        break;
    case PhotoState::Skipped:
        ++account_.skipped;
        break;
    case PhotoState::Refused:
        ++account_.refused;
        break;
    case PhotoState::Failed:
        ++account_.failed;
        break;
    case PhotoState::Uncertain:
        ++account_.uncertain;
        break;
    case PhotoState::NotAPhoto:
        ++account_.notPhotos;
        break;
    default:
        break;
    }
    estimator_.photoDone(place);
    updateProgress(true);
    emit photoSettled(row);
}

void UploadSession::onRunFinished(const UploadEngine::Summary& summary) {
    // The records are the session's already: nothing to take back from the run. Those it did
    // not reach (a cancel, a stop) read as if no run had taken them, not "waiting" for a run
    // that is not going on.
    for (int row = 0; row < rows_.size(); ++row) {
        Row& r = rows_[row];
        if (r.run != runNumber_ || r.place < 0 || isFinal(list_->at(row).state))
            continue;
        (*list_)[row].state = PhotoState::Waiting;
        r.touched = false;
        r.place = -1;
        model_->noteChanged(row);
    }
    // A run that stopped before it listed anything did nothing to account for.
    if (!std::exchange(runListed_, false))
        account_ = RunAccount{};
    const bool watched = !userRun_;
    userRun_ = false;
    // The engine's own count of each fate is the run's account.
    account_.skipped = summary.skipped;
    account_.refused = summary.refused;
    account_.failed = summary.failed;
    account_.uncertain = summary.uncertain;
    account_.notPhotos = summary.notPhotos;
    account_.sentAgain = summary.sentAgain;
    account_.elapsedMs = runClock_.isValid() ? runClock_.elapsed() : 0;
    account_.watched = watched;
    lastSummary_ = summary;
    fraction_ = 0;
    retryWait_.reset();
    waitingForLedger_ = false;
    if (!watched) {
        lastUserRunCompleted_ =
            summary.end == Summary::End::Completed && !summary.needsConfirmation;
        // From now on, photos copied into the folder go up as they arrive, when asked.
        if (lastUserRunCompleted_ && keepWatching_)
            startWatching();
    }
    emit runFinished(summary, watched);
    emit activityChanged();
}

void UploadSession::updateProgress(bool now) {
    // The network reports every few kilobytes; the eye follows ten changes a second.
    if (!now && progressClock_.isValid() && progressClock_.elapsed() < 100)
        return;
    progressClock_.start();
    // The total is an estimate until every photo's size is known: a photo larger than the
    // average so far would pull the bar back a hair, which reads as a fault.
    fraction_ = std::max(fraction_, estimator_.fraction());
    emit progressChanged();
}

void UploadSession::setKeepWatching(bool on) {
    if (on == keepWatching_)
        return;
    keepWatching_ = on;
    if (!on)
        stopWatching(WatchedUploads::RunningRun::Finish);
    else if (!engine_->isRunning() && lastUserRunCompleted_)
        startWatching();
    emit watchChanged();
}

void UploadSession::resumeWatch() {
    keepWatching_ = true;
    lastUserRunCompleted_ = true;
    if (!engine_->isRunning() && !watched_->isActive())
        startWatching();
    emit watchChanged();
}

void UploadSession::setNewestFirst(bool on) {
    if (on == watched_->newestFirst())
        return;
    watched_->setNewestFirst(on);
    emit watchChanged();
}

void UploadSession::setWatchOptions(FolderWatcher::Options options) {
    watcher_->setOptions(options);
}

void UploadSession::startWatching() {
    // A photo the runs could not prepare or send (a copy still being written, say) is not
    // known, so the watch takes it once it is complete; the others go again only if they
    // change.
    // A damaged photo, or a file that is no photo, waits for its file to change too: tried
    // again as it is, it fails again.
    QStringList known;
    for (int row = 0; row < rows_.size(); ++row) {
        const PhotoItem& item = photo(row);
        switch (item.state) {
        case PhotoState::Stored:
        case PhotoState::Skipped:
        case PhotoState::Refused:
        case PhotoState::Uncertain:
        case PhotoState::NotAPhoto:
            known << item.path;
            break;
        case PhotoState::Failed:
            if (FolderAccount::isOwnFault(item)) {
                // Unless it changed since (a copy that was still being written has ended).
                const QFileInfo file(item.path);
                const Row& r = rows_[row];
                if (file.exists() && file.size() == r.damagedSize &&
                    file.lastModified().toMSecsSinceEpoch() == r.damagedModifiedMs)
                    known << item.path;
            }
            break;
        default:
            break;
        }
    }
    watchedArrived_ = 0;
    watched_->setRecursive(includeSubfolders_);
    watched_->start(folder_, target_, known);
    if (includeSubfolders_)
        watchSubfolders(known);
    if (!selection_.isAll())
        sidecars_->start(folder_, includeSubfolders_);
    emit watchChanged();
    emit activityChanged();
}

void UploadSession::stopWatching(WatchedUploads::RunningRun running) {
    if (!watched_->isActive())
        return;
    watched_->stop(running);
    sidecars_->stop();
    subfolderLook_.stop();
    subWatchers_.clear();
    emit watchChanged();
    emit activityChanged();
}

void UploadSession::stop() {
    stopWatching(WatchedUploads::RunningRun::Cancel);
    engine_->cancel();
}

void UploadSession::onArrived(const QStringList& paths) {
    if (!watched_->isActive())
        return;
    const int before = photoCount();
    for (const QString& path : paths) {
        // A photo reported again has changed: its thumbnail may show something else.
        const int row = rowOf(path);
        if (row >= 0) {
            ++rows_[row].version;
            model_->noteChanged(row);
        }
    }
    append(paths);
    // A JPEG that came after its RAW: its cell names the RAW.
    runUnawaited(findPairsAgain());
    // A new photo's marks, or a rewritten one's: it goes once they select it.
    if (!selection_.isAll())
        runUnawaited(readMarks(paths));
    // Only photos new to the folder arrived; one that changed was here already.
    watchedArrived_ += photoCount() - before;
    emit watchChanged();
}

void UploadSession::setSelection(const SelectionFilter& filter) {
    if (filter == selection_)
        return;
    selection_ = filter;
    QPointer<UploadSession> self(this);
    if (selection_.isAll()) {
        watched_->setWanted({}, {});
        sidecars_->stop();
    } else {
        watched_->setWanted(
            [self](const QString& path) {
                const int row = self ? self->rowOf(path) : -1;
                return row >= 0 && self->isSelected(row);
            },
            [self](const QString& path) {
                return self ? self->stillSelected(path) : alwaysWanted();
            });
        if (watched_->isActive() && !sidecars_->isWatching())
            sidecars_->start(folder_, includeSubfolders_);
    }
    for (int row = 0; row < rows_.size(); ++row)
        model_->noteChanged(row);
    emit selectionChanged();
}

bool UploadSession::selects(const std::optional<PhotoMarks>& marks) const {
    return selection_.isAll() || (marks && selection_.selects(*marks));
}

bool UploadSession::isSelected(int row) const {
    return selects(rows_[row].marks);
}

int UploadSession::notSelectedCount() const {
    if (selection_.isAll())
        return 0;
    return int(std::count_if(rows_.cbegin(), rows_.cend(),
                             [this](const Row& r) { return !selects(r.marks); }));
}

QCoro::Task<bool> UploadSession::stillSelected(QString path) {
    if (selection_.isAll())
        co_return true;
    // A sidecar or a single marker run: a bounded read, fresh, so that a mark changed a moment
    // ago is what decides; on a worker, so that a slow card never holds up the window.
    QPointer<UploadSession> self(this);
    const auto read = [path] { return SelectionReader::read(path); };
    QCoro::Task<PhotoMarks> reading = WorkerPool::background().run(read);
    const PhotoMarks now = co_await std::move(reading);
    if (!self)
        co_return true;
    const int row = rowOf(path);
    if (row >= 0 && rows_[row].marks != now) {
        rows_[row].marks = now;
        model_->noteChanged(row);
        emit selectionChanged();
    }
    // The selection as it is now: the photographer may have changed it meanwhile.
    co_return selection_.selects(now);
}

QCoro::Task<void> UploadSession::readMarks(QStringList paths,
                                           std::optional<ListedSidecars> listed) {
    if (paths.isEmpty())
        co_return;
    QPointer<UploadSession> self(this);
    QCoro::Task<QList<PhotoMarks>> reading = readMarksOf(paths, std::move(listed));
    const QList<PhotoMarks> read = co_await std::move(reading);
    if (!self)
        co_return;
    QStringList nowSelected;
    bool changed = false;
    for (int i = 0; i < paths.size(); ++i) {
        const int row = rowOf(paths[i]);
        if (row < 0 || rows_[row].marks == read[i])
            continue;
        const bool was = isSelected(row) && rows_[row].marks.has_value();
        // A photo without marks shows nothing new unless the selection leaves it out.
        const bool shown = read[i] != PhotoMarks{} ||
                           (rows_[row].marks && *rows_[row].marks != PhotoMarks{}) ||
                           !selection_.isAll();
        rows_[row].marks = read[i];
        if (shown)
            model_->noteChanged(row);
        changed = true;
        const PhotoState state = photo(row).state;
        if (!was && isSelected(row) && state != PhotoState::Stored && state != PhotoState::Skipped)
            nowSelected << paths[i];
    }
    if (changed)
        emit selectionChanged();
    if (!nowSelected.isEmpty() && !selection_.isAll() && watched_->isActive())
        watched_->offer(nowSelected);
}

QString UploadSession::subfolderOf(int row) const {
    return CardFolders::subfolderOf(folder_, photo(row).path);
}

void UploadSession::watchSubfolders(const QStringList& known) {
    if (!subfolderLook_.isActive())
        subfolderLook_.start();
    if (!watched_->isActive())
        return;
    QPointer<UploadSession> self(this);
    const auto look = [folder = folder_] { return CardFolders::foldersBelow(folder); };
    const auto follow = [self, known](const QStringList& folders) {
        if (!self || !self->watched_->isActive())
            return;
        for (const QString& sub : folders) {
            if (self->subWatchers_.contains(sub))
                continue;
            // A folder made since the watch began is new whole: every photo in it arrives.
            auto watcher = std::make_shared<FolderWatcher>();
            watcher->setOptions(self->watcher_->options());
            QStringList knownHere;
            const QString prefix = sub + QLatin1Char('/');
            for (const QString& path : known) {
                if (path.startsWith(prefix) && !path.mid(prefix.size()).contains(QLatin1Char('/')))
                    knownHere << path;
            }
            UploadSession* session = self;
            connect(watcher.get(), &FolderWatcher::photosArrived, session,
                    [session](const QStringList& paths) {
                        session->onArrived(paths);
                        session->watched_->offer(paths);
                    });
            watcher->start(sub, knownHere);
            self->subWatchers_.insert(sub, watcher);
        }
    };
    QCoro::Task<QStringList> listing = WorkerPool::background().run(look);
    runUnawaited([](QCoro::Task<QStringList> task, decltype(follow) then) -> QCoro::Task<void> {
        const QStringList folders = co_await std::move(task);
        then(folders);
    }(std::move(listing), follow));
}
