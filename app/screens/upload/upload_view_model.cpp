#include "screens/upload/upload_view_model.h"

#include "core/api/auth_service.h"
#include "core/api/event_service.h"
#include "core/api/sign_in.h"
#include "core/async/unhandled_errors.h"
#include "core/async/worker_pool.h"
#include "core/constants/api_constants.h"
#include "core/errors.h"
#include "core/photo/card_folders.h"
#include "core/photo/directory_helper.h"
#include "core/storage/credential_store.h"
#include "core/storage/preferences_store.h"
#include "core/upload/photo_list_model.h"
#include "main/leave_question.h"
#include "main/platform_channels.h"
#include "main/screen_frame.h"
#include "screens/login/login.h"
#include "screens/select_event/select_event.h"
#include "screens/upload/folder_chooser.h"
#include "screens/upload/upload_limit_control.h"
#include "translations/app_messages.h"
#include "translations/text_lookup.h"

#include <QPointer>
#include <QStandardPaths>
#include <algorithm>
#include <memory>
#include <utility>

namespace {

// A sign-in that expired during a run is renewed once, without asking, when the user chose to
// be remembered (the password is in the secure storage); the new token is stored by the call.
QCoro::Task<bool> renewSignInQuietly() {
    return SignIn::renewFromStored(AuthService::shared(), CredentialStore::shared());
}

} // namespace

std::unique_ptr<UploadSessions> makeUserUploadSessions(IEventService& events) {
    auto sessions = std::make_unique<UploadSessions>(events);
    // What each event holds is kept per user, beside the preferences.
    sessions->setLedgerFolder(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
    sessions->setSignInRenewal(renewSignInQuietly);
    // How many uploads go at once: a preference, 1 to 6 (the engine's default unless set).
    if (PreferencesStore& preferences = PreferencesStore::shared(); preferences.isOpen()) {
        if (const auto inFlight = preferences.getString(UploadViewModel::kInFlightPreferenceKey))
            sessions->setInFlight(inFlight->toInt());
    }
    // The stored upload limit, for every upload through this client.
    UploadLimitControl::applyStored(events.client());
    return sessions;
}

namespace {

// Photos left: those of the folder that the run has not stored or skipped, less those the
// photographer's selection leaves out (no run takes them).
int photosLeft(const UploadSession& session, int fileCount) {
    const UploadSession::RunAccount& account = session.account();
    return std::max(0, fileCount - session.notSelectedCount() - account.stored - account.skipped);
}

} // namespace

UploadViewModel::UploadViewModel(Event event, UploadSessions& sessions, QWidget* parent)
    : ScreenState(parent), event_(std::move(event)), sessions_(&sessions) {
    restorePreferences();
    // The event's session goes on while other screens are shown: this screen shows it again.
    if (UploadSession* going = sessions_->sessionFor(event_.etkinlikId))
        attach(going, true);
}

UploadViewModel::UploadViewModel(Event event, QWidget* parent)
    : UploadViewModel(std::move(event), makeUserUploadSessions(EventService::shared()), parent) {}

UploadViewModel::UploadViewModel(Event event, IEventService& events, QWidget* parent)
    : UploadViewModel(std::move(event), makeUserUploadSessions(events), parent) {}

UploadViewModel::UploadViewModel(Event event, std::unique_ptr<UploadSessions> own, QWidget* parent)
    : ScreenState(parent), event_(std::move(event)), ownSessions_(std::move(own)),
      sessions_(ownSessions_.get()) {
    restorePreferences();
}

void UploadViewModel::restorePreferences() {
    if (PreferencesStore& preferences = PreferencesStore::shared(); preferences.isOpen())
        newestFirst = preferences.getBool(kNewestFirstPreferenceKey).value_or(true);
    // The last choice of which photos go, for the next folder chosen here.
    if (PreferencesStore& preferences = PreferencesStore::shared(); preferences.isOpen()) {
        if (const auto stored = preferences.getString(kSelectionPreferenceKey)) {
            if (const auto filter = SelectionFilter::fromText(*stored))
                selection = *filter;
        }
    }
}

UploadViewModel::~UploadViewModel() {
    for (const QMetaObject::Connection& wire : std::as_const(sessionWires_))
        disconnect(wire);
}

PhotoListModel* UploadViewModel::photoModel() const {
    return session_ ? session_->model() : nullptr;
}

int UploadViewModel::photoCount() const {
    return session_ ? session_->photoCount() : 0;
}

QStringList UploadViewModel::files() const {
    return session_ ? session_->paths() : QStringList();
}

void UploadViewModel::redraw() {
    emit stateChanged();
}

void UploadViewModel::firstShown() {
    runUnawaited(_generateQrCode());
}

QCoro::Task<void> UploadViewModel::pickFolderOnTap() {
    QPointer<UploadViewModel> self(this);
    const std::shared_ptr<FolderChooser> chooser = FolderChooser::current();
    const QString prompt = lookUpText(QStringLiteral("uploadView.selectFile"));
    const std::optional<QString> chosen = co_await chooser->chooseFolder(prompt);
    if (!self || !chosen) {
        co_return;
    }
    co_await chooseFolder(*chosen);
}

QCoro::Task<void> UploadViewModel::chooseFolder(QString folder) {
    QPointer<UploadViewModel> self(this);
    if (isUploading)
        co_return;
    stopWatching(WatchedUploads::RunningRun::Cancel);
    setState([&] { selectedDirectory = folder; });

    // A session of its own for the folder, kept only once it is listed: a folder that cannot
    // be listed leaves the one shown as it was.
    const UploadSession::Target target{event_.etkinlikId, event_.etkinlikDizini,
                                       event_.etkinlikSahibiId};
    std::unique_ptr<UploadSession> fresh = sessions_->make(target, folder);
    fresh->setSelection(selection);
    fresh->setIncludeSubfolders(includeSubfolders);
    QCoro::Task<void> listing = fresh->list();
    co_await std::move(listing);
    if (!self) {
        co_return;
    }
    bool offer = false;
    if (fresh->photoCount() == 0 && !includeSubfolders) {
        const auto lookBelow = [folder] { return CardFolders::hasPhotosBelow(folder); };
        offer = co_await WorkerPool::background().run(lookBelow);
        if (!self)
            co_return;
    }
    setState([&] { subfoldersOffered = offer; });
    fresh->setKeepWatching(keepWatching);
    fresh->setNewestFirst(newestFirst);
    attach(sessions_->adopt(std::move(fresh)), false);
    setState([&] {
        fileCount = photoCount();
        remainingCount = fileCount;
        isFolderSelected = true;
    });
}

void UploadViewModel::attach(UploadSession* session, bool restore) {
    for (const QMetaObject::Connection& wire : std::as_const(sessionWires_))
        disconnect(wire);
    sessionWires_.clear();
    session_ = session;
    if (!session) {
        emit sessionChanged();
        return;
    }
    QList<QMetaObject::Connection>& wires = sessionWires_;
    wires << connect(session, &UploadSession::runStarted, this, [this, session] {
        const int total = session->account().total;
        const int left = photosLeft(*session, fileCount);
        setState([&] {
            waitingForLedger = false;
            runTotal = total;
            runDone = 0;
            remainingCount = left;
        });
    });
    wires << connect(session, &UploadSession::photoUploading, this, [this, session](int row) {
        const QString name = session->uploadingName();
        setState([&] { uploadingFileName = name; });
        emit photoUploading(row);
    });
    wires << connect(session, &UploadSession::progressChanged, this, [this] { progressed(); });
    wires << connect(session, &UploadSession::photoSettled, this,
                     [this](int row) { photoSettled(row); });
    wires << connect(session, &UploadSession::waitChanged, this, [this, session] {
        const std::optional<RetryWait> wait = session->retryWait();
        const bool ledger = session->isWaitingForLedger();
        setState([&] {
            retryWait = wait;
            waitingForLedger = ledger;
        });
    });
    wires << connect(session, &UploadSession::runFinished, this,
                     [this](const UploadEngine::Summary& summary, bool watched) {
                         if (!watched) {
                             userRunEnded(summary);
                             return;
                         }
                         setState([&] {
                             retryWait.reset();
                             waitingForLedger = false;
                         });
                     });
    const auto selectionShown = [this, session] {
        QStringList labels;
        for (int row = 0; row < session->photoCount(); ++row) {
            const std::optional<PhotoMarks>& marks = session->marks(row);
            if (marks && !marks->label.isEmpty() &&
                !labels.contains(marks->label, Qt::CaseInsensitive))
                labels << marks->label;
        }
        labels.sort(Qt::CaseInsensitive);
        const int left = session->notSelectedCount();
        const SelectionFilter filter = session->selection();
        setState([&] {
            selection = filter;
            notSelected = left;
            labelsInFolder = labels;
        });
    };
    wires << connect(session, &UploadSession::selectionChanged, this, selectionShown);
    selectionShown();
    wires << connect(session, &UploadSession::pausedChanged, this,
                     [this, session] { setState([&] { isPaused = session->isPaused(); }); });
    wires << connect(session, &UploadSession::watchChanged, this, [this, session] {
        setState([&] {
            isWatching = session->isWatching();
            watchedArrived = session->watchedArrived();
            keepWatching = session->keepWatching();
            newestFirst = session->newestFirst();
        });
    });

    if (restore) {
        // Shown again: the folder, and what its run or watch is doing now or did last.
        const UploadSession::RunAccount& account = session->account();
        const bool running = session->isUserRun();
        setState([&] {
            selectedDirectory = session->folder();
            isFolderSelected = true;
            fileCount = session->photoCount();
            remainingCount = photosLeft(*session, fileCount);
            isUploading = running;
            isCancelRequested = running && session->engine().isCancelRequested();
            uploadingFileName = session->uploadingName();
            runTotal = session->isRunning() ? account.total : 0;
            runDone = session->isRunning() ? account.done : 0;
            uploadProgress = running ? session->fraction() : 0.0;
            retryWait = session->retryWait();
            waitingForLedger = session->isWaitingForLedger();
            isWatching = session->isWatching();
            watchedArrived = session->watchedArrived();
            keepWatching = session->keepWatching();
            includeSubfolders = session->includesSubfolders();
            newestFirst = session->newestFirst();
            isPaused = session->isPaused();
        });
        for (int row = 0; row < session->photoCount(); ++row) {
            if (session->inLastRun(row))
                noteInMessage(row);
        }
        if (!session->isRunning() && session->lastSummary() && !account.watched)
            showRunEnd(*session->lastSummary());
    }
    emit sessionChanged();
}

void UploadViewModel::noteInMessage(int row) {
    const PhotoItem& item = session_->photo(row);
    const PhotoWithCause photo{item.name, item.message};
    switch (item.state) {
    case PhotoState::Skipped:
        // A skipped photo has a cause only when it is the same photo as another one.
        setState([&] {
            ++skippedCount;
            skippedAsTwinCount += item.message.isEmpty() ? 0 : 1;
        });
        break;
    case PhotoState::Refused:
        setState([&] { refusedPhotos.append(photo); });
        break;
    case PhotoState::Failed:
        failedPaths_ << item.path;
        setState([&] { failedPhotos.append(photo); });
        break;
    case PhotoState::Uncertain:
        uncertainPaths_ << item.path;
        setState([&] { uncertainPhotos.append(photo); });
        break;
    default:
        break;
    }
}

void UploadViewModel::photoSettled(int row) {
    const UploadSession::RunAccount& account = session_->account();
    setState([&] {
        remainingCount = photosLeft(*session_, fileCount);
        runDone = account.done;
    });
    noteInMessage(row);
}

void UploadViewModel::progressed() {
    if (!session_->isUserRun())
        return;
    const double fraction = session_->fraction();
    const std::optional<double> speed = session_->bytesPerSecond();
    const std::optional<qint64> left = session_->secondsLeft();
    const int done = session_->account().done;
    setState([&] {
        uploadProgress = std::max(uploadProgress, fraction);
        speedBytesPerSecond = speed;
        secondsLeft = left;
        runDone = done;
    });
}

void UploadViewModel::uploadButtonOnPress() {
    startRun({});
}

void UploadViewModel::uploadAgainOnPress() {
    runUnawaited(askUploadAgain());
}

QCoro::Task<void> UploadViewModel::askUploadAgain() {
    QPointer<UploadViewModel> self(this);
    if (!session_ || isUploading)
        co_return;
    // Every photo goes, so every one the event holds would be there twice.
    const FolderAccount account = folderAccount();
    const std::shared_ptr<LeaveQuestion> question = LeaveQuestion::current();
    QCoro::Task<bool> asking =
        question->ask(AppMessages::uploadAgainQuestion(account.photos, account.onEvent),
                      AppMessages::sendAgainChoice(), AppMessages::keepAsIs());
    const bool yes = co_await std::move(asking);
    if (!self || !yes)
        co_return;
    uploadAgainConfirmed();
}

void UploadViewModel::uploadAgainConfirmed() {
    UploadEngine::RunOptions options;
    options.uploadAgain = true;
    startRun(options);
}

void UploadViewModel::toggleSkippedReasons() {
    setState([this] { showSkippedReasons = !showSkippedReasons; });
}

FolderAccount UploadViewModel::folderAccount() const {
    return session_ ? FolderAccount::of(*session_) : FolderAccount{};
}

void UploadViewModel::sendAnywayAfterDamageOnPress() {
    if (!damagedLedgerQuestion)
        return;
    UploadEngine::RunOptions options = askedRun_;
    options.sendAgainAfterDamage = true;
    startRun(options);
}

void UploadViewModel::retryOnPress() {
    const QStringList retryable = folderAccount().retryable;
    if (retryable.isEmpty())
        return;
    UploadEngine::RunOptions options;
    options.only = retryable;
    startRun(options);
}

void UploadViewModel::sendUncertainAgainOnPress() {
    if (uncertainPaths_.isEmpty())
        return;
    UploadEngine::RunOptions options;
    options.only = uncertainPaths_;
    options.uploadAgain = true;
    startRun(options);
}

void UploadViewModel::retryNowOnPress() {
    if (session_)
        session_->retryNow();
}

void UploadViewModel::startRun(UploadEngine::RunOptions options) {
    if (isUploading || !session_ || session_->isRunning()) {
        // One run at a time (a watched folder's own included); the button is not shown in
        // either case.
        return;
    }
    nextRun_ = std::move(options);
    // The photos the selection leaves out are not among those left to go.
    const int notSelected = session_ ? session_->notSelectedCount() : 0;
    setState([&] {
        isUploading = true;
        if (notSelected > 0)
            remainingCount = std::max(0, fileCount - notSelected);
        // The messages belong to the previous run.
        runFailure.reset();
        refusedPhotos.clear();
        failedPhotos.clear();
        uncertainPhotos.clear();
        skippedCount = 0;
        skippedAsTwinCount = 0;
        retryWait.reset();
        ledgerSetAside.reset();
        waitingForLedger = false;
        damagedLedgerQuestion = false;
        lastRun.reset();
        uploadProgress = 0.0;
        speedBytesPerSecond.reset();
        secondsLeft.reset();
        runDone = 0;
        runTotal = 0;
    });
    failedPaths_.clear();
    uncertainPaths_.clear();
    runUnawaited(uploadChosenFolder());
}

QCoro::Task<void> UploadViewModel::uploadChosenFolder() {
    QPointer<UploadViewModel> self(this);
    UploadSession* session = session_;
    if (!session) {
        endRun();
        co_return;
    }
    const int endsBefore = runEnds_;
    const UploadEngine::RunOptions options = std::exchange(nextRun_, {});
    // Named before it is awaited: temporaries inside a co_await expression are not safe with
    // every compiler's coroutines.
    QCoro::Task<UploadEngine::Summary> run = session->run(options);
    const UploadEngine::Summary summary = co_await std::move(run);
    // The session told this screen how the run ended, unless the run never began (another
    // was going on).
    if (self && runEnds_ == endsBefore) {
        endRun();
        emit runFinished();
    }
    if (summary.error) {
        std::rethrow_exception(summary.error);
    }
}

void UploadViewModel::userRunEnded(const UploadEngine::Summary& summary) {
    ++runEnds_;
    showRunEnd(summary);
    emit runFinished();
}

void UploadViewModel::showRunEnd(const UploadEngine::Summary& summary) {
    const UploadSession::RunAccount& account = session_->account();
    RunSummary tally;
    tally.stored = account.stored;
    tally.bytes = account.bytes;
    tally.skipped = summary.skipped;
    tally.refused = summary.refused;
    tally.failed = summary.failed;
    tally.uncertain = summary.uncertain;
    tally.notPhotos = summary.notPhotos;
    tally.sentAgain = summary.sentAgain;
    tally.elapsedMs = account.elapsedMs;
    tally.cancelled = summary.end == UploadEngine::Summary::End::Cancelled;
    tally.stopped = summary.end == UploadEngine::Summary::End::Stopped;
    {
        const QString aside = summary.ledgerSetAside;
        setState([&] {
            retryWait.reset();
            waitingForLedger = false;
            if (!aside.isEmpty())
                ledgerSetAside = aside;
            // A run that stopped to ask did nothing to account for.
            if (!summary.needsConfirmation)
                lastRun = tally;
            speedBytesPerSecond.reset();
            secondsLeft.reset();
        });
    }

    if (summary.needsConfirmation) {
        askedRun_ = session_->lastRunOptions();
        setState([&] {
            uploadProgress = 0.0;
            isUploading = false;
            isCancelRequested = false;
            damagedLedgerQuestion = true;
        });
        return;
    }
    switch (summary.end) {
    case UploadEngine::Summary::End::Stopped: {
        // The counters stay as after the last counted photo.
        const RunFailure shown{summary.stoppedAt.isEmpty()
                                   ? QString()
                                   : DirectoryHelper::displayName(summary.stoppedAt),
                               summary.signInExpired ? AppMessages::signInExpired()
                               : summary.eventGone   ? AppMessages::eventGone()
                                                     : AppMessages::cause(summary.cause)};
        setState([&] {
            uploadProgress = 0.0;
            isUploading = false;
            isCancelRequested = false;
            runFailure = shown;
        });
        break;
    }
    case UploadEngine::Summary::End::Cancelled:
        setState([this] {
            uploadProgress = 0.0;
            isCancelRequested = false;
            isUploading = false;
        });
        break;
    case UploadEngine::Summary::End::Completed:
        endRun();
        break;
    }
}

void UploadViewModel::setIncludeSubfolders(bool on) {
    if (on == includeSubfolders || isUploading)
        return;
    setState([&] {
        includeSubfolders = on;
        subfoldersOffered = false;
    });
    if (selectedDirectory && (!session_ || !session_->isWorking()))
        runUnawaited(chooseFolder(*selectedDirectory));
}

void UploadViewModel::setSelection(const SelectionFilter& filter) {
    if (filter == selection)
        return;
    setState([&] { selection = filter; });
    if (session_)
        session_->setSelection(filter);
    if (PreferencesStore& preferences = PreferencesStore::shared(); preferences.isOpen())
        runUnawaited(preferences.setString(kSelectionPreferenceKey, filter.toText()));
}

void UploadViewModel::setKeepWatching(bool on) {
    if (on == keepWatching)
        return;
    setState([&] { keepWatching = on; });
    // The session begins the watch when a run of the folder has completed.
    if (session_)
        session_->setKeepWatching(on);
}

void UploadViewModel::setNewestFirst(bool on) {
    if (on == newestFirst)
        return;
    setState([&] { newestFirst = on; });
    if (session_)
        session_->setNewestFirst(on);
    if (PreferencesStore& preferences = PreferencesStore::shared(); preferences.isOpen())
        runUnawaited(preferences.setBool(kNewestFirstPreferenceKey, on));
}

void UploadViewModel::setWatchOptions(FolderWatcher::Options options) {
    sessions_->setWatchOptions(options);
}

void UploadViewModel::stopWatching(WatchedUploads::RunningRun running) {
    if (session_)
        session_->stopWatching(running);
}

QString UploadViewModel::describeMark(int index) const {
    PhotoListModel* model = photoModel();
    if (!model || index < 0 || index >= model->rowCount())
        return {};
    const QModelIndex at = model->index(index);
    return AppMessages::describePhoto(
        at.data().toString(), PhotoState(at.data(PhotoListModel::StateRole).toInt()),
        at.data(PhotoListModel::TouchedRole).toBool(),
        at.data(PhotoListModel::BytesSentRole).toLongLong(),
        at.data(PhotoListModel::BytesTotalRole).toLongLong(),
        at.data(PhotoListModel::CauseRole).toString(), QStringLiteral("\n"),
        at.data(PhotoListModel::RawPairRole).toString());
}

void UploadViewModel::endRun() {
    if (!isUploading && !isCancelRequested) {
        return;
    }
    setState([this] {
        uploadProgress = 0.0;
        isUploading = false;
        // A cancel pressed during the last photo must not stop the next run at its start.
        isCancelRequested = false;
    });
}

void UploadViewModel::clearSelection() {
    // The folder's session goes: its watch stops, and its photos leave the screen, and with
    // them everything said about its runs (whose buttons would act on nothing).
    if (session_)
        sessions_->close(event_.etkinlikId);
    attach(nullptr, false);
    dismissMessage();
    failedPaths_.clear();
    uncertainPaths_.clear();
    setState([this] {
        isFolderSelected = false;
        retryWait.reset();
        waitingForLedger = false;
        isWatching = false;
        watchedArrived = 0;
        showSkippedReasons = false;
    });
}

void UploadViewModel::pauseUploadOnPress() {
    if (session_)
        session_->setPaused(true);
}

void UploadViewModel::resumeUploadOnPress() {
    if (session_)
        session_->setPaused(false);
}

void UploadViewModel::cancelUploadOnPress() {
    if (isCancelRequested) {
        stopNowOnPress();
        return;
    }
    setState([this] { isCancelRequested = true; });
    if (session_)
        session_->cancel();
}

bool UploadViewModel::canStopNow() const {
    for (const UploadSession* other : sessions_->sessions()) {
        if (other != session_ && other->isRunning())
            return false;
    }
    return session_ && session_->isRunning();
}

void UploadViewModel::stopNowOnPress() {
    if (session_ && isCancelRequested && canStopNow())
        session_->stopNow();
}

void UploadViewModel::toggleFillThumbnails() {
    setState([this] { fillThumbnails = !fillThumbnails; });
}

void UploadViewModel::dismissMessage() {
    setState([this] {
        runFailure.reset();
        refusedPhotos.clear();
        failedPhotos.clear();
        uncertainPhotos.clear();
        skippedCount = 0;
        skippedAsTwinCount = 0;
        ledgerSetAside.reset();
        damagedLedgerQuestion = false;
        qrFailure.reset();
        qrSavedPath.reset();
        qrSaveFailure.reset();
        eventPageFailure.reset();
        lastRun.reset();
    });
}

QCoro::Task<void> UploadViewModel::_generateQrCode() {
    QPointer<UploadViewModel> self(this);
    qrCode_ = EventQrCode::startRendering(event_.karekod);
    const EventQrCode code = qrCode_;
    std::optional<QByteArray> png;
    try {
        png = co_await code.png();
    } catch (const FormatError&) {
        // Not encodable: qrImage stays unset; the QR button tells the user when pressed.
        co_return;
    }
    if (!self) {
        co_return;
    }
    setState([&] { qrImage = std::move(png); });
}

QCoro::Task<void> UploadViewModel::generateAndSaveQrCode() {
    QPointer<UploadViewModel> self(this);
    if (!qrCode_.isStarted()) {
        // Pressed before the screen was first shown.
        qrCode_ = EventQrCode::startRendering(event_.karekod);
    }
    const EventQrCode code = qrCode_;
    const QString title = event_.etkinlikBaslik;
    const std::shared_ptr<FolderChooser> chooser = FolderChooser::current();
    EventQrCode::SaveOutcome outcome;
    std::optional<QString> notWritten;
    try {
        QCoro::Task<EventQrCode::SaveOutcome> saving = code.save(chooser, title);
        outcome = co_await std::move(saving);
    } catch (const FileSystemError& e) {
        notWritten = e.message();
    }
    if (!self) {
        co_return;
    }
    if (notWritten || outcome.status == EventQrCode::SaveStatus::Saved) {
        const QString path = outcome.path;
        self->setState([&] {
            qrSaveFailure = notWritten;
            qrSavedPath = notWritten ? std::nullopt : std::optional<QString>(path);
        });
    } else if (outcome.status == EventQrCode::SaveStatus::NotEncodable) {
        const QString why = outcome.failure;
        setState([&] { qrFailure = why; });
    }
}

QString UploadViewModel::eventUrl() const {
    return ApiConstants::shared().webUrl + QStringLiteral("#/etkinlik/etkinlikekleguncelle;id=") +
           QString::number(event_.etkinlikId);
}

void UploadViewModel::launchEventUrl() {
    runUnawaited(openEventPage());
}

QCoro::Task<void> UploadViewModel::openEventPage() {
    QPointer<UploadViewModel> self(this);
    const QString url = eventUrl();
    bool opened = false;
    try {
        QCoro::Task<void> opening = UrlOpener::openUrl(url);
        co_await std::move(opening);
        opened = true;
    } catch (const KestrovaError&) {
        // No browser, or the opener is missing: told below with the address.
    }
    if (!self)
        co_return;
    self->setState([&] { eventPageFailure = opened ? std::nullopt : std::optional<QString>(url); });
}

void UploadViewModel::changeEventOnTap() {
    // The event's session goes on behind the event selection, and this screen's successor for
    // the event shows it again. A screen's own sessions go with it.
    if (ScreenFrame* f = frame()) {
        f->replace(std::make_unique<SelectEvent>(appSessions()));
    }
}

void UploadViewModel::logoutButtonOnPress() {
    runUnawaited(logOut());
}

QCoro::Task<void> UploadViewModel::logOut() {
    QPointer<UploadViewModel> self(this);
    QCoro::Task<bool> asking = LeaveQuestion::mayLeave(*sessions_, LeaveQuestion::Leaving::LogOut);
    if (!co_await std::move(asking) || !self)
        co_return;
    // The next one to sign in may be someone else: nothing of this account goes on, nor comes
    // back after a restart.
    sessions_->logOut();
    if (ScreenFrame* f = frame()) {
        f->replace(std::make_unique<Login>(appSessions()));
    }
}
