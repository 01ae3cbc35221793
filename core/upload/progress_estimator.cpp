#include "core/upload/progress_estimator.h"

#include <algorithm>
#include <cmath>

namespace {

double seconds(std::chrono::nanoseconds d) {
    return std::chrono::duration<double>(d).count();
}

const double kWindowSeconds = seconds(ProgressEstimator::kWindow);

} // namespace

ProgressEstimator::ProgressEstimator(Clock clock) : clock_(std::move(clock)) {
    if (!clock_)
        clock_ = [] { return std::chrono::steady_clock::now(); };
    lastTick_ = clock_();
}

void ProgressEstimator::start(int photoCount) {
    photos_.assign(size_t(std::max(0, photoCount)), Photo{});
    done_ = active_ = bodiesSent_ = knownCount_ = doneUnknown_ = 0;
    knownTotal_ = sentSum_ = wireBytes_ = 0;
    wireTime_ = std::chrono::nanoseconds{0};
    weightedBytes_ = weightedSeconds_ = 0;
    lastTick_ = clock_();
}

void ProgressEstimator::addPhotos(int count) {
    if (count > 0)
        photos_.resize(photos_.size() + size_t(count));
}

ProgressEstimator::Photo* ProgressEstimator::photo(int index) {
    if (index < 0)
        return nullptr;
    // Reports for photos the run was not told of grow it rather than being lost.
    if (size_t(index) >= photos_.size())
        photos_.resize(size_t(index) + 1);
    return &photos_[size_t(index)];
}

void ProgressEstimator::tick() {
    const TimePoint now = clock_();
    if (active_ > 0 && now > lastTick_) {
        const std::chrono::nanoseconds dt = now - lastTick_;
        const double decay = std::exp(-seconds(dt) / kWindowSeconds);
        weightedBytes_ *= decay;
        weightedSeconds_ = weightedSeconds_ * decay + seconds(dt);
        wireTime_ += dt;
    }
    lastTick_ = std::max(lastTick_, now);
}

void ProgressEstimator::setActive(Photo& p, bool active) {
    if (p.active == active)
        return;
    p.active = active;
    active_ += active ? 1 : -1;
}

void ProgressEstimator::setCounted(Photo& p, qint64 counted) {
    if (p.total >= 0)
        counted = std::min(counted, p.total);
    counted = std::max(counted, p.counted);
    sentSum_ += counted - p.counted;
    p.counted = counted;
}

void ProgressEstimator::photoStarted(int index) {
    Photo* p = photo(index);
    if (!p || p->done)
        return;
    tick();
    p->lastSent = 0;
    setActive(*p, true);
}

void ProgressEstimator::photoProgress(int index, qint64 sent, qint64 total) {
    Photo* p = photo(index);
    if (!p || p->done || total <= 0)
        return;
    tick();
    if (p->total != total) {
        if (p->total < 0) {
            ++knownCount_;
            knownTotal_ += total;
        } else {
            knownTotal_ += total - p->total;
        }
        p->total = total;
    }
    sent = std::clamp<qint64>(sent, 0, total);
    if (p->active) {
        // Less than before: a new try started over.
        const qint64 delta = sent >= p->lastSent ? sent - p->lastSent : sent;
        wireBytes_ += delta;
        weightedBytes_ += double(delta);
    }
    p->lastSent = sent;
    setCounted(*p, sent);
    if (sent >= total) {
        if (!p->bodySent) {
            p->bodySent = true;
            ++bodiesSent_;
        }
        setActive(*p, false);
    } else {
        setActive(*p, true);
    }
}

void ProgressEstimator::photoDone(int index) {
    Photo* p = photo(index);
    if (!p || p->done)
        return;
    tick();
    setActive(*p, false);
    if (p->total >= 0)
        setCounted(*p, p->total);
    else
        ++doneUnknown_;
    p->done = true;
    ++done_;
}

void ProgressEstimator::pause() {
    tick();
    for (Photo& p : photos_)
        setActive(p, false);
}

qint64 ProgressEstimator::bytesTotal() const {
    if (knownCount_ == 0)
        return 0;
    const int pendingUnknown = int(photos_.size()) - knownCount_ - doneUnknown_;
    const double average = double(knownTotal_) / knownCount_;
    return knownTotal_ + qint64(std::llround(std::max(0, pendingUnknown) * average));
}

double ProgressEstimator::fraction() const {
    const qint64 total = bytesTotal();
    if (total <= 0)
        return photos_.empty() ? 0.0 : double(done_) / double(photos_.size());
    return std::clamp(double(sentSum_) / double(total), 0.0, 1.0);
}

// The figures below include the time since the last report when a body is on its way, so a
// stalled link shows the speed falling instead of the last one standing.
std::optional<double> ProgressEstimator::bytesPerSecond() const {
    double bytes = weightedBytes_;
    double time = weightedSeconds_;
    std::chrono::nanoseconds wire = wireTime_;
    const TimePoint now = clock_();
    if (active_ > 0 && now > lastTick_) {
        const double dt = seconds(now - lastTick_);
        const double decay = std::exp(-dt / kWindowSeconds);
        bytes *= decay;
        time = time * decay + dt;
        wire += now - lastTick_;
    }
    if (wire < kSpeedAfter || time <= 0)
        return std::nullopt;
    return bytes / time;
}

std::optional<double> ProgressEstimator::averageBytesPerSecond() const {
    if (wireTime_.count() <= 0)
        return std::nullopt;
    return double(wireBytes_) / seconds(wireTime_);
}

bool ProgressEstimator::isSteady() const {
    std::chrono::nanoseconds wire = wireTime_;
    const TimePoint now = clock_();
    if (active_ > 0 && now > lastTick_)
        wire += now - lastTick_;
    return wire >= kSteadyAfter && (bodiesSent_ >= kSteadyPhotos || wire >= kSteadyAlone);
}

std::optional<std::chrono::milliseconds> ProgressEstimator::timeLeft() const {
    if (!isSteady())
        return std::nullopt;
    const std::optional<double> speed = bytesPerSecond();
    if (!speed || *speed <= 0)
        return std::nullopt;
    const qint64 rest = std::max<qint64>(0, bytesTotal() - sentSum_);
    return std::chrono::milliseconds(std::llround(double(rest) / *speed * 1000.0));
}
