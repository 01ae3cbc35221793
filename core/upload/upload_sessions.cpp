#include "core/upload/upload_sessions.h"

UploadSessions::UploadSessions(IEventService& service, QObject* parent)
    : QObject(parent), service_(service) {}

UploadSessions::~UploadSessions() {
    // Each session's engine joins its worker as it goes.
    const QList<UploadSession*> all = byEvent_.values();
    byEvent_.clear();
    qDeleteAll(all);
}

void UploadSessions::setWatchOptions(FolderWatcher::Options options) {
    settings_.watch = options;
    for (UploadSession* session : std::as_const(byEvent_))
        session->setWatchOptions(options);
}

std::unique_ptr<UploadSession> UploadSessions::make(UploadSession::Target target,
                                                    QString folder) const {
    return std::make_unique<UploadSession>(service_, std::move(target), std::move(folder),
                                           settings_);
}

UploadSession* UploadSessions::adopt(std::unique_ptr<UploadSession> owned) {
    UploadSession* session = owned.release();
    const qint64 eventId = session->target().eventId;
    if (UploadSession* before = byEvent_.value(eventId, nullptr); before && before != session)
        retire(before);
    session->setParent(this);
    byEvent_.insert(eventId, session);
    for (auto signal : {&UploadSession::activityChanged, &UploadSession::progressChanged,
                        &UploadSession::watchChanged})
        connect(session, signal, this, &UploadSessions::changed);
    connect(session, &UploadSession::runStarted, this, &UploadSessions::changed);
    connect(session, &UploadSession::runFinished, this, &UploadSessions::changed);
    emit changed();
    return session;
}

UploadSession* UploadSessions::sessionFor(qint64 eventId) const {
    return byEvent_.value(eventId, nullptr);
}

QList<UploadSession*> UploadSessions::sessions() const {
    return byEvent_.values();
}

void UploadSessions::close(qint64 eventId) {
    UploadSession* session = byEvent_.take(eventId);
    if (!session)
        return;
    emit forgotten(eventId);
    retire(session);
    emit changed();
}

void UploadSessions::closeAll() {
    const QList<UploadSession*> all = byEvent_.values();
    byEvent_.clear();
    for (UploadSession* session : all)
        retire(session);
    emit changed();
}

void UploadSessions::logOut() {
    emit forgotten(-1);
    closeAll();
}

void UploadSessions::retire(UploadSession* session) {
    disconnect(session, nullptr, this, nullptr);
    session->stop();
    if (!session->isRunning()) {
        session->deleteLater();
        return;
    }
    // The upload on the wire finishes and is recorded; then the session goes.
    connect(session, &UploadSession::runFinished, session, &QObject::deleteLater);
}

bool UploadSessions::anyWorking() const {
    for (const UploadSession* session : byEvent_) {
        if (session->isWorking())
            return true;
    }
    return false;
}

UploadSessions::Progress UploadSessions::progress() const {
    Progress p;
    double weighted = 0;
    for (const UploadSession* session : byEvent_) {
        if (session->isPaused() && session->isWorking())
            p.paused = true;
        if (!session->isRunning())
            continue;
        const UploadSession::RunAccount& a = session->account();
        p.running = true;
        p.done += a.done;
        p.total += a.total;
        weighted += session->fraction() * a.total;
    }
    p.fraction = p.total > 0 ? weighted / p.total : 0;
    return p;
}
