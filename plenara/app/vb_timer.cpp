/*
 * Keeps Interval and Enabled apart; each setter calls Restart, which starts the QTimer only when
 * both allow it.
 */
#include "app/vb_timer.h"

namespace plenara {

VbTimer::VbTimer(std::function<void()> onTimer) : onTimer_(std::move(onTimer)) {
    QObject::connect(&timer_, &QTimer::timeout, [this] {
        if (onTimer_) onTimer_();
    });
}

void VbTimer::SetInterval(int milliseconds) {
    // A negative interval is stored as 0, which keeps the timer stopped.
    interval_ = milliseconds < 0 ? 0 : milliseconds;
    Restart();
}

void VbTimer::SetEnabled(bool enabled) {
    enabled_ = enabled;
    Restart();
}

void VbTimer::Restart() {
    timer_.stop();
    if (enabled_ && interval_ > 0) timer_.start(interval_);
}

}  // namespace plenara
