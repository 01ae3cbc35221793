#include "core/upload/session_memory.h"

#include "core/api/i_event_service.h"
#include "core/async/unhandled_errors.h"
#include "core/async/worker_pool.h"
#include "core/errors.h"
#include "core/net/network_manager.h"
#include "core/photo/directory_helper.h"
#include "core/storage/preferences_store.h"
#include "core/upload/ledger.h"
#include "core/upload/upload_sessions.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>

namespace {

QJsonObject toJson(const SessionMemory::Record& r) {
    return QJsonObject{{QStringLiteral("event"), double(r.eventId)},
                       {QStringLiteral("folder"), r.folder},
                       {QStringLiteral("watch"), r.watch},
                       {QStringLiteral("unfinished"), r.unfinished}};
}

// A record that is not of this shape (written by someone else) is left out.
std::optional<SessionMemory::Record> fromJson(qint64 account, const QJsonValue& value) {
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject o = value.toObject();
    const QJsonValue event = o.value(QStringLiteral("event"));
    const QJsonValue folder = o.value(QStringLiteral("folder"));
    if (!event.isDouble() || event.toDouble() <= 0 || !folder.isString() ||
        folder.toString().isEmpty())
        return std::nullopt;
    SessionMemory::Record r;
    r.accountId = account;
    r.eventId = qint64(event.toDouble());
    r.folder = folder.toString();
    r.watch = o.value(QStringLiteral("watch")).toBool(false);
    r.unfinished = o.value(QStringLiteral("unfinished")).toBool(false);
    return r;
}

} // namespace

SessionMemory::SessionMemory(PreferencesStore& store, UploadSessions& sessions, QObject* parent)
    : QObject(parent), store_(store), sessions_(sessions) {
    connect(&sessions_, &UploadSessions::changed, this, &SessionMemory::snapshot);
    connect(&sessions_, &UploadSessions::forgotten, this, &SessionMemory::forget);
}

QList<SessionMemory::Record> SessionMemory::records() const {
    QList<Record> all;
    std::optional<QJsonObject> stored;
    try {
        stored = store_.getObject(kPreferenceKey);
    } catch (const StorageError&) {
        return all; // not ours: left as it is until a session replaces it
    }
    if (!stored)
        return all;
    for (auto it = stored->begin(); it != stored->end(); ++it) {
        bool number = false;
        const qint64 account = it.key().toLongLong(&number);
        if (!number || !it.value().isArray())
            continue;
        for (const QJsonValue& v : it.value().toArray()) {
            if (const std::optional<Record> r = fromJson(account, v))
                all << *r;
        }
    }
    return all;
}

void SessionMemory::write(const QList<Record>& records) {
    if (records == this->records())
        return;
    QJsonObject byAccount;
    for (const Record& r : records) {
        const QString key = QString::number(r.accountId);
        QJsonArray list = byAccount.value(key).toArray();
        list.append(toJson(r));
        byAccount.insert(key, list);
    }
    runUnawaited(store_.setObject(kPreferenceKey, byAccount));
}

SessionMemory::Record SessionMemory::recordOf(const UploadSession& session) const {
    Record r;
    r.accountId = session.target().accountId;
    r.eventId = session.target().eventId;
    r.folder = session.folder();
    r.watch = session.keepWatching();
    const bool stoppedEarly = session.lastSummary() && !session.account().watched &&
                              session.lastSummary()->end == UploadSession::Summary::End::Stopped;
    r.unfinished = session.isUserRun() || stoppedEarly || asking_.contains(r.eventId);
    return r;
}

void SessionMemory::snapshot() {
    if (!store_.isOpen())
        return;
    QList<Record> all = records();
    for (const UploadSession* session : sessions_.sessions()) {
        const Record now = recordOf(*session);
        all.removeIf([&](const Record& r) {
            return r.eventId == now.eventId && r.accountId == now.accountId;
        });
        all << now;
    }
    write(all);
}

void SessionMemory::forget(qint64 eventId) {
    if (!store_.isOpen())
        return;
    QList<Record> all = records();
    if (eventId >= 0) {
        all.removeIf([&](const Record& r) { return r.eventId == eventId; });
    } else {
        QSet<qint64> accounts{account_};
        for (const UploadSession* session : sessions_.sessions())
            accounts.insert(session->target().accountId);
        all.removeIf([&](const Record& r) { return accounts.contains(r.accountId); });
        asking_.clear();
    }
    write(all);
}

QCoro::Task<int> SessionMemory::photosLeft(QString folder, QString ledgerPath) {
    const auto count = [folder, ledgerPath]() -> int {
        const QStringList photos = DirectoryHelper::readPublicFilesInDirectory(folder);
        if (ledgerPath.isEmpty() || !QFileInfo::exists(ledgerPath))
            return int(photos.size());
        const std::unique_ptr<Ledger> ledger = Ledger::open(ledgerPath);
        int left = 0;
        for (const Ledger::Match& m : Ledger::match(photos, ledger->entries()))
            left += m.kind == Ledger::Match::Kind::Stored ? 0 : 1;
        return left;
    };
    co_return co_await WorkerPool::background().run(count);
}

QCoro::Task<SessionMemory::Restored> SessionMemory::restore(IEventService& events, Ask ask) {
    QPointer<SessionMemory> self(this);
    Restored done;
    QList<Event> listed;
    try {
        QCoro::Task<QList<Event>> fetching = events.fetchEvents();
        listed = co_await std::move(fetching);
    } catch (const KestrovaError&) {
        co_return done; // not signed in after all, or no service: the next sign-in tries again
    }
    if (!self || !store_.isOpen())
        co_return done;
    const QList<Record> remembered = records();
    for (const Event& event : std::as_const(listed)) {
        if (!self)
            co_return done;
        const auto found = std::find_if(remembered.begin(), remembered.end(), [&](const Record& r) {
            return r.eventId == event.etkinlikId && r.accountId == event.etkinlikSahibiId;
        });
        if (found == remembered.end())
            continue;
        const Record record = *found;
        account_ = record.accountId;
        if (sessions_.sessionFor(record.eventId) || !QFileInfo(record.folder).isDir())
            continue; // already back, or its card is not in yet: kept for the next time
        const UploadSession::Target target{event.etkinlikId, event.etkinlikDizini,
                                           event.etkinlikSahibiId};
        std::unique_ptr<UploadSession> fresh = sessions_.make(target, record.folder);
        try {
            QCoro::Task<void> listing = fresh->list();
            co_await std::move(listing);
        } catch (const KestrovaError&) {
            continue;
        }
        if (!self || sessions_.sessionFor(record.eventId))
            continue;
        // Still unfinished while it is offered, whatever the new session shows meanwhile.
        const bool offering =
            !record.watch && record.unfinished && !offered_.contains(record.eventId);
        if (offering)
            asking_.insert(record.eventId);
        UploadSession* session = sessions_.adopt(std::move(fresh));
        if (record.watch) {
            // The watch takes every photo the event does not hold yet, unfinished run or not.
            session->resumeWatch();
            ++done.watches;
            continue;
        }
        if (!offering)
            continue;
        offered_.insert(record.eventId);
        const QString ledgerFolder = sessions_.settings().ledgerFolder;
        const QString ledgerPath =
            ledgerFolder.isEmpty()
                ? QString()
                : Ledger::pathFor(ledgerFolder, events.client().options().baseUrl, target.accountId,
                                  target.eventId);
        int left = 0;
        try {
            QCoro::Task<int> counting = photosLeft(record.folder, ledgerPath);
            left = co_await std::move(counting);
        } catch (const KestrovaError&) {
            left = session->photoCount();
        }
        if (!self)
            co_return done;
        if (left == 0) {
            asking_.remove(record.eventId);
            snapshot(); // nothing was left after all
            continue;
        }
        ++done.asked;
        QCoro::Task<bool> asking = ask(left, event.etkinlikBaslik);
        const bool resume = co_await std::move(asking);
        if (!self)
            co_return done;
        asking_.remove(record.eventId);
        QPointer<UploadSession> still(sessions_.sessionFor(record.eventId));
        if (resume && still && !still->isRunning()) {
            ++done.resumed;
            const auto runAgain = [](QPointer<UploadSession> s) -> QCoro::Task<void> {
                if (!s)
                    co_return;
                QCoro::Task<UploadSession::Summary> run = s->run();
                co_await std::move(run);
            };
            runUnawaited(runAgain(still));
        }
        snapshot();
    }
    co_return done;
}
