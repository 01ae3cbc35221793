#include "upload_tool.h"

#include "core/api/auth_service.h"
#include "core/api/event_service.h"
#include "core/async/worker_pool.h"
#include "core/constants/api_constants.h"
#include "core/errors.h"
#include "core/net/interceptor.h"
#include "core/net/network_manager.h"
#include "core/photo/card_folders.h"
#include "core/photo/directory_helper.h"
#include "core/photo/out_folder.h"
#include "core/photo/photo_pairs.h"
#include "core/photo/selection_reader.h"
#include "core/storage/atomic_file.h"
#include "core/storage/credential_store.h"
#include "core/storage/preferences_store.h"
#include "core/upload/folder_watcher.h"
#include "core/upload/marks_reading.h"
#include "core/upload/sidecar_watch.h"
#include "core/upload/stay_awake.h"
#include "core/upload/subfolder_watch.h"
#include "core/upload/watched_uploads.h"
#include "upload_report.h"
#include "wire_tally.h"

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

UploadReport::Style reportStyle(bool json) {
    if (json)
        return UploadReport::Style::Json;
    return ::isatty(STDOUT_FILENO) ? UploadReport::Style::Terminal : UploadReport::Style::Lines;
}

// A renewal with the credentials given for this process: taken by value into the frame, so
// nothing of the caller has to live on while it waits.
QCoro::Task<bool> renewWith(AuthService* auth, SignIn::Credentials credentials, WireTally* wire) {
    const WireTally::Request onWire(*wire, WireTally::Kind::Other);
    const SignIn::Result result = co_await SignIn::signIn(*auth, credentials);
    co_return result.signedIn;
}

QCoro::Task<bool> renewStored(AuthService* auth, WireTally* wire) {
    const WireTally::Request onWire(*wire, WireTally::Kind::Other);
    co_return co_await SignIn::renewFromStored(*auth, CredentialStore::shared());
}

QString uploadsText(int count) {
    return count == 1 ? QStringLiteral("1 upload") : QStringLiteral("%1 uploads").arg(count);
}

// In the station's own time, as people read the event's dates.
QString dateText(DateTime d) {
    if (d.isUtc) {
        const QDateTime local = d.toQDateTime().toLocalTime();
        d.year = local.date().year();
        d.month = local.date().month();
        d.day = local.date().day();
        d.hour = local.time().hour();
        d.minute = local.time().minute();
    }
    QString text = QStringLiteral("%1-%2-%3")
                       .arg(d.year, 4, 10, QLatin1Char('0'))
                       .arg(d.month, 2, 10, QLatin1Char('0'))
                       .arg(d.day, 2, 10, QLatin1Char('0'));
    if (d.hour != 0 || d.minute != 0)
        text += QStringLiteral(" %1:%2")
                    .arg(d.hour, 2, 10, QLatin1Char('0'))
                    .arg(d.minute, 2, 10, QLatin1Char('0'));
    return text;
}

std::string isoText(const DateTime& d) {
    QString text = QStringLiteral("%1-%2-%3T%4:%5:%6")
                       .arg(d.year, 4, 10, QLatin1Char('0'))
                       .arg(d.month, 2, 10, QLatin1Char('0'))
                       .arg(d.day, 2, 10, QLatin1Char('0'))
                       .arg(d.hour, 2, 10, QLatin1Char('0'))
                       .arg(d.minute, 2, 10, QLatin1Char('0'))
                       .arg(d.second, 2, 10, QLatin1Char('0'));
    if (d.isUtc)
        text += QLatin1Char('Z');
    return text.toStdString();
}

void writeOut(const QString& line) {
    const QByteArray bytes = line.toLocal8Bit() + '\n';
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

} // namespace

UploadTool::UploadTool(UploadToolOptions options, std::optional<QString> password, QObject* parent)
    : QObject(parent), options_(std::move(options)), password_(std::move(password)) {
    ApiConstants& constants = ApiConstants::shared();
    if (!options_.serviceUrl.isEmpty())
        constants.baseUrl = options_.serviceUrl;
    // The same client as the application's: its address, its trusted roots and the stored
    // token on every request (the address also names the record of uploads).
    HttpClientOptions http;
    http.baseUrl = constants.baseUrl;
    http.extraCaFile = constants.extraCaFile;
    http.noProgressLimit = constants.noProgressLimit;
    client_ = std::make_unique<HttpClient>(std::move(http));
    // One limit for the tool's uploads, all connections together.
    client_->setUploadRate(options_.bandwidthLimit);
    client_->addInterceptor(std::make_shared<TokenInterceptor>(CredentialStore::shared()));
    auth_ = std::make_unique<AuthService>(*client_);
    // Standard output is the report: the service's raw replies stay out of it.
    events_ = std::make_unique<EventService>(*client_, EventService::ReplyEcho::None);
    wire_ = std::make_unique<WireTally>();
    tallied_ = std::make_unique<TalliedEventService>(*events_, *wire_);
    connect(wire_.get(), &WireTally::changed, this, &UploadTool::endWhenOnlyOthersOnWire);
    report_ = std::make_unique<UploadReport>(reportStyle(options_.json));
}

UploadTool::~UploadTool() {
    // The watch before the engine it drives, the engine before the service it sends through.
    sidecars_.reset();
    subfolders_.reset();
    watched_.reset();
    watcher_.reset();
    engine_.reset();
}

void UploadTool::fail(const QString& message) const {
    std::fprintf(stderr, "kestrova-upload: %s\n", qPrintable(message));
    std::fflush(stderr);
}

QCoro::Task<int> UploadTool::run() {
    // The preferences and the records of uploads are the user's alone, as the application
    // keeps them.
    for (const QString& folder :
         {QFileInfo(PreferencesStore::defaultFilePath()).absolutePath(),
          QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)}) {
        try {
            makePrivateFolder(folder);
        } catch (const FileSystemError& e) {
            fail(e.message());
            co_return kPhotosFailed;
        }
    }

    const int signedIn = co_await signIn();
    if (signedIn != kDone)
        co_return signedIn;
    if (stopRequested_) {
        fail(QStringLiteral("interrupted before anything was sent."));
        co_return kInterrupted;
    }

    QList<Event> events;
    try {
        events = co_await tallied_->fetchEvents();
    } catch (const KestrovaError& e) {
        fail(QStringLiteral("cannot read your events: %1").arg(e.message()));
        co_return kPhotosFailed;
    }
    if (stopRequested_) {
        fail(QStringLiteral("interrupted before anything was sent."));
        co_return kInterrupted;
    }
    if (options_.mode == UploadToolOptions::Mode::ListEvents)
        co_return co_await listEvents(std::move(events));

    for (const Event& event : std::as_const(events)) {
        if (event.etkinlikId == options_.eventId)
            co_return co_await upload(event);
    }
    fail(QStringLiteral("you have no active event with the id %1 (--list-events shows yours).")
             .arg(options_.eventId));
    co_return kNoSuchEvent;
}

QCoro::Task<int> UploadTool::signIn() {
    CredentialStore& cache = CredentialStore::shared();
    try {
        if (password_) {
            // A sign-in given for this run alone leaves the stored one as it is and needs no
            // Secret Service: its token stays in this process.
            if (!options_.remember)
                cache.keepTokenInMemory();
            const SignIn::Credentials given{options_.user, *password_};
            std::optional<WireTally::Request> onWire(std::in_place, *wire_, WireTally::Kind::Other);
            const SignIn::Result result = co_await SignIn::signIn(*auth_, given);
            onWire.reset();
            if (!result.signedIn) {
                fail(QStringLiteral("the service refused the sign-in of %1%2")
                         .arg(options_.user, result.message.isEmpty()
                                                 ? QStringLiteral(".")
                                                 : QStringLiteral(": ") + result.message));
                co_return kNoSignIn;
            }
            if (options_.remember)
                co_await SignIn::remember(cache, true, given);
            // Signs in again with what was given, should the sign-in expire during a run.
            engineRenewal_ = [auth = auth_.get(), given, wire = wire_.get()] {
                return renewWith(auth, given, wire);
            };
            co_return kDone;
        }
        const std::optional<SignIn::Credentials> stored = co_await SignIn::stored(cache);
        if (!stored) {
            fail(QStringLiteral("no stored sign-in: sign in once in Kestrova with \"Remember "
                                "me\" on, or use --user EMAIL --password-stdin (--remember "
                                "stores it)."));
            co_return kNoSignIn;
        }
        const SignIn::Credentials sent = *stored;
        std::optional<WireTally::Request> onWire(std::in_place, *wire_, WireTally::Kind::Other);
        const SignIn::Result result = co_await SignIn::signIn(*auth_, sent);
        onWire.reset();
        if (!result.signedIn) {
            fail(QStringLiteral("the service refused the stored sign-in of %1%2 Sign in again in "
                                "Kestrova, or with --user EMAIL --password-stdin --remember.")
                     .arg(sent.email,
                          result.message.isEmpty()
                              ? QStringLiteral(".")
                              : QStringLiteral(": ") + result.message + QLatin1Char('.')));
            co_return kNoSignIn;
        }
        engineRenewal_ = [auth = auth_.get(), wire = wire_.get()] {
            return renewStored(auth, wire);
        };
        co_return kDone;
    } catch (const StorageError& e) {
        // The Secret Service may come up later (a station still starting): worth another try.
        fail(password_
                 ? QStringLiteral("cannot remember the sign-in (--remember): %1").arg(e.message())
                 : QStringLiteral("cannot read the stored sign-in: %1").arg(e.message()));
    } catch (const KestrovaError& e) {
        fail(QStringLiteral("cannot sign in: %1").arg(e.message()));
    }
    co_return kPhotosFailed;
}

QCoro::Task<int> UploadTool::listEvents(QList<Event> events) {
    if (options_.json) {
        for (const Event& e : std::as_const(events)) {
            nlohmann::ordered_json line;
            line["id"] = e.etkinlikId;
            line["title"] = e.etkinlikBaslik.toStdString();
            line["start"] = isoText(e.etkinlikBaslangicTarihi);
            line["end"] = isoText(e.etkinlikBitisTarihi);
            line["photos"] = e.yuklenenResimSayisi;
            writeOut(QString::fromStdString(line.dump()));
        }
        co_return kDone;
    }
    if (events.isEmpty()) {
        writeOut(QStringLiteral("You have no active events."));
        co_return kDone;
    }
    // Columns as wide as their longest entry; the title last, as long as it is.
    QStringList ids, starts, ends, photos;
    for (const Event& e : std::as_const(events)) {
        ids << QString::number(e.etkinlikId);
        starts << dateText(e.etkinlikBaslangicTarihi);
        ends << dateText(e.etkinlikBitisTarihi);
        photos << QString::number(e.yuklenenResimSayisi);
    }
    const auto widest = [](const QStringList& column, const QString& heading) {
        qsizetype w = heading.size();
        for (const QString& s : column)
            w = std::max(w, s.size());
        return int(w);
    };
    const int wId = widest(ids, QStringLiteral("ID"));
    const int wStart = widest(starts, QStringLiteral("START"));
    const int wEnd = widest(ends, QStringLiteral("END"));
    const int wPhotos = widest(photos, QStringLiteral("PHOTOS"));
    const auto row = [&](const QString& id, const QString& start, const QString& end,
                         const QString& count, const QString& title) {
        writeOut(QStringLiteral("%1  %2  %3  %4  %5")
                     .arg(id, -wId)
                     .arg(start, -wStart)
                     .arg(end, -wEnd)
                     .arg(count, wPhotos)
                     .arg(title));
    };
    row(QStringLiteral("ID"), QStringLiteral("START"), QStringLiteral("END"),
        QStringLiteral("PHOTOS"), QStringLiteral("TITLE"));
    for (int i = 0; i < events.size(); ++i)
        row(ids[i], starts[i], ends[i], photos[i], events[i].etkinlikBaslik);
    co_return kDone;
}

namespace {

QString selectionText(const SelectionFilter& selection) {
    switch (selection.kind) {
    case SelectionFilter::Kind::MinRating:
        return QStringLiteral("--min-rating %1").arg(selection.minRating);
    case SelectionFilter::Kind::Label:
        return QStringLiteral("--label %1").arg(selection.label);
    case SelectionFilter::Kind::Picked:
        return QStringLiteral("--picked");
    default:
        return QString();
    }
}

} // namespace

QCoro::Task<int> UploadTool::upload(Event event) {
    uploadPhase_ = true;
    // Awake from the first photo to the end of the watch: a station asleep uploads nothing.
    stayAwake_ = std::make_unique<StayAwake>(options_.logindBus);
    stayAwake_->setWanted(true, QStringLiteral("Uploading photos from %1 to event %2")
                                    .arg(QFileInfo(options_.folder).fileName())
                                    .arg(event.etkinlikId));
    engine_ = std::make_unique<UploadEngine>(*tallied_);
    // The application's data folder, as its Upload screen sets it: the same record of what
    // each event holds, and the same lock, so the two never send a photo twice.
    engine_->setLedgerFolder(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
    engine_->setInFlight(options_.inFlight);
    engine_->setSignInRenewal(engineRenewal_);
    engine_->setPaused(paused_);
    report_->follow(*engine_);
    try {
        // The pairs the report names, found once for the folder (the run lists it again).
        const QStringList listed = DirectoryHelper::readPublicFilesInDirectory(options_.folder);
        report_->knowRawPairs(listed, PhotoPairs::rawsBeside(listed));
    } catch (const KestrovaError&) {
        // The run tells why the folder cannot be listed.
    }
    connect(engine_.get(), &UploadEngine::runStarted, this, [this] { runListed_ = true; });
    connect(engine_.get(), &UploadEngine::runFinished, this,
            [this](const UploadEngine::Summary& summary) {
                runEnded(summary);
                runListed_ = false;
            });

    const UploadEngine::Target target{event.etkinlikId, event.etkinlikDizini,
                                      event.etkinlikSahibiId};
    UploadEngine::RunOptions runOptions;
    // "Upload again" sends what the event holds anyway, so a record set aside as damaged
    // (which knows nothing of the event) needs no question either.
    runOptions.uploadAgain = options_.again;
    runOptions.sendAgainAfterDamage = options_.again;
    runOptions.recursive = options_.recursive;
    const SelectionFilter selection = options_.selection;
    // Read just before a photo would leave, so that a mark changed meanwhile decides.
    const auto selectedNow = [selection](const QString& path) {
        return selection.selects(SelectionReader::read(path));
    };
    if (!selection.isAll()) {
        const auto choose = [folder = options_.folder, selection, below = options_.recursive] {
            QStringList chosen;
            const QStringList listed = below ? CardFolders::readPhotosBelow(folder)
                                             : DirectoryHelper::readPublicFilesInDirectory(folder);
            for (const QString& path : listed) {
                if (selection.selects(SelectionReader::read(path)))
                    chosen << path;
            }
            return std::pair<QStringList, int>(chosen, int(listed.size() - chosen.size()));
        };
        std::pair<QStringList, int> chosen;
        try {
            chosen = co_await WorkerPool::background().run(choose);
        } catch (const KestrovaError&) {
            // The run lists the folder itself and tells why it cannot.
        }
        runOptions.only = chosen.first;
        runOptions.onlyListed = true;
        runOptions.stillWanted = stillWantedOnWorker(selectedNow);
        if (chosen.second > 0)
            report_->notice(QStringLiteral("%1 not selected (%2)")
                                .arg(chosen.second)
                                .arg(selectionText(selection)));
    }
    QCoro::Task<UploadEngine::Summary> first =
        engine_->run(options_.folder, target, std::move(runOptions));
    const UploadEngine::Summary summary = co_await std::move(first);

    if (options_.watch && summary.end == UploadEngine::Summary::End::Completed && !stopRequested_) {
        watcher_ = std::make_unique<FolderWatcher>();
        watched_ = std::make_unique<WatchedUploads>(*engine_, *watcher_);
        watched_->setNewestFirst(options_.newestFirst);
        // What the first run settled goes again only when its file changes; a photo it could
        // not prepare or send (a copy still being written) is taken once it is complete.
        QStringList known;
        for (const PhotoItem& item : engine_->photos()) {
            switch (item.state) {
            case PhotoState::Stored:
            case PhotoState::Skipped:
            case PhotoState::Refused:
            case PhotoState::Uncertain:
            case PhotoState::NotAPhoto:
                known << item.path;
                break;
            default:
                break;
            }
        }
        watching_ = true;
        if (!selection.isAll()) {
            watched_->setWanted(selectedNow, stillWantedOnWorker(selectedNow));
            // A sidecar written or changed later may select a photo: it goes then.
            sidecars_ = std::make_unique<SidecarWatch>();
            connect(sidecars_.get(), &SidecarWatch::changed, this,
                    [this, selectedNow](const QStringList& names) {
                        QStringList listed;
                        try {
                            listed =
                                options_.recursive
                                    ? CardFolders::readPhotosBelow(options_.folder)
                                    : DirectoryHelper::readPublicFilesInDirectory(options_.folder);
                        } catch (const KestrovaError&) {
                            return;
                        }
                        QStringList now;
                        for (const QString& path : SidecarWatch::photosOf(names, listed)) {
                            if (selectedNow(path))
                                now << path;
                        }
                        if (watched_ && !now.isEmpty())
                            watched_->offer(now);
                    });
            sidecars_->start(options_.folder, options_.recursive);
        }
        watched_->setRecursive(options_.recursive);
        watched_->start(options_.folder, target, known);
        if (options_.recursive) {
            subfolders_ = std::make_unique<SubfolderWatch>();
            connect(subfolders_.get(), &SubfolderWatch::photosArrived, watched_.get(),
                    &WatchedUploads::offer);
            subfolders_->start(options_.folder, watcher_->options(), known);
        }
        const QString idle = QStringLiteral("watching %1 for new photos (Ctrl-C or SIGTERM stops)")
                                 .arg(options_.folder);
        report_->idle(idle);
        // Until a signal, or a run of the watch that cannot go on. The wait resumes from the
        // event loop, never inside the signal's emission.
        if (watching_) {
            QCoro::Task<std::tuple<>> over = qCoro(this, &UploadTool::watchOver);
            co_await std::move(over);
        }
    }
    // A run of the watch that a stop cancelled still settles the photos on the wire.
    while (engine_->isRunning()) {
        QCoro::Task<UploadEngine::Summary> finished =
            qCoro(engine_.get(), &UploadEngine::runFinished);
        co_await std::move(finished);
    }
    // The last run's own coroutines (the watch's) end before the report is written.
    QCoro::Task<> settle = QCoro::sleepFor(0ms);
    co_await std::move(settle);

    const UploadReport::End end = endOfUpload();
    report_->finish(end);
    co_return end.exitCode;
}

UploadReport::End UploadTool::endOfUpload() const {
    UploadReport::End end;
    end.exitCode = exitCode();
    end.left = left_;
    if (stopped_) {
        end.how = UploadReport::End::How::Stopped;
        end.cause = stopped_->cause;
        if (stopped_->needsConfirmation)
            end.cause += QStringLiteral(" Run once with --again to send the folder anyway.");
        end.stoppedAt = stopped_->stoppedAt;
    } else if (stopRequested_) {
        end.how = UploadReport::End::How::Interrupted;
    }
    return end;
}

void UploadTool::runEnded(const UploadEngine::Summary& summary) {
    switch (summary.end) {
    case UploadEngine::Summary::End::Completed:
        break;
    case UploadEngine::Summary::End::Cancelled:
        if (!runListed_) {
            stoppedBeforeListing_ = true;
            break;
        }
        for (const PhotoItem& item : engine_->photos()) {
            if (!isFinal(item.state))
                ++left_;
        }
        break;
    case UploadEngine::Summary::End::Stopped:
        if (!stopped_)
            stopped_ = summary;
        // A watch whose run cannot go on ends: the service keeps refusing, the event is gone,
        // or the record is busy or damaged; a restart (systemd's) tries afresh.
        if (watching_) {
            watching_ = false;
            watched_->stop(WatchedUploads::RunningRun::Finish);
            if (subfolders_)
                subfolders_->stop();
            emit watchOver();
        }
        break;
    }
}

void UploadTool::setPaused(bool paused) {
    if (paused == paused_)
        return;
    paused_ = paused;
    if (engine_)
        engine_->setPaused(paused);
    report_->notice(paused ? QStringLiteral("paused: no new upload starts; those on the wire "
                                            "finish (SIGUSR2 resumes)")
                           : QStringLiteral("resumed"));
}

void UploadTool::stop() {
    if (stopRequested_) {
        if (wire_->uploads() > 0)
            report_->notice(QStringLiteral("stopping now: %1 on the wire cut off; the next run "
                                           "settles them")
                                .arg(uploadsText(wire_->uploads())));
        endNow();
    }
    stopRequested_ = true;
    if (watching_) {
        watching_ = false;
        left_ += int(watched_->queued().size());
        watched_->stop(WatchedUploads::RunningRun::Cancel);
        if (subfolders_)
            subfolders_->stop();
        emit watchOver();
    }
    if (engine_ && engine_->isRunning())
        engine_->cancel();
    endWhenOnlyOthersOnWire();
    if (wire_->uploads() == 0) {
        if (engine_ && engine_->isRunning())
            report_->notice(QStringLiteral("stopping: no new upload starts"));
        return;
    }
    // A photo cut off mid-body is settled by the next run (or sent again, maybe twice), so the
    // uploads on the wire get their time; a crawling link does not hold the stop for ever.
    report_->notice(QStringLiteral("stopping: waiting for %1 on the wire, at most %2 s (a second "
                                   "signal stops them now)")
                        .arg(uploadsText(wire_->uploads()))
                        .arg(options_.stopGraceSeconds));
    stopGrace_ = new QTimer(this);
    stopGrace_->setSingleShot(true);
    connect(stopGrace_, &QTimer::timeout, this, [this] {
        if (wire_->uploads() + wire_->others() == 0)
            return; // the run is ending by itself
        report_->notice(QStringLiteral("stopping now: %1 on the wire took longer than %2 s; the "
                                       "next run settles them")
                            .arg(uploadsText(wire_->uploads()))
                            .arg(options_.stopGraceSeconds));
        endNow();
    });
    stopGrace_->start(options_.stopGraceSeconds * 1000);
}

void UploadTool::endWhenOnlyOthersOnWire() {
    if (stopRequested_ && wire_->uploads() == 0 && wire_->others() > 0)
        endNow();
}

void UploadTool::endNow() {
    int code = kInterrupted;
    if (uploadPhase_) {
        if (engine_ && engine_->isRunning()) {
            // The run's photos count as they stand: those not settled were not sent.
            if (!runListed_) {
                stoppedBeforeListing_ = true;
            } else {
                for (const PhotoItem& item : engine_->photos()) {
                    if (!isFinal(item.state))
                        ++left_;
                }
            }
            report_->abandonRun();
        }
        const UploadReport::End end = endOfUpload();
        report_->finish(end);
        code = end.exitCode;
    } else {
        fail(QStringLiteral("interrupted before anything was sent."));
    }
    // The copies the run still holds go; the ledger needs nothing: each request's record was
    // committed before it left, and its lock goes with the process.
    OutFolder::abandonAll();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

int UploadTool::exitCode() const {
    if (stopRequested_ && (left_ > 0 || stoppedBeforeListing_))
        return kInterrupted;
    if (stopped_) {
        if (stopped_->signInExpired)
            return kNoSignIn;
        if (stopped_->eventGone)
            return kNoSuchEvent;
        return kPhotosFailed;
    }
    return report_->problems().isEmpty() ? kDone : kPhotosFailed;
}
