#include "core/upload/upload_schedule.h"

#include <algorithm>
#include <climits>
#include <utility>

using std::chrono::milliseconds;

namespace {
int timerMs(qint64 ms) {
    return int(std::clamp<qint64>(ms, 0, INT_MAX));
}
} // namespace

UploadSchedule::UploadSchedule() {
    wake_.setSingleShot(true);
    QObject::connect(&wake_, &QTimer::timeout, &wake_, [this] {
        // Those woken may wait again: they join the next round.
        const std::vector<std::coroutine_handle<>> now = std::exchange(waiting_, {});
        for (const std::coroutine_handle<> waiter : now)
            waiter.resume();
    });
    wakeLater_.setSingleShot(true);
    QObject::connect(&wakeLater_, &QTimer::timeout, &wake_, [this] { wakeAll(); });
    // A timer may fire a little early: the hold is looked at again until it has passed.
    holdTimer_.setSingleShot(true);
    holdTimer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&holdTimer_, &QTimer::timeout, &wake_, [this] {
        const qint64 left = QDateTime::currentDateTimeUtc().msecsTo(holdUntil_);
        if (holdUntil_.isValid() && left > 0)
            holdTimer_.start(timerMs(left));
        else
            wakeAll();
    });
}

void UploadSchedule::configure(int inFlight, int preparedAhead, bool newestFirst) {
    inFlight_ = std::max(1, inFlight);
    preparedAhead_ = std::max(1, preparedAhead);
    newestFirst_ = newestFirst;
}

int UploadSchedule::add(int row, bool arrival) {
    Entry entry;
    entry.row = row;
    if (arrival) {
        entry.arrival = arrivals_++;
        ++arrivalsWaiting_;
    }
    entries_.push_back(entry);
    wakeAll();
    return size() - 1;
}

int UploadSchedule::newestWaiting() const {
    int newest = -1;
    if (arrivalsWaiting_ == 0)
        return newest;
    for (int p = size() - 1; p >= nextInOrder_ && p >= 0; --p) {
        const Entry& e = entries_[size_t(p)];
        if (!e.handedOut && e.arrival >= 0 &&
            (newest < 0 || e.arrival > entries_[size_t(newest)].arrival))
            newest = p;
    }
    return newest;
}

int UploadSchedule::nextToPrepare() {
    if (closed_)
        return -1;
    if (newestFirst_ && lanePosition_ < 0) {
        const int newest = newestWaiting();
        if (newest >= 0) {
            Entry& e = entries_[size_t(newest)];
            e.handedOut = e.lane = true;
            ++handedOut_;
            --arrivalsWaiting_;
            lanePosition_ = newest;
            moveTurn();
            return newest;
        }
    }
    if (ahead_ >= preparedAhead_)
        return -1;
    while (nextInOrder_ < size() && entries_[size_t(nextInOrder_)].handedOut)
        ++nextInOrder_;
    if (nextInOrder_ >= size())
        return -1;
    Entry& next = entries_[size_t(nextInOrder_)];
    next.handedOut = true;
    if (next.arrival >= 0)
        --arrivalsWaiting_;
    ++handedOut_;
    ++ahead_;
    return nextInOrder_++;
}

bool UploadSchedule::isTurn(int position) const {
    return entries_[size_t(position)].lane || position == turn_;
}

void UploadSchedule::moveTurn() {
    while (turn_ < size() && (entries_[size_t(turn_)].passed || entries_[size_t(turn_)].lane))
        ++turn_;
}

void UploadSchedule::pass(int position) {
    if (position < 0 || position >= size())
        return;
    Entry& e = entries_[size_t(position)];
    if (e.passed)
        return;
    e.passed = true;
    if (position == lanePosition_)
        lanePosition_ = -1;
    else if (e.handedOut && !e.lane)
        --ahead_;
    moveTurn();
    wakeAll();
}

bool UploadSchedule::held() const {
    return holdUntil_.isValid() && QDateTime::currentDateTimeUtc() < holdUntil_;
}

bool UploadSchedule::mayTryAgain() const {
    return !closed_ && !quiet_ && !paused_ && onWire_ < inFlight_ && !held();
}

bool UploadSchedule::mayLeave(int position) const {
    if (!mayTryAgain())
        return false;
    // The lane's place stays free for it while it prepares or waits.
    const bool reserved = lanePosition_ >= 0 && position != lanePosition_;
    return sending_ < inFlight_ - (reserved ? 1 : 0);
}

void UploadSchedule::endSending() {
    --sending_;
    wakeAll();
}

void UploadSchedule::leaveWire() {
    --onWire_;
    wakeAll();
}

void UploadSchedule::holdFor(milliseconds delay) {
    const QDateTime until = QDateTime::currentDateTimeUtc().addMSecs(delay.count());
    if (!holdUntil_.isValid() || until > holdUntil_)
        holdUntil_ = until;
    // Whoever waits for a start looks again when the hold ends.
    holdTimer_.start(timerMs(QDateTime::currentDateTimeUtc().msecsTo(holdUntil_)));
}

void UploadSchedule::endHold() {
    holdUntil_ = {};
    wakeAll();
}

void UploadSchedule::setQuiet(bool quiet) {
    if (quiet == quiet_)
        return;
    quiet_ = quiet;
    wakeAll();
}

void UploadSchedule::setPaused(bool paused) {
    if (paused == paused_)
        return;
    paused_ = paused;
    wakeAll();
}

void UploadSchedule::close() {
    closed_ = true;
    wakeAll();
}

void UploadSchedule::wakeAll() {
    if (!wake_.isActive())
        wake_.start(0);
}

void UploadSchedule::wakeAfter(milliseconds delay) {
    wakeLater_.start(timerMs(delay.count()));
}
