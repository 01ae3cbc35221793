#include "core/upload/upload_session.h"

#include "core/async/unhandled_errors.h"
#include "core/async/worker_pool.h"
#include "core/photo/card_folders.h"
#include "core/photo/directory_helper.h"
#include "core/photo/selection_reader.h"
#include "core/upload/marks_reading.h"
#include "core/upload/photo_list_model.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QSet>
#include <algorithm>
#include <utility>

UploadSession::UploadSession(IEventService& service, Target target, QString folder,
                             const Settings& settings, QObject* parent)
    : QObject(parent), target_(std::move(target)), folder_(std::move(folder)),
      engine_(std::make_unique<UploadEngine>(service)) {
    model_ = new PhotoListModel(*this, this);
    engine_->setLedgerFolder(settings.ledgerFolder);
    if (settings.retry)
        engine_->setRetryOptions(*settings.retry);
    engine_->setInFlight(settings.inFlight);
    if (settings.renewSignIn)
        engine_->setSignInRenewal(settings.renewSignIn);
    watcher_ = std::make_unique<FolderWatcher>();
    watcher_->setOptions(settings.watch);
    // Before the watch's own handler: an arrival is a row of the session before its run.
    connect(watcher_.get(), &FolderWatcher::photosArrived, this, &UploadSession::onArrived);
    watched_ = std::make_unique<WatchedUploads>(*engine_, *watcher_);
    connect(watched_.get(), &WatchedUploads::runStarting, this, [this] {
        account_ = RunAccount{};
        fraction_ = 0;
    });

    UploadEngine* engine = engine_.get();
    connect(engine, &UploadEngine::runStarted, this, &UploadSession::onRunStarted);
    connect(engine, &UploadEngine::photosJoined, this, &UploadSession::onPhotosJoined);
    connect(engine, &UploadEngine::photoChanged, this, &UploadSession::onPhotoChanged);
    connect(engine, &UploadEngine::uploadStarted, this, [this](int index) {
        const int row = rowOfRun(index);
        if (row < 0)
            return;
        estimator_.photoStarted(index);
        uploadingName_ = engine_->photos()[index].name;
        emit photoUploading(row);
        updateProgress(true);
    });
    connect(engine, &UploadEngine::uploadProgress, this,
            [this](int index, qint64 sent, qint64 total) {
                const int row = rowOfRun(index);
                if (row < 0)
                    return;
                estimator_.photoProgress(index, sent, total);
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
}

UploadSession::~UploadSession() {
    // The model goes before the records it reads; views of it see it go.
    delete std::exchange(model_, nullptr);
}

QCoro::Task<void> UploadSession::list() {
    if (listed_)
        co_return;
    QPointer<UploadSession> self(this);
    const auto listFolder = [folder = folder_, below = includeSubfolders_] {
        return below ? CardFolders::readPhotosBelow(folder)
                     : DirectoryHelper::readPublicFilesInDirectory(folder);
    };
    const QStringList paths = co_await WorkerPool::background().run(listFolder);
    if (!self || listed_)
        co_return;
    listed_ = true;
    append(paths);
    QCoro::Task<void> reading = readMarks(paths);
    co_await std::move(reading);
}

const PhotoItem& UploadSession::photo(int row) const {
    const Row& r = rows_[row];
    if (r.runIndex >= 0 && r.runIndex < engine_->photos().size())
        return engine_->photos()[r.runIndex];
    return r.kept;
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
    QStringList fresh;
    QSet<QString> seen;
    for (const QString& path : paths) {
        if (!rowOf_.contains(path) && !seen.contains(path)) {
            seen.insert(path);
            fresh << path;
        }
    }
    if (fresh.isEmpty())
        return;
    model_->beginAppend(int(fresh.size()));
    rows_.reserve(rows_.size() + fresh.size());
    for (const QString& path : std::as_const(fresh)) {
        Row row;
        row.kept.path = path;
        // A name that is not valid UTF-8 is shown as people read it, as the engine names it.
        row.kept.name = DirectoryHelper::displayName(QFileInfo(path).fileName());
        rowOf_.insert(path, int(rows_.size()));
        rows_.append(row);
    }
    model_->endAppend();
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
            return !self || self->stillSelected(path);
        };
    }
    // Named before it is awaited: temporaries inside a co_await expression are not safe with
    // every compiler's coroutines.
    QCoro::Task<Summary> task = engine_->run(folder_, target_, std::move(options));
    Summary summary = co_await std::move(task);
    co_return summary;
}

void UploadSession::cancel() {
    engine_->cancel();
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

void UploadSession::onRunStarted() {
    const QList<PhotoItem>& photos = engine_->photos();
    QStringList paths;
    paths.reserve(photos.size());
    for (const PhotoItem& item : photos)
        paths << item.path;
    // Photos that came into the folder since it was listed join at its end.
    append(paths);
    ++runNumber_;
    runListed_ = true;
    runRows_.clear();
    runRows_.reserve(photos.size());
    for (int i = 0; i < photos.size(); ++i) {
        const int row = rowOf_.value(photos[i].path);
        Row& r = rows_[row];
        r.runIndex = i;
        r.run = runNumber_;
        r.touched = true;
        r.kept = PhotoItem{};
        runRows_ << row;
        model_->noteChanged(row);
    }
    settled_ = QList<bool>(photos.size(), false);
    account_ = RunAccount{};
    account_.total = int(photos.size());
    account_.watched = !userRun_;
    fraction_ = 0;
    waitingForLedger_ = false;
    estimator_.start(int(photos.size()));
    runClock_.start();
    progressClock_.invalidate();
    emit runStarted(!userRun_);
    emit activityChanged();
    updateProgress(true);
}

void UploadSession::onPhotosJoined(int first, int count) {
    const QList<PhotoItem>& photos = engine_->photos();
    QStringList paths;
    for (int i = first; i < first + count; ++i)
        paths << photos[i].path;
    append(paths);
    for (int i = first; i < first + count; ++i) {
        const int row = rowOf_.value(photos[i].path);
        Row& r = rows_[row];
        r.runIndex = i;
        r.run = runNumber_;
        r.touched = true;
        r.kept = PhotoItem{};
        runRows_ << row;
        settled_ << false;
        model_->noteChanged(row);
    }
    account_.total += count;
    estimator_.addPhotos(count);
    emit activityChanged();
    updateProgress(true);
}

void UploadSession::onPhotoChanged(int index) {
    const int row = rowOfRun(index);
    if (row < 0)
        return;
    model_->noteChanged(row);
    const PhotoItem& item = engine_->photos()[index];
    if (!isFinal(item.state) || settled_[index])
        return;
    settled_[index] = true;
    ++account_.done;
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
    estimator_.photoDone(index);
    updateProgress(true);
    emit photoSettled(row);
}

void UploadSession::onRunFinished(const UploadEngine::Summary& summary) {
    // The engine's list goes with its next run: each photo's record is kept here till then.
    const QList<PhotoItem>& photos = engine_->photos();
    for (int i = 0; i < runRows_.size(); ++i) {
        Row& r = rows_[runRows_[i]];
        if (i < photos.size())
            r.kept = photos[i];
        r.runIndex = -1;
    }
    runRows_.clear();
    settled_.clear();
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

void UploadSession::setWatchOptions(FolderWatcher::Options options) {
    watcher_->setOptions(options);
}

void UploadSession::startWatching() {
    // A photo the runs could not prepare or send (a copy still being written, say) is not
    // known, so the watch takes it once it is complete; the others go again only if they
    // change.
    QStringList known;
    for (int row = 0; row < rows_.size(); ++row) {
        const PhotoItem& item = photo(row);
        switch (item.state) {
        case PhotoState::Stored:
        case PhotoState::Skipped:
        case PhotoState::Refused:
        case PhotoState::Uncertain:
            known << item.path;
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
        sidecars_->start(folder_);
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
    for (const QString& path : paths) {
        // A photo reported again has changed: its thumbnail may show something else.
        const int row = rowOf_.value(path, -1);
        if (row >= 0) {
            ++rows_[row].version;
            model_->noteChanged(row);
        }
    }
    append(paths);
    // A new photo's marks, or a rewritten one's: it goes once they select it.
    if (!selection_.isAll())
        runUnawaited(readMarks(paths));
    watchedArrived_ += int(paths.size());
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
            [self](const QString& path) { return !self || self->stillSelected(path); });
        if (watched_->isActive() && !sidecars_->isWatching())
            sidecars_->start(folder_);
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

bool UploadSession::stillSelected(const QString& path) {
    if (selection_.isAll())
        return true;
    // A sidecar or a single marker run: a bounded read, fresh, so that a mark changed a moment
    // ago is what decides.
    const PhotoMarks now = SelectionReader::read(path);
    const int row = rowOf(path);
    if (row >= 0 && rows_[row].marks != now) {
        rows_[row].marks = now;
        model_->noteChanged(row);
        emit selectionChanged();
    }
    return selection_.selects(now);
}

QCoro::Task<void> UploadSession::readMarks(QStringList paths) {
    if (paths.isEmpty())
        co_return;
    QPointer<UploadSession> self(this);
    QCoro::Task<QList<PhotoMarks>> reading = readMarksOf(paths);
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
