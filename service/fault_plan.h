#pragma once

#include <QtGlobal>
#include <cmath>

// Picks an evenly spread share of events for a simulated fault: with a fraction of 0.25,
// exactly every fourth event fires, so a run is repeatable.
//
// The phase (0 to 1) says where in each period the fault falls: 0 on its last event, 0.5
// halfway through. Plans of the same rate with different phases fire on different events,
// so that several kinds of fault together each take their share of a run. When a plan
// fires on an event another fault has already taken, postpone() moves its fault to the
// next event, which keeps each plan's total exact.
class FaultPlan {
  public:
    explicit FaultPlan(double fraction = 0.0, double phase = 0.0)
        : fraction_(fraction), phase_(fraction > 0.0 ? phase - std::floor(phase) : 0.0) {}

    // Counts one event; true when a fault falls on it.
    bool next() {
        ++count_;
        const auto due = qint64(std::floor(double(count_) * fraction_ + phase_ + 1e-9));
        if (due > fired_) {
            owed_ += due - fired_;
            fired_ = due;
        }
        if (owed_ == 0)
            return false;
        --owed_;
        return true;
    }

    // The fault next() just gave could not happen on that event: it falls on the next one.
    void postpone() { ++owed_; }

    double fraction() const { return fraction_; }

  private:
    double fraction_;
    double phase_;
    qint64 count_ = 0;
    qint64 fired_ = 0;
    qint64 owed_ = 0;
};
