#pragma once

#include <QtGlobal>
#include <cmath>

// Picks an evenly spread share of events for a simulated fault: with a fraction of 0.25,
// exactly every fourth event fires, so a run is repeatable.
class FaultPlan {
  public:
    explicit FaultPlan(double fraction = 0.0) : fraction_(fraction) {}

    bool next() {
        ++count_;
        const auto due = qint64(std::floor(double(count_) * fraction_ + 1e-9));
        if (due <= fired_)
            return false;
        fired_ = due;
        return true;
    }

  private:
    double fraction_;
    qint64 count_ = 0;
    qint64 fired_ = 0;
};
