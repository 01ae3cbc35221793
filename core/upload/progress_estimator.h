#pragma once

#include <QtGlobal>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

// How far a run has come by bytes, how fast it sends and how long it still needs, from what
// the engine reports: each photo's body bytes on the wire (uploadProgress) and the photos it
// is done with. A plain value class on the thread of the engine; the clock can be replaced so
// that tests control time.
//
// Fraction. The run's bytes are the body sizes of the photos it has reported plus, for each
// photo not yet prepared, the average of those sizes (photo counts are the fallback until a
// first size is known). A photo the run is done with without sending it (skipped, not a
// photo, failed before its upload) leaves the sum; a photo done after some of its bytes left
// counts as wholly sent. A try sent again does not move the bar back: each photo counts the
// most of its bytes reported so far.
//
// Speed. Bytes per second over wire time only: the time while a body is on its way, from its
// photoStarted() (or, without it, its first progress report) until its last byte left. The
// gaps between photos (the reply, preparation) and waits announced with pause() (a retry, no
// network) are not counted, so they show no dip. Bytes and wire time are both weighted by
// exp(-age / kWindow) of wire time, so the speed follows a change within a few seconds, does
// not jump with each report and needs no start value. Bytes of a first report of a photo not
// marked started count for the fraction, not the speed (their time is unknown).
//
// Readiness. The speed is reported after kSpeedAfter of wire time. The time left is reported
// once steady: at least kSteadyAfter of wire time and either kSteadyPhotos bodies sent
// completely (so the first connection's start-up and a single size do not rule the average)
// or kSteadyAlone of wire time (a run of few, large photos).
class ProgressEstimator {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Clock = std::function<TimePoint()>;

    static constexpr std::chrono::milliseconds kWindow{5000};
    static constexpr std::chrono::milliseconds kSpeedAfter{1000};
    static constexpr std::chrono::milliseconds kSteadyAfter{3000};
    // A few seconds: a slow link's first large photo shows its time left while it is sent.
    static constexpr std::chrono::milliseconds kSteadyAlone{5000};
    static constexpr int kSteadyPhotos = 2;

    // Without a clock, the system's steady clock.
    explicit ProgressEstimator(Clock clock = {});

    // A new run of `photoCount` photos (indexes as the engine's); forgets the last one.
    void start(int photoCount);
    // Photos appended to the run (a watched folder's arrivals).
    void addPhotos(int count);

    // The photo's request is about to leave (UploadEngine::uploadStarted): its wire time
    // begins, and a try sent again starts its bytes over.
    void photoStarted(int index);
    // Body bytes of the photo on the wire (UploadEngine::uploadProgress).
    void photoProgress(int index, qint64 sent, qint64 total);
    // The run is done with the photo, however it ended.
    void photoDone(int index);
    // The run waits (a retry's wait, no network): no wire time until the next report.
    void pause();

    int photoCount() const { return int(photos_.size()); }
    int photosDone() const { return done_; }
    // The run's bytes counted as sent, and its estimated total.
    qint64 bytesDone() const { return sentSum_; }
    qint64 bytesTotal() const;
    // 0..1.
    double fraction() const;

    // Moving average; none before kSpeedAfter of wire time.
    std::optional<double> bytesPerSecond() const;
    // All bytes over all wire time so far (for a run's summary); none without wire time.
    std::optional<double> averageBytesPerSecond() const;
    // The rest of the run's bytes at the moving average; none until steady.
    std::optional<std::chrono::milliseconds> timeLeft() const;
    bool isSteady() const;
    std::chrono::nanoseconds wireTime() const { return wireTime_; }

  private:
    struct Photo {
        qint64 total = -1;   // body size, -1 until reported
        qint64 counted = 0;  // bytes counted for the fraction (most reported)
        qint64 lastSent = 0; // the last report of the current try
        bool active = false; // on the wire
        bool done = false;
        bool bodySent = false;
    };

    Photo* photo(int index);
    // Moves the clock on: the time since the last tick is wire time when a body was on the way.
    void tick();
    void setActive(Photo& p, bool active);
    void setCounted(Photo& p, qint64 counted);

    Clock clock_;
    std::vector<Photo> photos_;
    int done_ = 0;
    int active_ = 0;
    int bodiesSent_ = 0;
    int knownCount_ = 0;
    int doneUnknown_ = 0; // done without a size: out of the sum
    qint64 knownTotal_ = 0;
    qint64 sentSum_ = 0;
    TimePoint lastTick_{};
    std::chrono::nanoseconds wireTime_{0};
    qint64 wireBytes_ = 0;
    double weightedBytes_ = 0;
    double weightedSeconds_ = 0;
};
