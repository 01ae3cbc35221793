#pragma once

#include <QDateTime>
#include <QTimer>
#include <chrono>
#include <coroutine>
#include <vector>

// Who goes when in one run (see the glossary in upload_engine.h). The schedule owns the
// order of the run's photos, their turns, the places on the wire and the holds; the photos'
// jobs only ask it, and wait for its next change. It decides nothing about a photo's fate.
//
// Photos are handed to workers and leave in the run's order (positions, from 0). With the
// newest lane on, one place is kept for the newest arrival: the photo that joined the run
// last and has not started goes ahead of everything else (prepared at once, even beyond the
// bound on photos prepared ahead, and first to a place that frees), while the others keep
// their order. Without arrivals the lane stands empty and takes no place.
class UploadSchedule {
  public:
    UploadSchedule();
    UploadSchedule(const UploadSchedule&) = delete;
    UploadSchedule& operator=(const UploadSchedule&) = delete;

    // Requests on the wire at once; photos prepared ahead of those that left; the lane.
    void configure(int inFlight, int preparedAhead, bool newestFirst);
    int inFlight() const { return inFlight_; }
    bool newestFirst() const { return newestFirst_; }

    // Appends a photo (its row in the list) behind the others and returns its position.
    // `arrival`: it came in while the run went on, so the newest lane may take it.
    int add(int row, bool arrival);
    int size() const { return int(entries_.size()); }
    int row(int position) const { return entries_[size_t(position)].row; }
    // Every photo has been handed to a worker.
    bool allHandedOut() const { return handedOut_ >= size(); }

    // The next photo to hand to a worker, or -1 when none may be prepared now.
    int nextToPrepare();
    // Its turn: every photo before it has left or ended (the lane's photo needs no turn).
    bool isTurn(int position) const;
    bool inNewestLane(int position) const { return entries_[size_t(position)].lane; }
    // The photo's first request has left, or its job ended: the turn moves on.
    void pass(int position);

    // Whether the photo's first request may leave now (a place is free for it, nothing holds).
    bool mayLeave(int position) const;
    // Whether a photo that left already may try again now (it keeps its place among those
    // sending, and waits for one on the wire).
    bool mayTryAgain() const;
    void startSending() { ++sending_; }
    void endSending();
    void enterWire() { ++onWire_; }
    void leaveWire();
    int onWire() const { return onWire_; }

    // No request starts before `delay` has passed (a server's "try later", a lost
    // connection); a longer hold wins over a shorter one.
    void holdFor(std::chrono::milliseconds delay);
    void endHold();
    const QDateTime& heldUntil() const { return holdUntil_; }
    // No request starts while quiet: the count is to be read with nothing of ours on the
    // wire, or the sign-in is being renewed.
    void setQuiet(bool quiet);
    // The photographer paused: no request starts until resumed.
    void setPaused(bool paused);
    bool isPaused() const { return paused_; }
    // Nothing new starts any more (cancelled or stopped).
    void close();
    bool isClosed() const { return closed_; }

    // Every waiting job and the run look again at what changed, once control returns to the
    // event loop.
    void wakeAll();
    // Also wakes everyone after `delay` (a run that waits for photos on their way).
    void wakeAfter(std::chrono::milliseconds delay);
    struct NextChange {
        UploadSchedule* schedule;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> waiter) { schedule->waiting_.push_back(waiter); }
        void await_resume() const noexcept {}
    };
    NextChange nextChange() { return {this}; }

  private:
    struct Entry {
        int row = 0;
        int arrival = -1; // the order it arrived in; -1 for the photos the run began with
        bool handedOut = false;
        bool passed = false;
        bool lane = false; // the newest lane took it
    };
    bool held() const;
    void moveTurn();
    // The unstarted arrival that came in last, or -1.
    int newestWaiting() const;

    std::vector<Entry> entries_;
    int inFlight_ = 1;
    int preparedAhead_ = 1;
    bool newestFirst_ = false;
    int arrivals_ = 0;
    int arrivalsWaiting_ = 0; // arrivals not yet handed out: the lane looks only when some are
    int handedOut_ = 0;
    int nextInOrder_ = 0;   // the first position not yet handed out, in order
    int ahead_ = 0;         // handed out in order and not passed
    int lanePosition_ = -1; // the lane's photo, handed out and not passed
    int turn_ = 0;
    int sending_ = 0; // jobs past their turn and not ended: on the wire or waiting to go again
    int onWire_ = 0;
    bool quiet_ = false;
    bool paused_ = false;
    bool closed_ = false;
    QDateTime holdUntil_;
    QTimer wake_;
    QTimer holdTimer_;
    QTimer wakeLater_;
    std::vector<std::coroutine_handle<>> waiting_;
};
